"""Write requests on one device that overlap, through the real server and an emulated PC interface: each
answers for its own writes, and a body that leaves a member out keeps what an earlier one still writes."""

import json
import threading
import time
import unittest

from morvik_e2e import Server, wait_for

DONGLE = "100-001-7"
INTERFACE = "/api/devices/" + DONGLE + "/interface"
JOIN_SECONDS = 20.0


class InterfaceTest(unittest.TestCase):
    def setUp(self):
        self.server = Server()
        self.server.write_config()
        self.server.run()

    def tearDown(self):
        self.server.cleanup()

    def request(self, method, path, body=None):
        status, _, text = self.server.request(method, path, body=body)
        self.assertEqual(status, 200, text)
        return json.loads(text)

    def test_two_interface_puts_at_once_both_stand(self):
        self.request("PUT", "/api/simulation", json.dumps({DONGLE: {}}))
        self.assertTrue(wait_for(lambda: DONGLE in self.request("GET", "/api/devices"), seconds=JOIN_SECONDS))
        self.assertEqual(self.request("GET", INTERFACE), {"canBitrate": 500000})

        previous = 500000
        for rate in (111111, 222222):
            answers = {}

            def put(key, body):
                answers[key] = self.server.request("PUT", INTERFACE, body=body)

            threads = [threading.Thread(target=put, args=("rate", json.dumps({"canBitrate": rate}))),
                       threading.Thread(target=put, args=("radio", '{"radioOn":false}'))]
            # The bit rate goes first, so that the radio body, which leaves it out, meets it either
            # still waiting to be written or already written.
            for thread in threads:
                thread.start()
                time.sleep(0.005)
            for thread in threads:
                thread.join()
            # The bit rate stands. Each answer shows what its own writes left: the radio body, which
            # leaves the rate out, rewrites the rate the device held when its write went out, the new one
            # when the rate's write was through first (the usual order), else the one before it.
            for key in ("rate", "radio"):
                self.assertEqual(answers[key][0], 200, answers[key][2])
            self.assertEqual(json.loads(answers["rate"][2]), {"canBitrate": rate})
            self.assertIn(json.loads(answers["radio"][2]), ({"canBitrate": rate}, {"canBitrate": previous}))
            self.assertEqual(self.request("GET", INTERFACE), {"canBitrate": rate})
            previous = rate


if __name__ == "__main__":
    unittest.main()
