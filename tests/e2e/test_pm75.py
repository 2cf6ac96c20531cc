"""PM 75 controllers (the test fixture, run as its own process beside the server) met over the MVP
socket: their status and GPS resources, the clock set at creation, and the interface and radio
resources that every MVP device offers."""

import json
import os
import subprocess
import time
import unittest

from morvik_e2e import Server, sign, wait_for

FIXTURE = os.environ.get("MORVIK_PM75_FIXTURE")
RADIO = "080-001-1"  # a radio module fitted and on: channel 15, network id 1
PLAIN = "080-002-2"  # no radio module; its temperature sensor reports no number
JOIN_SECONDS = 30.0

UTC_TIME = 0x0E000000
CAN_BITRATE = 0x00000003
RADIO_PLUGGED = 0x00000004
RADIO_STATE = 0x00000005
FLASH_COUNTER = 0x09000000
RADIO_CHANNEL = 0x02000001
RADIO_NETWORK_ID = 0x02000002
RADIO_POWER_LEVEL = 0x02000005
KEY_WORDS = [0x02000018, 0x02000019, 0x0200001A, 0x0200001B]
ENABLE_ENCRYPTION = 0x02000017  # the last write of a configuration batch


class Fixture:
    """One controller process; it prints every write it receives as "write <id> <bytes>"."""

    def __init__(self, server, mvuid, *options):
        self.mvuid = mvuid
        self.log = server.path("fixture-" + mvuid + ".txt")
        self._out = open(self.log, "wb")
        self.process = subprocess.Popen([FIXTURE, str(server.socket_port), mvuid, *options],
                                        stdin=subprocess.DEVNULL, stdout=self._out, stderr=subprocess.STDOUT)

    def writes(self):
        """(parameter id, value as a little-endian number) of every write so far, oldest first."""
        with open(self.log) as log:
            lines = [line.split() for line in log if line.startswith("write ")]
        return [(int(fields[1], 16), int.from_bytes(bytes(int(b, 16) for b in fields[2:]), "little"))
                for fields in lines]

    def settled_count(self):
        """How many writes the log holds once it has stayed the same for a while: the fixture prints what
        it received every 10 ms, so the writes of a request just answered may not be in it yet."""
        count, since = len(self.writes()), time.monotonic()
        while time.monotonic() - since < 0.1:
            time.sleep(0.01)
            now = len(self.writes())
            if now != count:
                count, since = now, time.monotonic()
        return count

    def writes_after(self, count, until_id):
        """The writes behind the first `count`, once one of them is a write of `until_id`."""
        def check():
            later = self.writes()[count:]
            return later if any(parameter == until_id for parameter, _ in later) else None
        return wait_for(check) or self.writes()[count:]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)
        self._out.close()


def ordered_pairs(text):
    return json.loads(text, object_pairs_hook=lambda pairs: pairs)


@unittest.skipUnless(FIXTURE, "MORVIK_PM75_FIXTURE names no fixture")
class Pm75Test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls.server.write_config()
        cls.spawned = time.monotonic()
        cls.seconds_before = int(time.time())
        cls.server.run()
        cls.fixtures = [Fixture(cls.server, RADIO, "--radio"), Fixture(cls.server, PLAIN, "--nan-temperature")]
        cls.radio, cls.plain = cls.fixtures

        def joined():
            out = cls.server.stdout()
            return all("Morvik Device Connected (MVUID: " + f.mvuid + ")" in out for f in cls.fixtures)

        if not wait_for(joined, seconds=JOIN_SECONDS, step=0.1):
            cls.tearDownClass()
            raise AssertionError("the fixtures did not join")

    @classmethod
    def tearDownClass(cls):
        for fixture in cls.fixtures:
            fixture.stop()
        cls.server.cleanup()

    def request(self, method, path, body=None):
        status, _, text = self.server.request(method, "/api/devices/" + path, body=body)
        self.assertEqual(status, 200, text)
        return text

    def test_status_of_the_controller(self):
        text = self.request("GET", RADIO)
        pairs = ordered_pairs(text)
        self.assertEqual(pairs[:5], [("mvuid", RADIO), ("className", "PM 75"), ("modelName", "?STANDARD?"),
                                     ("serial", 1), ("runtime", 3600)])
        self.assertEqual(pairs[-1][0], "satInfo")
        status = json.loads(text)
        self.assertEqual(status["batteryCharge"], 87)
        self.assertEqual(status["powerGood"], True)
        self.assertEqual(status["softwareVersion"], 0x01020003)
        self.assertEqual(status["temperature"], 21.5)
        self.assertEqual(status["batteryVoltage"], 12.25)
        self.assertEqual(status["gpsUtcTime"], 1796524097)
        satellites = [dict(entry) for entry in dict(pairs)["satInfo"]]
        self.assertEqual([list(dict(entry)) for entry in satellites], [["PRN", "azimuth", "elevation", "SNR"]] * 12)
        self.assertEqual(satellites, [{"PRN": n + 1, "azimuth": 30 * n, "elevation": 10 + n, "SNR": 20 + n}
                                      for n in range(12)])
        self.assertTrue(text.startswith('{\n    "mvuid": "080-001-1",\n'), text)
        self.assertRegex(self.server.stdout(), r"PM 75 Read took:\d+ s\n")

    def test_gps_of_the_controller(self):
        gps = json.loads(self.request("GET", RADIO + "/gps"))
        self.assertEqual(gps["gpsUtcTime"], "2026-12-06T02:28:17.000000Z")
        self.assertEqual((gps["latitude"], gps["longitude"], gps["numberOfSatelites"]), (47.5, 8.25, 12))
        self.assertEqual(len(gps["satInfo"]), 12)
        self.assertNotIn("temperature", gps)
        self.assertRegex(self.server.stdout(), r"PM 75 GPS Read start\.\n(.*\n)*PM 75 GPS Read took:\d+ s\n")

    def test_clock_set_at_creation(self):
        for fixture in self.fixtures:
            with self.subTest(fixture=fixture.mvuid):
                clock = wait_for(lambda: [value for parameter, value in fixture.writes() if parameter == UTC_TIME])
                self.assertEqual(len(clock), 1)
                self.assertGreaterEqual(clock[0], self.seconds_before)
                self.assertLessEqual(clock[0], int(time.time()))
                self.assertIn("MvCLock: %d\n" % clock[0], self.server.stdout())
        self.assertIn("Time on PM 75: ", self.server.stdout())

    def test_interface_of_a_device_with_radio(self):
        text = self.request("GET", RADIO + "/interface")
        self.assertGreaterEqual(time.monotonic() - self.spawned, 5.0, "answered within the first 5 s")
        self.assertEqual(text, '{"canBitrate":500000,"radioOn":true,"radioChannel":15,"radioNetworkId":1}')

        before = self.radio.settled_count()
        text = self.request("PUT", RADIO + "/interface", json.dumps({"canBitrate": 250000}))
        self.assertEqual(text, '{"canBitrate":250000,"radioOn":true,"radioChannel":15,"radioNetworkId":1}')
        self.assertEqual(self.radio.writes_after(before, RADIO_NETWORK_ID),
                         [(CAN_BITRATE, 250000), (RADIO_STATE, 1), (RADIO_CHANNEL, 15), (RADIO_NETWORK_ID, 1)])
        self.request("PUT", RADIO + "/interface", json.dumps({"canBitrate": 500000}))

    def test_radio_configuration(self):
        configuration = ordered_pairs(self.request("GET", RADIO + "/radio/configuration"))
        self.assertEqual(configuration[:3], [("radioOn", True), ("radioChannel", 15), ("radioNetworkId", 1)])
        self.assertIn(("radioPowerLevel", 4), configuration)
        self.assertEqual(configuration[-2:], [("radioEnableEncryption", False), ("radioEncryptionKey", "writeOnly")])

        key = "0123456789abcdef0123FEDCBA9876543210ffff"
        words = [0x01234567, 0xABCDEF01, 0xFEDCBA98, 0x543210FF]
        before = self.radio.settled_count()
        answer = json.loads(self.request("PUT", RADIO + "/radio/configuration",
                                         json.dumps({"radioEncryptionKey": key, "radioPowerLevel": 16777217})))
        self.assertEqual(answer["radioEncryptionKey"], "writeOnly")
        self.assertEqual(answer["radioPowerLevel"], 16777216)
        written = dict(self.radio.writes_after(before, ENABLE_ENCRYPTION))
        self.assertEqual([written.get(word) for word in KEY_WORDS], words)
        self.assertEqual(written.get(RADIO_POWER_LEVEL), 16777216)

        for other in (key[:39], key + "0"):
            with self.subTest(length=len(other)):
                before = self.radio.settled_count()
                self.request("PUT", RADIO + "/radio/configuration", json.dumps({"radioEncryptionKey": other}))
                written = dict(self.radio.writes_after(before, ENABLE_ENCRYPTION))
                self.assertEqual([written.get(word) for word in KEY_WORDS], words, "the key changed")
        self.request("PUT", RADIO + "/radio/configuration", json.dumps({"radioPowerLevel": 4}))

    def test_a_configuration_put_during_a_write_is_written_after_it(self):
        before = self.radio.settled_count()
        first = self.server.request("PUT", "/api/devices/" + RADIO + "/radio/configuration",
                                    body=json.dumps({"radioChannel": 20}))
        second = self.server.request("PUT", "/api/devices/" + RADIO + "/radio/configuration",
                                     body=json.dumps({"radioChannel": 21, "radioNetworkId": 9}))
        self.assertEqual((first[0], second[0]), (200, 200))
        answer = json.loads(second[2])
        self.assertEqual((answer["radioChannel"], answer["radioNetworkId"]), (21, 9), "what will be written")

        def both_batches():
            ends = [i for i, (parameter, _) in enumerate(self.radio.writes()[before:]) if parameter == ENABLE_ENCRYPTION]
            return self.radio.writes()[before:] if len(ends) >= 2 else None
        writes = wait_for(both_batches)
        self.assertIsNotNone(writes, "the second batch was not written")
        channels = [value for parameter, value in writes if parameter == RADIO_CHANNEL]
        self.assertEqual(channels[-1], 21)
        self.assertEqual([value for parameter, value in writes if parameter == RADIO_NETWORK_ID][-1], 9)
        configuration = json.loads(self.request("GET", RADIO + "/radio/configuration"))
        self.assertEqual((configuration["radioChannel"], configuration["radioNetworkId"]), (21, 9))
        self.request("PUT", RADIO + "/radio/configuration", json.dumps({"radioChannel": 15, "radioNetworkId": 1}))

    def test_numbers_outside_their_field_are_refused_and_nothing_is_written(self):
        cases = [("/interface", {"canBitrate": -1}, "canBitrate: 0 to 4294967295"),
                 ("/interface", {"radioChannel": 4294967296, "canBitrate": 250000}, "radioChannel: 0 to 4294967295"),
                 ("/radio", {"radioNetworkId": 1e30}, "radioNetworkId: 0 to 4294967295"),
                 ("/radio/configuration", {"radioChannel": -5, "radioNetworkId": 9},
                  "radioChannel: 0 to 4294967040")]
        for sub, body, reason in cases:
            with self.subTest(sub=sub, body=body):
                before = self.radio.settled_count()
                status, _, text = self.server.request("PUT", "/api/devices/" + RADIO + sub, body=json.dumps(body))
                self.assertEqual((status, text), (400, reason))
                self.assertEqual(self.request("GET", RADIO + "/interface"),
                                 '{"canBitrate":500000,"radioOn":true,"radioChannel":15,"radioNetworkId":1}')
                self.assertEqual(self.radio.writes()[before:], [])

    def test_device_without_radio(self):
        status_text = self.request("GET", PLAIN)
        status = json.loads(status_text)  # valid JSON although the controller holds a NaN
        self.assertEqual((status["modelName"], status["serial"]), ("unknown model", 2))
        self.assertIsNone(status["temperature"])
        self.assertEqual(self.request("GET", PLAIN + "/radio/status"), "{}")
        self.assertEqual(json.loads(self.request("GET", PLAIN + "/radio/configuration")), {"radioOn": False})
        self.assertEqual(self.request("GET", PLAIN + "/interface"), '{"canBitrate":500000}')

        # The radio check runs only from a valid signed document for this device. The settings written
        # with it are the proxy's, channel and network id as the configuration read above found them.
        check = {"mvuid": PLAIN, "checkRadio": True}
        for body in (json.dumps(check), json.dumps({"data": check, "signature": 1}),
                     sign({"mvuid": RADIO, "checkRadio": True})):
            with self.subTest(body=body):
                before = self.plain.settled_count()
                self.assertEqual(self.request("PUT", PLAIN + "/interface", body), '{"canBitrate":500000}')
                self.assertEqual(self.plain.writes_after(before, RADIO_NETWORK_ID),
                                 [(CAN_BITRATE, 500000), (RADIO_STATE, 0), (RADIO_CHANNEL, 15),
                                  (RADIO_NETWORK_ID, 1)])

        # The settings the body leaves out are written as the device holds them when they go out: behind
        # the radio check, with the radio on.
        before = self.plain.settled_count()
        text = self.request("PUT", PLAIN + "/interface", sign(check))
        self.assertEqual(text, '{"canBitrate":500000,"radioOn":true,"radioChannel":15,"radioNetworkId":1}')
        self.assertEqual(self.plain.writes_after(before, RADIO_NETWORK_ID),
                         [(RADIO_PLUGGED, 1), (RADIO_STATE, 1), (FLASH_COUNTER, 1),
                          (CAN_BITRATE, 500000), (RADIO_STATE, 1), (RADIO_CHANNEL, 15), (RADIO_NETWORK_ID, 1)])


if __name__ == "__main__":
    unittest.main()
