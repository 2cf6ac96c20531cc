"""How the program ends: stopped over the API, by its inactivity time-out, with its HTTP or MVP socket
port taken, or with a listener that cannot be watched."""

import json
import os
import resource
import time
import unittest

from morvik_e2e import Server


class LifecycleTest(unittest.TestCase):
    def setUp(self):
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            server.cleanup()

    def server(self):
        server = Server()
        self.servers.append(server)
        return server

    def assert_turned_off(self, server):
        self.assertEqual(server.wait(), 0)
        out = server.stdout()
        self.assertTrue(out.endswith("\n\nServer turned off.\n\n"), out[-200:])
        self.assertNotIn("Restart Application...", out)

    def test_status_put_stops_the_program(self):
        server = self.server()
        server.write_config()
        server.run()
        status, _, body = server.request("PUT", "/api/status", body='{"isRunning":false}')
        self.assertEqual(status, 200)
        self.assertFalse(json.loads(body)["isRunning"])
        self.assert_turned_off(server)

    def test_parked_request_is_answered_when_the_program_ends(self):
        server = self.server()
        server.write_config()
        server.run()
        # A signature reply waits until 5 s after start-up: the request stays parked meanwhile.
        parked = server.connection()
        parked.request("GET", "/api/signature")
        # A full round trip on another connection after it: the server has read the parked request.
        self.assertEqual(server.request("GET", "/api")[0], 200)
        status, _, _ = server.request("PUT", "/api/status", body='{"isRunning":false}')
        self.assertEqual(status, 200)
        reply = parked.getresponse()
        self.assertEqual(reply.status, 503)
        self.assertEqual(reply.getheader("Connection"), "close")
        parked.close()
        self.assert_turned_off(server)

    def test_inactivity_time_out_ends_the_program(self):
        server = self.server()
        server.write_config()
        started = time.monotonic()
        server.run("--auto-off-timeout", "2")  # only connects, sends no request
        self.assertEqual(server.wait(30), 0)
        self.assertGreater(time.monotonic() - started, 1.5)
        self.assert_turned_off(server)

    def test_second_instance_on_the_same_port_ends_without_restart(self):
        first = self.server()
        first.write_config()
        first.run()

        second = self.server()
        second.port = first.port
        second.write_config(startBrowser=True, url="http://configured.invalid/")
        second.start("--disable-usb")
        self.assert_turned_off(second)
        self.assertIn("Error starting server on127.0.0.1", second.stderr())
        self.assertIn("PmException catched in main with reason can't bind socket", second.stdout())
        self.assertNotIn("Server started", second.stdout())
        # The browser goes to the local URL, not the configured one.
        self.assertEqual(second.browser_calls(), ["http://localhost:%d" % first.port])

        status, _, _ = first.request("GET", "/api")
        self.assertEqual(status, 200)

    def test_second_instance_on_the_same_socket_port_ends_without_restart(self):
        first = self.server()
        first.write_config()
        first.run()

        # Another HTTP port: the MVP socket port is what the second one fails on.
        second = self.server()
        second.socket_port = first.socket_port
        second.write_config(startBrowser=True)
        second.start("--disable-usb")
        self.assert_turned_off(second)
        self.assertEqual(second.stderr(), "Error starting MVP socket server on port %d\n" % first.socket_port)
        self.assertIn("PmException catched in main with reason can't bind socket", second.stdout())
        self.assertNotIn("Server started", second.stdout())
        self.assertEqual(second.browser_calls(), ["http://localhost:%d" % second.port])

        status, _, _ = first.request("GET", "/api")
        self.assertEqual(status, 200)

    def test_a_listener_that_select_cannot_watch_is_named_and_ends_without_restart(self):
        # Descriptors inherited up to beyond FD_SETSIZE leave the listening socket none that select()
        # can watch; the start names that, not the address.
        last = 1100
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard <= last + 64:
            self.skipTest("the descriptor limit is too low to open %d descriptors" % last)
        wanted = last + 256 if hard == resource.RLIM_INFINITY else min(hard, last + 256)

        def inherit_descriptors():
            # In the child before it runs the server: every number from 3 up is an open descriptor.
            resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))
            null = os.open(os.devnull, os.O_RDONLY)
            os.set_inheritable(null, True)
            for fd in range(3, last + 1):
                if fd != null:
                    os.dup2(null, fd)

        server = self.server()
        server.write_config()
        server.popen_options = dict(close_fds=False, preexec_fn=inherit_descriptors)
        server.start("--disable-usb")
        self.assert_turned_off(server)
        self.assertIn("Error starting server on127.0.0.1", server.stderr())
        out = server.stdout()
        self.assertIn("Exception catched in main with reason the listening socket would be descriptor ", out)
        self.assertIn("select() watches only those below 1024: too many descriptors are open", out)
        self.assertNotIn("can't bind socket", out)
        self.assertNotIn("Server started", out)


if __name__ == "__main__":
    unittest.main()
