#!/usr/bin/python3
"""Writes packaging/THIRD-PARTY-NOTICES.txt, the notices shipped beside the
program, from the licence texts of the Debian packages the program is built
from (/usr/share/doc/<package>/copyright and /usr/share/common-licenses) and
the fonts' own licence files in web/fonts/. The result is committed; run this
again when a component or its package changes:

  /usr/bin/python3 packaging/make-notices.py

scripts/check-release.py names the component of each library the linker took
in; the component names below are the ones it looks for."""

import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOC = "/usr/share/doc"
RULE = "=" * 72


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def paragraphs(package):
    """The paragraphs of a machine-readable Debian copyright file, each a
    dict of field -> text (continuation lines kept)."""
    out = []
    for block in re.split(r"\n\s*\n", read(os.path.join(DOC, package, "copyright"))):
        fields, key = {}, None
        for line in block.splitlines():
            if line[:1] in (" ", "\t") and key:
                fields[key] += "\n" + line
            elif ":" in line:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
        if fields:
            out.append(fields)
    return out


def unfold(text):
    """A field's continuation lines as plain text (" ." is an empty line)."""
    lines = []
    for line in text.splitlines():
        line = line[1:] if line.startswith(" ") else line.strip()
        lines.append("" if line.strip() == "." else line)
    return "\n".join(lines).strip("\n")


def licence_texts(paras):
    """Licence name -> its text, from the paragraphs that carry one."""
    texts = {}
    for p in paras:
        if "License" in p:
            name, _, body = p["License"].partition("\n")
            if body.strip() and name.strip() not in texts:
                texts[name.strip()] = unfold(body)
    return texts


def debian_files(package, wanted):
    """The Files paragraphs of a package whose first file pattern wanted(pattern)
    accepts, with the texts of every licence they name."""
    paras = paragraphs(package)
    texts = licence_texts(paras)
    parts, names = [], []
    for p in paras:
        files = p.get("Files", "").split()
        if not files or not wanted(files[0]):
            continue
        name = p["License"].partition("\n")[0].strip()
        parts.append("Files: %s\nCopyright: %s\nLicence: %s" % (
            " ".join(files), unfold(" " + p.get("Copyright", "")).replace("\n", "\n           "), name))
        for n in re.split(r"\s+and\s+|\s+or\s+", name):
            if n not in names:
                names.append(n)
    out = "\n\n".join(parts)
    for n in names:
        if n in texts:
            out += "\n\n--- %s ---\n\n%s" % (n, texts[n])
        elif os.path.exists("/usr/share/common-licenses/" + n):
            out += "\n\n--- %s ---\n\n%s" % (n, read("/usr/share/common-licenses/" + n).strip("\n"))
        else:
            raise SystemExit("no text for licence %s of %s" % (n, package))
    return out


def between(package, start, end):
    """The lines of a free-form copyright file from the line start to the
    line before end."""
    lines = read(os.path.join(DOC, package, "copyright")).splitlines()
    i = lines.index(start)
    j = lines.index(end, i)
    return "\n".join(lines[i:j]).strip("\n")


def header_notice(path):
    """The copyright lines at the top of a Boost header."""
    return "\n".join(l.strip("/ ").strip() for l in read(path).splitlines()[:12]
                     if "Copyright" in l)


def section(title, where, body):
    return "%s\n%s\n%s\n\n%s\n\n" % (RULE, title, where, body.strip("\n"))


def main():
    bsl = licence_texts(paragraphs("libboost1.81-dev"))["BSL-1.0"]
    nlohmann = paragraphs("nlohmann-json3-dev")
    expat = licence_texts(nlohmann)["Expat"]
    gpl3 = read("/usr/share/common-licenses/GPL-3").strip("\n")
    rle = between("gcc-12-base", "GCC RUNTIME LIBRARY EXCEPTION", "libquadmath/*.[hc]:")
    apache = read("/usr/share/common-licenses/Apache-2.0").strip("\n")

    out = ("Third-party notices for Zelvar GPS bridge\n\n"
           "The program contains, or on Linux uses, the components below. Each\n"
           "section names where it is used (both programs, the Windows program or\n"
           "the Linux program) and gives its copyright notices and licence.\n\n")
    out += section(
        "Boost C++ Libraries 1.81 (Asio, Beast and the Boost headers they use)",
        "Used in: both programs (compiled in from the headers)",
        header_notice("/usr/include/boost/asio.hpp") + "\n" +
        header_notice("/usr/include/boost/beast.hpp") + "\n\n" + bsl)
    out += section(
        "JSON for Modern C++ (nlohmann/json) 3.11",
        "Used in: both programs (compiled in from the headers)",
        "Copyright (c) 2013-2022 Niels Lohmann\n"
        "Copyright (c) 2009 Florian Loitsch\n"
        "Copyright (c) 2008-2009 Bjoern Hoehrmann <bjoern@hoehrmann.de>\n\n"
        "MIT License\n\n" + expat)
    for font, name in (("Inter", "LICENSE-Inter.txt"), ("Roboto Mono", "LICENSE-RobotoMono.txt")):
        out += section(
            "The %s font (SIL Open Font License 1.1)" % font,
            "Used in: both programs (the settings page's font, compiled in)",
            read(os.path.join(ROOT, "web", "fonts", name)))
    out += section(
        "GCC runtime libraries (libstdc++, libgcc)",
        "Used in: the Windows program (linked in statically) and the Linux\n"
        "program (the system's libstdc++ and libgcc_s, and the parts of\n"
        "libstdc++'s headers compiled in)",
        "Copyright (C) Free Software Foundation, Inc.\n\n"
        "These libraries are licensed under the GNU General Public License,\n"
        "version 3 or later, with version 3.1 of the GCC Runtime Library\n"
        "Exception, which permits their use in this program under its own\n"
        "terms. Both texts follow.\n\n" + rle + "\n\n--- GPL-3.0 ---\n\n" + gpl3)
    out += section(
        "mingw-w64 runtime (C runtime start-up and support code)",
        "Used in: the Windows program (linked in statically)",
        debian_files("mingw-w64-x86-64-dev",
                     lambda f: f == "*" or f.startswith("mingw-w64-crt/")))
    out += section(
        "mingw-w64 winpthreads (POSIX threads for Windows)",
        "Used in: the Windows program (linked in statically)",
        debian_files("mingw-w64-x86-64-dev",
                     lambda f: f.startswith("mingw-w64-libraries/winpthreads/")
                     and not f.startswith("mingw-w64-libraries/winpthreads/tests_pthread/")))
    out += section(
        "OpenSSL 3",
        "Used in: the Linux program (the system's libssl and libcrypto; not\n"
        "shipped with it). The Windows program uses Windows' own TLS.",
        "Copyright (c) 1998-2023 The OpenSSL Project Authors\n"
        "Copyright (c) 1995-1998 Eric A. Young, Tim J. Hudson\n\n"
        "Licensed under the Apache License 2.0:\n\n" + apache)
    out += section(
        "GNU C Library",
        "Used in: the Linux program (the system's C library; not shipped with it)",
        "The GNU C Library is the system's, licensed under the GNU Lesser\n"
        "General Public License 2.1 or later; the program only links to it.")
    with open(os.path.join(ROOT, "packaging", "THIRD-PARTY-NOTICES.txt"), "w", encoding="utf-8") as f:
        f.write(out.rstrip("\n") + "\n")


if __name__ == "__main__":
    main()
