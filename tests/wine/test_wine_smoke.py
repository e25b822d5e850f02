"""The Windows program under Wine, end to end: resources in the .exe, start-up
with a settings folder whose name is not ASCII, /api/ping and /position from
the Linux side, NMEA over TCP from the test device reaching "live", NMEA over
UDP reaching "live", a second start handing over to the first, and Ctrl+C
giving "Stopping." and exit status 0. A serial GPS: a COM port of the prefix
mapped to the test device's pty, read at a chosen and at an automatic baud
rate, listed by "/api/ports", unplugged, and a missing port named as such.

Run by scripts/test-wine.sh, which sets ZELVAR_EXE and the Wine prefix."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
os.environ.setdefault("ZELVAR_BIN", os.path.join(HERE, "run-exe"))
from harness import VERSION, Bridge, NmeaDevice, free_port, wait_for  # noqa: E402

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
                           ("ProductVersion", VERSION), ("FileVersion", VERSION)):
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

    def com_port(self, number, device):
        """Maps COM<number> of the prefix to a Linux device, as Wine maps a
        real serial port (dosdevices/com<n> -> /dev/ttyS0)."""
        link = os.path.join(os.environ["WINEPREFIX"], "dosdevices", "com%d" % number)
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(device, link)
        self.addCleanup(lambda: os.path.lexists(link) and os.remove(link))
        return "COM%d" % number

    def wait_position(self, b, status, timeout=30):
        return wait_for(lambda: (lambda p: p if p["status"] == status else None)(b.position()), timeout,
                        what="position status " + status)

    def test_smoke(self):
        t0 = time.monotonic()
        b = self.bridge()
        b.wait_ready(START_TIMEOUT)
        figure("start-up to first answered ping under Wine", "%.2f s" % (time.monotonic() - t0))

        ping = b.get("/api/ping")
        self.assertEqual(ping.json(), {"app": "zelvar-gps-bridge", "version": VERSION})
        p = b.position()
        self.assertEqual((p["status"], p["reason"]), ("disconnected", "not_configured"))
        self.assertEqual(b.status()["os"], "windows")
        b.wait_output("Zelvar GPS bridge " + VERSION)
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

    def wine(self, *args):
        subprocess.run(["wine", *args], check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)

    def restart_wine(self):
        """Stops every program of the prefix and starts Wine's services again,
        as a reboot of the PC does: the device manager then registers the
        ports of HKLM\\Software\\Wine\\Ports. (wineserver -k, not -k15: a
        SIGTERM alone leaves Wine's services running without their server,
        which then ends.)"""
        subprocess.run(["wineserver", "-k"], check=False)
        subprocess.run(["wineserver", "-w"], check=False)
        subprocess.run(["wineserver", "-p"], check=True, stderr=subprocess.DEVNULL)
        self.wine("wineboot")

    def test_serial(self):
        t0 = time.monotonic()
        # COM5: a GPS at 4800 baud that is there when Windows starts. Wine
        # lists a port in the registry (HARDWARE\DEVICEMAP\SERIALCOMM, which
        # the bridge reads) only when its device manager starts and finds it
        # in Software\Wine\Ports; a dosdevices link alone opens but is never
        # listed.
        slow = self.device("serial", "--baud", 4800, "--file", CAPTURE, "--rate", 20, "--loop")
        com5 = self.com_port(5, slow.device)
        self.wine("reg", "add", "HKLM\\Software\\Wine\\Ports", "/v", com5, "/d", slow.device, "/f")
        self.addCleanup(self.wine, "reg", "delete", "HKLM\\Software\\Wine\\Ports", "/v", com5, "/f")
        self.restart_wine()
        figure("serial: registering COM5 and restarting Wine", "%.2f s" % (time.monotonic() - t0))

        ts = time.monotonic()
        b = self.bridge()
        b.wait_ready(START_TIMEOUT)
        figure("serial: start-up to first answered ping after the restart", "%.2f s" % (time.monotonic() - ts))
        ports = b.get("/api/ports")
        self.assertEqual(ports.status, 200)
        listed = {port["device"]: port["description"] for port in ports.json()["ports"]}
        self.assertIn(com5, listed, ports.body)
        self.assertTrue(listed[com5], ports.body)  # the driver's device name, "Serial4" under Wine

        # A chosen speed: the device sends NMEA only while the port is set to
        # 4800 baud, so "live" proves that the speed was set on the pty.
        t1 = time.monotonic()
        r = b.post_json("/api/config", {"protocol": "serial", "device": com5, "baud": 4800})
        self.assertEqual(r.status, 200, r.body)
        p = self.wait_position(b, "live", timeout=20)
        self.assertAlmostEqual(p["lat"], 35.3317, places=2)
        self.assertEqual(b.status()["detail"], "Reading COM5 at 4800 baud")
        figure("serial: COM5 at 4800 baud, save to live under Wine", "%.2f s" % (time.monotonic() - t1))

        # The connection test of the saved port: the input lets the port go
        # for the test and takes it again afterwards.
        tt = time.monotonic()
        r = b.post_json("/api/test", {"protocol": "serial", "device": com5, "baud": 0}, timeout=30)
        self.assertEqual(r.status, 200, r.body)
        steps = r.json()["steps"]
        self.assertEqual([step["status"] for step in steps], ["ok", "ok", "ok"], steps)
        self.assertIn("at 4800 baud", steps[1]["msg"])
        figure("serial: connection test of COM5, automatic baud", "%.2f s" % (time.monotonic() - tt))
        wait_for(lambda: b.status()["detail"] == "Reading COM5 at 4800 baud", 15, what="COM5 read again after the test")
        self.wait_position(b, "live", timeout=10)
        figure("serial: connection test to COM5 live again", "%.2f s" % (time.monotonic() - tt))

        # Automatic baud on a port plugged in while the bridge runs (a new
        # dosdevices link): a GPS at 38400 is found after 4800 was tried.
        t2 = time.monotonic()
        fast = self.device("serial", "--baud", 38400, "--file", CAPTURE, "--rate", 20, "--loop")
        com6 = self.com_port(6, fast.device)
        r = b.post_json("/api/config", {"protocol": "serial", "device": com6, "baud": 0})
        self.assertEqual(r.status, 200, r.body)
        wait_for(lambda: b.status()["detail"] == "Reading COM6 at 38400 baud", 20, what="COM6 at 38400 baud")
        self.wait_position(b, "live", timeout=10)
        figure("serial: COM6, automatic baud finds 38400 under Wine", "%.2f s" % (time.monotonic() - t2))

        # Unplugged mid-stream: the device hangs the pty up and its name is
        # gone; the position must not stay "live".
        tu = time.monotonic()
        fast.stop()
        wait_for(lambda: b.position()["status"] != "live", 10, what="COM6 no longer live")
        wait_for(lambda: b.status()["detail"] == "COM6 is not there. Plug the GPS in, or choose another port.", 15,
                 what="COM6 reported missing")
        figure("serial: COM6 unplugged to reported missing", "%.2f s" % (time.monotonic() - tu))

        # A port that never was there. (A port held by another program is not
        # checked here: Wine lets a second program open a COM port that is
        # open already, where Windows refuses it.)
        r = b.post_json("/api/config", {"protocol": "serial", "device": "COM9", "baud": 4800})
        self.assertEqual(r.status, 200, r.body)
        wait_for(lambda: b.status()["detail"] == "COM9 is not there. Plug the GPS in, or choose another port.", 15,
                 what="COM9 reported missing")
        self.assertNotEqual(b.position()["status"], "live")
        figure("serial part of the Wine smoke test", "%.2f s" % (time.monotonic() - t0))

if __name__ == "__main__":
    if not EXE or not os.path.isfile(EXE):
        sys.exit("ZELVAR_EXE must name the Windows program")
    unittest.main(verbosity=2)
