"""Adjustments of an emulated KD 28 through the real server: only a signed document's own values count as
signed, and an adjustment that names one member keeps the others of one still waiting to be written."""

import json
import threading
import time
import unittest

import test_kd28
from morvik_e2e import crc32c_seeded, sign
from test_kd28 import DEVICE, SCALE


class Kd28AdjustmentTest(unittest.TestCase):
    # The scale's server, its access file and its helpers are those of the KD 28 tests.
    setUp = test_kd28.Kd28Test.setUp
    tearDown = test_kd28.Kd28Test.tearDown
    request = test_kd28.Kd28Test.request
    scale_when = test_kd28.Kd28Test.scale_when
    adjustment = test_kd28.Kd28Test.adjustment

    def joined_scale(self):
        self.request("PUT", "/api/simulation", json.dumps({SCALE: {"load": 1025}}))
        self.scale_when(lambda b: b.get("versions", {}).get("mvp") == "1.5.0")

    def test_only_a_signed_document_s_own_values_count_as_signed(self):
        self.joined_scale()
        data, _ = self.adjustment("GET")
        self.assertEqual((data["adjustmentCounter"], data["capacity"], data["division"]), (1, 10000, 50))

        foreign_data = {"hello": "world"}
        foreign = json.dumps({
            "data": foreign_data,
            "signature": crc32c_seeded(json.dumps(foreign_data, separators=(",", ":")).encode()),
            SCALE: {"data": {"mvuid": SCALE, "adjustmentCounter": 2, "capacity": 7777, "division": 5}}})
        keyed = json.dumps({SCALE: json.loads(sign({"mvuid": SCALE, "adjustmentCounter": 2, "f3": 2.5}))})
        plain = sign({"mvuid": SCALE, "adjustmentCounter": 3, "f3": 3.5, "V0": 321})
        cases = [
            # (what, body, counter, capacity, division, f3) as the answer shows them
            ("a foreign signature beside unsigned keyed values: nothing written", foreign, 1, 10000, 50, 0.0),
            ("a keyed member that is a signed document itself: written", keyed, 2, 10000, 50, 2.5),
            ("a plain signed document: written", plain, 3, 10000, 50, 3.5),
        ]
        for what, body, counter, capacity, division, f3 in cases:
            with self.subTest(what):
                data, _ = self.adjustment("PUT", body)
                self.assertNotIn("error", data)
                self.assertEqual((data["adjustmentCounter"], data["capacity"], data["division"], data["f3"]),
                                 (counter, capacity, division, f3))

        # The device list passes the keyed body on: its signed member is taken there too.
        listed = json.dumps({SCALE: json.loads(sign({"mvuid": SCALE, "adjustmentCounter": 4, "f3": 4.5}))})
        status, _, text = self.server.request("PUT", "/api/devices/adjustment", body=listed)
        self.assertEqual(status, 200, text)
        data = json.loads(text)[SCALE]["data"]
        self.assertEqual((data["adjustmentCounter"], data["f3"]), (4, 4.5))

        # Read back from the scale.
        data, _ = self.adjustment("GET")
        self.assertEqual((data["adjustmentCounter"], data["capacity"], data["division"], data["f3"], data["V0"]),
                         (4, 10000, 50, 4.5, 321))

    def test_a_second_adjustment_naming_one_member_keeps_the_first_one_s_others(self):
        self.joined_scale()
        data, _ = self.adjustment("GET")
        settings = {"mvuid", "adjustmentCounter", "division", "capacity", "sensitivityFactor", "imperialUnits"}
        members = [name for name in data if name not in settings]
        self.assertEqual(len(members), 23)
        first = {name: (321 if name == "V0" else 1.25) for name in members}
        last = members[-1]

        # The GET starts the list read; both PUTs come in right behind it, while the read still runs.
        answers = {}

        def send(key, method, body=None):
            answers[key] = self.server.request(method, DEVICE + "/adjustment", body=body)

        threads = [
            threading.Thread(target=send, args=("get", "GET")),
            threading.Thread(target=send, args=("a", "PUT", sign(dict(first, mvuid=SCALE, adjustmentCounter=2)))),
            threading.Thread(target=send, args=("b", "PUT", sign({"mvuid": SCALE, "adjustmentCounter": 3,
                                                                  last: 2.75}))),
        ]
        for thread in threads:
            thread.start()
            time.sleep(0.02)
        for thread in threads:
            thread.join()
        for key in ("get", "a", "b"):
            self.assertEqual(answers[key][0], 200, answers[key][2])
            self.assertNotIn("error", json.loads(answers[key][2])["data"])

        # Read back from the scale: A's values stand beside B's one, and both were counted.
        data, _ = self.adjustment("GET")
        self.assertEqual(data["adjustmentCounter"], 3)
        self.assertEqual({name: data[name] for name in members}, dict(first, **{last: 2.75}))



if __name__ == "__main__":
    unittest.main()
