"""An emulated KD 28 through the real server: created over REST with a load, met over the MVP socket,
then read, zeroed and adjusted through its resources, and gone once its emulation is removed."""

import json
import threading
import time
import unittest

from morvik_e2e import Server, sign, wait_for

SCALE = "200-001-5"
DEVICE = "/api/devices/" + SCALE
JOIN_SECONDS = 20.0
# Adjustment answers are spaced 5 s apart; one that waits for the spacing is a few seconds more.
ADJUSTMENT_SECONDS = 20.0


def scale_body(load, indication, zero=False, minload=False, division=50, counter=1):
    return {
        "mvuid": SCALE, "className": "KD 28", "modelName": "2 t", "serial": 5, "ready": True,
        "indication": indication, "load": load, "zeroIndication": zero, "motionIndication": False,
        "overloadIndication": False, "underloadIndication": False, "minloadIndication": minload,
        "units": {"load": "kg", "temperature": "\u00b0C"}, "division": division, "capacity": 10000,
        "adjustmentCounter": counter, "firmwareChecksum": "1234h",
        "versions": {"legalyRelevantFirmware": "1.0.0", "legalyNotRelevantFirmware": "1.1.16",
                     "hardware": "1.0.1", "mvp": "1.5.0"},
    }


class Kd28Test(unittest.TestCase):
    def setUp(self):
        self.server = Server()
        self.server.write_config(access="./access/")
        # Only the division may be changed without a signed document.
        self.server.write("access/rights.json", sign({SCALE: {"division": True}}))
        self.server.run()

    def tearDown(self):
        self.server.cleanup()

    def request(self, method, path, body=None):
        status, _, text = self.server.request(method, path, body=body)
        self.assertEqual(status, 200, text)
        return json.loads(text)

    def scale_when(self, condition):
        """The scale's main body once condition(body) holds (or the last one seen)."""
        seen = {}

        def check():
            status, _, text = self.server.request("GET", DEVICE)
            seen["body"] = json.loads(text) if status == 200 else {"status": status}
            return condition(seen["body"])

        wait_for(check, seconds=JOIN_SECONDS, step=0.1)
        return seen["body"]

    def adjustment(self, method, body=None):
        """The adjustment answer's data, and when it came."""
        status, _, text = self.server.request(method, DEVICE + "/adjustment", body=body)
        self.assertEqual(status, 200, text)
        answer = json.loads(text)
        self.assertEqual(set(answer), {"data", "signature"})
        return answer["data"], time.monotonic()

    def test_an_emulated_scale_is_read_zeroed_and_adjusted(self):
        self.assertEqual(self.request("PUT", "/api/simulation", json.dumps({SCALE: {"load": 1025}})),
                         {SCALE: {"load": 1050}})
        body = self.scale_when(lambda b: b.get("load") == 1050 and b.get("versions", {}).get("mvp") == "1.5.0")
        self.assertEqual(body, scale_body(1050, "1050 kg"))
        self.assertEqual(self.request("GET", "/api/simulation"), {SCALE: {"load": 1050}})
        self.assertEqual(self.request("GET", "/api/devices")[SCALE], body)

        # Zeroing answers after the load that follows the scale's acknowledgement.
        self.assertEqual(self.request("PUT", DEVICE + "/zero"), {"zeroIndication": True})
        self.assertEqual(self.request("GET", DEVICE), scale_body(0, "0 kg", zero=True, minload=True))
        # A new load for the running emulation.
        self.request("PUT", "/api/simulation", json.dumps({SCALE: {"load": 2000}}))
        self.assertEqual(self.scale_when(lambda b: b.get("load") == 2000), scale_body(2000, "2000 kg"))

        self.assertEqual(self.request("GET", DEVICE + "/state"), {"reset": False})
        self.assertEqual(self.request("PUT", DEVICE + "/state", '{"reset":"yes"}'), {"reset": False})
        self.assertEqual(self.server.request("PUT", DEVICE + "/state", "[1]")[0], 400)
        self.assertEqual(self.server.request("PUT", DEVICE, "{}")[0], 405)

        self.assertEqual(self.request("GET", DEVICE + "/statistic"), {
            "operatingTime": 0, "minTemperatur": 17.0, "maxTemperatur": 25.0, "maxLoad": 10450,
            "weighingsIn_0_25_FS": 7, "weighingsIn_25_50_FS": 13, "weighingsIn_50_75_FS": 3,
            "weighingsIn_75_100_FS": 9, "weighingsOver100FS": 1})
        service = self.request("GET", DEVICE + "/service")
        self.assertEqual(service["mvuid"], SCALE)
        self.assertTrue(service["ready"])
        self.assertEqual(service["roundedLoad"], 2000)
        self.assertEqual(service["unroundedLoad"], 2000.0)
        self.assertEqual(service["units"], {"load": "kg", "temperature": "\u00b0C"})
        self.assertEqual(len(service), 16)

        # The first adjustment answer; the next one waits for the 5 s spacing.
        data, first = self.adjustment("GET")
        self.assertEqual((data["mvuid"], data["adjustmentCounter"], data["division"], data["capacity"],
                          data["imperialUnits"], data["f3"]), (SCALE, 1, 50, 10000, False, 0.0))

        # Signed with the next counter: written, and the counter counted.
        signed = sign({"mvuid": SCALE, "adjustmentCounter": 2, "f3": 2.5, "V0": 321})
        data, second = self.adjustment("PUT", signed)
        self.assertGreaterEqual(second - first, 4.9)
        self.assertEqual((data["adjustmentCounter"], data["f3"], data["sensitivityFactor"], data["V0"]),
                         (2, 2.5, 2.5, 321))
        # Signed with the current counter: refused, still answered with the values as they are.
        data, _ = self.adjustment("PUT", sign({"mvuid": SCALE, "adjustmentCounter": 2, "f3": 9.0}))
        self.assertEqual((data["adjustmentCounter"], data["f3"]), (2, 2.5))

        # The rights path: the access file grants the division only.
        data, _ = self.adjustment("PUT", json.dumps({"division": 20, "capacity": 5000, "sensitivityFactor": 1.0}))
        self.assertEqual((data["division"], data["capacity"], data["f3"]), (20, 10000, 2.5))
        self.assertEqual(self.request("PUT", DEVICE + "/adjustment/capacity", '{"capacity":5000}'),
                         {"mvuid": SCALE, "capacity": 10000})
        # A single setting's answer comes once its write is through.
        self.assertEqual(self.request("PUT", DEVICE + "/adjustment/division", '{"division":50}'),
                         {"mvuid": SCALE, "division": 50})
        self.assertEqual(self.request("GET", DEVICE + "/adjustment/division")["division"], 50)
        # The scale signs with its new counter and settings, and its loads stay valid.
        self.request("PUT", "/api/simulation", json.dumps({SCALE: {"load": 3000}}))
        self.assertEqual(self.scale_when(lambda b: b.get("load") == 3000),
                         scale_body(3000, "3000 kg", counter=2))

        # Without its emulation the scale is gone.
        self.assertEqual(self.request("PUT", "/api/simulation", "{}"), {})
        self.assertEqual(self.scale_when(lambda b: b.get("status") == 404), {"status": 404})

    def test_an_adjustment_sent_while_the_list_is_read_is_written_and_counted_once(self):
        self.request("PUT", "/api/simulation", json.dumps({SCALE: {"load": 1025}}))
        self.scale_when(lambda b: b.get("versions", {}).get("mvp") == "1.5.0")

        # The GET starts the list read; the signed PUT comes in right behind it, while the read runs.
        answers = {}

        def get():
            answers["get"] = self.server.request("GET", DEVICE + "/adjustment")

        reader = threading.Thread(target=get)
        reader.start()
        time.sleep(0.005)
        data, _ = self.adjustment("PUT", sign({"mvuid": SCALE, "adjustmentCounter": 2, "f3": 2.5, "V0": 321}))
        reader.join()
        self.assertEqual(answers["get"][0], 200, answers["get"][2])
        self.assertEqual((data["adjustmentCounter"], data["f3"], data["V0"]), (2, 2.5, 321))

        # Read back from the scale: the values went out, and the counter was counted once.
        data, _ = self.adjustment("GET")
        self.assertEqual((data["adjustmentCounter"], data["f3"], data["V0"]), (2, 2.5, 321))
        self.assertEqual(self.scale_when(lambda b: b.get("adjustmentCounter") == 2)["adjustmentCounter"], 2)

    def test_a_scale_re_added_at_once_is_set_up_again_and_zeroes(self):
        # An emulated interface joins first and holds the lowest address; the scale takes the next.
        interface = "100-001-1"
        self.request("PUT", "/api/simulation", json.dumps({interface: {}}))
        self.assertTrue(wait_for(lambda: interface in self.request("GET", "/api/devices"), seconds=JOIN_SECONDS))
        self.request("PUT", "/api/simulation", json.dumps({interface: {}, SCALE: {"load": 1025}}))
        self.assertEqual(self.scale_when(lambda b: b.get("load") == 1050).get("load"), 1050)

        for case, load, make_room in (("its own address", 2000, False), ("a lower free address", 3000, True)):
            with self.subTest(case):
                kept = {SCALE: {"load": load}}
                if not make_room:
                    kept[interface] = {}
                else:
                    self.request("PUT", "/api/simulation", json.dumps({SCALE: {}}))
                    self.assertTrue(wait_for(lambda: interface not in self.request("GET", "/api/devices"),
                                             seconds=JOIN_SECONDS))
                # The scale is removed and made again at once: it asks for an address while the server
                # still holds its old one, and starts with nothing set up.
                self.request("PUT", "/api/simulation", json.dumps({interface: {}} if not make_room else {}))
                self.request("PUT", "/api/simulation", json.dumps(kept))
                body = self.scale_when(lambda b: b.get("load") == load)
                self.assertEqual(body, scale_body(load, "{} kg".format(load)))
                # A zero waits for the load after the scale's acknowledgement, and that load comes.
                self.assertEqual(self.request("PUT", DEVICE + "/zero"), {"zeroIndication": True})
                self.assertEqual(self.request("GET", DEVICE), scale_body(0, "0 kg", zero=True, minload=True))

        # Both times the same device to the server: never reported gone.
        self.assertNotIn("Morvik Device Disconnected (MVUID: " + SCALE + ")", self.server.stdout())


if __name__ == "__main__":
    unittest.main()
