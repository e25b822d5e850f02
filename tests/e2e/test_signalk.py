"""The Signal K input end to end: the real bridge polls a real Signal K server
(signalk-server, started by tools/signalk-test-server on loopback)
and the scripted fake (tools/fake-signalk) for what a real server will not do
on demand; what it makes of the answers shows in /position and /api/status.

Needs node and npm for the real server (the test command installs it). When
it cannot start, the real-server tests fail in CI and are skipped, loudly, on
a developer's machine."""

import base64
import os
import subprocess
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(__file__))
from harness import ROOT, Bridge, SignalKServer, refusing_port, wait_for  # noqa: E402

FAKE = os.path.join(ROOT, "tools", "fake-signalk")

NO_TOKEN = ("The Signal K server requires an access token. Create one on the server and enter it "
            "in the settings.")
BAD_TOKEN = ("The Signal K server refused the access token. Check that it is complete, not expired, "
             "and allows reading.")
NOT_SIGNALK = ("That address answers, but not as a Signal K server. Check the address and the port "
               "(usually 3000).")
HTTPS = ("This server uses https. Only http is supported, not https. Use the Signal K server's plain "
         "http address and port (usually 3000).")


class FakeSignalK:
    """tools/fake-signalk with one listener per mode."""

    def __init__(self, *modes, args=()):
        self.proc = subprocess.Popen([FAKE, "--stdin-eof-exit", "--mode", ",".join(modes), *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.ports = {}
        for line in iter(self.proc.stdout.readline, b""):
            line = line.decode().strip()
            if line == "READY":
                break
            mode, _, port = line.partition("=")
            self.ports[mode] = int(port)
        if len(self.ports) != len(modes):
            try:
                rest, _ = self.proc.communicate(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                rest, _ = self.proc.communicate()
            raise AssertionError("fake-signalk did not start (exit code %s; its errors are above):\n%s" % (
                self.proc.returncode, rest.decode("utf-8", "replace")))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.proc.stdin.close()
        self.proc.stdout.close()


class SignalKBase(unittest.TestCase):
    def setUp(self):
        self.bridge = Bridge().wait_ready()
        self.addCleanup(self.bridge.close)

    def saved(self, host, port, **kw):
        r = self.bridge.save("signalk", host, port, **kw)
        self.assertEqual(r.status, 200, r.body)
        return time.monotonic()

    def wait_position(self, cond, what, timeout=15):
        return wait_for(lambda: (lambda p: p if cond(p) else None)(self.bridge.position()), timeout,
                        interval=0.1, what=what)

    def wait_status(self, cond, what, timeout=15):
        return wait_for(lambda: (lambda s: s if cond(s) else None)(self.bridge.status()), timeout,
                        interval=0.1, what=what)


class RealServer(SignalKBase):
    def peer(self, **kw):
        p = SignalKServer(**kw)
        self.addCleanup(p.stop)
        return p

    def test_moving_position_goes_live_with_speed_course_and_heading(self):
        peer = self.peer()
        t0 = self.saved("127.0.0.1", peer.port)
        p = self.wait_position(lambda p: p["status"] == "live", "a live position")
        print("\nfirst live answer %.2f s after saving" % (time.monotonic() - t0), file=sys.stderr)
        self.assertEqual(p["source"], "SignalK")
        self.assertEqual(p["input"], "signalk")
        self.assertEqual(p["reason"], "ok")
        self.assertEqual(p["message"], "Receiving GPS position.")
        # The sample boat sails off Tallinn at about 7 knots, course about 196.
        self.assertAlmostEqual(p["lat"], 59.72, places=1)
        self.assertAlmostEqual(p["lon"], 24.74, places=1)
        self.assertTrue(4 < p["sog_kn"] < 10, p)
        self.assertTrue(180 < p["cog"] < 215, p)
        self.assertTrue(p["satellites"] >= 4, p)
        self.assertEqual(p["hdop"], 0.8)
        self.assertEqual(p["fix_quality"], 1)
        self.assertTrue(p["fix_time"].startswith("2014-08-15T"), p)
        # headingTrue is stored from the first answer in which its timestamp
        # moved on.
        p = self.wait_position(lambda p: p["heading"] is not None, "a heading", timeout=10)
        self.assertTrue(180 < p["heading"] < 225, p)

        s = self.bridge.status()
        self.assertEqual(s["detail"], "Connected to Signal K at 127.0.0.1:%d" % peer.port)
        self.assertEqual(s["types"], ["SignalK"])
        self.assertGreater(s["sentences_total"], 1)
        self.assertEqual(s["bad_lines"], 0)
        self.assertTrue(any("  59.72" in line and "  time 2014-08-15T" in line for line in s["recent"]),
                        s["recent"])

        first = (p["lat"], p["lon"], p["fix_time"])
        p = self.wait_position(lambda q: (q["lat"], q["lon"], q["fix_time"]) != first, "the boat to move",
                               timeout=10)
        self.assertEqual(p["status"], "live")

        # The server goes away: the second failed poll in a row shows the refusal.
        peer.stop()
        refusing_port(self, peer.port)
        refused = ("127.0.0.1:%d refused the connection. Check the port number, and that the Signal K "
                   "server is running." % peer.port)
        s = self.wait_status(lambda s: s["detail"] == refused, "the refused message", timeout=10)
        self.assertIn(s["position"]["reason"], ("link_lost", "disconnected"))
        self.assertFalse(s["position"]["connected"])

    def test_secured_server_needs_the_token(self):
        peer = self.peer(secured=True)
        self.assertTrue(peer.token)
        self.saved("127.0.0.1", peer.port)
        p = self.wait_position(lambda p: p["reason"] == "access_denied", "access_denied")
        self.assertEqual(p["status"], "disconnected")
        self.assertEqual(p["message"], "Not connected. " + NO_TOKEN)

        self.saved("127.0.0.1", peer.port, token="not-" + peer.token[:20])
        p = self.wait_position(lambda p: p["message"] == "Not connected. " + BAD_TOKEN, "the refused token")
        self.assertEqual(p["reason"], "access_denied")

        self.saved("127.0.0.1", peer.port, token=peer.token)
        p = self.wait_position(lambda p: p["status"] == "live", "a live position with the token")
        self.assertEqual(p["source"], "SignalK")
        s = self.bridge.status()
        self.assertTrue(s["has_token"])
        # The token never leaves the program.
        for text in (self.bridge.get("/api/status").body.decode(), self.bridge.get("/position").body.decode(),
                     self.bridge.get("/api/config").body.decode(), self.bridge.output()):
            self.assertNotIn(peer.token, text)


    def test_report_holds_no_form_of_the_token(self):
        peer = self.peer(secured=True)
        wrong = "not-" + peer.token[:20]
        self.saved("127.0.0.1", peer.port, token=wrong)
        self.wait_position(lambda p: p["message"] == "Not connected. " + BAD_TOKEN, "the refused token")
        self.saved("127.0.0.1", peer.port, token=peer.token)
        self.wait_position(lambda p: p["status"] == "live", "a live position with the token")
        r = self.bridge.get("/api/report")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(r.header("Cache-Control"), "no-store")
        self.assertRegex(r.header("Content-Disposition"),
                         r'^attachment; filename="zelvar-gps-bridge-report-\d{4}-\d{2}-\d{2}\.txt"$')
        self.assertLessEqual(len(r.body), 262144)
        text = r.body.decode("utf-8")
        self.assertIn("Access token stored: yes\n", text)
        self.assertIn("protocol: signalk\nhost: 127.0.0.1\nport: %d\n" % peer.port, text)
        self.assertIn("\nstatus: live\n", text)
        # The refused token's error of a moment ago, with its time.
        self.assertRegex(text, r"\n\d{4}-\d{2}-\d{2}T[0-9:.]+Z  " + BAD_TOKEN.replace(".", r"\.") + r" \[access_denied\]\n")
        for t in (peer.token, wrong):
            for form in (t, t[:8], base64.b64encode(t.encode()).decode().rstrip("="),
                         base64.urlsafe_b64encode(t.encode()).decode().rstrip("="),
                         urllib.parse.quote(t, safe="")):
                self.assertNotIn(form, text)


class FakeServer(SignalKBase):
    def fake(self, *modes, args=()):
        f = FakeSignalK(*modes, args=args)
        self.addCleanup(f.stop)
        return f

    def test_server_without_navigation_data(self):
        # The navigation path answers 404 and /signalk lists v1: a Signal K
        # server that has no GPS position yet.
        f = self.fake("nonav")
        self.saved("127.0.0.1", f.ports["nonav"])
        s = self.wait_status(lambda s: s["detail"].startswith("Connected to Signal K at "), "connected")
        self.assertEqual(s["detail"], "Connected to Signal K at 127.0.0.1:%d" % f.ports["nonav"])
        p = self.wait_position(lambda p: p["reason"] == "no_gps_sentences", "no_gps_sentences", timeout=10)
        self.assertEqual(p["status"], "no_fix")
        self.assertEqual(p["message"], "The Signal K server has no GPS position. Is your GPS or chartplotter "
                                       "turned on and connected to the server?")
        self.assertTrue(p["connected"])

    def test_position_that_never_updates(self):
        f = self.fake("stuck")
        self.saved("127.0.0.1", f.ports["stuck"])
        p = self.wait_position(lambda p: p["reason"] == "gps_time_stuck", "gps_time_stuck", timeout=12)
        self.assertEqual(p["status"], "no_fix")
        self.assertFalse(p["valid"])
        self.assertEqual(p["message"], "The position on the Signal K server is old and not being updated. Is "
                                       "your GPS or chartplotter turned on and connected to the server?")

    def test_addresses_that_are_not_a_signal_k_server(self):
        f = self.fake("not-found", "tls", "redirect-elsewhere")
        closed = refusing_port(self)
        cases = [
            ("a web server", f.ports["not-found"], "not_signalk", NOT_SIGNALK),
            ("an https port", f.ports["tls"], "not_signalk", HTTPS),
            ("a login page", f.ports["redirect-elsewhere"], "not_signalk",
             "This address redirects to http://10.0.0.1:8080. If that is a Wi-Fi login page, log in to the "
             "network first. Otherwise check the address and the port of your Signal K server (usually 3000)."),
            ("a closed port", closed, "disconnected",
             "127.0.0.1:%d refused the connection. Check the port number, and that the Signal K server is "
             "running." % closed),
        ]
        for legend, port, reason, msg in cases:
            with self.subTest(legend):
                self.saved("127.0.0.1", port)
                p = self.wait_position(lambda p: p["message"] == "Not connected. " + msg, legend, timeout=10)
                self.assertEqual(p["status"], "disconnected")
                self.assertEqual(p["reason"], reason)
                self.assertEqual(p["input"], "signalk")


if __name__ == "__main__":
    unittest.main()
