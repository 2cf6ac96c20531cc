"""Access rights and signature checks over HTTP. Each class answers at most once per 5 s, counted from
program start, so these requests are few and run side by side."""

import json
import threading
import unittest

from morvik_e2e import Server, sign


class SignedTest(unittest.TestCase):
    def setUp(self):
        self.server = Server()
        self.server.write("access/granted.json", sign({"200-001-5": {"division": True}}))
        self.server.write_config()
        self.server.run()

    def tearDown(self):
        self.server.cleanup()

    def test_signature_check_and_access_put_are_answered_after_the_spacing(self):
        replies = {}

        def put(name, path, body):
            try:
                replies[name] = self.server.request("PUT", path, body=body)
            except Exception as error:  # reported below, on the test's thread
                replies[name] = error

        load = {"load": 1025, "unit": "kg", "text": "caf\u00e9"}
        requests = [
            threading.Thread(target=put, args=("signature", "/api/signature", sign(load))),
            threading.Thread(target=put, args=("access", "/api/access",
                                               sign({"201-001-12": {"sensitivity": True, "unit": True}}))),
        ]
        for request in requests:
            request.start()
        for request in requests:
            request.join(30)

        status, _, body = replies["signature"]
        self.assertEqual((status, body), (200, '{"valid":true}'))
        status, _, body = replies["access"]
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body, object_pairs_hook=lambda pairs: pairs), [
            ("200-001-5", [("division", True), ("unit", False), ("capacity", False), ("sensitivity", False)]),
            ("201-001-12", [("division", False), ("unit", True), ("capacity", False), ("sensitivity", True)]),
        ])


if __name__ == "__main__":
    unittest.main()
