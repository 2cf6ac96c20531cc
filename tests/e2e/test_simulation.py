"""Emulated devices through the whole stack: created over REST, met over the MVP socket like real
devices, listed as device proxies, and removed again."""

import json
import unittest

from morvik_e2e import Server, wait_for

INTERFACE = "100-001-7"
INTERFACE_BODY = {
    "mvuid": INTERFACE,
    "className": "PC Interface",
    "modelName": "USB-Cable",
    "serial": 7,
    "versions": {"firmware": "0.0.0", "hardware": "0.0.0", "mvp": "1.5.0"},
}
# A node joins within a few management rounds and is dropped three rounds after it falls silent;
# a round is about a second.
JOIN_SECONDS = 20.0


class SimulationTest(unittest.TestCase):
    def setUp(self):
        self.server = Server()
        self.server.write_config()
        self.server.run()

    def tearDown(self):
        self.server.cleanup()

    def get_json(self, path):
        status, _, body = self.server.request("GET", path)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def put(self, body):
        return self.server.request("PUT", "/api/simulation", body=body)

    def devices_when(self, condition):
        """The device list once condition(list) holds (or the last one seen after the bound)."""
        seen = {}

        def check():
            seen.update(devices=self.get_json("/api/devices"))
            return condition(seen["devices"])

        wait_for(check, seconds=JOIN_SECONDS, step=0.2)
        return seen["devices"]

    def test_an_emulated_interface_comes_and_goes(self):
        status, _, body = self.put(json.dumps({INTERFACE: {}}))
        self.assertEqual((status, body), (200, '{"' + INTERFACE + '":{}}'))

        # The proxy reads its versions one request per turn; wait until the stack version has arrived.
        devices = self.devices_when(lambda d: d.get(INTERFACE, {}).get("versions", {}).get("mvp") == "1.5.0")
        self.assertEqual(devices, {INTERFACE: INTERFACE_BODY})
        self.assertEqual(self.get_json("/api/devices/" + INTERFACE), INTERFACE_BODY)
        self.assertEqual(self.get_json("/api/simulation"), {INTERFACE: {}})

        status, _, body = self.put("{}")
        self.assertEqual((status, body), (200, "{}"))
        self.assertEqual(self.devices_when(lambda d: not d), {})
        self.assertIn("Morvik Device Disconnected (MVUID: " + INTERFACE + ")", self.server.stdout())

    def test_a_body_that_is_not_an_object_is_a_bad_request_and_changes_nothing(self):
        self.assertEqual(self.put(json.dumps({INTERFACE: {}}))[0], 200)
        for body in ("[]", '["' + INTERFACE + '"]', "not json", ""):
            with self.subTest(body=body):
                status, headers, _ = self.put(body)
                self.assertEqual(status, 400)
                self.assertEqual(self.get_json("/api/simulation"), {INTERFACE: {}})

    def test_only_interface_names_create_emulations(self):
        body = {"100-001-8": {}, "not-an-mvuid": {}, "080-001-1": {}, "100-001-99999999999": {}}
        status, _, reply = self.put(json.dumps(body))
        self.assertEqual((status, json.loads(reply)), (200, {"100-001-8": {}}))
        # Naming it again keeps it; naming another replaces it.
        self.assertEqual(json.loads(self.put('{"100-001-8":{},"100-002-9":{}}')[2]),
                         {"100-001-8": {}, "100-002-9": {}})
        self.assertEqual(json.loads(self.put('{"100-002-9":{}}')[2]), {"100-002-9": {}})


if __name__ == "__main__":
    unittest.main()
