"""The backup GPS end to end: the real bridge with a TCP device as its main
input and a GPS on a pseudo-terminal as its backup (tools/nmea-device). The
main device is made to lose its fix (SIGUSR1) or its link (SIGUSR2); the
times from the loss to the backup's position and back are printed."""

import os
import signal
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import BridgeTestCase, SignalKServer, wait_for  # noqa: E402

# The built-in boat of the test device, started elsewhere (a capture would
# jump back at its end and the backup's report with it).
BACKUP_ORIGIN = "35.33,-120.50"
BACKUP_LAT = 35.33
MAIN_LAT = 44.05
LOAD_MARGIN = 1.0


def near(p, lat):
    return p.get("lat") is not None and abs(p["lat"] - lat) < 0.1


class BackupBase(BridgeTestCase):
    def main_device(self):
        # The built-in boat: one RMC and GGA epoch a second.
        return self.device("tcp")

    def backup_device(self, *args):
        return self.device("serial", "--baud", 4800, *(args or ("--origin", BACKUP_ORIGIN)))

    def save(self, main, backup):
        form = dict(main)
        form["backup"] = backup
        r = self.bridge.post_json("/api/config", form)
        self.assertEqual(r.status, 200, r.body)
        return r.json()

    def save_pair(self, backup_args=()):
        main = self.main_device()
        backup = self.backup_device(*backup_args)
        self.save({"protocol": "tcp", "host": "127.0.0.1", "port": main.port},
                  {"protocol": "serial", "device": backup.device, "baud": 4800})
        return main, backup

    def wait_position(self, cond, what, timeout=20):
        return wait_for(lambda: (lambda p: p if cond(p) else None)(self.bridge.position()), timeout,
                        interval=0.1, what=what)

    def wait_main_live(self, timeout=20):
        return self.wait_position(lambda p: p["in_use"] == "main" and p["status"] == "live" and near(p, MAIN_LAT),
                                  "the main input's live position", timeout)

    def wait_backup_live(self):
        wait_for(lambda: self.bridge.status()["backup"]["position"]["status"] == "live", 30, interval=0.1,
                 what="the backup's live position")

    def watch(self, until, interval=0.1):
        """Polls /position until until(p, elapsed) is true; answers the
        replies, each with its time since the start of the watch."""
        seen = []
        t0 = time.monotonic()
        while True:
            p = self.bridge.position()
            t = time.monotonic() - t0
            seen.append((t, p))
            if until(p, t):
                return seen
            time.sleep(interval)

    def to_backup(self, loss, what):
        """The main device's loss (a signal to it) and the time until the
        backup's position is given; answers that time."""
        t0 = time.monotonic()
        loss()
        p = self.wait_position(lambda p: p["in_use"] == "backup", "the backup in use after " + what, timeout=20)
        dt = time.monotonic() - t0
        print("\n%s -> the backup's position: %.2f s" % (what, dt), file=sys.stderr)
        self.assertTrue(near(p, BACKUP_LAT), p)
        self.assertEqual(p["status"], "live")
        self.assertTrue(p["message"].startswith(
            "Using the backup GPS (%s). The main input: " % self.backup_name), p["message"])
        self.assertIsNotNone(p["backup_since"])
        self.assertTrue(p["backup_since"].endswith("Z"))
        self.assertIsNotNone(p["main_reason"])
        # A lost fix is told by the next epoch, within about a second. A lost
        # link leaves the main report "holding" for 10 s from the loss, and
        # the bridge checks at every read and every second on its own: its
        # share is at most 11 s. LOAD_MARGIN is for this test's own polls and
        # requests on a loaded machine, not for the bridge.
        self.assertLess(dt, 11.0 + LOAD_MARGIN, what)
        return dt


class NmeaBackup(BackupBase):
    def setUp(self):
        super().setUp()
        self.main, self.backup = self.save_pair()
        self.backup_name = self.backup.device
        self.wait_main_live()
        self.wait_backup_live()

    def test_lost_fix_then_back_after_ten_seconds_live(self):
        p = self.bridge.position()
        self.assertEqual((p["in_use"], p["backup_since"], p["main_reason"]), ("main", None, None))
        self.to_backup(lambda: self.main.proc.send_signal(signal.SIGUSR1), "lost fix")
        s = self.bridge.status()
        self.assertEqual(s["in_use"], "backup")
        self.assertEqual(s["position"]["status"], "no_fix")  # the status keeps the main's own report
        self.assertEqual(s["in_use_message"], self.bridge.position()["message"])
        self.assertEqual(s["backup"]["config"], {"protocol": "serial", "host": "", "port": 10110,
                                                 "device": self.backup.device, "baud": 4800})
        self.assertGreater(s["backup"]["sentences_total"], 0)
        self.bridge.wait_output("Using the backup GPS (%s). The main input: " % self.backup.device)

        # The fix comes back: the backup stays until the main report has been
        # live for 10 s, never before.
        back = time.monotonic()
        self.main.proc.send_signal(signal.SIGUSR1)
        seen = self.watch(lambda p, t: p["in_use"] == "main" or t > 25)
        dt = time.monotonic() - back
        self.assertEqual(seen[-1][1]["in_use"], "main", "the main input did not come back in 25 s")
        print("\nfix back -> the main input's position: %.2f s" % dt, file=sys.stderr)
        self.assertGreaterEqual(dt, 10.0)
        self.assertTrue(all(p["in_use"] == "backup" for t, p in seen[:-1]))
        # The main report itself was live well before the switch back.
        first_live = min(t for t, p in seen if p["main_reason"] == "ok" or p["in_use"] == "main")
        self.assertLess(first_live, dt - 5)
        self.assertTrue(near(seen[-1][1], MAIN_LAT))
        self.bridge.wait_output("Back to the main input: its position has been live for 10 s.")

    def test_lost_link(self):
        self.to_backup(lambda: self.main.proc.send_signal(signal.SIGUSR2), "lost link")
        back = time.monotonic()
        self.main.proc.send_signal(signal.SIGUSR2)
        p = self.wait_position(lambda p: p["in_use"] == "main", "the main input back", timeout=30)
        dt = time.monotonic() - back
        print("\nlink back -> the main input's position: %.2f s" % dt, file=sys.stderr)
        self.assertGreaterEqual(dt, 10.0)
        self.assertEqual(p["status"], "live")

    def test_main_live_three_seconds_dead_three_keeps_the_backup(self):
        self.to_backup(lambda: self.main.proc.send_signal(signal.SIGUSR1), "lost fix")
        stop = threading.Event()

        def flap():
            # Live 3 s, dead 3 s, in turn (the first toggle brings the fix back).
            while not stop.wait(3):
                self.main.proc.send_signal(signal.SIGUSR1)
        th = threading.Thread(target=flap, daemon=True)
        th.start()
        try:
            seen = self.watch(lambda p, t: t > 30, interval=0.2)
        finally:
            stop.set()
            th.join(5)
        mains = [(t, p["main_reason"]) for t, p in seen if p["in_use"] != "backup"]
        self.assertEqual(mains, [])
        # The main report really was live part of the time.
        self.assertIn("ok", {p["main_reason"] for t, p in seen})
        self.assertEqual(self.bridge.output().count("Using the backup GPS"), 1)
        self.assertNotIn("Back to the main input", self.bridge.output())

    def test_both_dead_gives_the_main_report(self):
        self.to_backup(lambda: self.main.proc.send_signal(signal.SIGUSR1), "lost fix")
        self.backup.stop()  # the pty hangs up, as an unplugged GPS
        p = self.wait_position(lambda p: p["in_use"] == "main", "the main input's report", timeout=20)
        self.assertEqual(p["status"], "no_fix")
        self.assertIsNone(p["backup_since"])
        s = self.bridge.status()
        self.assertEqual(s["position"]["reason"], p["reason"])
        self.assertEqual(s["position"]["message"], p["message"])
        self.assertEqual(s["in_use"], "main")
        self.assertEqual(s["in_use_message"], "")
        self.bridge.wait_output("Back to the main input: the backup GPS has no valid position.")


class SilentBackup(BackupBase):
    def test_a_silent_backup_leaves_the_main_report_unchanged(self):
        main, backup = self.save_pair(("--mode", "silent"))
        self.backup_name = backup.device
        self.wait_main_live()
        main.proc.send_signal(signal.SIGUSR1)
        p = self.wait_position(lambda p: p["status"] == "no_fix", "the main input's lost fix", timeout=10)
        for _ in range(20):
            p = self.bridge.position()
            s = self.bridge.status()
            self.assertEqual(p["in_use"], "main")
            own = dict(s["position"])
            for k in ("age_ms",):
                own.pop(k, None)
            got = {k: v for k, v in p.items() if k not in ("in_use", "backup_since", "main_reason", "age_ms")}
            self.assertEqual(got, own)
            self.assertNotEqual(s["backup"]["position"]["status"], "live")
            time.sleep(0.25)
        self.assertNotIn("Using the backup GPS", self.bridge.output())


class SignalKMainSerialBackup(BackupBase):
    def test_signal_k_main_fails_over_to_the_serial_backup(self):
        sk = SignalKServer()
        self.addCleanup(sk.stop)
        backup = self.backup_device()
        self.backup_name = backup.device
        self.save({"protocol": "signalk", "host": "127.0.0.1", "port": sk.port},
                  {"protocol": "serial", "device": backup.device, "baud": 4800})
        p = self.wait_position(lambda p: p["in_use"] == "main" and p["status"] == "live",
                               "the Signal K server's live position", timeout=60)
        self.assertEqual(p["input"], "signalk")
        self.wait_backup_live()
        self.to_backup(sk.stop, "Signal K server stopped")
        s = self.bridge.status()
        self.assertEqual(s["config"]["protocol"], "signalk")
        self.assertEqual(s["backup"]["detail"], "Reading %s at 4800 baud" % backup.device)


if __name__ == "__main__":
    unittest.main()
