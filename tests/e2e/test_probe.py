"""The connection tests end to end: the real bridge answers "/api/test" and
"/api/check" against the project's NMEA test device (tools/nmea-device), small
socket peers of this file, the scripted fake Signal K server
(tools/fake-signalk) and a real Signal K server, open and secured (harness.SignalKServer).

Prints the wall times of a passing TCP test against a 1 Hz capture and of a
failing one, and the bridge's descriptors and threads around 100 tests in a
row."""

import json
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import ROOT, Bridge, BridgeTestCase, free_port, http, wait_for  # noqa: E402

FAKE = os.path.join(ROOT, "tools", "fake-signalk")
PAUSED = "Paused while the connection is being tested"
BUSY = "Another test or save is already running. Try again in a moment."
NO_TOKEN = ("The Signal K server requires an access token. Create one on the server and enter it "
            "in the settings.")
BAD_TOKEN = ("The Signal K server refused the access token. Check that it is complete, not expired, "
             "and allows reading.")
NO_GPS = ("Other boat data is arriving, but no GPS position. Is your GPS or chartplotter turned on? If it "
          "is, check that the NMEA device passes GPS data to its network port.")
LIMITED = ("The device closed the connection before the test finished. It may allow only a limited number "
           "of connections; close other programs that use it, or try UDP.")

# A GPS with a fix at 1 Hz (GP talker, RMC, GGA, GSA, GSV; about ten lines a
# second at the device's default rate for a capture).
CAPTURE_1HZ = "iTrek.log"
# An autopilot: heading, rate of turn and attitude, no position sentences.
NO_POSITION = "pypilot.log"


def figure(text):
    print("\nFIGURE: " + text, file=sys.stderr)


class Listener:
    """A TCP peer on 127.0.0.1 that runs serve(conn) for every connection."""

    def __init__(self, serve, backlog=16):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]
        self.serve = serve
        if serve is not None:
            self.thread = threading.Thread(target=self._run, daemon=True)
            self.thread.start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            try:
                self.serve(conn)
            finally:
                conn.close()

    def stop(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class Abandoned:
    """A "/api/test" request whose client goes away before the answer."""

    def __init__(self, port, form):
        body = json.dumps(form).encode()
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.sendall(b"POST /api/test HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
                          b"Content-Length: %d\r\n\r\n%s" % (port, len(body), body))

    def close(self):
        self.sock.close()


def tcp_form(port, host="127.0.0.1"):
    return {"protocol": "tcp", "host": host, "port": port}


class ProbeBase(BridgeTestCase):
    def listener(self, serve, **kw):
        l = Listener(serve, **kw)
        self.addCleanup(l.stop)
        return l

    def probe(self, form, timeout=30):
        """Runs one test; returns (reply JSON, seconds)."""
        t0 = time.monotonic()
        r = self.bridge.post_json("/api/test", form, timeout=timeout)
        took = time.monotonic() - t0
        self.assertEqual(r.status, 200, r.body)
        body = r.json()
        self.assertEqual(list(body), ["ok", "steps"])
        self.assertEqual([s["id"] for s in body["steps"]], ["reach", "data", "gps"])
        for s in body["steps"]:
            self.assertEqual(list(s), ["id", "title", "status", "msg"])
        return body, took

    def steps(self, body):
        return [(s["status"], s["msg"]) for s in body["steps"]]

    def saved(self, form):
        r = self.bridge.post_json("/api/config", form)
        self.assertEqual(r.status, 200, r.body)

    def wait_detail(self, cond, what, timeout=10, interval=0.05):
        return wait_for(lambda: (lambda d: d if cond(d) else None)(self.bridge.status()["detail"]), timeout,
                        interval=interval, what=what)


class NmeaTests(ProbeBase):
    def test_refused(self):
        dev = self.device("tcp", "--mode", "refuse")
        body, took = self.probe(tcp_form(dev.port))
        self.assertFalse(body["ok"])
        self.assertEqual(body["steps"][0]["title"], "Reach the NMEA device")
        self.assertEqual(self.steps(body), [
            ("fail", "127.0.0.1:%d refused the connection. Check the port number, and that the NMEA device's "
                     "network output is enabled." % dev.port),
            ("skipped", ""), ("skipped", "")])
        self.assertLess(took, 2)

    def test_silent_device_fails_after_ten_seconds(self):
        dev = self.device("tcp", "--mode", "silent")
        body, took = self.probe(tcp_form(dev.port))
        figure("failing TCP test (device sends nothing): %.2f s" % took)
        self.assertEqual(self.steps(body), [
            ("ok", "Connected to 127.0.0.1:%d." % dev.port),
            ("fail", "Connected, but nothing was received in 10 seconds. Check that the NMEA device is sending "
                     "data to its network port."),
            ("skipped", "")])
        self.assertGreater(took, 9.8)
        self.assertLess(took, 13)

    def test_device_that_accepts_and_closes(self):
        peer = self.listener(lambda conn: None)
        body, took = self.probe(tcp_form(peer.port))
        self.assertEqual(body["steps"][1], {"id": "data", "title": "Receive NMEA data", "status": "fail",
                                            "msg": "The device closed the connection without sending anything."})
        self.assertEqual(body["steps"][2]["status"], "skipped")
        self.assertLess(took, 2)

    def test_bytes_that_are_not_nmea(self):
        dev = self.device("tcp", "--mode", "binary", "--loop")
        body, _ = self.probe(tcp_form(dev.port))
        status, msg = self.steps(body)[1]
        self.assertEqual(status, "fail")
        head, sep, tail = msg.partition(" bytes) but it doesn't look like NMEA 0183 text.")
        self.assertTrue(sep, msg)
        self.assertTrue(head.startswith("Data is arriving ("), msg)
        self.assertGreater(int(head[len("Data is arriving ("):]), 0)
        self.assertEqual(tail, " Check the port number and the NMEA device's output format.")

    def test_moving_gps_from_a_real_capture(self):
        dev = self.device("tcp", "--file", CAPTURE_1HZ, "--loop")
        body, took = self.probe(tcp_form(dev.port))
        figure("passing TCP test (%s, 1 Hz): %.2f s" % (CAPTURE_1HZ, took))
        self.assertTrue(body["ok"], body)
        self.assertGreater(took, 3.9)
        self.assertLess(took, 7)
        data, gps = body["steps"][1]["msg"], body["steps"][2]["msg"]
        self.assertRegex(data, r"^\d+ NMEA sentences in 4 seconds \(GGA, GSA, GSV, RMC\)\.$")
        self.assertRegex(gps, r"^Position 35\.331\d\d, 136\.671\d\d, \d+ satellites \(from GPRMC\)\.$")

    def test_sentences_without_a_position(self):
        dev = self.device("tcp", "--file", NO_POSITION, "--loop")
        body, took = self.probe(tcp_form(dev.port))
        self.assertGreater(took, 9.8)
        self.assertEqual(body["steps"][1]["status"], "ok")
        self.assertRegex(body["steps"][1]["msg"], r"^\d+ NMEA sentences in 10 seconds \(HDM, ROT, XDR\)\.$")
        self.assertEqual(self.steps(body)[2], ("fail", NO_GPS))

    def test_device_closes_after_some_sentences(self):
        dev = self.device("tcp", "--file", CAPTURE_1HZ, "--rate", 0, "--close-after", 8)
        body, took = self.probe(tcp_form(dev.port))
        self.assertLess(took, 2)
        self.assertEqual(body["steps"][1]["status"], "ok")
        self.assertEqual(self.steps(body)[2], ("fail", LIMITED))

    def test_device_that_floods(self):
        # 300,000 lines at once, then the end of the stream: far more than the
        # test's queue holds while the lines are taken; the reader drops what
        # finds it full and keeps reading.
        dev = self.device("tcp", "--file", CAPTURE_1HZ, "--mode", "bench", "--count", 300000)
        body, took = self.probe(tcp_form(dev.port))
        self.assertLess(took, 10)
        status, msg = self.steps(body)[1]
        self.assertEqual(status, "ok")
        n = int(msg.split(" ", 1)[0])
        self.assertTrue(0 < n <= 300000, msg)
        # Whichever came first: the early finish at 4 s on the capture's
        # moving position, or the end of the stream.
        gps_status, gps_msg = self.steps(body)[2]
        if took < 3.9:
            self.assertEqual((gps_status, gps_msg), ("fail", LIMITED))
        else:
            self.assertIn((gps_status, gps_msg == LIMITED), (("ok", False), ("fail", True)), gps_msg)
        self.assertEqual(self.bridge.get("/api/ping", timeout=2).status, 200)

    def test_udp_with_nothing_arriving(self):
        port = free_port(socket.SOCK_DGRAM)
        ips = self.bridge.status()["local_ips"]
        body, took = self.probe({"protocol": "udp", "host": "", "port": port})
        self.assertEqual(body["steps"][0]["title"], "Listen for UDP data")
        where = " (%s)" % " or ".join(ips) if ips else ""
        self.assertEqual(self.steps(body), [
            ("ok", "Listening on UDP port %d." % port),
            ("fail", "No UDP packets arrived in 10 seconds. In the NMEA device's settings, add a UDP output that "
                     "sends to this computer%s, port %d. If your firewall asks, allow incoming connections."
             % (where, port)),
            ("skipped", "")])

    def test_udp_port_held_by_another_program(self):
        holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(holder.close)
        holder.bind(("0.0.0.0", 0))
        port = holder.getsockname()[1]
        body, _ = self.probe({"protocol": "udp", "host": "", "port": port})
        status, msg = self.steps(body)[0]
        self.assertEqual(status, "fail")
        self.assertTrue(msg.startswith("Can't listen on UDP port %d: " % port), msg)
        self.assertTrue(msg.endswith(". Another program on this computer may be using it."), msg)


class ControlTests(ProbeBase):
    def test_paused_input_with_a_valid_position_gives_up_after_seven_seconds(self):
        live = self.device("tcp", "--file", CAPTURE_1HZ, "--loop")
        other = self.device("tcp", "--mode", "silent")
        self.saved(tcp_form(live.port))
        wait_for(lambda: self.bridge.position()["valid"], 15, what="a valid position")
        done = {}
        t = threading.Thread(target=lambda: done.update(r=self.probe(tcp_form(other.port))))
        t.start()
        # Testing another TCP device pauses the input too.
        self.wait_detail(lambda d: d == PAUSED, "the pause text")
        self.assertFalse(self.bridge.position()["connected"])
        t.join(20)
        body, took = done["r"]
        self.assertGreater(took, 6.8)
        self.assertLess(took, 9.5)
        self.assertEqual(body["steps"][1]["msg"], "Connected, but nothing was received in 7 seconds. Check that "
                                                  "the NMEA device is sending data to its network port.")
        self.wait_detail(lambda d: d == "Connected to 127.0.0.1:%d" % live.port, "the input back")
        wait_for(lambda: self.bridge.position()["status"] == "live", 15, what="live again")

    def test_paused_input_starts_again_with_connecting(self):
        # A device whose accept queue is full: the resumed input's connection
        # attempt hangs, so "Connecting to" stays on show until its 5 s limit.
        full = self.listener(None, backlog=1)
        fillers = []
        for _ in range(2):
            fillers.append(socket.create_connection(("127.0.0.1", full.port)))
        self.addCleanup(lambda: [f.close() for f in fillers])
        connecting = "Connecting to 127.0.0.1:%d ..." % full.port
        self.saved(tcp_form(full.port))
        self.wait_detail(lambda d: d == connecting, "the first attempt")
        dev = self.device("tcp", "--mode", "refuse")
        done = {}
        t = threading.Thread(target=lambda: done.update(r=self.probe(tcp_form(dev.port))))
        t.start()
        t.join(10)
        self.assertEqual(done["r"][0]["steps"][0]["status"], "fail")
        # The reply came after the input had started again.
        self.assertEqual(self.bridge.status()["detail"], connecting)

    def test_udp_test_on_another_port_does_not_pause(self):
        input_port = free_port(socket.SOCK_DGRAM)
        test_port = free_port(socket.SOCK_DGRAM)
        self.saved({"protocol": "udp", "host": "", "port": input_port})
        listening = "Listening on UDP port %d, waiting for data" % input_port
        self.wait_detail(lambda d: d == listening, "the input listening")
        self.device("udp", "--port", test_port, "--file", CAPTURE_1HZ, "--loop")
        seen = []
        t = threading.Thread(target=lambda: seen.append(self.probe({"protocol": "udp", "host": "127.0.0.1",
                                                                     "port": test_port})))
        t.start()
        while t.is_alive():
            seen.append(self.bridge.status()["detail"])
            time.sleep(0.2)
        body, took = seen.pop()
        self.assertTrue(body["ok"], body)
        self.assertEqual(body["steps"][0]["msg"], "Listening on UDP port %d." % test_port)
        self.assertEqual(set(seen), {listening})

    def test_client_gone_two_tests_and_a_save(self):
        dev = self.device("tcp", "--file", CAPTURE_1HZ, "--loop")
        silent = self.device("tcp", "--mode", "silent")
        self.saved(tcp_form(dev.port))
        connected = "Connected to 127.0.0.1:%d" % dev.port
        self.wait_detail(lambda d: d == connected, "the input connected")

        first = Abandoned(self.bridge.port, tcp_form(silent.port))
        self.addCleanup(first.close)
        self.wait_detail(lambda d: d == PAUSED, "the pause text")
        # A second test gets 409 at once.
        t0 = time.monotonic()
        r = self.bridge.post_json("/api/test", tcp_form(dev.port))
        self.assertLess(time.monotonic() - t0, 1)
        self.assertEqual(r.status, 409)
        self.assertEqual(r.json(), {"error": BUSY})
        # The client goes away: the test ends within a second, the input resumes.
        first.close()
        t0 = time.monotonic()
        self.wait_detail(lambda d: d == connected, "the input back", timeout=5, interval=0.02)
        self.assertLess(time.monotonic() - t0, 1.5)

        # A save during a test waits for it and is answered afterwards.
        done = {}
        t = threading.Thread(target=lambda: done.update(r=self.probe(tcp_form(silent.port))))
        t.start()
        self.wait_detail(lambda d: d == PAUSED, "the pause text")
        t0 = time.monotonic()
        r = self.bridge.post_json("/api/config", tcp_form(dev.port), timeout=30)
        waited = time.monotonic() - t0
        t.join(20)
        self.assertEqual(r.status, 200)
        self.assertGreater(waited, 3)  # the test ran for 7 s (a valid position was paused) or 10 s
        self.assertIn("r", done)

    def test_a_hundred_tests_leave_nothing_behind(self):
        closes = self.listener(lambda conn: None)
        dev = self.device("tcp", "--file", CAPTURE_1HZ, "--rate", 0, "--close-after", 3)
        refused = self.device("tcp", "--mode", "refuse")
        pid = self.bridge.proc.pid

        def counts():
            return (len(os.listdir("/proc/%d/fd" % pid)), len(os.listdir("/proc/%d/task" % pid)))

        forms = [tcp_form(closes.port), tcp_form(dev.port), tcp_form(refused.port)]
        for f in forms:  # once each first, so that lazily made things exist
            self.probe(f)
        time.sleep(0.3)
        before = counts()
        for i in range(100):
            self.probe(forms[i % 3])
        after = wait_for(lambda: (lambda c: c if c == before else None)(counts()), 5,
                         what="the descriptors and threads of before (%r, now %r)" % (before, counts()))
        figure("descriptors and threads before and after 100 tests: %r, %r" % (before, after))
        self.assertEqual(before, after)

    def test_check_rules(self):
        # The saved Signal K server is looked up at once: its name is one the
        # test resolver answers ("not found"), so that no name server is asked.
        shim = os.environ.get("ZELVAR_SLOWDNS", "")
        if not (shim and os.path.exists(shim)):
            if os.environ.get("CI") == "true":
                self.fail("the test resolver was not built (ZELVAR_SLOWDNS)")
            self.skipTest("SKIPPED LOUDLY: the test resolver was not built (ZELVAR_SLOWDNS)")
        asan = os.environ.get("ASAN_OPTIONS", "")
        bridge = Bridge(env={"LD_PRELOAD": shim,
                             "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"}).wait_ready()
        self.addCleanup(bridge.close)
        host = "slowdns-0-none.test"

        def check(form):
            r = bridge.post_json("/api/check", form)
            self.assertEqual(r.status, 200, r.body)
            return r.json()

        self.assertEqual(check({"protocol": "signalk", "host": "https://" + host, "port": 3000}),
                         {"https": True, "keeps_token": False})
        self.assertEqual(check({"protocol": "tcp", "host": host, "port": 10110}),
                         {"https": False, "keeps_token": False})
        r = bridge.post_json("/api/config", {"protocol": "signalk", "host": host, "port": 3000,
                                             "token": "secret-token"})
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(check({"protocol": "signalk", "host": host.upper(), "port": 3000}),
                         {"https": False, "keeps_token": True})
        self.assertEqual(check({"protocol": "signalk", "host": host, "port": 3001}),
                         {"https": False, "keeps_token": False})
        self.assertEqual(check({"protocol": "tcp", "host": host, "port": 3000}),
                         {"https": False, "keeps_token": False})
        r = bridge.post_json("/api/check", "{not json")
        self.assertEqual((r.status, r.json()), (400, {"error": "Could not read the settings."}))
        r = bridge.get("/api/check")
        self.assertEqual((r.status, r.body), (405, b"method not allowed\n"))
        self.assertTrue(bridge.status()["has_token"])

    def test_refused_forms(self):
        before = self.bridge.status()
        cases = [
            (tcp_form(10110, host="https://10.0.0.1"), "That doesn't look like an IP address or host name."),
            (tcp_form(70000), "The port must be a number between 1 and 65535."),
            (tcp_form(10110, host="my boat"), "That doesn't look like an IP address or host name."),
            ('{"protocol":"tcp","host":"' + "a" * 20000 + '","port":10110}', "Could not read the settings."),
        ]
        for form, error in cases:
            with self.subTest(error=error):
                r = self.bridge.post_json("/api/test", form)
                self.assertEqual(r.status, 400)
                self.assertEqual(r.json(), {"error": error})
        after = self.bridge.status()
        self.assertEqual((after["detail"], after["configured"]), (before["detail"], before["configured"]))


class FakeSignalK:
    """tools/fake-signalk with one listener per mode."""

    def __init__(self, *modes):
        self.proc = subprocess.Popen([FAKE, "--stdin-eof-exit", "--mode", ",".join(modes)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.ports = {}
        for line in iter(self.proc.stdout.readline, b""):
            line = line.decode().strip()
            if line == "READY":
                break
            mode, _, port = line.partition("=")
            self.ports[mode] = int(port)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.proc.stdin.close()
        self.proc.stdout.close()


def sk_form(port, token=None):
    f = {"protocol": "signalk", "host": "127.0.0.1", "port": port}
    if token is not None:
        f["token"] = token
    return f


class SignalKFakeTests(ProbeBase):
    def setUp(self):
        super().setUp()
        self.fake = FakeSignalK("ok", "nonav", "not-found")
        self.addCleanup(self.fake.stop)

    def test_moving_position(self):
        body, took = self.probe(sk_form(self.fake.ports["ok"]))
        self.assertTrue(body["ok"], body)
        self.assertLess(took, 7)
        self.assertEqual(body["steps"][0]["title"], "Reach the Signal K server")
        self.assertTrue(body["steps"][0]["msg"].startswith("Found "), body)
        self.assertEqual(body["steps"][1]["title"], "Read boat data")
        self.assertRegex(body["steps"][1]["msg"], r"^[45] answers in 4 seconds\.$")
        self.assertRegex(body["steps"][2]["msg"], r"^Position -?\d+\.\d{5}, -?\d+\.\d{5}(, \d+ satellites)?\.$")

    def test_no_navigation_data(self):
        body, took = self.probe(sk_form(self.fake.ports["nonav"]))
        self.assertGreater(took, 9)
        self.assertEqual(body["steps"][1]["status"], "ok")
        self.assertEqual(body["steps"][2]["status"], "fail")
        self.assertTrue(body["steps"][2]["msg"].startswith("The Signal K server has no GPS position."), body)

    def test_not_a_signal_k_server(self):
        body, took = self.probe(sk_form(self.fake.ports["not-found"]))
        self.assertEqual(self.steps(body), [
            ("fail", "That address answers, but not as a Signal K server. Check the address and the port "
                     "(usually 3000)."),
            ("skipped", ""), ("skipped", "")])
        self.assertLess(took, 3)


# Last: these start a real server.
class SignalKRealTests(ProbeBase):
    def server(self, secured):
        s = harness.SignalKServer(secured=secured)
        self.addCleanup(s.stop)
        return s

    def test_open_server(self):
        s = self.server(False)
        body, took = self.probe(sk_form(s.port))
        self.assertTrue(body["ok"], body)
        self.assertTrue(body["steps"][0]["msg"].startswith("Found signalk-server"), body)
        self.assertRegex(body["steps"][2]["msg"], r"^Position -?\d+\.\d{5}, -?\d+\.\d{5}(, \d+ satellites)?\.$")

    def test_secured_server(self):
        s = self.server(True)
        self.assertTrue(s.token)
        for legend, token, data in (("no token", None, NO_TOKEN), ("wrong token", "not-" + s.token[:20], BAD_TOKEN)):
            with self.subTest(legend):
                body, took = self.probe(sk_form(s.port, token))
                self.assertEqual(body["steps"][0]["status"], "ok")
                self.assertEqual(self.steps(body)[1:], [("fail", data), ("skipped", "")])
                self.assertLess(took, 3)  # the loop ends at the first refusal
        body, _ = self.probe(sk_form(s.port, s.token))
        self.assertTrue(body["ok"], body)
        # Saved with its token, the server can be tested without typing it again.
        self.assertEqual(self.bridge.post_json("/api/config", sk_form(s.port, s.token)).status, 200)
        body, _ = self.probe(sk_form(s.port))
        self.assertTrue(body["ok"], body)


if __name__ == "__main__":
    unittest.main()
