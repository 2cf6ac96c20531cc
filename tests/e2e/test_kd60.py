"""Two KD 60 strip sensors (the test-only fixture executable MORVIK_KD60_SENSORS) 1000 mm apart on
the server's MVP socket port: they become ready after their clock syncs, a passage comes out as one
measurement per sensor with the speed between them, also after a lost or late clock-stamp answer and
after a detection without partner, and the layout shows the pair."""

import json
import os
import subprocess
import time
import unittest

from morvik_e2e import Server, wait_for

SENSORS = os.path.abspath(os.environ.get("MORVIK_KD60_SENSORS", "kd60-sensors"))
FIRST = "201-001-1"
SECOND = "201-001-2"
# Joining takes a few management rounds of about a second each, then four syncs 500 ms apart.
READY_SECONDS = 30.0


class Kd60Sensors(unittest.TestCase):
    """The server and the sensors program, with what the tests ask of them (no tests of its own)."""

    def setUp(self):
        self.server = Server()
        self.server.write_config()
        self.server.run()
        self.sensors = None

    def start_sensors(self, *mvuids):
        self.sensors = subprocess.Popen(
            [SENSORS, str(self.server.socket_port)] + list(mvuids),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.assertEqual(self.sensors.stdout.readline().strip(), "ready")

    def tearDown(self):
        if self.sensors is None:
            self.server.cleanup()
            return
        if self.sensors.poll() is None:
            self.sensors.stdin.close()
            try:
                self.sensors.wait(10)
            except subprocess.TimeoutExpired:
                self.sensors.kill()
                self.sensors.wait(5)
        self.sensors.stdout.close()
        self.server.cleanup()

    def get_json(self, path):
        status, _, body = self.server.request("GET", path)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def body_when(self, path, condition, seconds=15.0):
        seen = {}

        def check():
            status, _, body = self.server.request("GET", path)
            if status != 200:
                return False
            seen["body"] = json.loads(body)
            return condition(seen["body"])

        wait_for(check, seconds=seconds, step=0.2)
        return seen.get("body")

    def command(self, line):
        self.sensors.stdin.write(line + "\n")
        self.sensors.stdin.flush()
        self.assertEqual(self.sensors.stdout.readline().strip(), "ok", line)

    def pair(self, gap_us, load_first, load_second, first=FIRST, second=SECOND):
        self.command("pair {} {} {} {} {}".format(first, second, gap_us, load_first, load_second))

    def measurements(self, mvuid, count):
        listed = self.body_when("/api/devices/{}/measurements".format(mvuid), lambda b: len(b) == count)
        self.assertEqual(len(listed or []), count, listed)
        return listed

    def ready(self, *mvuids):
        for mvuid in mvuids:
            body = self.body_when("/api/devices/" + mvuid, lambda b: b["ready"], seconds=READY_SECONDS)
            self.assertTrue(body and body["ready"], body)

    def both_ready(self):
        self.ready(FIRST, SECOND)

    @staticmethod
    def micros(iso):
        """Microseconds of the day of an ISO text with six fractional digits."""
        clock = iso.split("T")[1].rstrip("Z")
        hours, minutes, seconds = clock.split(":")
        whole, fraction = seconds.split(".")
        return ((int(hours) * 60 + int(minutes)) * 60 + int(whole)) * 1000000 + int(fraction)


class Kd60Test(Kd60Sensors):
    def setUp(self):
        super().setUp()
        self.start_sensors(FIRST, SECOND)

    def test_a_passage_is_measured_on_both_sensors(self):
        self.both_ready()
        device = self.get_json("/api/devices/" + FIRST)
        self.assertEqual(device["className"], "KD 60")
        self.assertEqual(device["modelName"], "Standard")
        self.assertEqual(device["measurements"], [])
        self.assertNotIn("indication", device)
        self.assertEqual(device["units"], {"load": "kg", "speed": "m/s", "deltaTime": "us"})
        self.assertEqual(device["division"], 10)
        self.assertEqual(device["adjustmentCounter"], 3)
        self.assertEqual(device["firmwareChecksum"], "1A2Bh")
        self.assertEqual(device["versions"], {"firmware": "1.2.3", "hardware": "2.0.0", "mvp": "1.5.0"})

        # Two passages, 100 ms between the sensors each time.
        self.pair(100000, 1500, -20)
        first = self.body_when("/api/devices/{}/measurements".format(FIRST), lambda b: len(b) == 1)
        self.assertEqual(len(first), 1, first)
        self.pair(100000, 1700, -30)
        for mvuid, loads in ((FIRST, [1700, 1500]), (SECOND, [-30, -20])):
            listed = self.body_when("/api/devices/{}/measurements".format(mvuid), lambda b: len(b) == 2)
            self.assertEqual([m.get("load") for m in listed], loads, listed)
            for measurement in listed:
                self.assertEqual(measurement["speed"], 10, measurement)
                self.assertTrue(measurement["timestamp"].endswith("Z"))
            self.assertEqual(len(listed[0]["distribution"]), 3)
            self.assertGreater(listed[0]["deltaTime"], 0)
            self.assertNotIn("deltaTime", listed[1])

        # The newest detections are 100 ms apart in host time as well.
        newest = [self.get_json("/api/devices/{}/measurements".format(m))[0]["timestamp"] for m in (FIRST, SECOND)]
        self.assertEqual(self.micros(newest[1]) - self.micros(newest[0]), 100000)

        device = self.get_json("/api/devices/" + FIRST)
        self.assertEqual(device["indication"], "1700 kg, 36 km/h")
        self.assertEqual(len(device["measurements"]), 2)

        status, _, body = self.server.request("PUT", "/api/devices/{}/measurements".format(FIRST), body="x")
        self.assertEqual((status, json.loads(body)), (200, []))
        device = self.get_json("/api/devices/" + FIRST)
        self.assertEqual(device["measurements"], [])
        self.assertNotIn("indication", device)

    def test_the_layout_shows_the_pair_and_takes_a_distance(self):
        self.body_when("/api/layout", lambda b: len(b["kd60"]["systems"]) == 1
                       and len(b["kd60"]["systems"][0]["sensors"]) == 2, seconds=READY_SECONDS)
        layout = self.get_json("/api/layout")
        self.assertEqual(layout, {"kd60": {"autoConfig": {"enable": True, "defaultDistance": 1000},
                                           "systems": [{"sensors": [FIRST, SECOND], "distance": 1000}]}})

        status, _, _ = self.server.request("PUT", "/api/layout",
                                           body=json.dumps({"kd60": {"autoConfig": {"defaultDistance": 2500}}}))
        self.assertEqual(status, 200)
        layout = self.get_json("/api/layout")
        self.assertEqual(layout["kd60"]["autoConfig"]["defaultDistance"], 2500)
        self.assertEqual(layout["kd60"]["systems"][0]["distance"], 2500)

        # 2.5 m in 100 ms.
        self.both_ready()
        self.pair(100000, 900, 800)
        listed = self.body_when("/api/devices/{}/measurements".format(SECOND), lambda b: len(b) == 1)
        self.assertEqual(listed[0]["speed"], 25, listed)

        status, _, body = self.server.request("PUT", "/api/layout", body="{nope")
        self.assertEqual(status, 400, body)

    def test_a_lost_and_a_late_sync_answer_leave_the_speeds_right(self):
        self.both_ready()
        # The second sensor answers 20 ms late; the first drops its next answer. The sync runs every
        # 5 s: the lost answer falls before the second passage, the round after it before the third.
        self.command("lag {} 20".format(SECOND))
        self.command("mute {}".format(FIRST))
        for passage in range(3):
            if passage > 0:
                time.sleep(6.5)
            self.pair(100000, 1000 + passage, 900 + passage)
            first = self.measurements(FIRST, passage + 1)[0]
            second = self.measurements(SECOND, passage + 1)[0]
            for measurement in (first, second):
                self.assertAlmostEqual(measurement["speed"], 10, delta=0.01, msg=measurement)
            self.assertEqual((first["load"], second["load"]), (1000 + passage, 900 + passage))
            gap = self.micros(second["timestamp"]) - self.micros(first["timestamp"])
            self.assertAlmostEqual(gap, 100000, delta=100)

    def test_a_detection_without_partner_is_filed_alone_and_the_next_pair_is_whole(self):
        self.both_ready()
        self.command("pass {} 700".format(FIRST))
        lone = self.measurements(FIRST, 1)[0]
        self.assertNotIn("load", lone)  # filed with load 0 after 3 s
        self.assertNotIn("speed", lone)
        time.sleep(0.5)  # the server's "curveCounter" := 0 reaches the sensor with the filing
        self.pair(100000, 1500, -20)
        first = self.measurements(FIRST, 2)[0]
        second = self.measurements(SECOND, 1)[0]
        self.assertEqual((first["load"], second["load"]), (1500, -20))
        for measurement in (first, second):
            self.assertAlmostEqual(measurement["speed"], 10, delta=0.01, msg=measurement)


if __name__ == "__main__":
    unittest.main()
