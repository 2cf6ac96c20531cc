"""A full network while a client polls the device list: 120 emulated PC interfaces and a PM 75 (the
test fixture, its own process) on the MVP socket, and GET /api/devices every 0.25 s from the start.

Each list read reads the PM 75's whole status, so the master sends the controller a steady stream of
requests. They must reach the controller without disturbing the other nodes: all 121 are listed
within 100 s (the rounds need about 1 s + 122 x 250 ms; a node that misses its slot waits a round of
about 31 s) and none is dropped over the two minutes after that. A drop is a failure, not a timing.

One run of about three minutes, in the plain build only: the sanitizer builds run the full network
in test_network.
"""

import json
import os
import subprocess
import time
import unittest

from morvik_e2e import Server
from test_network import interfaces

FIXTURE = os.environ.get("MORVIK_PM75_FIXTURE")
SANITIZERS = os.environ.get("MORVIK_E2E_SANITIZERS", "")
PM75 = "080-001-1"
EMULATIONS = 120
POLL_SECONDS = 0.25
JOIN_SECONDS = 100.0
WATCH_SECONDS = 120.0


@unittest.skipUnless(FIXTURE, "MORVIK_PM75_FIXTURE names no fixture")
@unittest.skipIf(SANITIZERS, "runs in the plain build only (this one has %s)" % SANITIZERS)
class NetworkPollingTest(unittest.TestCase):
    def setUp(self):
        self.server = Server()
        self.server.write_config()
        self.server.run()
        self.fixture = None

    def tearDown(self):
        if self.fixture is not None and self.fixture.poll() is None:
            self.fixture.terminate()
            try:
                self.fixture.wait(5)
            except subprocess.TimeoutExpired:
                self.fixture.kill()
                self.fixture.wait(5)
        self.server.cleanup()

    def listed(self):
        status, _, body = self.server.request("GET", "/api/devices")
        self.assertEqual(status, 200, body)
        return set(json.loads(body))

    def test_120_emulations_and_a_pm75_join_and_stay_while_the_list_is_read_every_quarter_second(self):
        names = set(interfaces(1, EMULATIONS)) | {PM75}
        status, _, _ = self.server.request("PUT", "/api/simulation",
                                           body=json.dumps({name: {} for name in interfaces(1, EMULATIONS)}))
        self.assertEqual(status, 200)
        self.fixture = subprocess.Popen([FIXTURE, str(self.server.socket_port), PM75, "--radio"],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        started = time.monotonic()

        # Joining: every node listed, and none that was listed missing from a later read.
        seen = set()
        dropped = set()
        while time.monotonic() - started < JOIN_SECONDS:
            listed = self.listed()
            dropped |= seen - listed
            seen |= listed
            if names <= listed:
                break
            time.sleep(POLL_SECONDS)
        self.assertEqual(sorted(names - self.listed()), [],
                         "not all listed %.0f s after the start" % (time.monotonic() - started))
        self.assertEqual(sorted(dropped), [], "dropped while the network joined")

        # Two minutes of the full network under the same polling.
        watched = time.monotonic()
        reads_before = self.server.stdout().count("PM 75 Read took:")
        while time.monotonic() - watched < WATCH_SECONDS:
            dropped |= names - self.listed()
            time.sleep(POLL_SECONDS)
        self.assertEqual(sorted(dropped), [], "dropped from the full network while the list was read")
        out = self.server.stdout()
        self.assertNotIn("Morvik Device Disconnected", out)
        # The controller was read all along, not just once: the list kept it busy.
        self.assertGreater(out.count("PM 75 Read took:") - reads_before, WATCH_SECONDS / 10)
        self.assertIsNone(self.fixture.poll(), "the fixture ended")


if __name__ == "__main__":
    unittest.main()
