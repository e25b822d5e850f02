"""The released Windows program under Wine: the zip from scripts/release.sh,
unzipped into a folder whose name is not ASCII, started with its settings
folder beside it, answers /api/ping and /position on its port and stops
cleanly on Ctrl+C.

Run by scripts/test-wine.sh --release ZIP, which sets ZELVAR_RELEASE_ZIP and
the Wine prefix."""

import os
import shutil
import signal
import sys
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
os.environ.setdefault("ZELVAR_BIN", os.path.join(HERE, "run-exe"))
from harness import VERSION, Bridge  # noqa: E402

ZIP = os.environ.get("ZELVAR_RELEASE_ZIP", "")
START_TIMEOUT = 60


class ReleasedExe(unittest.TestCase):
    def test_unzipped_into_a_non_ascii_folder(self):
        tmp = tempfile.mkdtemp(prefix="zelvar-release-")
        self.addCleanup(shutil.rmtree, tmp, True)
        folder = os.path.join(tmp, "Navigation \u00c5lesund \u00f6")
        with zipfile.ZipFile(ZIP) as z:
            z.extractall(folder)
        self.assertEqual(sorted(os.listdir(folder)),
                         ["README.txt", "THIRD-PARTY-NOTICES.txt", "zelvar-gps-bridge.exe"])
        # run-exe starts the program named here, the unzipped one.
        os.environ["ZELVAR_EXE"] = os.path.join(folder, "zelvar-gps-bridge.exe")
        cfg = "Z:" + os.path.join(folder, "settings").replace("/", "\\")
        b = Bridge(config_dir=cfg, env={"LANG": "C.UTF-8"})
        self.addCleanup(b.close)
        b.wait_ready(START_TIMEOUT)
        self.assertEqual(b.get("/api/ping").json(), {"app": "zelvar-gps-bridge", "version": VERSION})
        p = b.position()
        self.assertEqual((p["status"], p["reason"]), ("disconnected", "not_configured"))
        b.wait_output("Zelvar GPS bridge " + VERSION)
        rc = b.stop(signal.SIGINT, timeout=30)
        self.assertEqual(rc, 0, b.output())
        self.assertTrue(b.output().replace("\r\n", "\n").endswith("Stopping.\n"), b.output()[-300:])


if __name__ == "__main__":
    if not ZIP:
        sys.exit("test_wine_release: ZELVAR_RELEASE_ZIP is not set")
    unittest.main()
