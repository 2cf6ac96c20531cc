"""The fixture programs that play the devices the server cannot emulate answer --help with their usage."""

import os
import subprocess
import unittest

FIXTURES = {
    "pm75-fixture": os.environ.get("MORVIK_PM75_FIXTURE"),
    "kd60-sensors": os.environ.get("MORVIK_KD60_SENSORS"),
}


class FixtureHelpTest(unittest.TestCase):
    def test_help_prints_the_usage_and_exits_with_zero(self):
        for name, binary in FIXTURES.items():
            for option in ("--help", "-h"):
                with self.subTest(fixture=name, option=option):
                    if not binary:
                        self.skipTest("no path to %s in the environment" % name)
                    run = subprocess.run([binary, option], stdin=subprocess.DEVNULL, capture_output=True,
                                         text=True, timeout=10)
                    self.assertEqual(run.returncode, 0, run.stderr)
                    self.assertTrue(run.stdout.startswith("usage: "), run.stdout)
                    self.assertIn("<socket port>", run.stdout)


if __name__ == "__main__":
    unittest.main()
