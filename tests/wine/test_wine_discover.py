"""Finding devices with the Windows program under Wine: on a boat network of
its own (scripts/run-boat-net.sh), the .exe joins the multicast DNS group on
the boat's interface, finds the real Signal K server by its own announcement
and confirms it, and hears the test device on UDP port 10110.

Run by scripts/test-wine.sh, which sets ZELVAR_EXE; the module runs itself
again on a boat network when it is not on one. There it makes a Wine prefix
and a wineserver of its own: Wine's sockets are made by the wineserver, so
they live in the network of the wineserver, which must be the boat's."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
os.environ.setdefault("ZELVAR_BIN", os.path.join(HERE, "run-exe"))
from harness import ROOT, Bridge, NmeaDevice, SignalKServer, unavailable  # noqa: E402

BOAT = "10.77.0.1"
ON_BOAT = os.environ.get("ZELVAR_BOAT_NET") == "1"
# Wine starts its helper processes with the first program: allow for it.
START_TIMEOUT = 60


def figure(name, value):
    print("FIGURE %s: %s" % (name, value), file=sys.stderr, flush=True)


class WindowsDiscover(unittest.TestCase):
    def test_finds_the_signalk_server_and_the_udp_sender(self):
        if not ON_BOAT:
            r = subprocess.run([os.path.join(ROOT, "scripts", "run-boat-net.sh"), sys.executable,
                                os.path.abspath(__file__)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=400)
            out = r.stdout.decode("utf-8", "replace")
            print(out, file=sys.stderr, flush=True)
            if r.returncode == 77:
                unavailable("The boat network", out[-3000:])
            self.assertEqual(r.returncode, 0, "the run on the boat network failed (its output is above)")
            return

        prefix = tempfile.mkdtemp(prefix="zelvar-wine-boat-")
        os.environ["WINEPREFIX"] = prefix

        def end_prefix():
            subprocess.run(["wineserver", "-k"], stderr=subprocess.DEVNULL)
            subprocess.run(["wineserver", "-w"], stderr=subprocess.DEVNULL)
            shutil.rmtree(prefix, True)

        self.addCleanup(end_prefix)
        subprocess.run(["wineserver", "-p"], check=True)
        subprocess.run(["wine", "wineboot"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300)

        sk = SignalKServer(mdns=True, bind="0.0.0.0")
        self.addCleanup(sk.stop)
        dev = NmeaDevice("udp", "--port", 10110, "--loop")
        self.addCleanup(dev.stop)
        cfg = tempfile.mkdtemp(prefix="zelvar-wine-")
        self.addCleanup(shutil.rmtree, cfg, True)
        b = Bridge(config_dir="Z:" + cfg.replace("/", "\\"), env={"LANG": "C.UTF-8"})
        self.addCleanup(b.close)
        b.wait_ready(START_TIMEOUT)

        r = b.post_json("/api/discover", {}, timeout=30)
        self.assertEqual(r.status, 200, r.body)
        answer = r.json()
        got = {(c["kind"], c["host"], c["port"]): c for c in answer["candidates"]}
        figure("search under Wine", "%d ms, %s" % (answer["ms"], ", ".join(
            "%s %s:%d at %d ms" % (c["kind"], c["host"], c["port"], c["found_ms"]) for c in answer["candidates"])))
        self.assertIn(("signalk", BOAT, sk.port), got, json.dumps(answer, indent=1))
        self.assertEqual(got[("signalk", BOAT, sk.port)]["version"], "2.23.0")
        self.assertIn(("nmea-tcp", BOAT, sk.nmea_port), got, json.dumps(answer, indent=1))
        udp = got.get(("nmea-udp", "127.0.0.1", 10110))
        self.assertIsNotNone(udp, json.dumps(answer, indent=1))
        self.assertTrue(udp["gps"], udp)
        self.assertLess(answer["ms"], 3600)


if __name__ == "__main__":
    unittest.main()
