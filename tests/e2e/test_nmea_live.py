"""The NMEA inputs end to end: the real bridge reads the test device over TCP
and UDP on loopback, and what it makes of the data shows in /position and
/api/status."""

import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import BridgeTestCase, free_port, refusing_port, wait_for  # noqa: E402

# A GPS with a fix (GP talker, RMC and GGA).
CAPTURE = "iTrek.log"


class NmeaLive(BridgeTestCase):
    def saved(self, protocol, host, port, **kw):
        r = self.bridge.save(protocol, host, port, **kw)
        self.assertEqual(r.status, 200, r.body)
        return r

    def wait_status(self, cond, what, timeout=10):
        return wait_for(lambda: (lambda s: s if cond(s) else None)(self.bridge.status()), timeout,
                        what=what)

    def wait_position(self, cond, what, timeout=10):
        return wait_for(lambda: (lambda p: p if cond(p) else None)(self.bridge.position()), timeout,
                        what=what)

    def test_tcp_real_capture_goes_live(self):
        dev = self.device("tcp", "--file", CAPTURE, "--rate", 20, "--loop")
        self.saved("tcp", "127.0.0.1", dev.port)
        p = self.wait_position(lambda p: p["status"] == "live", "a live position")
        self.assertEqual(p["source"], "GPRMC")
        self.assertEqual(p["input"], "network")
        self.assertAlmostEqual(p["lat"], 35.3317, places=2)
        s = self.bridge.status()
        self.assertEqual(s["detail"], "Connected to 127.0.0.1:%d" % dev.port)
        self.assertGreater(s["sentences_total"], 0)
        self.assertEqual(s["bad_lines"], 0)

    def test_tcp_refused_port(self):
        dev = self.device("tcp", "--mode", "refuse")
        addr = "127.0.0.1:%d" % dev.port
        refused = (addr + " refused the connection. Check the port number, and that the NMEA "
                   "device's network output is enabled.")
        self.saved("tcp", "127.0.0.1", dev.port)
        self.wait_status(lambda s: s["detail"] == refused, "the refused message")
        p = self.bridge.position()
        self.assertEqual(p["status"], "disconnected")
        self.assertEqual(p["message"], "Not connected. " + refused)
        self.assertFalse(p["connected"])

    def test_tcp_device_closes(self):
        dev = self.device("tcp", "--file", CAPTURE, "--rate", 0, "--close-after", 5)
        self.saved("tcp", "127.0.0.1", dev.port)
        self.wait_status(lambda s: s["detail"] == "The device closed the connection, reconnecting",
                         "the closed text", timeout=5)
        # It reconnects a second later and gets the next five lines.
        self.wait_status(lambda s: s["sentences_total"] + s["bad_lines"] >= 10, "a second connection",
                         timeout=5)

    def test_tcp_bad_data_reasons(self):
        for mode, reason in (("garbage", "not_nmea"), ("bad-checksum", "corrupt_data")):
            with self.subTest(mode=mode):
                dev = self.device("tcp", "--file", CAPTURE, "--mode", mode, "--rate", 20, "--loop")
                self.saved("tcp", "127.0.0.1", dev.port)
                p = self.wait_position(lambda p: p["reason"] == reason, "reason " + reason)
                self.assertFalse(p["valid"])
                s = self.bridge.status()
                self.assertGreater(s["bad_lines"], 0)
                self.assertEqual(s["sentences_total"], 0)
                dev.stop()

    def test_tcp_over_long_line_then_data(self):
        dev = self.device("tcp", "--file", CAPTURE, "--mode", "long-line", "--rate", 20, "--loop")
        self.saved("tcp", "127.0.0.1", dev.port)
        self.wait_position(lambda p: p["status"] == "live", "a live position after the long line")
        # The long line was counted as bad, in place of its 10 MiB.
        self.assertGreaterEqual(self.bridge.status()["bad_lines"], 1)

    def test_udp_without_and_with_sender_filter(self):
        port = free_port(socket.SOCK_DGRAM)
        listening = "Listening on UDP port %d, waiting for data" % port

        # No filter: a sender on 127.0.0.2 is accepted.
        self.saved("udp", "", port)
        self.wait_status(lambda s: s["detail"] == listening, "the listening text")
        dev = self.device("udp", "--port", port, "--source", "127.0.0.2", "--file", CAPTURE,
                          "--rate", 20, "--loop")
        p = self.wait_position(lambda p: p["status"] == "live", "a live position over UDP")
        self.assertEqual(p["source"], "GPRMC")
        self.assertEqual(self.bridge.status()["detail"], "Receiving UDP data from 127.0.0.2")

        # A filter of 127.0.0.1 drops that sender; the status stays at the
        # listening text and nothing is counted.
        self.saved("udp", "127.0.0.1", port)
        filtered = listening + " from 127.0.0.1"
        self.wait_status(lambda s: s["detail"] == filtered, "the filtered listening text")
        time.sleep(1.5)
        s = self.bridge.status()
        self.assertEqual(s["detail"], filtered)
        self.assertEqual(s["sentences_total"], 0)
        self.assertFalse(s["position"]["connected"])
        dev.stop()

        # The filtered sender itself is accepted.
        self.device("udp", "--port", port, "--file", CAPTURE, "--rate", 20, "--loop")
        self.wait_position(lambda p: p["status"] == "live", "a live position from 127.0.0.1")
        self.assertEqual(self.bridge.status()["detail"], "Receiving UDP data from 127.0.0.1")

    def test_save_while_data_flows_restarts_with_a_clear_state(self):
        boat = self.device("tcp", "--rate", 30, "--loop")  # the built-in boat, with HDG
        self.saved("tcp", "127.0.0.1", boat.port)
        self.wait_status(lambda s: s["sentences_total"] > 30, "data from the first device")

        gps = self.device("tcp", "--file", CAPTURE, "--rate", 5, "--loop")
        self.saved("tcp", "127.0.0.1", gps.port)
        s = self.bridge.status()
        # Cleared by the save: nothing of the first device is left.
        self.assertLess(s["sentences_total"], 10)
        self.assertFalse(any("HCHDG" in line for line in s["recent"]), s["recent"])
        self.assertNotIn("HDG", s["types"])
        p = self.wait_position(lambda p: p["status"] == "live", "a live position from the second device")
        self.assertAlmostEqual(p["lat"], 35.3317, places=2)
        self.assertIsNone(p["heading"])

    def test_report_shows_device_lines_sanitised(self):
        # A device that sends control characters and bytes that are not UTF-8.
        srv = socket.socket()
        srv.bind(("127.0.0.1", 0))
        srv.listen(1)
        self.addCleanup(srv.close)
        lines = [b"$GPXXX,\x01\x1b[2J,\xff\xfe\xc3(,end\r\n", b"plain text line\r\n"]

        def serve():
            try:
                conn, _ = srv.accept()
            except OSError:
                return
            with conn:
                conn.sendall(b"".join(lines))
                time.sleep(5)

        threading.Thread(target=serve, daemon=True).start()
        self.saved("tcp", "127.0.0.1", srv.getsockname()[1])
        self.wait_status(lambda s: s["bad_lines"] >= 2, "both lines")
        r = self.bridge.get("/api/report")
        self.assertEqual(r.status, 200)
        text = r.body.decode("utf-8")  # valid UTF-8
        self.assertRegex(text, r"\n\d{4}-\d{2}-\d{2}T[0-9:.]+Z  \$GPXXX,\[2J,\(,end\n")
        self.assertIn("Z  plain text line\n", text)
        self.assertNotIn("\x1b", text)
        self.assertNotIn("\x01", text)
        self.assertIn("Bad lines: 2\n", text)

    def test_token_never_leaves_the_program(self):
        token = "e2e-secret-token-7f3a9c"
        self.saved("signalk", "127.0.0.1", refusing_port(self), token=token)
        self.wait_status(lambda s: s["configured"] and s["detail"] != "", "the Signal K input to run")
        bodies = [self.bridge.get(path).body.decode("utf-8", "replace")
                  for path in ("/api/status", "/api/config", "/position", "/position.json")]
        # Back to NMEA: the token goes with the Signal K settings.
        dev = self.device("tcp", "--file", CAPTURE, "--rate", 20, "--loop")
        r = self.saved("tcp", "127.0.0.1", dev.port)
        bodies.append(r.body.decode("utf-8", "replace"))
        bodies.append(self.bridge.get("/api/status").body.decode("utf-8", "replace"))
        for b in bodies:
            self.assertNotIn(token, b)
        self.bridge.stop()
        self.assertNotIn(token, self.bridge.output())


if __name__ == "__main__":
    unittest.main()
