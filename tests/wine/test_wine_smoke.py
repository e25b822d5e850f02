"""The Windows program under Wine, end to end: resources in the .exe, start-up
with a settings folder whose name is not ASCII, /api/ping and /position from
the Linux side, NMEA over TCP from the test device reaching "live", NMEA over
UDP reaching "live", a second start handing over to the first, and Ctrl+C
giving "Stopping." and exit status 0.

Run by scripts/test-wine.sh, which sets ZELVAR_EXE and the Wine prefix."""

import json
import os
import shutil
import signal
import socket
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
os.environ.setdefault("ZELVAR_BIN", os.path.join(HERE, "run-exe"))
from harness import Bridge, NmeaDevice, free_port, wait_for  # noqa: E402

EXE = os.environ.get("ZELVAR_EXE", "")
CAPTURE = "iTrek.log"  # a GPS with a fix
# Wine starts its helper processes with the first program: allow for it.
START_TIMEOUT = 60


def windows_path(path):
    """The Wine name of a Linux path (drive Z: is the Linux root)."""
    return "Z:" + path.replace("/", "\\")


def figure(name, value):
    print("FIGURE %s: %s" % (name, value), file=sys.stderr, flush=True)


class Resources(unittest.TestCase):
    def test_icon_version_and_manifest(self):
        with open(EXE, "rb") as f:
            data = f.read()
        u16 = lambda s: s.encode("utf-16-le")  # noqa: E731
        for key, value in (("ProductName", "Zelvar GPS bridge"), ("FileDescription", "Zelvar GPS bridge"),
                           ("ProductVersion", "0.4.0"), ("FileVersion", "0.4.0")):
            with self.subTest(key=key):
                self.assertRegex(data, u16(key) + b"(\0\0)+" + u16(value) + b"\0\0")
        for part in (b'level="asInvoker"', b"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
                     b"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", b"<longPathAware", b">UTF-8</activeCodePage>"):
            with self.subTest(manifest=part):
                self.assertIn(part, data)
        # An icon directory entry: 16x16, 32 bits per pixel (group icon resource).
        self.assertIn(b"\x10\x10\x00\x00\x01\x00\x20\x00", data)
        # Release is stripped: no debug sections.
        self.assertNotIn(b".debug_info", data)
        figure("stripped exe size", "%d bytes (%.2f MB)" % (len(data), len(data) / 1e6))


class WindowsSmoke(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zelvar-wine-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        # Not yet there: the first save creates it, under its true name.
        self.cfg_linux = os.path.join(self.tmp, "Zo\u00eb \u0414\u0438\u043c\u0430", "cfg")
        self.cfg = windows_path(self.cfg_linux)

    def bridge(self, **kw):
        b = Bridge(config_dir=self.cfg, env={"LANG": "C.UTF-8"}, **kw)
        self.addCleanup(b.close)
        return b

    def device(self, kind, *args):
        d = NmeaDevice(kind, *args)
        self.addCleanup(d.stop)
        return d

    def wait_position(self, b, status, timeout=30):
        return wait_for(lambda: (lambda p: p if p["status"] == status else None)(b.position()), timeout,
                        what="position status " + status)

    def test_smoke(self):
        t0 = time.monotonic()
        b = self.bridge()
        b.wait_ready(START_TIMEOUT)
        figure("start-up to first answered ping under Wine", "%.2f s" % (time.monotonic() - t0))

        ping = b.get("/api/ping")
        self.assertEqual(ping.json(), {"app": "zelvar-gps-bridge", "version": "0.4.0"})
        p = b.position()
        self.assertEqual((p["status"], p["reason"]), ("disconnected", "not_configured"))
        self.assertEqual(b.status()["os"], "windows")
        b.wait_output("Zelvar GPS bridge 0.4.0")
        b.wait_output("http://127.0.0.1:%d/position" % b.port)

        # TCP: the test device on loopback; the settings land in the
        # non-ASCII folder under its true name.
        dev = self.device("tcp", "--file", CAPTURE, "--rate", 20, "--loop")
        r = b.save("tcp", "127.0.0.1", dev.port)
        self.assertEqual(r.status, 200, r.body)
        saved = os.path.join(self.cfg_linux, "config.json")
        self.assertTrue(os.path.isfile(saved), os.listdir(self.tmp))
        with open(saved, encoding="utf-8") as f:
            self.assertEqual(json.load(f), {"protocol": "tcp", "host": "127.0.0.1", "port": dev.port})
        p = self.wait_position(b, "live")
        self.assertEqual(p["source"], "GPRMC")
        self.assertAlmostEqual(p["lat"], 35.3317, places=2)
        self.assertEqual(b.status()["detail"], "Connected to 127.0.0.1:%d" % dev.port)

        # UDP: the bridge listens, the device sends.
        udp_port = free_port(socket.SOCK_DGRAM)
        r = b.save("udp", "", udp_port)
        self.assertEqual(r.status, 200, r.body)
        self.device("udp", "--port", udp_port, "--file", CAPTURE, "--rate", 20, "--loop")
        p = self.wait_position(b, "live")
        self.assertEqual(p["input"], "network")

        # A second start on the same port hands over and ends at once.
        second = self.bridge(port=b.port)
        rc = second.proc.wait(START_TIMEOUT)
        self.assertEqual(rc, 0, second.output())
        self.assertIn("Zelvar GPS bridge is already running. Opening its settings page: "
                      "http://127.0.0.1:%d/" % b.port, second.output())
        self.assertEqual(b.get("/api/ping").status, 200)

        # Ctrl+C: SIGINT to the Wine process becomes CTRL_C_EVENT.
        rc = b.stop(signal.SIGINT, timeout=30)
        self.assertEqual(rc, 0, b.output())
        out = b.output().replace("\r\n", "\n")
        self.assertTrue(out.endswith("Stopping.\n"), out[-300:])


if __name__ == "__main__":
    if not EXE or not os.path.isfile(EXE):
        sys.exit("ZELVAR_EXE must name the Windows program")
    unittest.main(verbosity=2)
