"""The serial input end to end: the real bridge reads a GPS on a
pseudo-terminal (tools/nmea-device serial), which sends NMEA only while the
port is set to the GPS's speed and random bytes otherwise."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Bridge, NmeaDevice, wait_for  # noqa: E402

CAPTURE = "iTrek.log"


class SerialLive(unittest.TestCase):
    def setUp(self):
        self.bridge = Bridge().wait_ready()
        self.addCleanup(self.bridge.close)

    def device(self, *args):
        d = NmeaDevice("serial", *args)
        self.addCleanup(d.stop)
        return d

    def save(self, device, baud):
        r = self.bridge.post_json("/api/config", {"protocol": "serial", "device": device, "baud": baud})
        self.assertEqual(r.status, 200, r.body)
        return r.json()

    def wait_status(self, cond, what, timeout=10):
        return wait_for(lambda: (lambda s: s if cond(s) else None)(self.bridge.status()), timeout, what=what)

    def wait_live(self, timeout=20):
        return wait_for(lambda: (lambda p: p if p["status"] == "live" else None)(self.bridge.position()),
                        timeout, what="a live position")

    def test_automatic_baud_goes_live_and_shows_the_port(self):
        for baud in (4800, 38400):
            with self.subTest(baud=baud):
                dev = self.device("--baud", baud, "--file", CAPTURE, "--rate", 10, "--loop")
                t0 = time.monotonic()
                reply = self.save(dev.device, 0)
                self.assertEqual(reply["config"], {"protocol": "serial", "host": "", "port": 10110,
                                                   "device": dev.device, "baud": 0})
                p = self.wait_live()
                print("pty to live, automatic baud %d: %.2f s" % (baud, time.monotonic() - t0))
                self.assertAlmostEqual(p["lat"], 35.3317, places=2)
                s = self.bridge.status()
                self.assertEqual(s["detail"], "Reading %s at %d baud" % (dev.device, baud))
                self.assertEqual(s["config"]["device"], dev.device)
                dev.stop()

    def test_port_vanishing_is_never_shown_as_good(self):
        dev = self.device("--baud", 4800, "--file", CAPTURE, "--rate", 10, "--loop")
        self.save(dev.device, 4800)
        self.wait_live()
        dev.stop()
        s = self.wait_status(lambda s: s["detail"].startswith("Lost " + dev.device) or
                             s["detail"] == dev.device + " is not there. Plug the GPS in, or choose another port.",
                             "the lost port", timeout=5)
        self.assertIn(dev.device, s["detail"])
        wait_for(lambda: self.bridge.position()["status"] != "live", 5, what="the position no longer live")
        # A new GPS on a new pty is read once chosen.
        dev2 = self.device("--baud", 4800, "--file", CAPTURE, "--rate", 10, "--loop")
        self.save(dev2.device, 4800)
        self.wait_live()

    def test_noise_and_silence_are_reported(self):
        dev = self.device("--baud", 4800, "--mode", "binary", "--rate", 10, "--loop")
        self.save(dev.device, 0)
        self.wait_status(lambda s: s["detail"] == dev.device + " sends data, but no NMEA sentences at any common "
                         "baud rate. Choose the GPS's baud rate, or check the cable.", "the noise text", timeout=30)
        self.assertNotEqual(self.bridge.position()["status"], "live")
        self.assertEqual(self.bridge.status()["sentences_total"], 0)
        quiet = self.device("--baud", 4800, "--mode", "silent")
        self.save(quiet.device, 4800)
        self.wait_status(lambda s: s["detail"] == "No data on %s at 4800 baud." % quiet.device, "the silence text",
                         timeout=15)

    def test_bad_device_names_are_refused(self):
        msg = ("That doesn't look like a serial port. Choose one from the list, for example COM3 or "
               "/dev/ttyUSB0.")
        for name in ("COM3 & calc", "../../etc/passwd", "\\\\server\\pipe\\x", "/dev/tty\nS0", "/dev/sda"):
            with self.subTest(name=name):
                r = self.bridge.post_json("/api/config", {"protocol": "serial", "device": name})
                self.assertEqual(r.status, 400)
                self.assertEqual(r.json()["error"], msg)
        self.assertFalse(self.bridge.get("/api/config").json()["saved"])

    def test_connection_test_and_port_list(self):
        dev = self.device("--baud", 38400, "--file", CAPTURE, "--rate", 10, "--loop")
        r = self.bridge.post_json("/api/test", {"protocol": "serial", "device": dev.device, "baud": 0}, timeout=30)
        self.assertEqual(r.status, 200, r.body)
        steps = r.json()["steps"]
        self.assertEqual([s["status"] for s in steps], ["ok", "ok", "ok"], steps)
        self.assertIn("at 38400 baud", steps[1]["msg"])
        ports = self.bridge.get("/api/ports")
        self.assertEqual(ports.status, 200)
        self.assertIsInstance(ports.json()["ports"], list)


if __name__ == "__main__":
    unittest.main()
