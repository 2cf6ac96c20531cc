"""KD 25 scales over FTDI adapters, played by the test-built libftd2xx.so (MORVIK_FAKE_FTD2XX_FOLDER): the
server loads it by its plain name through LD_LIBRARY_PATH, as it would load FTDI's own library. The fake
serves the bytes of rx<i> in its script folder and appends what the server writes to tx<i>."""

import json
import os
import time
import unittest

from morvik_e2e import Server, wait_for

FAKE_FOLDER = os.path.abspath(os.environ.get("MORVIK_FAKE_FTD2XX_FOLDER", "fake_ftd2xx"))
# A preloadable wall clock that can be set back (tests/fixtures/fake_wall_clock.cpp).
FAKE_WALL_CLOCK = os.environ.get("MORVIK_FAKE_WALL_CLOCK", "")

# Scale 4 (link 0, number 3 + 1), mode 2 (lb, division 10), overload and an interruption, 1000.
FORM_A = bytes([0x55] * 5 + [0xAA, 0xAA, 0x23, 0x05, 0xE8, 0x03, 0, 0, 0, 0, 0x2A, 0x2A])
# Scale 1, mode 3 (kg, division 5), 1235.
FORM_A_KG = bytes([0x55] * 5 + [0xAA, 0xAA, 0x30, 0x00, 0xD3, 0x04, 0, 0, 0, 0, 0x2A, 0x2A])
# Scale 2 (mode 1, kg), 1000, in a form-B telegram.
FORM_B = bytes([0x55] * 4 + [0xAA, 0xAA, 0x11, 0x00, 0xE8, 0x03, 0xFC, 0x2A])
ZERO_TELEGRAM = bytes([0x55] * 5 + [0xAA, 0xAA, 0xD0, 0x00, 0xEF, 0xD8, 0xD0, 0x00, 0xEF, 0xD8, 0xDF, 0x00])
PERIODIC_REQUEST = bytes([0x55] * 4 + [0xAA, 0xDF, 0x00, 0x00, 0x00, 0xDF])
ZERO_COMMAND_REQUEST = bytes([0x55] * 4 + [0xAA, 0xD0, 0x00, 0xEF, 0xD8, 0x97])


class Kd25Test(unittest.TestCase):
    def setUp(self):
        self.server = Server()
        self.script = self.server.path("ftdi")
        os.makedirs(self.script)
        self.server.env["MORVIK_FAKE_FTDI_DIR"] = self.script
        self.server.write_config(disableSocket=True)

    def tearDown(self):
        self.server.cleanup()

    def start(self, with_library=True, adapters=1):
        if with_library:
            self.server.env["LD_LIBRARY_PATH"] = FAKE_FOLDER
        self.script_write("adapters", str(adapters).encode())
        self.server.run()

    def script_write(self, name, data):
        with open(os.path.join(self.script, name), "wb") as file:
            file.write(data)

    def send(self, data, adapter=0):
        with open(os.path.join(self.script, "rx{}".format(adapter)), "ab") as file:
            file.write(data)

    def written(self, adapter=0):
        try:
            with open(os.path.join(self.script, "tx{}".format(adapter)), "rb") as file:
                return file.read()
        except FileNotFoundError:
            return b""

    def get_json(self, path):
        status, _, body = self.server.request("GET", path)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def devices(self):
        return self.get_json("/api/devices")

    def test_a_form_a_telegram_shows_the_scale_until_its_readings_stop(self):
        self.start()
        status = wait_for(lambda: (lambda s: s if s["kd25DriverVersion"] else None)(self.get_json("/api/status")))
        self.assertEqual(status["kd25LibraryVersion"], "1.21.40")
        self.assertEqual(status["kd25DriverVersion"], "2.12.28")

        self.send(FORM_A)
        self.assertTrue(wait_for(lambda: "203-001-4" in self.devices()), self.server.stdout())
        heard = time.monotonic()
        body = self.get_json("/api/devices/203-001-4")
        self.assertEqual(body, {
            "mvuid": "203-001-4", "className": "KD 25", "modelName": "ALL", "serial": 4,
            "indication": "COM: E 4", "comError": "interruption"})

        self.send(FORM_A_KG)
        self.assertTrue(wait_for(lambda: "203-001-1" in self.devices()))
        body = self.get_json("/api/devices/203-001-1")
        self.assertEqual(body, {
            "mvuid": "203-001-1", "className": "KD 25", "modelName": "ALL", "serial": 1,
            "indication": "1235 kg", "load": 1235, "units": {"load": "kg"}, "zeroIndication": False,
            "motionIndication": True, "overloadIndication": False, "underloadIndication": False,
            "minloadIndication": False, "division": 5, "capacity": 10000})
        self.assertIn("1235 kg. \t\t\tmode:3, overload:0, underload:0, scale number: 1, error: 0, "
                      "transmissionError: 0", self.server.stdout())

        # No more readings: both are gone 3 s after their last one.
        self.assertTrue(wait_for(lambda: self.devices() == {}, seconds=15.0))
        self.assertGreater(time.monotonic() - heard, 2.5)
        status, _, _ = self.server.request("GET", "/api/devices/203-001-4")
        self.assertEqual(status, 404)
        self.assertIsNone(self.server.wait(0.1), "the server must keep running")

    def test_zero_on_a_form_a_scale_sends_the_zero_telegram(self):
        self.start()
        self.send(FORM_A_KG)
        self.assertTrue(wait_for(lambda: "203-001-1" in self.devices()))
        status, _, body = self.server.request("PUT", "/api/devices/203-001-1/zero", body="{}")
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body), {"zeroIndication": False})
        self.assertTrue(wait_for(lambda: self.written() == ZERO_TELEGRAM), self.written())

    def test_form_b_scales_are_asked_and_zeroed_through_the_request(self):
        self.start()
        self.send(FORM_B)
        self.assertTrue(wait_for(lambda: "203-001-2" in self.devices()))
        self.assertTrue(wait_for(lambda: self.written().startswith(PERIODIC_REQUEST)))
        # Keep the scale alive while the zero goes out.
        self.send(FORM_B)
        status, _, body = self.server.request("PUT", "/api/devices/203-001-2/zero", body="")
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body), {"zeroIndication": False})
        self.assertTrue(wait_for(lambda: ZERO_COMMAND_REQUEST in self.written()), self.written())
        requests = self.written()
        self.assertEqual(len(requests) % 10, 0)
        self.assertEqual(requests.count(ZERO_COMMAND_REQUEST), 1)

    def calls(self):
        try:
            with open(os.path.join(self.script, "calls")) as file:
                return file.read().splitlines()
        except FileNotFoundError:
            return []

    def test_five_adapters_with_a_scale_each_give_five_scales(self):
        self.start(adapters=5)
        for adapter in range(5):
            self.send(FORM_A, adapter)  # own number 4 on every adapter
        expected = {"203-001-4", "203-001-104", "203-001-204", "203-001-48", "203-001-148"}
        self.assertTrue(wait_for(lambda: set(self.devices()) == expected), self.devices())

    def test_a_failing_adapter_is_paced_and_the_count_asked_once_a_second(self):
        self.script_write("fail", b"FT_GetStatus")
        self.start()
        self.assertTrue(wait_for(lambda: "FT_GetStatus failed" in self.server.stdout()))
        time.sleep(2.5)
        calls = self.calls()
        # Generous bounds: a loaded machine may run late, never early.
        self.assertLessEqual(calls.count("FT_CreateDeviceInfoList"), 6)
        self.assertLessEqual(calls.count("FT_Open 0"), 8)
        self.assertLessEqual(self.server.stdout().count("FT_GetStatus failed on index: 0"), 8)

        # Once the adapter answers again its scale is read.
        self.script_write("fail", b"")
        self.send(FORM_A_KG)
        self.assertTrue(wait_for(lambda: "203-001-1" in self.devices()), self.server.stdout())
        self.assertNotIn("Restart Application", self.server.stdout())

    @unittest.skipUnless(FAKE_WALL_CLOCK, "needs the preloadable wall clock")
    def test_a_wall_clock_set_back_neither_silences_form_b_nor_keeps_a_silent_scale(self):
        clock_file = self.server.path("wall-clock-set-back")
        self.server.write("wall-clock-set-back", "0")
        self.server.env["LD_PRELOAD"] = FAKE_WALL_CLOCK
        self.server.env["MORVIK_FAKE_WALL_CLOCK_FILE"] = clock_file
        # A sanitized build wants its runtime first; the clock only replaces clock_gettime.
        self.server.env["ASAN_OPTIONS"] = self.server.env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        self.start(adapters=2)
        self.send(FORM_B)  # scale 2 on adapter 0: it speaks only when asked
        self.assertTrue(wait_for(lambda: self.written().startswith(PERIODIC_REQUEST)), self.server.stdout())
        self.send(FORM_A_KG, adapter=1)  # scale 101, heard once
        self.assertTrue(wait_for(lambda: "203-001-101" in self.devices()))

        self.server.write("wall-clock-set-back", "3600")
        time.sleep(0.1)  # the fake reads its file every 20 ms
        stepped = time.monotonic()
        asked = len(self.written())

        def answered_while_asked():
            self.send(FORM_B)
            return len(self.written()) >= asked + 3 * len(PERIODIC_REQUEST)
        self.assertTrue(wait_for(answered_while_asked, step=0.2), self.written())
        self.assertTrue(wait_for(lambda: "203-001-101" not in self.devices(), seconds=10.0))
        self.assertLess(time.monotonic() - stepped, 8.0)
        self.assertIn("203-001-2", self.devices())

    def test_without_the_library_nothing_changes(self):
        self.start(with_library=False)
        self.send(FORM_A)
        time.sleep(0.5)
        status = self.get_json("/api/status")
        self.assertIsNone(status["kd25LibraryVersion"])
        self.assertIsNone(status["kd25DriverVersion"])
        self.assertEqual(self.devices(), {})
        self.assertEqual(self.written(), b"")
        self.assertNotIn("open index", self.server.stdout())

    def test_an_adapter_that_refuses_its_line_settings_does_not_restart_the_server(self):
        self.script_write("fail", b"FT_SetBaudRate")
        self.start()
        self.assertTrue(wait_for(lambda: "BAUDRATE" in self.server.stdout()))
        self.script_write("fail", b"")
        self.send(FORM_A_KG)
        self.assertTrue(wait_for(lambda: "203-001-1" in self.devices()))
        self.assertNotIn("Restart Application", self.server.stdout())


if __name__ == "__main__":
    unittest.main()
