#!/usr/bin/env python3
"""The Signal K input of the real bridge against a real Signal K server, on
loopback (tools/signalk-test-server, NMEA 2000 sample data).

Reports:
  time to live  from the settings being saved (POST /api/config answered) to
                the first /position answer with "status": "live", polled every
                20 ms; the median and the worst of --runs runs, each with a
                fresh bridge
  cpu per hour  the bridge's CPU seconds (user + system, /proc/<pid>/stat)
                while it polls the live server for --minutes, scaled to an hour
  peak RSS      the bridge's VmHWM (/proc/<pid>/status) after that

Use a release build:
  cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release && cmake --build build/release -j8
  bench/signalk_poll.py --bin build/release/zelvar-gps-bridge
Needs node and npm (the server installs into a cache on first use). Linux only
(reads /proc).
"""

import argparse
import http.client
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import SignalKServer  # noqa: E402
TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, method, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        headers = {"Content-Type": "application/json"} if body is not None else {}
        c.request(method, path, body=body, headers=headers)
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class Bridge:
    def __init__(self, binary):
        self.port = free_port()
        self.dir = tempfile.mkdtemp(prefix="zelvar-bench-")
        self.proc = subprocess.Popen([binary, "--no-browser", "--port", str(self.port), "--config-dir", self.dir],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 15
        while True:
            try:
                if request(self.port, "GET", "/api/ping")[0] == 200:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.close()
                raise SystemExit("the bridge did not start")
            time.sleep(0.05)

    def save(self, sk_port):
        body = json.dumps({"protocol": "signalk", "host": "127.0.0.1", "port": sk_port})
        status, text = request(self.port, "POST", "/api/config", body)
        if status != 200:
            raise SystemExit("saving failed: %d %s" % (status, text))

    def position(self):
        return json.loads(request(self.port, "GET", "/position")[1])

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def time_to_live(binary, sk_port):
    b = Bridge(binary)
    try:
        b.save(sk_port)
        t0 = time.monotonic()
        while time.monotonic() - t0 < 30:
            if b.position()["status"] == "live":
                return time.monotonic() - t0
            time.sleep(0.02)
        raise SystemExit("no live position within 30 s")
    finally:
        b.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", required=True, help="the bridge binary (a release build)")
    ap.add_argument("--runs", type=int, default=5, help="runs of the time-to-live measurement")
    ap.add_argument("--minutes", type=float, default=5, help="how long to measure the CPU use")
    opts = ap.parse_args()

    try:
        server = SignalKServer()
    except Exception as e:  # the harness fails or skips a test; here it ends the run
        raise SystemExit("the Signal K server did not start: %s" % e)
    sk_port = server.port
    try:
        times = [time_to_live(opts.bin, sk_port) for _ in range(opts.runs)]
        print("time to live: median %.2f s, worst %.2f s (%d runs: %s)" % (
            statistics.median(times), max(times), len(times), ", ".join("%.2f" % t for t in times)))

        b = Bridge(opts.bin)
        try:
            b.save(sk_port)
            while b.position()["status"] != "live":
                time.sleep(0.1)
            c0, t0 = cpu_seconds(b.proc.pid), time.monotonic()
            end = t0 + opts.minutes * 60
            lost = 0
            while time.monotonic() < end:
                time.sleep(5)
                if b.position()["status"] != "live":  # one read every 5 s, as a light client
                    lost += 1
            c1, t1 = cpu_seconds(b.proc.pid), time.monotonic()
            per_hour = (c1 - c0) * 3600 / (t1 - t0)
            print("cpu: %.2f s in %.0f s of polling = %.1f CPU seconds per hour (%d reads not live)" % (
                c1 - c0, t1 - t0, per_hour, lost))
            print("peak RSS: %.1f MiB" % (peak_rss_kib(b.proc.pid) / 1024))
        finally:
            b.close()
    finally:
        server.stop()


if __name__ == "__main__":
    sys.exit(main())
