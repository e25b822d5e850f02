"""Many held connections against the real binary, started with the usual
desktop limit of 1,024 open descriptors: clients that keep their connection
idle after one request and clients whose request body stalls must not lock
"/position" out."""

import os
import resource
import shutil
import socket
import statistics
import sys
import time
import unittest

from harness import Bridge, unavailable

HELD_IDLE = 1100
HELD_BODIES = 1100
POLLS = 300
# Each poll opens a connection of its own, as a page without keep-alive
# does; every one must be answered, and the slowest ones within this.
ANSWER_WITHIN = 0.050


def read_reply(s, timeout):
    """Reads one HTTP reply with a Content-Length from s; returns (status,
    body) or None when the server closed or the time ran out first."""
    s.settimeout(timeout)
    buf = b""
    try:
        while b"\r\n\r\n" not in buf:
            d = s.recv(65536)
            if not d:
                return None
            buf += d
        head, _, body = buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value)
        while len(body) < length:
            d = s.recv(65536)
            if not d:
                return None
            body += d
        return int(lines[0].split()[1]), body
    except (socket.timeout, ConnectionError):
        return None


def closed_by_server(s):
    """True when the server has closed s (end of stream or reset)."""
    s.settimeout(2)
    try:
        return s.recv(1) == b""
    except ConnectionError:
        return True
    except socket.timeout:
        return False


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


class HeldConnectionsTest(unittest.TestCase):
    def setUp(self):
        if not shutil.which("prlimit"):
            unavailable("prlimit", "prlimit (util-linux) is not installed")
        need = HELD_IDLE + HELD_BODIES + 200
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < need:
            unavailable("The test's clients", "they need %d descriptors; the hard limit is %d" % (need, hard))
        if soft != resource.RLIM_INFINITY and soft < need:
            resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        self.held = []
        self.addCleanup(self.close_held)

    def close_held(self):
        for s in self.held:
            s.close()

    def connect(self, port):
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.held.append(s)
        return s

    def poll_position(self, port):
        t0 = time.monotonic()
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"GET /position HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
            r = read_reply(s, 5)
        return r, time.monotonic() - t0

    def test_idle_and_stalled_connections_leave_position_answering(self):
        # prlimit sets the soft and the hard limit: the bridge cannot raise
        # its own, and must keep its connections within 1,024 descriptors.
        with Bridge(prefix=["prlimit", "--nofile=1024", "--"]) as b:
            b.wait_ready()
            port = b.port
            host = b"Host: 127.0.0.1:%d\r\n" % port
            idle = []
            for i in range(HELD_IDLE):
                s = self.connect(port)
                s.sendall(b"GET /position HTTP/1.1\r\n" + host + b"\r\n")
                r = read_reply(s, 5)
                self.assertIsNotNone(r, "no reply on idle connection %d of %d" % (i + 1, HELD_IDLE))
                self.assertEqual(r[0], 200)
                idle.append(s)
            bodies = []
            for i in range(HELD_BODIES):
                s = self.connect(port)
                s.sendall(b"POST /api/ping HTTP/1.1\r\n" + host +
                          b"Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{")
                bodies.append(s)

            # Once a first request is answered, the bridge has accepted every
            # connection before it (they are taken in turn): from there on
            # they are held, and each poll is timed.
            r, _ = self.poll_position(port)
            self.assertIsNotNone(r, "the first poll after opening the connections was not answered")
            times = []
            for i in range(POLLS):
                r, took = self.poll_position(port)
                self.assertIsNotNone(r, "poll %d of %d not answered" % (i + 1, POLLS))
                self.assertEqual(r[0], 200)
                self.assertIn(b'"status"', r[1])
                times.append(took)
            fds = len(os.listdir("/proc/%d/fd" % b.proc.pid))
            rss = rss_mib(b.proc.pid)
            times.sort()
            p99 = times[int(len(times) * 0.99) - 1]
            print("\n%d idle + %d stalled-body connections held, soft and hard limit 1,024: "
                  "\"/position\" p50 %.1f ms, p99 %.1f ms, max %.1f ms of %d polls; "
                  "bridge: %d descriptors open, RSS %.1f MiB" % (
                      HELD_IDLE, HELD_BODIES, statistics.median(times) * 1e3, p99 * 1e3, times[-1] * 1e3,
                      POLLS, fds, rss), file=sys.stderr, flush=True)
            self.assertLess(times[-1], ANSWER_WITHIN)
            self.assertLess(fds, 1024)

            # The longest idle went first, then the oldest stalled bodies: the
            # last body held is still being read and gets its reply.
            self.assertTrue(closed_by_server(idle[0]))
            self.assertTrue(closed_by_server(bodies[0]))
            last = bodies[-1]
            last.sendall(b"}" + b" " * 98)
            r = read_reply(last, 5)
            self.assertIsNotNone(r, "the newest stalled body was closed")
            self.assertEqual(r[0], 200)

    def test_soft_descriptor_limit_is_raised_to_the_hard_one(self):
        with Bridge(prefix=["prlimit", "--nofile=1024:4096", "--"]) as b:
            b.wait_ready()
            with open("/proc/%d/limits" % b.proc.pid) as f:
                row = [line.split()[3:5] for line in f if line.startswith("Max open files")][0]
            self.assertEqual(row, ["4096", "4096"])


if __name__ == "__main__":
    unittest.main()
