"""Settings from built-in defaults, config.json and the command line; --save; the early exits."""

import json
import os
import pwd
import shutil
import signal
import stat
import unittest

from morvik_e2e import BINARY, DEFAULT_CONFIG_TEXT, VERSION, Server, free_port


def protected_symlinks():
    """Whether the kernel itself keeps to the rule for links in sticky shared folders."""
    try:
        with open("/proc/sys/fs/protected_symlinks") as setting:
            return setting.read().strip() != "0"
    except OSError:
        return False


class ConfigTest(unittest.TestCase):
    def setUp(self):
        self.server = Server()

    def tearDown(self):
        self.server.cleanup()

    def status(self):
        status, _, body = self.server.request("GET", "/api/status")
        self.assertEqual(status, 200)
        return json.loads(body)

    def run_unprivileged(self, server, own_folder):
        """As root, whom permissions do not stop, the server is to run as an unprivileged user, from a
        copy of the binary that this user can reach. The folder becomes that user's when `own_folder`,
        else it stays root's and the user may only enter and read it. Skips where that cannot run."""
        try:
            nobody = pwd.getpwnam("nobody")
        except KeyError:
            self.skipTest("no unprivileged user to run the server as")
        server.popen_options = dict(user=nobody.pw_uid, group=nobody.pw_gid, extra_groups=[])
        server.binary = server.path("morvik-webserver")
        shutil.copy2(BINARY, server.binary)
        os.chmod(server.binary, 0o755)
        if own_folder:
            os.chown(server.folder, nobody.pw_uid, nobody.pw_gid)
        else:
            os.chmod(server.folder, 0o755)
        try:
            probe = Server(server.folder)
            probe.popen_options, probe.binary = server.popen_options, server.binary
            probe.start("--version")
            usable = probe.wait() == 0
            probe.stop()
        except OSError:
            usable = False
        if not usable:
            self.skipTest("the server cannot be run as an unprivileged user here")
        return nobody

    def test_first_start_writes_the_default_file(self):
        server = self.server
        # Port and socket port from the command line, so that nothing else on the machine is touched.
        server.run("-p", str(server.port), "--socket-port", str(server.socket_port))
        self.assertEqual(server.read("config.json"), DEFAULT_CONFIG_TEXT)
        status = self.status()
        self.assertEqual(status["autoOffTimeout"], 10)
        self.assertTrue(status["mvpSocketServer"])
        self.assertEqual(status["mvpSocketPort"], server.socket_port)
        self.assertIn("Server started with MVUID 001-001-1 and listening on port %d" % server.port,
                      server.stdout())
        # startBrowser without a configured URL opens the local one.
        self.assertEqual(server.browser_calls(), ["http://localhost:%d" % server.port])

    def test_command_line_over_file_over_built_in_defaults(self):
        server = self.server
        file_port = free_port()
        server.write_config(port=file_port, logs="./from-file/", storage="./file-storage/",
                            autoOffTimeout=600)
        server.run("--save", "-p", str(server.port), "--log", "./from-cli/", "--auto-off-timeout", "0")
        saved = json.loads(server.read("config.json"))
        self.assertEqual(saved["port"], server.port)          # command line
        self.assertEqual(saved["logs"], "./from-cli/")        # command line
        self.assertEqual(saved["autoOffTimeout"], 0)          # command line, even 0
        self.assertEqual(saved["storage"], "./file-storage/")  # file
        self.assertEqual(saved["socketPort"], server.socket_port)  # file
        self.assertTrue(saved["disableUsb"])                  # file and command line
        self.assertEqual(saved["mvuid"], "001-001-100")        # built in
        self.assertEqual(saved["access"], "./access/")         # built in
        self.assertEqual(saved["public"], "./public/")         # built in
        self.assertEqual(saved["url"], "")                     # built in
        self.assertFalse(saved["disableSocket"])               # built in
        self.assertEqual(self.status()["autoOffTimeout"], 0)

    def test_save_round_trip_keeps_quote_and_backslash(self):
        server = self.server
        odd = 'pub"lic\\folder/'
        server.write_config()
        server.run("--save", "--pubic", odd)
        first = server.read("config.json")
        self.assertEqual(json.loads(first)["public"], odd)
        server.stop()

        again = Server(server.folder)
        try:
            again.port = server.port
            again.run("--save")
            self.assertEqual(again.read("config.json"), first)
        finally:
            again.stop()

    def test_malformed_file_is_reported_and_built_in_defaults_stay(self):
        server = self.server
        server.write("config.json", '{"autoOffTimeout": 5, bad')
        server.run("-p", str(server.port), "--socket-port", str(server.socket_port))
        self.assertIn("JSON parse error: ", server.stdout())
        status = self.status()
        self.assertEqual(status["autoOffTimeout"], 0)
        self.assertFalse(status["mvpSocketServer"])
        self.assertTrue(status["disableUsb"])
        self.assertEqual(server.read("config.json"), '{"autoOffTimeout": 5, bad')

    def test_save_keeps_a_file_it_could_not_parse(self):
        # Its settings are unknown to the server: a save would put the built-in ones in their place.
        server = self.server
        broken = '{"public": "./site/", "autoOffTimeout": 5,, }'
        server.write("config.json", broken)
        server.run("--save", "-p", str(server.port), "--socket-port", str(server.socket_port))
        out = server.stdout()
        self.assertIn("JSON parse error: ", out)
        self.assertEqual(out.count("Configuration file ./config.json is not saved: it could not be parsed, and is "
                                   "left as it is\n"), 1, out)
        self.assertEqual(server.read("config.json"), broken)
        self.assertFalse([entry for entry in os.listdir(server.folder) if ".tmp-" in entry])
        self.assertEqual(self.status()["autoOffTimeout"], 0)  # built in

    def test_save_keeps_a_file_whose_settings_it_did_not_read(self):
        # JSON that is no object, or a text with a NUL byte (what follows it would be lost): named at the
        # start and on the save, and kept byte for byte.
        settings = '{"public": "./site/", "autoOffTimeout": 5}'
        cases = (("settings in an array", "[%s]" % settings, "holds no settings object (its JSON text is an "
                  "array)", "it holds no settings object"),
                 ("settings as a JSON string", json.dumps(settings), "holds no settings object (its JSON text "
                  "is a string)", "it holds no settings object"),
                 ("NUL byte", settings + "\0\n", "holds a NUL byte at offset %d" % len(settings),
                  "it holds a NUL byte"))
        for name, text, at_start, on_save in cases:
            with self.subTest(file=name):
                server = Server()
                try:
                    server.write("config.json", text)
                    server.run("--save", "-p", str(server.port), "--socket-port", str(server.socket_port))
                    out = server.stdout()
                    self.assertEqual(out.count("Configuration file ./config.json %s: it is left as it is and the "
                                               "built-in settings apply\n" % at_start), 1, out)
                    self.assertEqual(out.count("Configuration file ./config.json is not saved: %s, and is left "
                                               "as it is\n" % on_save), 1, out)
                    self.assertEqual(server.read("config.json"), text)
                    status, _, body = server.request("GET", "/api/status")
                    self.assertEqual((status, json.loads(body)["autoOffTimeout"]), (200, 0))  # built in
                finally:
                    server.cleanup()

    def test_save_writes_a_valid_file_and_creates_a_missing_one(self):
        for name, text in (("valid", '{"public": "./site/", "autoOffTimeout": 0}'), ("missing", None)):
            with self.subTest(file=name):
                server = Server()
                try:
                    if text is not None:
                        server.write("config.json", text)
                    server.run("--save", "-p", str(server.port), "--socket-port", str(server.socket_port))
                    saved = json.loads(server.read("config.json"))
                    self.assertEqual(saved["port"], server.port)
                    self.assertEqual(saved["public"], "./site/" if text is not None else "./public/")
                    self.assertNotIn("is not saved", server.stdout())
                finally:
                    server.cleanup()

    def test_unreadable_config_paths_are_left_alone_and_the_start_goes_on(self):
        # A FIFO would block a plain open for reading until some writer came; a directory cannot be
        # read as a file. Either is named on the console and kept; the built-in settings apply, and
        # SIGTERM then ends the program as usual.
        cases = [("fifo", lambda path: os.mkfifo(path), stat.S_ISFIFO),
                 ("directory", lambda path: os.mkdir(path), stat.S_ISDIR)]
        for name, make, kind in cases:
            with self.subTest(path=name):
                server = Server()
                try:
                    make(server.path("config.json"))
                    server.run("-p", str(server.port), "--socket-port", str(server.socket_port))
                    status, _, body = server.request("GET", "/api/status")
                    self.assertEqual(status, 200)
                    self.assertEqual(json.loads(body)["autoOffTimeout"], 0)
                    self.assertFalse(json.loads(body)["mvpSocketServer"])
                    self.assertIn("Configuration file ./config.json cannot be read (", server.stdout())
                    server.process.send_signal(signal.SIGTERM)
                    self.assertEqual(server.wait(), 0)
                    self.assertTrue(server.stdout().endswith("Server turned off.\n\n"))
                    self.assertTrue(kind(os.lstat(server.path("config.json")).st_mode))
                    self.assertFalse(os.path.exists(server.path("config.json.tmp")))
                finally:
                    server.cleanup()

    def test_nothing_at_an_old_temporary_name_is_touched_on_the_first_start(self):
        # The temporary file is one of its own: a FIFO where the server once put it would block the
        # start for good, and a link there would have the default text written into its target.
        cases = [("fifo", lambda path: os.mkfifo(path), stat.S_ISFIFO),
                 ("link", lambda path: os.symlink("victim.txt", path), stat.S_ISLNK)]
        for name, make, kind in cases:
            with self.subTest(path=name):
                server = Server()
                try:
                    server.write("victim.txt", "keep")
                    make(server.path("config.json.tmp"))
                    server.run("-p", str(server.port), "--socket-port", str(server.socket_port))
                    self.assertEqual(server.read("config.json"), DEFAULT_CONFIG_TEXT)
                    self.assertEqual(server.read("victim.txt"), "keep")
                    self.assertTrue(kind(os.lstat(server.path("config.json.tmp")).st_mode))
                    self.assertFalse([entry for entry in os.listdir(server.folder) if ".tmp-" in entry])
                    server.process.send_signal(signal.SIGTERM)
                    self.assertEqual(server.wait(), 0)
                finally:
                    server.cleanup()

    def test_save_through_a_link_replaces_its_target_and_keeps_the_permissions(self):
        server = self.server
        server.write_config()
        os.makedirs(server.path("etc"))
        os.replace(server.path("config.json"), server.path("etc/morvik.json"))
        os.chmod(server.path("etc/morvik.json"), 0o640)
        os.symlink("etc/morvik.json", server.path("config.json"))
        server.run("--save", "--pubic", "./site/")
        self.assertEqual(os.readlink(server.path("config.json")), "etc/morvik.json")
        self.assertEqual(json.loads(server.read("etc/morvik.json"))["public"], "./site/")
        mode = os.lstat(server.path("etc/morvik.json")).st_mode
        self.assertTrue(stat.S_ISREG(mode))
        self.assertEqual(stat.S_IMODE(mode), 0o640)
        self.assertEqual(sorted(os.listdir(server.path("etc"))), ["morvik.json"])
        self.assertNotIn("could not be saved", server.stdout())

    def test_save_into_a_folder_that_cannot_be_written_is_reported_and_the_file_kept(self):
        server = self.server
        server.write_config()
        original = server.read("config.json")
        os.chmod(server.path("config.json"), 0o644)
        if os.geteuid() == 0:
            self.run_unprivileged(server, own_folder=False)  # root's folder: the user may not write
        else:
            os.chmod(server.folder, 0o555)
            self.addCleanup(os.chmod, server.folder, 0o755)
        before = sorted(os.listdir(server.folder))
        server.run("--save", "--pubic", "./elsewhere/")
        line = ("Configuration file ./config.json could not be saved (cannot create a temporary file in .: "
                "Permission denied): it is left as it was\n")
        self.assertEqual(server.stdout().count(line), 1, server.stdout())
        self.assertEqual(server.read("config.json"), original)
        self.assertEqual(sorted(os.listdir(server.folder)), before)
        self.assertEqual(self.status()["mvpSocketPort"], server.socket_port)

    def test_save_leaves_a_file_it_cannot_read_as_it_is(self):
        # The file's settings are unknown to the server: replacing it would put the built-in ones in
        # their place. The file is the server user's own, with no permissions at all.
        server = self.server
        server.write_config(public="./site/")
        original = server.read("config.json")
        if os.geteuid() == 0:
            nobody = self.run_unprivileged(server, own_folder=True)  # the user could write the folder
            os.chown(server.path("config.json"), nobody.pw_uid, nobody.pw_gid)
        os.chmod(server.path("config.json"), 0)
        before = sorted(os.listdir(server.folder))
        server.run("--save", "-p", str(server.port), "--socket-port", str(server.socket_port))
        out = server.stdout()
        self.assertIn("Configuration file ./config.json cannot be read (Permission denied): it is left as it "
                      "is and the built-in settings apply\n", out)
        self.assertEqual(out.count("Configuration file ./config.json is not saved: it exists but could not be "
                                   "read, and is left as it is\n"), 1, out)
        self.assertEqual(server.read("config.json"), original)
        self.assertEqual(stat.S_IMODE(os.stat(server.path("config.json")).st_mode), 0)
        self.assertEqual(sorted(os.listdir(server.folder)), sorted(set(before) | {"stdout.txt", "stderr.txt"}))
        self.assertEqual(self.status()["autoOffTimeout"], 0)  # built in

    def test_save_follows_a_link_in_a_sticky_shared_folder_only_where_the_kernel_would(self):
        # In a folder that everyone may write to and whose entries only their owners may remove (as
        # /tmp), a link is followed only when it belongs to the server's user or to the folder's owner:
        # any other user could have planted it to have its target replaced. The server runs as this
        # user (root, as a rule); the other owner is nobody's user id, which needs no entry of its own.
        me = os.geteuid()
        other = 65534 if me == 0 else None
        cases = [("another user's link in this user's folder", other, me, False),
                 ("the folder owner's link", other, other, True),
                 ("this user's link in another user's folder", me, other, True),
                 ("this user's link in this user's folder", me, me, True)]
        for name, link_owner, folder_owner, followed in cases:
            with self.subTest(case=name):
                if link_owner is None or folder_owner is None:
                    self.skipTest("links and folders of another owner can only be made by root")
                server = Server()
                try:
                    server.write_config()
                    os.makedirs(server.path("etc"))
                    os.replace(server.path("config.json"), server.path("etc/morvik.json"))
                    os.chmod(server.path("etc/morvik.json"), 0o640)
                    original = server.read("etc/morvik.json")
                    os.makedirs(server.path("shared"))
                    os.chmod(server.path("shared"), 0o1777)
                    os.chown(server.path("shared"), folder_owner, -1)
                    os.symlink("../etc/morvik.json", server.path("shared/config.json"))
                    os.lchown(server.path("shared/config.json"), link_owner, -1)
                    server.run("-c", "shared/config.json", "--save", "--pubic", "./site/",
                               "-p", str(server.port), "--socket-port", str(server.socket_port))
                    out = server.stdout()
                    self.assertEqual(os.readlink(server.path("shared/config.json")), "../etc/morvik.json")
                    self.assertEqual(os.listdir(server.path("etc")), ["morvik.json"])
                    self.assertEqual(os.listdir(server.path("shared")), ["config.json"])
                    if followed:
                        self.assertEqual(json.loads(server.read("etc/morvik.json"))["public"], "./site/")
                        self.assertEqual(stat.S_IMODE(os.stat(server.path("etc/morvik.json")).st_mode), 0o640)
                        self.assertNotIn("Configuration file shared/config.json", out)
                        continue
                    self.assertEqual(server.read("etc/morvik.json"), original)
                    if protected_symlinks():
                        # The kernel itself does not follow it for the reading, and the file is left
                        # as one that could not be read.
                        self.assertIn("Configuration file shared/config.json is not saved", out)
                    else:
                        self.assertIn("Configuration file shared/config.json could not be saved (the link "
                                      "shared/config.json is not followed: it lies in shared, a sticky folder "
                                      "that everyone may write to, and belongs neither to this user nor to the "
                                      "folder's owner): it is left as it was\n", out)
                finally:
                    server.cleanup()

    def test_early_exits(self):
        cases = [
            (["--help"], 0, "--auto-off-timeout", None),
            (["-h"], 0, "--socket-server", None),
            (["-?"], 0, "--disable-usb", None),
            (["--version"], 0, VERSION, None),
            (["--bogus"], 1, "--auto-off-timeout", "Error in comand line: "),
            (["--port", "70000"], 1, "--auto-off-timeout", "Error in comand line: "),
        ]
        for args, code, out, err in cases:
            with self.subTest(args=args):
                run = Server()
                try:
                    run.start(*args)
                    self.assertEqual(run.wait(), code)
                    self.assertIn(out, run.stdout())
                    if err is not None:
                        self.assertIn(err, run.stderr())
                    self.assertNotIn("Server started", run.stdout())
                finally:
                    run.cleanup()


if __name__ == "__main__":
    unittest.main()
