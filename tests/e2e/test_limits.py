"""The HTTP front under slow, idle and greedy clients, and the ways a signal ends the program."""

import json
import signal
import socket
import time
import unittest

from morvik_e2e import Server, sign, wait_for

CONNECTION_TIMEOUT = 10  # seconds a connection may sit idle or half-sent
CONNECTIONS_PER_ADDRESS = 128
MAX_CONNECTIONS = 192
HEAD_DEADLINE = 10  # seconds from the first byte of a request head until the whole head must be in


def closed_by_server(connection):
    """True once the server has closed the connection (end of stream or reset), without waiting."""
    connection.setblocking(False)
    try:
        return connection.recv(1) == b""
    except BlockingIOError:
        return False
    except ConnectionError:
        return True


class LimitsTest(unittest.TestCase):
    def setUp(self):
        self.server = Server()
        self.server.write_config()
        self.server.run()
        self.sockets = []

    def tearDown(self):
        for connection in self.sockets:
            connection.close()
        self.server.cleanup()

    def open_socket(self, source="127.0.0.1"):
        connection = socket.create_connection(("127.0.0.1", self.server.port), timeout=5,
                                              source_address=(source, 0))
        self.sockets.append(connection)
        return connection

    def test_half_sent_head_is_dropped_after_the_time_out_while_others_are_served(self):
        stalled = self.open_socket()
        stalled.sendall(b"GET /api HTTP/1.1\r\nHost: localhost\r\n")  # the blank line never comes
        started = time.monotonic()
        for _ in range(5):
            self.assertEqual(self.server.request("GET", "/api")[0], 200)
        self.assertTrue(wait_for(lambda: closed_by_server(stalled), seconds=CONNECTION_TIMEOUT + 20, step=0.2))
        self.assertGreaterEqual(time.monotonic() - started, CONNECTION_TIMEOUT - 1)
        self.assertEqual(self.server.request("GET", "/api/status")[0], 200)

    def test_connections_beyond_the_cap_are_refused_and_the_served_ones_go_on(self):
        served = [self.server.connection() for _ in range(4)]
        for connection in served:
            connection.request("GET", "/api")
            self.assertEqual(connection.getresponse().read(), self.server.request("GET", "/api")[2].encode())
        idle = [self.open_socket() for _ in range(CONNECTIONS_PER_ADDRESS + 20)]
        # The server refuses what is beyond the cap at once; the ones within it stay open.
        beyond = len(served) + len(idle) - CONNECTIONS_PER_ADDRESS
        self.assertTrue(wait_for(lambda: sum(closed_by_server(c) for c in idle) >= beyond, seconds=10))
        # (A few more may go: the server may not have seen the end of a closed request connection yet.)
        self.assertLessEqual(sum(closed_by_server(c) for c in idle), beyond + 4)
        for connection in served:
            connection.request("GET", "/api/status")
            reply = connection.getresponse()
            self.assertEqual(reply.status, 200)
            self.assertTrue(json.loads(reply.read())["isRunning"])
            connection.close()
        for connection in idle:
            connection.close()
        self.sockets.clear()

        def fresh_request_served():
            try:
                return self.server.request("GET", "/api")[0] == 200
            except OSError:
                return False
        self.assertTrue(wait_for(fresh_request_served))

    def test_trickled_heads_are_closed_after_the_deadline_and_the_address_is_served_again(self):
        # Every slot taken by heads that gain a byte a second (each byte would restart an idle timer):
        # the per-address cap from 127.0.0.1, the rest of the total cap from ten other addresses.
        tricklers = [self.open_socket() for _ in range(CONNECTIONS_PER_ADDRESS)]
        tricklers += [self.open_socket("127.0.0.%d" % (2 + n % 10))
                      for n in range(MAX_CONNECTIONS - CONNECTIONS_PER_ADDRESS)]
        for connection in tricklers:
            connection.sendall(b"GET /api HTTP/1.1\r\nX-Slow: ")
        started = time.monotonic()
        open_ones = set(range(len(tricklers)))
        closed_at = {}
        answered_at = None
        refused_while_full = False
        next_trickle = started + 1
        while time.monotonic() - started < HEAD_DEADLINE + 15 and (open_ones or answered_at is None):
            now = time.monotonic()
            for index in list(open_ones):
                if closed_by_server(tricklers[index]):
                    open_ones.discard(index)
                    closed_at[index] = now - started
            if now >= next_trickle:
                next_trickle += 1
                for index in list(open_ones):
                    try:
                        tricklers[index].send(b"a")
                    except OSError:
                        open_ones.discard(index)
                        closed_at[index] = now - started
                if answered_at is None:
                    try:
                        if self.server.request("GET", "/api")[0] == 200:
                            answered_at = now - started
                    except OSError:
                        refused_while_full = refused_while_full or len(open_ones) == len(tricklers)
            time.sleep(0.05)
        self.assertFalse(open_ones, "trickled heads still open")
        self.assertGreaterEqual(min(closed_at.values()), HEAD_DEADLINE - 1)
        self.assertLessEqual(max(closed_at.values()), HEAD_DEADLINE + 5)
        self.assertTrue(refused_while_full)  # the caps still hold
        self.assertIsNotNone(answered_at, "a plain GET from 127.0.0.1 was never answered")
        self.assertGreaterEqual(answered_at, HEAD_DEADLINE - 1)

    def test_signed_access_put_of_many_entries_is_answered_and_the_server_goes_on(self):
        rights = {"100-001-%d" % serial: {"division": True} for serial in range(1, 20001)}
        connection = self.server.connection()
        connection.request("PUT", "/api/access", body=sign(rights))
        reply = connection.getresponse()  # spaced: comes 5 s after start-up at the earliest
        self.assertEqual(reply.status, 200)
        table = json.loads(reply.read())
        self.assertEqual(len(table), 20000)
        self.assertEqual(table["100-001-20000"],
                         {"division": True, "unit": False, "capacity": False, "sensitivity": False})
        connection.close()
        self.assertEqual(self.server.request("GET", "/api/status")[0], 200)


class SignalTest(unittest.TestCase):
    def test_termination_signals_end_the_program_like_a_status_put(self):
        for number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=number.name):
                server = Server()
                try:
                    server.write_config()
                    server.run()
                    self.assertEqual(server.request("GET", "/api")[0], 200)
                    server.process.send_signal(number)
                    self.assertEqual(server.wait(), 0)
                    out = server.stdout()
                    self.assertTrue(out.endswith("\n\nServer turned off.\n\n"), out[-200:])
                    self.assertNotIn("Restart Application...", out)
                finally:
                    server.cleanup()


if __name__ == "__main__":
    unittest.main()
