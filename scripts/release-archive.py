#!/usr/bin/python3
"""Writes a release archive whose bytes depend only on the files put in and
the given time: entries sorted by name, every entry with that time, owner
root (0), modes 755 for programs and 644 for the rest, and for .tar.gz no
name or time in the gzip header (as gzip -n).

  release-archive.py OUT.zip|OUT.tar.gz --mtime EPOCH [--prefix DIR/] ENTRY...

ENTRY is NAME=PATH (the file PATH stored as NAME), NAME=PATH:crlf (a text
file stored with CRLF line ends) or NAME=PATH:exec (a program)."""

import argparse
import gzip
import io
import os
import sys
import tarfile
import time
import zipfile


def entries(specs):
    out = []
    for spec in specs:
        name, _, rest = spec.partition("=")
        path, kind = rest, ""
        for k in (":crlf", ":exec"):
            if rest.endswith(k):
                path, kind = rest[: -len(k)], k[1:]
        with open(path, "rb") as f:
            data = f.read()
        if kind == "crlf":
            data = data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
        out.append((name, data, 0o755 if kind == "exec" else 0o644))
    return sorted(out)


def write_zip(out, files, mtime, prefix):
    # Zip times have no zone: the commit's time in UTC, which is what unzip
    # shows under TZ=UTC.
    date = time.gmtime(max(mtime, 315532800))[:6]  # zip times start in 1980
    with zipfile.ZipFile(out, "w") as z:
        for name, data, mode in files:
            info = zipfile.ZipInfo(prefix + name, date)
            info.create_system = 3  # Unix, so that the mode below counts
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data, compresslevel=9)


def write_tar_gz(out, files, mtime, prefix):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.USTAR_FORMAT) as t:
        dirs = sorted({prefix + n[: i + 1] for n, _, _ in files for i, c in enumerate(n) if c == "/"}
                      | ({prefix} if prefix else set()))
        for d in dirs:
            info = tarfile.TarInfo(d.rstrip("/"))
            info.type, info.mode, info.mtime = tarfile.DIRTYPE, 0o755, mtime
            info.uname = info.gname = "root"
            t.addfile(info)
        for name, data, mode in files:
            info = tarfile.TarInfo(prefix + name)
            info.size, info.mode, info.mtime = len(data), mode, mtime
            info.uname = info.gname = "root"
            t.addfile(info, io.BytesIO(data))
    with open(out, "wb") as f, gzip.GzipFile(filename="", mode="wb", fileobj=f, mtime=0, compresslevel=9) as g:
        g.write(raw.getvalue())


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out")
    ap.add_argument("--mtime", type=int, required=True)
    ap.add_argument("--prefix", default="")
    ap.add_argument("entry", nargs="+")
    a = ap.parse_args()
    files = entries(a.entry)
    if a.out.endswith(".zip"):
        write_zip(a.out, files, a.mtime, a.prefix)
    elif a.out.endswith(".tar.gz"):
        write_tar_gz(a.out, files, a.mtime, a.prefix)
    else:
        sys.exit("release-archive: %s: .zip or .tar.gz expected" % a.out)


if __name__ == "__main__":
    main()
