"""Slow name servers and hostile host texts, end to end: the real bridge runs
with the test resolver preloaded (names slowdns-<ms>[-none].test answer after
<ms> milliseconds), so a lookup that hangs is real, not simulated."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Bridge, NmeaDevice, wait_for  # noqa: E402

SHIM = os.environ.get("ZELVAR_SLOWDNS", "")
BAD_HOST = "That doesn't look like an IP address or host name."


def shim_env():
    # The test resolver comes before the sanitizer runtime in the preload
    # order, which ASan otherwise refuses.
    asan = os.environ.get("ASAN_OPTIONS", "")
    asan = (asan + ":" if asan else "") + "verify_asan_link_order=0"
    return {"LD_PRELOAD": SHIM, "ASAN_OPTIONS": asan}


class SlowLookup(unittest.TestCase):
    def setUp(self):
        if not (SHIM and os.path.exists(SHIM)):
            # In CI the test resolver must be there; a developer's machine may skip.
            if os.environ.get("CI") == "true":
                self.fail("the test resolver was not built (ZELVAR_SLOWDNS)")
            self.skipTest("SKIPPED LOUDLY: the test resolver was not built (ZELVAR_SLOWDNS)")
        self.bridge = Bridge(env=shim_env()).wait_ready()
        self.addCleanup(self.bridge.close)

    def detail_soon(self, want, timeout):
        return wait_for(lambda: self.bridge.status()["detail"] == want, timeout, what=repr(want))

    def test_tcp_lookup_gives_up_after_5s_and_a_save_meanwhile_returns_at_once(self):
        t0 = time.monotonic()
        r = self.bridge.save("tcp", "slowdns-20000-none.test", 10110)
        self.assertEqual(r.status, 200, r.body)
        want = "Can't find slowdns-20000-none.test:10110. Check the address for typing mistakes."
        self.detail_soon(want, 12)
        self.assertLess(time.monotonic() - t0, 9.0, "the 5 s lookup time-out was not kept")

        # A new lookup hangs again; a save now must not wait for it.
        with NmeaDevice("tcp", "--loop") as dev:
            self.assertEqual(self.bridge.save("tcp", "slowdns-20000-none.test", 10111).status, 200)
            time.sleep(0.5)
            t1 = time.monotonic()
            r = self.bridge.save("tcp", "127.0.0.1", dev.port)
            took = time.monotonic() - t1
            self.assertEqual(r.status, 200, r.body)
            self.assertLess(took, 2.0, "the save waited for the lookup")
            self.detail_soon("Connected to 127.0.0.1:%d" % dev.port, 10)

    def test_signalk_lookup_keeps_the_4s_deadline(self):
        t0 = time.monotonic()
        self.assertEqual(self.bridge.save("signalk", "slowdns-20000.test", 3000).status, 200)
        want_start = "No answer from slowdns-20000.test:3000."
        wait_for(lambda: self.bridge.status()["detail"].startswith(want_start), 12, what=want_start)
        self.assertLess(time.monotonic() - t0, 8.0, "the 4 s deadline was not kept")

    def test_sigint_during_a_slow_lookup_exits_promptly(self):
        self.assertEqual(self.bridge.save("tcp", "slowdns-30000-none.test", 10110).status, 200)
        time.sleep(0.5)
        t0 = time.monotonic()
        self.assertEqual(self.bridge.stop(), 0)
        self.assertLess(time.monotonic() - t0, 3.0)


class HostileHosts(unittest.TestCase):
    def setUp(self):
        self.bridge = Bridge().wait_ready()
        self.addCleanup(self.bridge.close)

    def test_control_characters_in_a_host_are_refused_and_never_printed(self):
        for host in ["127.0.0.1\u0000evil.example", "127.0.0.1\nFAKE\r\u001b[31mRED", "boat\u007f"]:
            with self.subTest(host=repr(host)):
                r = self.bridge.save("tcp", host, 10110)
                self.assertEqual(r.status, 400, r.body)
                self.assertIn(BAD_HOST, r.body.decode())
        self.assertFalse(self.bridge.status()["configured"])
        time.sleep(1.2)  # one round of the status loop
        out = self.bridge.output()
        self.assertNotIn("FAKE", out)
        self.assertNotIn("\u001b[31m", out)
        self.assertFalse(os.path.exists(os.path.join(self.bridge.config_dir, "config.json")))


if __name__ == "__main__":
    unittest.main()
