"""The settings page, its fonts and icon from the real binary over a real
socket: HEAD sends the headers of GET (length included) without the body,
and the served bytes are the files of web/."""

import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import ROOT, Bridge  # noqa: E402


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
        for path, cache in [("/", "no-store"), ("/fonts/inter-400.woff2", "no-cache"), ("/favicon.ico", "no-cache")]:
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

    def test_guarded_like_every_settings_address(self):
        for path in ("/", "/fonts/inter-400.woff2", "/favicon.ico"):
            with self.subTest(path=path):
                r = self.bridge.get(path, host="zelvar.example:%d" % self.bridge.port)
                self.assertEqual((r.status, r.body), (403, b"forbidden\n"))


if __name__ == "__main__":
    unittest.main()
