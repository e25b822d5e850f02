"""The settings page, its fonts and icon from the real binary over a real
socket: HEAD sends the headers of GET (length included) without the body,
the served bytes are the files of web/, a repeated request with the file's
tag gets 304 without a body, and the page's small icon shows the same
pictures as the Windows program's full one."""

import os
import socket
import struct
import sys
import unittest
import zlib

sys.path.insert(0, os.path.dirname(__file__))
from harness import ROOT, VERSION, Bridge  # noqa: E402


def raw_request(port, text):
    """Sends one request as written and reads until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(text.encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk


def icon_images(ico):
    """(size, bytes) of each image of an icon file, in directory order."""
    count = struct.unpack_from("<HHH", ico)[2]
    out = []
    for i in range(count):
        w, _, _, _, _, _, length, offset = struct.unpack_from("<BBBBHHII", ico, 6 + 16 * i)
        out.append((w or 256, ico[offset:offset + length]))
    return out


def png_rgba(data):
    """Rows of RGBA bytes of an 8-bit RGBA PNG whose rows use no filter, as
    scripts/make-icon.py writes them."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, width = 8, b"", 0
    while pos < len(data):
        length, kind = struct.unpack_from(">I4s", data, pos)
        chunk = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack_from(">IIBB", chunk)
            assert (depth, colour) == (8, 6)
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = 1 + 4 * width
    rows = [raw[i * stride:(i + 1) * stride] for i in range(len(raw) // stride)]
    assert all(r[0] == 0 for r in rows)
    return [r[1:] for r in rows]


def bmp_rgba(data):
    """Rows of RGBA bytes, top first, of a 32-bit icon bitmap (BGRA, bottom-up)."""
    width = struct.unpack_from("<i", data, 4)[0]
    pixels = data[40:40 + width * width * 4]
    rows = []
    for y in range(width):
        row = pixels[y * width * 4:(y + 1) * width * 4]
        rows.append(b"".join(bytes((row[x + 2], row[x + 1], row[x], row[x + 3])) for x in range(0, len(row), 4)))
    return rows[::-1]


class PageAssets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bridge = Bridge().__enter__()
        cls.bridge.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.bridge.close()

    def test_served_bytes_are_the_web_files(self):
        for path, name, ctype in [("/", "index.html", "text/html; charset=utf-8"),
                                  ("/favicon.ico", "favicon.ico", "image/x-icon"),
                                  ("/fonts/inter-600.woff2", "fonts/inter-600.woff2", "font/woff2"),
                                  ("/fonts/roboto-mono-400.woff2", "fonts/roboto-mono-400.woff2", "font/woff2")]:
            with self.subTest(path=path):
                r = self.bridge.get(path)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("Content-Type"), ctype)
                with open(os.path.join(ROOT, "web", name), "rb") as f:
                    self.assertEqual(r.body, f.read())

    def test_head_sends_headers_only(self):
        port = self.bridge.port
        for path, cache in [("/", "no-store"), ("/fonts/inter-400.woff2", "max-age=86400"),
                            ("/favicon.ico", "max-age=86400")]:
            with self.subTest(path=path):
                full = len(self.bridge.get(path).body)
                reply = raw_request(port, "HEAD %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % (path, port))
                head, _, body = reply.partition(b"\r\n\r\n")
                lines = head.decode().split("\r\n")
                self.assertEqual(lines[0], "HTTP/1.1 200 OK")
                headers = {k.lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
                self.assertEqual(headers["cache-control"], cache)
                self.assertEqual(int(headers["content-length"]), full)
                self.assertEqual(body, b"")

    def test_tag_gets_304_without_body_on_a_kept_connection(self):
        port = self.bridge.port
        for path in ("/fonts/roboto-mono-400.woff2", "/favicon.ico"):
            with self.subTest(path=path):
                tag = self.bridge.get(path).header("ETag")
                self.assertRegex(tag, r'^"[0-9a-f]{32}"$')
                # Two requests on one connection: the 304 carries no body and
                # no length, so the second reply follows it cleanly.
                req = "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nIf-None-Match: %s\r\n\r\n" % (path, port, tag)
                last = "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % port
                reply = raw_request(port, req + last)
                first, _, rest = reply.partition(b"\r\n\r\n")
                lines = first.decode().split("\r\n")
                self.assertEqual(lines[0], "HTTP/1.1 304 Not Modified")
                headers = {k.lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
                self.assertEqual(headers["etag"], tag)
                self.assertNotIn("content-length", headers)
                self.assertTrue(rest.startswith(b"HTTP/1.1 200 OK\r\n"), rest[:80])
                self.assertTrue(rest.endswith(b'{"app":"zelvar-gps-bridge","version":"%s"}\n' % VERSION.encode()), rest[-80:])

    def test_page_icon_is_small_and_the_program_icon_s_picture(self):
        small = self.bridge.get("/favicon.ico").body
        self.assertLessEqual(len(small), 4096)
        with open(os.path.join(ROOT, "res", "windows", "zelvar-gps-bridge.ico"), "rb") as f:
            full = f.read()
        a, b = icon_images(small), icon_images(full)
        self.assertEqual([s for s, _ in a], [16, 24, 32, 48, 64])
        # The program's icon: the same five as bitmaps, and a 256 px PNG for
        # Explorer's large icons.
        self.assertEqual([s for s, _ in b], [16, 24, 32, 48, 64, 256])
        self.assertTrue(b[-1][1].startswith(b"\x89PNG\r\n\x1a\n"))
        for (size, png), (_, bmp) in zip(a, b[:5]):
            with self.subTest(size=size):
                self.assertEqual(png_rgba(png), bmp_rgba(bmp))

    def test_guarded_like_every_settings_address(self):
        for path in ("/", "/fonts/inter-400.woff2", "/favicon.ico"):
            with self.subTest(path=path):
                r = self.bridge.get(path, host="zelvar.example:%d" % self.bridge.port)
                self.assertEqual((r.status, r.body), (403, b"forbidden\n"))


if __name__ == "__main__":
    unittest.main()
