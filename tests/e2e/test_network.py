"""A full device network through the real binary: 125 emulated PC interfaces over the MVP socket.

How long joining takes follows from the management rounds. A round lasts (nodes + 3) x 250 ms, so a
full network's round is (125 + 3) x 250 ms = 32 s. A new node asks for an address after the first
announce it hears, is given one in that round, and confirms it in the next round at its address x
250 ms after the announce; the master lists it at that confirmation. So the last of 125 nodes
(address 126) is listed about 1 s + 126 x 250 ms = 32.5 s after the PUT. The bounds below allow
three whole rounds of a full network on top, for a loaded machine (sanitizer builds, parallel tests).

MORVIK_E2E_NETWORK_WATCH_SECONDS sets how long a settled network is watched for drops (default 30).
"""

import json
import os
import socket
import threading
import time
import unittest

from morvik_e2e import Server, wait_for

FULL_ROUND_SECONDS = (125 + 3) * 0.25
FIRST_ROUND_SECONDS = 1.0


def join_bound(nodes):
    """The time the rounds need to list `nodes` new nodes, plus three rounds of a full network."""
    return FIRST_ROUND_SECONDS + (nodes + 1) * 0.25 + 3 * FULL_ROUND_SECONDS


WATCH_SECONDS = float(os.environ.get("MORVIK_E2E_NETWORK_WATCH_SECONDS", "30"))


def interfaces(first, count):
    return ["100-001-%d" % serial for serial in range(first, first + count)]


def mvp_packet(requester, target, group, frame_type, data=b""):
    """One frame in the MVP TCP framing: "MVP", total length, requester, target, group, type byte."""
    return b"MVP" + bytes([len(data) + 8, requester, target, group, frame_type]) + data


class NetworkTest(unittest.TestCase):
    def setUp(self):
        self.server = Server()
        self.server.write_config()
        self.server.run()

    def tearDown(self):
        self.server.cleanup()

    def devices(self):
        status, _, body = self.server.request("GET", "/api/devices")
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def put(self, names):
        started = time.monotonic()
        status, _, body = self.server.request("PUT", "/api/simulation",
                                              body=json.dumps({name: {} for name in names}))
        return status, body, time.monotonic() - started

    def listed_within(self, names, seconds):
        """Waits until every name is listed; returns the names still missing."""
        wanted = set(names)
        missing = {"all": wanted}

        def check():
            missing["all"] = wanted - set(self.devices())
            return not missing["all"]

        wait_for(check, seconds=seconds, step=0.5)
        return sorted(missing["all"])

    def watch(self, names, seconds):
        """Looks at the list twice a second; returns the names that were missing at some look."""
        dropped = set()
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            dropped |= set(names) - set(self.devices())
            time.sleep(0.5)
        return sorted(dropped)

    def test_125_emulations_join_and_stay(self):
        names = interfaces(1, 125)
        status, _, _ = self.put(names)
        self.assertEqual(status, 200)
        self.assertEqual(self.listed_within(names, join_bound(125)), [])
        self.assertEqual(self.watch(names, WATCH_SECONDS), [])
        self.assertNotIn("Morvik Device Disconnected", self.server.stdout())

    def test_40_more_join_a_running_network_of_60_without_dropping_it(self):
        first = interfaces(1, 60)
        self.assertEqual(self.put(first)[0], 200)
        self.assertEqual(self.listed_within(first, join_bound(60)), [])

        more = interfaces(61, 40)
        self.assertEqual(self.put(first + more)[0], 200)
        dropped = set()
        deadline = time.monotonic() + join_bound(100)
        while time.monotonic() < deadline:
            listed = set(self.devices())
            dropped |= set(first) - listed
            if listed >= set(first + more):
                break
            time.sleep(0.5)
        self.assertEqual(sorted(dropped), [])
        self.assertEqual(sorted(set(first + more) - set(self.devices())), [])
        self.assertNotIn("Morvik Device Disconnected", self.server.stdout())

    def remove_all_within_two_seconds(self):
        status, body, took = self.put([])
        self.assertEqual((status, body), (200, "{}"))
        # Every worker is stopped and joined inside the request; none may wait on a connect.
        self.assertLess(took, 2.0)
        self.assertEqual(self.server.request("GET", "/api/simulation")[2], "{}")

    def test_removing_125_emulations_while_they_connect_answers_at_once_and_the_server_goes_on(self):
        self.assertEqual(self.put(interfaces(1, 125))[0], 200)
        self.remove_all_within_two_seconds()
        # Nothing is left to join the network, and a new emulation joins it.
        self.assertTrue(wait_for(lambda: not self.devices(), seconds=join_bound(125), step=0.5))
        self.assertEqual(self.put(["100-001-200"])[0], 200)
        self.assertEqual(self.listed_within(["100-001-200"], join_bound(1)), [])

        # Once more while the first of them are being given addresses. (Those addresses then stay
        # taken for three rounds of the long round they make, so no join is timed after this.)
        self.assertEqual(self.put(interfaces(1, 125))[0], 200)
        time.sleep(1.5)
        self.remove_all_within_two_seconds()
        self.assertEqual(self.server.request("GET", "/api")[0], 200)

    def test_a_flooding_client_does_not_keep_devices_from_joining(self):
        flooder = socket.create_connection(("127.0.0.1", self.server.socket_port))
        stop = threading.Event()
        # Well-formed read requests to the master, as fast as the server takes them.
        burst = mvp_packet(requester=50, target=1, group=0, frame_type=10, data=b"\x02") * 4096

        def flood():
            try:
                while not stop.is_set():
                    flooder.sendall(burst)
            except OSError:
                pass

        thread = threading.Thread(target=flood, daemon=True)
        thread.start()
        try:
            time.sleep(1.0)  # the flood is under way before the devices connect
            names = interfaces(1, 10)
            self.assertEqual(self.put(names)[0], 200)
            self.assertEqual(self.listed_within(names, join_bound(10)), [])
            self.assertTrue(thread.is_alive(), "the flood ended before the devices had joined")
        finally:
            stop.set()
            flooder.close()
            thread.join(10)

    def test_idle_connections_beyond_the_cap_are_closed_and_http_goes_on(self):
        cap = 256  # MvSocketServer::kMaxConnections
        extra = 40
        idle = []
        try:
            for _ in range(cap + extra):
                idle.append(socket.create_connection(("127.0.0.1", self.server.socket_port), timeout=10))

            def closed_count():
                closed = 0
                for connection in idle:
                    connection.setblocking(False)
                    try:
                        closed += 1 if connection.recv(1) == b"" else 0
                    except BlockingIOError:
                        pass
                    except OSError:
                        closed += 1
                return closed

            self.assertTrue(wait_for(lambda: closed_count() >= extra, seconds=15, step=0.2))
            self.assertEqual(self.server.request("GET", "/api")[0], 200)
            self.assertEqual(self.put(["100-001-1"])[0], 200)
        finally:
            for connection in idle:
                connection.close()
        self.assertEqual(self.listed_within(["100-001-1"], join_bound(1)), [])


if __name__ == "__main__":
    unittest.main()
