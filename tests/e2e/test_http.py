"""The HTTP front of a running server: REST replies, header blocks, error replies and static files."""

import ctypes
import errno
import json
import os
import shutil
import threading
import time
import unittest

from morvik_e2e import VERSION, Server, has_cors, header

API_BODY = (
    '{"status":"/api/status","devices":"/api/devices","zero":"/api/devices/zero",'
    '"measurements":"/api/devices/measurements","interface":"/api/devices/interface",'
    '"service":"/api/devices/service","simulation":"/api/simulation"}'
)
SERVER_HEADER = "MORVIK WebServer " + VERSION


def head_lines(data):
    head = data.partition(b"\r\n\r\n")[0].decode()
    return head.split("\r\n")


class HttpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        try:
            cls.server.write("public/hello.txt", "hello from the public folder\n")
            cls.server.write("public/sub/inner.txt", "inner\n")
            cls.server.write("secret.txt", "not for the web\n")
            os.symlink(cls.server.path("secret.txt"), cls.server.path("public/sub/link.txt"))
            cls.server.write_config()
            cls.server.run()
        except BaseException:
            cls.server.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def test_api_lists_the_entry_points(self):
        for path in ("/api", "/api/"):
            with self.subTest(path=path):
                status, headers, body = self.server.request("GET", path)
                self.assertEqual(status, 200)
                self.assertEqual(body, API_BODY)
                self.assertEqual(header(headers, "Content-Type"), "application/json")
                self.assertEqual(header(headers, "Server"), SERVER_HEADER)

    def test_status_members_in_order(self):
        status, _, body = self.server.request("GET", "/api/status")
        self.assertEqual(status, 200)
        members = json.loads(body, object_pairs_hook=lambda pairs: pairs)
        self.assertEqual(members, [
            ("isRunning", True), ("consoleVisible", False), ("version", VERSION), ("autoOffTimeout", 0),
            ("disableMvpSocket", False), ("mvpSocketPort", self.server.socket_port), ("mvpSocketServer", True),
            ("disableUsb", True), ("mvpVersion", "1.5.0"), ("kd25LibraryVersion", None),
            ("kd25DriverVersion", None)])

    def test_options_answers_the_header_block_without_a_body(self):
        data, _ = self.server.raw(b"OPTIONS /api/status HTTP/1.1\r\nHost: localhost\r\n\r\n")
        lines = head_lines(data)
        self.assertEqual(lines[0], "HTTP/1.1 200 OK")
        self.assertIn("Content-Length: 0", lines)
        self.assertIn("Server: " + SERVER_HEADER, lines)
        # The library writes the connection header itself, in its own spelling.
        self.assertIn("Connection: Keep-Alive", lines)
        block = [
            "Access-Control-Expose-Headers: Content-Type, Cache-Control, Access-Control-Allow-Origin, "
            "Connection, Access-Control-Allow-Methods, Access-Control-Allow-Headers, Vary",
            "Content-Type: application/json",
            "Cache-Control: no-cache,not-store",
            "Access-Control-Allow-Origin: *",
            "Access-Control-Allow-Methods: GET, OPTIONS, PUT",
            "Access-Control-Allow-Headers: content-type",
            "Vary: Access-Control-Request-Headers",
        ]
        present = [line for line in lines if line in block]
        self.assertEqual(present, block)
        self.assertEqual(data.partition(b"\r\n\r\n")[2], b"")

    def test_put_on_api_is_refused_as_plain_text_and_closes(self):
        data, closed = self.server.raw(
            b"PUT /api HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}")
        lines = head_lines(data)
        self.assertEqual(lines[0], "HTTP/1.1 405 Method Not Allowed")
        self.assertIn("Content-Type: text/plain", lines)
        self.assertIn("Connection: close", lines)
        self.assertFalse([line for line in lines if line.lower().startswith("access-control-")])
        self.assertTrue(closed)

    def test_other_methods_park_and_get_the_get_body(self):
        status, headers, body = self.server.request("PATCH", "/api", body="{}")
        self.assertEqual(status, 200)
        self.assertEqual(body, API_BODY)
        self.assertTrue(has_cors(headers))

    def test_device_list_without_devices_is_empty(self):
        for path in ("/api/devices", "/api/devices/zero", "/api/devices/20-001-5"):
            with self.subTest(path=path):
                status, _, body = self.server.request("GET", path)
                self.assertEqual(status, 200)
                self.assertEqual(body, "{}")

    def test_device_uri_with_a_huge_serial_is_an_error_reply_and_the_server_keeps_running(self):
        status, headers, _ = self.server.request("GET", "/api/devices/001-001-99999999999")
        self.assertEqual(status, 404)
        self.assertFalse(has_cors(headers))
        self.assertIn("Exception catched in main with reason stoi argument out of range", self.server.stdout())
        status, _, body = self.server.request("GET", "/api")
        self.assertEqual((status, body), (200, API_BODY))
        self.assertNotIn("Restart Application...", self.server.stdout())
        self.assertIsNone(self.server.process.poll())

    def test_deeply_nested_bodies_are_malformed_and_the_server_keeps_running(self):
        deep = "[" * 300000
        status, _, body = self.server.request("PUT", "/api/status", body='{"isRunning":false,"x":' + deep)
        self.assertEqual(status, 200)
        self.assertTrue(json.loads(body)["isRunning"])
        self.assertEqual(self.server.request("PUT", "/api/simulation", body=deep)[0], 400)
        self.assertEqual(self.server.request("GET", "/api/simulation")[2], "{}")
        self.assertIsNone(self.server.process.poll())

    def test_static_file_and_listing_carry_the_server_header_only(self):
        status, headers, body = self.server.request("GET", "/hello.txt")
        self.assertEqual((status, body), (200, "hello from the public folder\n"))
        self.assertEqual(header(headers, "Server"), SERVER_HEADER)
        self.assertFalse(has_cors(headers))

        status, headers, body = self.server.request("GET", "/sub/")
        self.assertEqual(status, 200)
        self.assertIn("inner.txt", body)
        self.assertIn(SERVER_HEADER, body)
        self.assertEqual(header(headers, "Server"), SERVER_HEADER)
        self.assertFalse(has_cors(headers))

        status, _, _ = self.server.request("GET", "/api/x")
        self.assertEqual(status, 404)

    def test_a_folder_is_redirected_to_one_leading_slash(self):
        for path, location in (("/sub", "/sub/"), ("//sub", "/sub/"), ("///sub?x=1", "/sub/?x=1")):
            with self.subTest(path=path):
                data, _ = self.server.raw(("GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % path).encode())
                lines = head_lines(data)
                self.assertEqual(lines[0], "HTTP/1.1 301 Moved Permanently")
                self.assertIn("Location: " + location, lines)

    def test_not_modified_carries_the_length_of_the_file_or_none(self):
        status, headers, _ = self.server.request("GET", "/hello.txt")
        self.assertEqual(status, 200)
        length = header(headers, "Content-Length")
        status, headers, body = self.server.request(
            "GET", "/hello.txt", headers={"If-Modified-Since": header(headers, "Last-Modified")})
        self.assertEqual((status, body), (304, ""))
        self.assertIn(header(headers, "Content-Length"), (None, length))

    def test_an_absolute_form_target_is_served_as_its_path(self):
        for target, expected in (("http://127.0.0.1:%d/api" % self.server.port, API_BODY),
                                 ("http://localhost/hello.txt", "hello from the public folder\n")):
            with self.subTest(target=target):
                status, _, body = self.server.request("GET", target)
                self.assertEqual((status, body), (200, expected))

    def test_differing_content_lengths_are_refused(self):
        data, closed = self.server.raw(
            b"PUT /api/status HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\nContent-Length: 20\r\n\r\n"
            b'{"isRunning":false}')
        self.assertEqual(head_lines(data)[0], "HTTP/1.1 400 Bad Request")
        self.assertTrue(closed)
        status, _, body = self.server.request("GET", "/api/status")
        self.assertEqual(status, 200)
        self.assertTrue(json.loads(body)["isRunning"])

    def test_nothing_outside_the_public_folder_is_served(self):
        for path in ("/../secret.txt", "/%2e%2e/secret.txt", "/sub/../../secret.txt", "/sub/%2E%2E/../secret.txt",
                     "/..%2fsecret.txt", "/sub/link.txt", "/api/../secret.txt", "/..\\secret.txt"):
            with self.subTest(path=path):
                data, _ = self.server.raw(("GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % path).encode())
                self.assertNotIn(b"not for the web", data)
                self.assertNotEqual(head_lines(data)[0], "HTTP/1.1 200 OK")


class PublicFolderTest(unittest.TestCase):
    """The public folder is the one found at its path when a request comes, as deployments replace it."""

    def setUp(self):
        self.server = Server()

    def tearDown(self):
        self.server.cleanup()

    def release(self, folder, name):
        self.server.write(os.path.join(folder, "page.txt"), name)
        self.server.write(os.path.join(folder, "docs", name + ".txt"), name)

    def assert_serves(self, name, other):
        status, _, body = self.server.request("GET", "/page.txt")
        self.assertEqual((status, body), (200, name))
        status, _, listing = self.server.request("GET", "/docs/")
        self.assertEqual(status, 200)
        self.assertIn(name + ".txt", listing)
        self.assertNotIn(other + ".txt", listing)

    def test_a_folder_renamed_over_the_old_one(self):
        self.release("public", "first")
        self.server.write_config()
        self.server.run()
        self.assert_serves("first", "second")
        self.release("public.new", "second")
        os.rename(self.server.path("public"), self.server.path("public.old"))
        os.rename(self.server.path("public.new"), self.server.path("public"))
        self.assert_serves("second", "first")
        shutil.rmtree(self.server.path("public.old"))
        self.assert_serves("second", "first")

    def test_a_link_switched_to_a_new_release(self):
        self.release("releases/1", "first")
        self.release("releases/2", "second")
        os.symlink("releases/1", self.server.path("current"))
        self.server.write_config(public="./current/")
        self.server.run()
        self.assert_serves("first", "second")
        os.symlink("releases/2", self.server.path("current.new"))
        os.replace(self.server.path("current.new"), self.server.path("current"))
        self.assert_serves("second", "first")
        shutil.rmtree(self.server.path("releases/1"))
        self.assert_serves("second", "first")

    def test_links_that_lead_inside_however_spelt(self):
        # The folder is a link to a release; links in the release lead back to its files through that
        # link, absolutely or from above the folder, or by the release's own name.
        self.server.write("release1/a.txt", "a\n")
        self.server.write("outside.txt", "outside the public folder\n")
        os.symlink("release1", self.server.path("public"))
        os.symlink(self.server.path("public/a.txt"), self.server.path("release1/absolute.txt"))
        os.symlink("../public/a.txt", self.server.path("release1/relative.txt"))
        os.makedirs(self.server.path("release1/sub"))
        os.symlink("../../release1/a.txt", self.server.path("release1/sub/up.txt"))
        os.symlink("../outside.txt", self.server.path("release1/out.txt"))
        self.server.write_config()
        self.server.run()
        for uri in ("/absolute.txt", "/relative.txt", "/sub/up.txt"):
            status, _, body = self.server.request("GET", uri)
            self.assertEqual((uri, status, body), (uri, 200, "a\n"))
        status, _, body = self.server.request("GET", "/out.txt")
        self.assertEqual(status, 403)
        self.assertNotIn("outside", body)
        status, _, listing = self.server.request("GET", "/")
        self.assertEqual(status, 200)
        for name in ("a.txt", "absolute.txt", "relative.txt", "sub/"):
            self.assertIn('<a href="%s">' % name, listing)
        self.assertNotIn("out.txt", listing)
        status, _, listing = self.server.request("GET", "/sub/")
        self.assertIn('<a href="up.txt">', listing)


def exchanger(a, b):
    """A function that swaps two names in one step (renameat2 with RENAME_EXCHANGE), or in three renames
    where the C library or the file system has no such call. Tried on the pair given, which it swaps."""
    libc = ctypes.CDLL(None, use_errno=True)
    renameat2 = getattr(libc, "renameat2", None)

    def in_three_steps(a, b):
        os.rename(a, a + ".moving")
        os.rename(b, a)
        os.rename(a + ".moving", b)

    def exchange(a, b):
        if renameat2(-100, a.encode(), -100, b.encode(), 2) != 0:  # AT_FDCWD, RENAME_EXCHANGE
            error = ctypes.get_errno()
            raise OSError(error, os.strerror(error))

    if renameat2 is None:
        in_three_steps(a, b)
        return in_three_steps
    renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    try:
        exchange(a, b)
    except OSError as error:
        if error.errno not in (errno.ENOSYS, errno.EINVAL):
            raise
        in_three_steps(a, b)
        return in_three_steps
    return exchange


class RenamingRaceTest(unittest.TestCase):
    """Whoever may rename entries in the public folder cannot have the server read a file outside it."""

    SECONDS = 3.0

    def setUp(self):
        self.server = Server()
        self.server.write("outside/page.txt", "outside the public folder\n")
        self.server.write("outside/outside-only.txt", "x")
        for name in ("docs", "shelf"):
            self.server.write("public/%s/page.txt" % name, "inside\n")
        # A relative link, which the kernel refuses beneath the folder, and an absolute one, which the
        # server walks a name at a time.
        os.symlink("../outside", self.server.path("public/docs-swap"))
        os.symlink(self.server.path("outside"), self.server.path("public/shelf-swap"))
        self.server.write_config()
        self.server.run()

    def tearDown(self):
        self.server.cleanup()

    def test_a_folder_exchanged_with_a_link_to_outside_never_serves_the_outside_file(self):
        pairs = [(self.server.path("public/" + name), self.server.path("public/%s-swap" % name))
                 for name in ("docs", "shelf")]
        exchange = exchanger(*pairs[0])
        done = threading.Event()

        def keep_exchanging():
            while not done.is_set():
                for a, b in pairs:
                    exchange(a, b)

        thread = threading.Thread(target=keep_exchanging)
        thread.start()
        replies = {}
        leaked = []
        try:
            connection = self.server.connection()
            deadline = time.monotonic() + self.SECONDS
            while time.monotonic() < deadline:
                for path in ("/docs/page.txt", "/shelf/page.txt", "/docs/", "/shelf/"):
                    connection.request("GET", path)
                    reply = connection.getresponse()
                    body = reply.read().decode("utf-8", "replace")
                    if reply.getheader("Connection", "").lower() == "close":
                        connection.close()
                        connection = self.server.connection()
                    replies[reply.status] = replies.get(reply.status, 0) + 1
                    if "outside" in body:
                        leaked.append((path, reply.status))
            connection.close()
        finally:
            done.set()
            thread.join()
        self.assertEqual(leaked, [], replies)
        self.assertGreater(replies.get(200, 0), 0, replies)
        self.assertEqual(set(replies) - {200, 301, 403, 404}, set(), replies)


if __name__ == "__main__":
    unittest.main()
