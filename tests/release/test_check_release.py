"""The release checks (scripts/check-release.py) and the archive writer
(scripts/release-archive.py) on small made-up inputs: an unknown library
fails naming it, the link map's archives are found, the icon's PNG entry is
seen, and archives come out the same whatever the files' own times."""

import importlib.util
import io
import os
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def load(name):
    spec = importlib.util.spec_from_file_location(name.replace("-", "_"), os.path.join(ROOT, "scripts", name))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


check = load("check-release.py")
with open(check.NOTICES, encoding="utf-8") as f:
    NOTICES = f.read()

MAP = """Archive member included to satisfy reference by file (symbol)

/usr/lib/gcc/x86_64-w64-mingw32/12-posix/libstdc++.a(string-inst.o)
                              libzelvar_base.a(text.cpp.obj) (_ZNSt7__cxx11)
/usr/x86_64-w64-mingw32/lib/libz.a(inflate.o)
                              libzelvar_server.a(server.cpp.obj) (inflate)

Memory Configuration
LOAD /usr/lib/gcc/x86_64-w64-mingw32/12-posix/crtbegin.o
LOAD /usr/x86_64-w64-mingw32/lib/libunused.a
 .text          0x0000000140001000      0x4a0 /usr/x86_64-w64-mingw32/lib/libmingwex.a(mingw_pformat.o)
"""


class Notices(unittest.TestCase):
    def test_the_link_maps_archives_and_objects(self):
        names = {os.path.basename(p) for p in check.linked_files(MAP)}
        # libunused.a was offered to the linker but nothing was taken from it.
        self.assertEqual(names, {"libstdc++.a", "libz.a", "crtbegin.o", "libmingwex.a", "libzelvar_base.a",
                                 "libzelvar_server.a"})

    def test_unknown_and_unlisted_libraries_fail_by_name(self):
        cases = [
            ("a library of no component", {"/usr/x86_64-w64-mingw32/lib/libz.a"}, NOTICES, False, "libz.a"),
            ("a shared library of no component", {"libcurl.so.4"}, NOTICES, False, "libcurl.so.4"),
            ("a component the notices leave out", {"libssl.so.3"}, NOTICES.replace("\nOpenSSL 3\n", "\n"),
             False, "libssl.so.3 belongs to OpenSSL 3"),
            ("a sanitizer in a release build", {"libasan.so.8"}, NOTICES, False, "sanitizer"),
        ]
        for legend, names, notices, test_build, part in cases:
            with self.subTest(legend):
                bad = check.unknown_libraries(names, notices, test_build)
                self.assertEqual(len(bad), 1, bad)
                self.assertIn(part, bad[0])

    def test_what_the_programs_link_is_accepted(self):
        names = {"libc.so.6", "libm.so.6", "libssl.so.3", "libcrypto.so.3", "libstdc++.so.6", "libgcc_s.so.1",
                 "KERNEL32.dll", "WS2_32.dll", "msvcrt.dll", "libwinpthread.a", "libpthread.a", "crt2.o",
                 "libmingw32.a", "libgcc_eh.a", "libzelvar_server.a", "main.cpp.obj", "Scrt1.o"}
        self.assertEqual(check.unknown_libraries(names, NOTICES, False), [])
        self.assertEqual(check.unknown_libraries({"libasan.so.8", "libasan_preinit.o"}, NOTICES, True), [])


class Icon(unittest.TestCase):
    def test_the_program_icon_has_bitmaps_and_a_256_px_png(self):
        with open(os.path.join(ROOT, "res", "windows", "zelvar-gps-bridge.ico"), "rb") as f:
            images = check.ico_images(f.read())
        self.assertEqual(images, [(16, False), (24, False), (32, False), (48, False), (64, False), (256, True)])


class Archives(unittest.TestCase):
    def write(self, out, *entries, mtime=1700000000, prefix=()):
        subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "release-archive.py"), out,
                        "--mtime", str(mtime), *prefix, *entries], check=True)
        with open(out, "rb") as f:
            return f.read()

    def test_same_bytes_sorted_entries_fixed_times_and_crlf(self):
        tmp = tempfile.mkdtemp()
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", tmp]))
        prog, text = os.path.join(tmp, "prog"), os.path.join(tmp, "text")
        with open(prog, "wb") as f:
            f.write(b"\x7fELF program")
        with open(text, "wb") as f:
            f.write(b"line one\nline two\r\n")
        entries = ("z.txt=%s:crlf" % text, "a-prog=%s:exec" % prog)
        for ext, prefix in ((".zip", ()), (".tar.gz", ("--prefix", "pkg-1.0/"))):
            with self.subTest(ext):
                first = self.write(os.path.join(tmp, "1" + ext), *entries, prefix=prefix)
                os.utime(prog, (1, 1))  # the files' own times do not count
                second = self.write(os.path.join(tmp, "2" + ext), *entries, prefix=prefix)
                self.assertEqual(first, second)
                if ext == ".zip":
                    z = zipfile.ZipFile(io.BytesIO(first))
                    self.assertEqual(z.namelist(), ["a-prog", "z.txt"])
                    self.assertEqual(z.read("z.txt"), b"line one\r\nline two\r\n")
                    self.assertEqual(z.getinfo("a-prog").date_time, (2023, 11, 14, 22, 13, 20))
                    self.assertEqual(z.getinfo("a-prog").external_attr >> 16, 0o100755)
                else:
                    t = tarfile.open(fileobj=io.BytesIO(first))
                    self.assertEqual(t.getnames(), ["pkg-1.0", "pkg-1.0/a-prog", "pkg-1.0/z.txt"])
                    self.assertEqual({(m.mtime, m.uid, m.uname) for m in t.getmembers()}, {(1700000000, 0, "root")})
                    self.assertEqual(first[4:8], b"\0\0\0\0")  # no time in the gzip header


if __name__ == "__main__":
    unittest.main()
