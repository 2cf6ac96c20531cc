"""Four KD 60 strip sensors, two pairs, on the server's MVP socket port; the first sensor restarts (the
fixture's "restart": it forgets its address, send mode and clock). Once every lower address is taken
and it gets its own back; once the device below it has left and the master moves it there. Each time
the server keeps its proxy and sets the sensor up again, so that its own pair measures again, and the
other pair measures 10 m/s through every clock sync that follows."""

import json
import time
import unittest

from morvik_e2e import wait_for
from test_kd60 import FIRST, READY_SECONDS, SECOND, Kd60Sensors

THIRD = "201-001-3"
FOURTH = "201-001-4"
INTERFACE = "100-001-1"
JOIN_SECONDS = 30.0
# Once every sensor is ready the clocks are synced every 5 s.
SYNC_PERIOD_SECONDS = 5.0


class Kd60RestartTest(Kd60Sensors):
    def setUp(self):
        super().setUp()
        self.counts = {}

    def devices(self):
        return self.get_json("/api/devices")

    def passage(self, first, second, load_first, load_second):
        """A vehicle 100 ms from `first` to `second`: both measure it with their load at 10 m/s."""
        self.pair(100000, load_first, load_second, first=first, second=second)
        filed = []
        for mvuid, load in ((first, load_first), (second, load_second)):
            self.counts[mvuid] = self.counts.get(mvuid, 0) + 1
            measurement = self.measurements(mvuid, self.counts[mvuid])[0]
            self.assertEqual(measurement.get("load"), load, measurement)
            self.assertAlmostEqual(measurement.get("speed", 0), 10, delta=0.01, msg=measurement)
            filed.append(measurement)
        gap = self.micros(filed[1]["timestamp"]) - self.micros(filed[0]["timestamp"])
        self.assertAlmostEqual(gap, 100000, delta=100)

    def first_ready(self):
        return self.get_json("/api/devices/" + FIRST)["ready"]

    def test_a_restarted_sensor_is_set_up_again_and_the_other_pair_keeps_its_speed(self):
        # An emulated interface joins first and holds the lowest address; the sensors take the next.
        status, _, body = self.server.request("PUT", "/api/simulation", json.dumps({INTERFACE: {}}))
        self.assertEqual(status, 200, body)
        self.assertTrue(wait_for(lambda: INTERFACE in self.devices(), seconds=JOIN_SECONDS))
        self.start_sensors(FIRST, SECOND, THIRD, FOURTH)
        self.ready(FIRST, SECOND, THIRD, FOURTH)
        self.passage(FIRST, SECOND, 1500, 1400)
        self.passage(THIRD, FOURTH, 900, 800)

        for case, make_room in (("its own address", False), ("a lower free address", True)):
            with self.subTest(case):
                if make_room:
                    self.assertEqual(self.server.request("PUT", "/api/simulation", "{}")[0], 200)
                    self.assertTrue(wait_for(lambda: INTERFACE not in self.devices(), seconds=JOIN_SECONDS))
                self.command("restart " + FIRST)
                # Set up again and synced anew: not ready meanwhile, and the other pair measures on.
                self.assertTrue(wait_for(lambda: not self.first_ready(), seconds=JOIN_SECONDS, step=0.1))
                load = 1000
                while not self.first_ready():
                    load += 1
                    self.passage(THIRD, FOURTH, load, -load)
                    self.assertLess(load, 1000 + 60, "the restarted sensor never got ready again")
                # Through the next sync at the ready pace too.
                time.sleep(SYNC_PERIOD_SECONDS + 0.5)
                self.passage(THIRD, FOURTH, 700, 600)
                # Its send mode and clock were set again: its own pair measures as before.
                self.passage(FIRST, SECOND, 1700, 1600)
                expected = [FIRST, SECOND, THIRD, FOURTH] + ([] if make_room else [INTERFACE])
                self.assertEqual(sorted(self.devices()), sorted(expected))

        # Both times the same device to the server: never reported gone.
        self.assertNotIn("Morvik Device Disconnected (MVUID: " + FIRST + ")", self.server.stdout())


if __name__ == "__main__":
    unittest.main()
