"""The Windows program under Wine, started by a parent that ignores Ctrl+C
(as "start /b" of the command prompt does, a flag that the programs it starts
inherit): Ctrl+C still gives "Stopping." and exit status 0.

Run by scripts/test-wine.sh, which sets ZELVAR_EXE and the Wine prefix and
builds tests/wine/ignore_ctrl_c.cpp as ignore-ctrl-c.exe."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from harness import free_port, http, wait_for  # noqa: E402

EXE = os.environ.get("ZELVAR_EXE", "")
LAUNCHER = os.path.join(os.path.dirname(EXE), "tests", "ignore-ctrl-c.exe")
START_TIMEOUT = 60  # Wine starts its helper processes with the first program


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def unix_pid_of(port):
    """The Linux process of the bridge started with --port <port>: under Wine
    each Windows process is one, named by its Windows command line."""
    want = ["--port", str(port)]
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                args = f.read().decode("utf-8", "replace").split("\0")
        except OSError:
            continue
        if args and args[0].lower().endswith("zelvar-gps-bridge.exe") and any(
                args[i:i + 2] == want for i in range(len(args))):
            return int(entry)
    return None


class CtrlCFromAParentThatIgnoresIt(unittest.TestCase):
    def test_ctrl_c_stops_the_bridge(self):
        self.assertTrue(os.path.isfile(LAUNCHER), LAUNCHER + " is not built")
        cfg = tempfile.mkdtemp(prefix="zelvar-wine-ctrlc-")
        self.addCleanup(shutil.rmtree, cfg, True)
        port = free_port()
        proc = subprocess.Popen(
            ["wine", LAUNCHER, windows_path(EXE), "--no-browser", "--port", str(port), "--config-dir",
             windows_path(cfg)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = bytearray()
        def read():
            for chunk in iter(lambda: proc.stdout.read1(4096), b""):
                out.extend(chunk)
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        pid = None

        def cleanup():
            if pid and proc.poll() is None:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            reader.join(5)
            proc.stdout.close()
        self.addCleanup(cleanup)

        def ready():
            try:
                return http(port, "GET", "/api/ping", timeout=2).status == 200
            except OSError:
                return False
        wait_for(ready, START_TIMEOUT, what="the bridge to answer /api/ping")
        pid = wait_for(lambda: unix_pid_of(port), 10, what="the bridge's process")

        # Ctrl+C: SIGINT to the bridge's Wine process becomes CTRL_C_EVENT.
        os.kill(pid, signal.SIGINT)
        try:
            rc = proc.wait(30)
        except subprocess.TimeoutExpired:
            self.fail("Ctrl+C did not stop the bridge:\n" + out.decode("utf-8", "replace")[-500:])
        reader.join(5)
        text = out.decode("utf-8", "replace").replace("\r\n", "\n")
        self.assertEqual(rc, 0, text)
        self.assertTrue(text.endswith("Stopping.\n"), text[-300:])


if __name__ == "__main__":
    if not EXE or not os.path.isfile(EXE):
        sys.exit("ZELVAR_EXE must name the Windows program")
    unittest.main(verbosity=2)
