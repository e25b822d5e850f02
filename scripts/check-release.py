#!/usr/bin/python3
"""Checks of the release (scripts/release.sh runs them, and ctest the first two):

  check-release.py notices PROGRAM MAP [--test-build]
      every library the program was linked with (its shared libraries or
      DLLs, and the static archives and objects that the link map MAP shows
      the linker took in) belongs to the system or to a component that
      packaging/THIRD-PARTY-NOTICES.txt names; fails naming any other.
      --test-build also accepts the sanitizer runtimes of test builds.
  check-release.py resources EXE ICO VERSION YEAR
      the icon has a 256 px image as PNG beside its bitmaps, and the .exe's
      version resource has the company, the copyright of YEAR and VERSION
  check-release.py archives DIST VERSION
      the two archives hold exactly the files of a release, the Windows
      README with CRLF line ends, and SHA256SUMS matches them

Python 3 standard library only; PROGRAM may be an ELF or a PE file."""

import hashlib
import os
import re
import struct
import subprocess
import sys
import tarfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NOTICES = os.path.join(ROOT, "packaging", "THIRD-PARTY-NOTICES.txt")
SYSTEM = "the system's"
TEST = "test builds only"
PROGRAM = "this program"

# Library or object file name (without folders) -> who it belongs to: a
# section title of the notices (the start of its line), SYSTEM or TEST.
COMPONENTS = [
    (r"libzelvar_\w+\.a|.*\.(cpp|rc)\.obj|.*\.cpp\.o", PROGRAM),
    # Linux
    (r"libc\.so\.6|libm\.so\.6|ld-linux-x86-64\.so\.2|libc_nonshared\.a|S?crt1\.o|crt[in]\.o", SYSTEM),
    (r"libssl\.so\.3|libcrypto\.so\.3", "OpenSSL 3"),
    (r"lib(asan|ubsan|tsan|lsan)\.so\.\d+|lib(asan|tsan|lsan|hwasan)_preinit\.o|libclang_rt\..*", TEST),
    # Both: the GCC runtime, shared on Linux, static on Windows.
    (r"libstdc\+\+\.(so\.6|a)|libgcc_s\.so\.1|libgcc(_eh)?\.a|libsupc\+\+\.a|libssp(_nonshared)?\.a"
     r"|crtbegin[ST]?\.o|crtend[S]?\.o", "GCC runtime libraries"),
    # Windows: the DLLs of Windows itself, and mingw-w64's start-up code,
    # C runtime support and import libraries (stubs for those DLLs).
    (r"(?i)(kernel32|ws2_32|mswsock|iphlpapi|shell32|ole32|oleaut32|secur32|crypt32|advapi32|user32"
     r"|msvcrt|ntdll|bcrypt|rpcrt4|shlwapi)\.dll", SYSTEM),
    (r"crt2\.o|dllcrt2\.o|libmingw32\.a|libmingwex\.a|libmsvcrt\.a|libmoldname\.a|libuuid\.a"
     r"|lib(kernel32|ws2_32|mswsock|iphlpapi|shell32|ole32|oleaut32|secur32|crypt32|advapi32|user32"
     r"|ntdll|bcrypt|rpcrt4|shlwapi)\.a", "mingw-w64 runtime"),
    (r"libwinpthread\.a|libpthread\.a", "mingw-w64 winpthreads"),
]


def fail(msg):
    print("check-release: FAILED: " + msg, file=sys.stderr)
    sys.exit(1)


def shared_libraries(program):
    """The shared libraries (ELF NEEDED) or DLLs (PE imports) of a program."""
    with open(program, "rb") as f:
        magic = f.read(4)
    if magic == b"\x7fELF":
        out = subprocess.run(["readelf", "-d", program], capture_output=True, text=True, check=True).stdout
        return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)
    if magic[:2] == b"MZ":
        out = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", program], capture_output=True, text=True,
                             check=True).stdout
        return re.findall(r"^\s*DLL Name: (\S+)", out, re.M)
    fail("%s is neither an ELF nor a PE program" % program)


def linked_files(map_text):
    """The static archives whose members the link map shows taken in, and the
    object files loaded directly."""
    files = set(re.findall(r"^\s*(?:\S+\s+0x[0-9a-f]+\s+0x[0-9a-f]+\s+)?(\S+?\.a)\(", map_text, re.M))
    files |= set(re.findall(r"^(\S+\.a)\(", map_text, re.M))
    files |= set(re.findall(r"^LOAD (\S+\.o(?:bj)?)$", map_text, re.M))
    return files


def owner(name):
    for pattern, who in COMPONENTS:
        if re.fullmatch(pattern, name):
            return who
    return None


def unknown_libraries(names, notices, test_build):
    """Problems for each library that no component (named in notices) owns."""
    titles = set(line for line in notices.splitlines())
    bad = []
    for path in sorted(names):
        name = os.path.basename(path)
        who = owner(name)
        if who is None:
            bad.append("%s is linked in, and packaging/THIRD-PARTY-NOTICES.txt names no component for it" % path)
        elif who == TEST and not test_build:
            bad.append("%s (a sanitizer runtime) is linked into a release build" % path)
        elif who not in (SYSTEM, TEST, PROGRAM) and not any(t.startswith(who) for t in titles):
            bad.append("%s belongs to %s, which packaging/THIRD-PARTY-NOTICES.txt does not list" % (path, who))
    return bad


def cmd_notices(args):
    test_build = "--test-build" in args
    program, map_path = [a for a in args if a != "--test-build"]
    with open(map_path, encoding="utf-8", errors="replace") as f:
        names = set(shared_libraries(program)) | linked_files(f.read())
    with open(NOTICES, encoding="utf-8") as f:
        bad = unknown_libraries(names, f.read(), test_build)
    if bad:
        fail("\n  ".join(["libraries without a notice:"] + bad))
    print("check-release: notices name all %d linked libraries and objects of %s" % (len(names), program))


def ico_images(data):
    """(width, is_png) of each image of an .ico file (width 256 is stored as 0)."""
    reserved, kind, count = struct.unpack_from("<HHH", data)
    if reserved != 0 or kind != 1:
        fail("not an icon file")
    out = []
    for i in range(count):
        w, _, _, _, _, _, size, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
        out.append((w or 256, data[offset:offset + 8] == b"\x89PNG\r\n\x1a\n"))
    return out


def version_strings(exe):
    """The StringFileInfo values and the fixed file version of a PE file's
    version resource."""
    with open(exe, "rb") as f:
        data = f.read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    nsec = struct.unpack_from("<H", data, pe + 6)[0]
    optsize = struct.unpack_from("<H", data, pe + 20)[0]
    sections = []
    for i in range(nsec):
        o = pe + 24 + optsize + 40 * i
        name = data[o:o + 8].rstrip(b"\0")
        vsize, va, rawsize, raw = struct.unpack_from("<IIII", data, o + 8)
        sections.append((name, va, max(vsize, rawsize), raw))
    rsrc = [s for s in sections if s[0] == b".rsrc"]
    if not rsrc:
        fail("%s has no resources" % exe)
    _, base_va, _, base_raw = rsrc[0]

    def entries(off):
        named, ids = struct.unpack_from("<HH", data, base_raw + off + 12)
        for i in range(named + ids):
            ident, target = struct.unpack_from("<II", data, base_raw + off + 16 + 8 * i)
            yield ident, target

    def first_leaf(off):
        for _, target in entries(off):
            if target & 0x80000000:
                return first_leaf(target & 0x7FFFFFFF)
            rva, size = struct.unpack_from("<II", data, base_raw + target)
            return data[rva - base_va + base_raw: rva - base_va + base_raw + size]

    block = None
    for ident, target in entries(0):
        if ident == 16:  # RT_VERSION
            block = first_leaf(target & 0x7FFFFFFF)
    if block is None:
        fail("%s has no version resource" % exe)

    strings = {}

    def walk(off, end, depth):
        while off + 6 <= end:
            length, vlen, vtype = struct.unpack_from("<HHH", block, off)
            if length == 0:
                break
            k = off + 6
            kend = k
            while block[kend:kend + 2] != b"\0\0":
                kend += 2
            key = block[k:kend].decode("utf-16-le")
            v = (kend + 2 + 3) & ~3
            if depth == 3:  # a string of a StringTable
                strings[key] = block[v:v + 2 * vlen].decode("utf-16-le").rstrip("\0")
            elif key == "VS_VERSION_INFO":
                ms, ls = struct.unpack_from("<II", block, v + 8)
                strings["(FILEVERSION)"] = "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
            child = (v + (vlen * 2 if vtype == 1 else vlen) + 3) & ~3
            if key == "VS_VERSION_INFO" or key == "StringFileInfo" or depth == 2:
                walk(child, off + length, depth + 1)
            off = (off + length + 3) & ~3

    walk(0, len(block), 0)
    return strings


def cmd_resources(args):
    exe, ico, version, year = args
    with open(ico, "rb") as f:
        images = ico_images(f.read())
    if (256, True) not in images:
        fail("%s has no 256 px image stored as PNG: %s" % (ico, images))
    for size in (16, 24, 32, 48, 64):
        if (size, False) not in images:
            fail("%s lacks its %d px bitmap: %s" % (ico, size, images))
    s = version_strings(exe)
    want = {"CompanyName": "Zelvar", "LegalCopyright": "Copyright \u00a9 %s Zelvar" % year,
            "FileVersion": version, "ProductVersion": version, "(FILEVERSION)": version + ".0",
            "ProductName": "Zelvar GPS bridge"}
    wrong = ["%s is %r, not %r" % (k, s.get(k), v) for k, v in want.items() if s.get(k) != v]
    if wrong:
        fail("version resource of %s: %s" % (exe, "; ".join(wrong)))
    print("check-release: icon with %d images (256 px as PNG); version resource %s, %s"
          % (len(images), version, s["LegalCopyright"]))


def cmd_archives(args):
    dist, version = args
    base = "zelvar-gps-bridge-%s" % version
    zpath = os.path.join(dist, base + "-windows-x64.zip")
    tpath = os.path.join(dist, base + "-linux-x64.tar.gz")
    with open(NOTICES, "rb") as f:
        notices = f.read()
    with zipfile.ZipFile(zpath) as z:
        names = z.namelist()
        if names != ["README.txt", "THIRD-PARTY-NOTICES.txt", "zelvar-gps-bridge.exe"]:
            fail("%s holds %s" % (zpath, names))
        readme = z.read("README.txt")
        if b"\n" in readme.replace(b"\r\n", b"") or b"\r\n" not in readme:
            fail("README.txt of %s has other line ends than CRLF" % zpath)
        if z.read("THIRD-PARTY-NOTICES.txt").replace(b"\r\n", b"\n") != notices:
            fail("the notices of %s are not packaging/THIRD-PARTY-NOTICES.txt" % zpath)
        if not z.read("zelvar-gps-bridge.exe").startswith(b"MZ"):
            fail("zelvar-gps-bridge.exe of %s is not a Windows program" % zpath)
    with tarfile.open(tpath) as t:
        names = t.getnames()
        want = [base, base + "/README.txt", base + "/THIRD-PARTY-NOTICES.txt", base + "/zelvar-gps-bridge"]
        if names != want:
            fail("%s holds %s" % (tpath, names))
        if t.extractfile(base + "/THIRD-PARTY-NOTICES.txt").read() != notices:
            fail("the notices of %s are not packaging/THIRD-PARTY-NOTICES.txt" % tpath)
        prog = t.getmember(base + "/zelvar-gps-bridge")
        if prog.mode != 0o755 or not t.extractfile(prog).read(4) == b"\x7fELF":
            fail("zelvar-gps-bridge of %s is not an executable Linux program" % tpath)
    sums = {}
    with open(os.path.join(dist, "SHA256SUMS"), encoding="ascii") as f:
        for line in f:
            digest, name = line.split()
            sums[name] = digest
    for p in (zpath, tpath):
        with open(p, "rb") as f:
            if sums.get(os.path.basename(p)) != hashlib.sha256(f.read()).hexdigest():
                fail("SHA256SUMS does not match %s" % p)
    if sorted(sums) != sorted(os.path.basename(p) for p in (zpath, tpath)):
        fail("SHA256SUMS lists %s" % sorted(sums))
    print("check-release: archives hold exactly the release files; SHA256SUMS matches")


def main():
    cmds = {"notices": cmd_notices, "resources": cmd_resources, "archives": cmd_archives}
    if len(sys.argv) < 2 or sys.argv[1] not in cmds:
        sys.exit(__doc__)
    cmds[sys.argv[1]](sys.argv[2:])


if __name__ == "__main__":
    main()
