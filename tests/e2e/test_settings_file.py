"""A settings file that cannot be used, with the real binary: a FIFO named
config.json neither holds up the start nor Ctrl+C; a broken file is named
with what is wrong with it on the console and in the status detail, and the
first save keeps it as config.json.unreadable; a save that fails says in
which folder, on the page and on the console."""

import json
import os
import re
import shutil
import signal
import stat
import tempfile
import unittest

from harness import Bridge, refusing_port, wait_for

KEEP = " Saving new settings keeps it as config.json.unreadable."


def console_line(text):
    """A time-stamped console line with exactly this text."""
    return re.compile(r"^\[\d\d:\d\d:\d\d\] " + re.escape(text) + r"\r?$", re.M)


class SettingsFile(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zelvar-e2e-cfg-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.path = os.path.join(self.dir, "config.json")

    def bridge(self, config_dir=None):
        b = Bridge(config_dir=config_dir or self.dir)
        self.addCleanup(b.close)
        return b

    def problem(self, reason):
        return "Could not read the settings file %s: %s%s" % (self.path, reason, KEEP)

    def assert_reported(self, b, text):
        wait_for(lambda: console_line(text).search(b.output()), 10, what="the console line " + repr(text))
        st = b.status()
        self.assertFalse(st["configured"])
        self.assertEqual(st["detail"], text)
        self.assertEqual(st["position"]["reason"], "not_configured")

    def test_fifo_neither_holds_up_the_start_nor_ctrl_c(self):
        os.mkfifo(self.path)
        b = self.bridge()
        b.wait_ready(15)
        self.assert_reported(b, self.problem("it is not a regular file."))

        # A save puts a regular file in its place and keeps the FIFO aside.
        r = b.save("tcp", "127.0.0.1", refusing_port(self))
        self.assertEqual(r.status, 200, r.body)
        self.assertTrue(os.path.isfile(self.path))
        with open(self.path, encoding="utf-8") as f:
            self.assertEqual(json.load(f)["host"], "127.0.0.1")
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.path + ".unreadable").st_mode))
        b.wait_output("Kept the settings file that could not be read as %s.unreadable.\n" % self.path)

        self.assertEqual(b.stop(signal.SIGINT), 0, b.output())
        self.assertTrue(b.output().endswith("Stopping.\n"), b.output()[-300:])

    def test_fifo_start_stops_on_ctrl_c_before_any_request(self):
        os.mkfifo(self.path)
        b = self.bridge()
        b.wait_output("Settings page: ")
        self.assertEqual(b.stop(signal.SIGINT), 0, b.output())
        self.assertTrue(b.output().endswith("Stopping.\n"), b.output()[-300:])

    def test_broken_files_are_named_and_kept_by_the_first_save(self):
        cases = [
            ("bad JSON", b'{"protocol": "tcp", "host": "boat.local", "port": 10110', "it is not valid JSON."),
            ("wrong type", b'{"protocol": "tcp", "host": "boat.local", "port": "10110"}',
             'its "port" is not a valid number.'),
            ("NUL bytes", b"\0" * 120, "it contains NUL bytes."),
            ("1 GB", None, "it is larger than 1 MiB, far too large for a settings file."),
        ]
        for legend, content, reason in cases:
            with self.subTest(legend):
                if os.path.exists(self.path + ".unreadable"):
                    os.remove(self.path + ".unreadable")
                with open(self.path, "wb") as f:
                    if content is None:
                        f.truncate(1_000_000_000)  # sparse: no gigabyte on the disk
                    else:
                        f.write(content)
                size = os.path.getsize(self.path)
                b = self.bridge()
                b.wait_ready()
                self.assert_reported(b, self.problem(reason))
                # The next start finds the file unchanged.
                self.assertEqual(os.path.getsize(self.path), size)

                r = b.save("udp", "", 10110)
                self.assertEqual(r.status, 200, r.body)
                b.wait_output("Kept the settings file that could not be read as %s.unreadable.\n" % self.path)
                self.assertEqual(os.path.getsize(self.path + ".unreadable"), size)
                if content is not None:
                    with open(self.path + ".unreadable", "rb") as f:
                        self.assertEqual(f.read(), content)
                with open(self.path, encoding="utf-8") as f:
                    self.assertEqual(json.load(f), {"protocol": "udp", "host": "", "port": 10110})
                # A second save has nothing more to keep.
                self.assertEqual(b.save("udp", "", 10111).status, 200)
                self.assertEqual(b.output().count("Kept the settings file"), 1, b.output())
                self.assertEqual(b.stop(), 0, b.output())

    def test_failed_save_says_where(self):
        # A folder below a regular file cannot be made, even by root.
        with open(os.path.join(self.dir, "file"), "w") as f:
            f.write("x")
        folder = os.path.join(self.dir, "file", "sub")
        b = self.bridge(config_dir=folder)
        b.wait_ready()
        self.assertEqual(b.status()["detail"], "")  # no file: nothing to report
        r = b.save("tcp", "127.0.0.1", refusing_port(self))
        self.assertEqual(r.status, 500, r.body)
        err = r.json()["error"]
        self.assertEqual(err, "Could not save the settings in %s: Not a directory" % folder)
        wait_for(lambda: console_line(err).search(b.output()), 10, what="the console line of the failed save")
        self.assertFalse(b.status()["configured"])
        self.assertEqual(b.stop(), 0, b.output())


if __name__ == "__main__":
    unittest.main()
