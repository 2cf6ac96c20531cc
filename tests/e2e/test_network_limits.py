"""Peers on the MVP socket that could hold the server's slots or its place in a network.

A connection counts as heard only when a whole MVP frame comes from it. While the server is the
master of a network without nodes, a connection is dropped after 10 s without one (four of its
rounds of 1 s, but never less than 10 s); while it follows another master, after that master's loss
time-out (3.3 of the periods it announces).
"""

import json
import socket
import struct
import threading
import time
import unittest

from morvik_e2e import Server, wait_for
from test_network import interfaces, mvp_packet

CAP = 256  # MvSocketServer::kMaxConnections
SILENCE_SECONDS = 10
TRICKLE_SECONDS = 3

# 001-001-129: a node asks (MVUID AND 127) x (loss time-out / 512) ms after an announce, here 193 ms.
SERVER_MVUID_TEXT = "001-001-129"
SERVER_MVUID = 0x01010081
FOREIGN_MVUID = 0x01010005  # 001-001-5: lower, so the server gives way to it
FOREIGN_PERIOD_UNITS = 300  # 30 s in the announce's 100-ms units


def closed_by_server(connection):
    """True once the server has closed the connection; reads past what it sent before."""
    connection.setblocking(False)
    try:
        while connection.recv(65536):
            pass
        return True
    except BlockingIOError:
        return False
    except OSError:
        return True


class FrameReader:
    """Parses the MVP frames the server sends on one raw connection."""

    def __init__(self, connection):
        self.connection = connection
        self.buffer = b""
        self.closed = False

    def next_matching(self, wanted, seconds):
        """The first frame (requester, target, group, type byte, data) for which wanted() holds, or None."""
        deadline = time.monotonic() + seconds
        while True:
            while len(self.buffer) >= 8:
                start = self.buffer.find(b"MVP")
                if start < 0:
                    self.buffer = self.buffer[-2:]
                    break
                self.buffer = self.buffer[start:]
                if len(self.buffer) < 8 or len(self.buffer) < self.buffer[3]:
                    break
                total = self.buffer[3]
                frame = (self.buffer[4], self.buffer[5], self.buffer[6], self.buffer[7], self.buffer[8:total])
                self.buffer = self.buffer[total:]
                if wanted(frame):
                    return frame
            left = deadline - time.monotonic()
            if left <= 0 or self.closed:
                return None
            self.connection.settimeout(left)
            try:
                chunk = self.connection.recv(4096)
            except socket.timeout:
                return None
            except OSError:
                chunk = b""
            if not chunk:
                self.closed = True
            self.buffer += chunk


def address_request_from_server(frame):
    """A management frame of sub-type 3 (address request or confirmation) carrying the server's MVUID."""
    _, _, group, type_byte, data = frame
    return type_byte & 0x1F == 0 and group == 3 and data[:4] == struct.pack(">I", SERVER_MVUID)


def own_announce_of_server(frame):
    _, _, group, type_byte, data = frame
    return type_byte & 0x1F == 0 and group in (1, 2) and data[:4] == struct.pack(">I", SERVER_MVUID)


def announce(generation):
    """The foreign master's announce: its period in the target byte and the index-length bits."""
    return mvp_packet(requester=1, target=FOREIGN_PERIOD_UNITS & 0x7F, group=2,
                      frame_type=((FOREIGN_PERIOD_UNITS >> 7) & 3) << 5,
                      data=struct.pack(">IBHB", FOREIGN_MVUID, 1, 0, generation))


def assignment(address, generation):
    return mvp_packet(requester=0, target=1, group=4, frame_type=0,
                      data=struct.pack(">IBB", SERVER_MVUID, address, generation))


class NetworkLimitsTest(unittest.TestCase):
    def setUp(self):
        self.server = Server()
        self.server.write_config(mvuid=SERVER_MVUID_TEXT)
        self.server.run()

    def tearDown(self):
        self.server.cleanup()

    def test_connections_that_trickle_bytes_but_never_a_frame_give_way_to_emulations(self):
        tricklers = [socket.create_connection(("127.0.0.1", self.server.socket_port), timeout=10)
                     for _ in range(CAP)]
        connected_at = time.monotonic()
        stop = threading.Event()

        def trickle():
            while not stop.is_set():
                for connection in tricklers:
                    try:
                        connection.send(b"\x00")  # can never start a frame
                    except OSError:
                        pass  # dropped by the server; it does not come back
                stop.wait(TRICKLE_SECONDS)

        thread = threading.Thread(target=trickle, daemon=True)
        thread.start()
        try:
            # The tricklers hold every slot: a further connection is closed at once.
            probe = socket.create_connection(("127.0.0.1", self.server.socket_port), timeout=10)
            self.assertTrue(wait_for(lambda: closed_by_server(probe), seconds=5, step=0.1))
            probe.close()

            names = interfaces(1, 3)
            put_at = time.monotonic()
            status, _, _ = self.server.request("PUT", "/api/simulation", body=json.dumps({n: {} for n in names}))
            self.assertEqual(status, 200)
            listed = wait_for(lambda: set(names) <= set(json.loads(self.server.request("GET", "/api/devices")[2])),
                              seconds=30, step=0.5)
            self.assertTrue(listed, "not listed %.1f s after the PUT" % (time.monotonic() - put_at))
            self.assertTrue(thread.is_alive())
            # The tricklers held every slot until the silence rule dropped them all.
            self.assertGreaterEqual(time.monotonic() - connected_at, SILENCE_SECONDS - 1)
            self.assertEqual(sum(closed_by_server(c) for c in tricklers), CAP)
        finally:
            stop.set()
            thread.join(10)
            for connection in tricklers:
                connection.close()

    def test_the_server_stays_joined_to_a_master_that_announces_a_30_s_period(self):
        master = socket.create_connection(("127.0.0.1", self.server.socket_port), timeout=10)
        reader = FrameReader(master)
        try:
            # The server, master of its own, gives way to the lower MVUID at its first announce and
            # asks it for an address after the next one.
            master.sendall(announce(generation=1))
            time.sleep(0.5)
            master.sendall(announce(generation=1))
            self.assertIsNotNone(reader.next_matching(address_request_from_server, 10), "no address request")
            master.sendall(assignment(address=2, generation=2))
            confirmed = reader.next_matching(lambda f: address_request_from_server(f) and f[1] == 2, 10)
            self.assertIsNotNone(confirmed, "the assignment was not confirmed")
            joined_at = time.monotonic()

            # Silent for a whole period, as such a master is; then its next round is confirmed at
            # the server's address x 250 ms.
            self.assertIsNone(reader.next_matching(own_announce_of_server, 30 - 2))
            self.assertFalse(reader.closed, "link dropped %.1f s after joining" % (time.monotonic() - joined_at))
            master.sendall(announce(generation=3))
            confirmed = reader.next_matching(lambda f: address_request_from_server(f) and f[1] == 2, 10)
            self.assertIsNotNone(confirmed, "the round was not confirmed")

            # Past 40 s: still joined, link open, the server has not become master again.
            self.assertIsNone(reader.next_matching(own_announce_of_server, 42 - (time.monotonic() - joined_at)))
            self.assertFalse(reader.closed)
            self.assertGreater(time.monotonic() - joined_at, 40)
            self.assertNotIn("Restart Application...", self.server.stdout())
        finally:
            master.close()


if __name__ == "__main__":
    unittest.main()
