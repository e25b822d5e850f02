#!/usr/bin/env python3
"""TCP input throughput of the real bridge, on loopback.

tools/nmea-device sends N lines made from a capture over one TCP connection
(as fast as possible, or paced at given rates); the bridge reads them through
its TCP input. For each run the script reports:

  rate      lines per second from the connection to the last line counted
  lost      lines sent minus ("sentences_total" + "bad_lines") of /api/status
  cpu       the bridge's CPU seconds (user + system, /proc/<pid>/stat) per
            million lines, measured over the run
  peak RSS  the bridge's VmHWM (/proc/<pid>/status) after the run

The unpaced run gives the highest rate the bridge sustains (TCP holds the
sender back, so nothing is lost while the bridge is slower); each paced run
checks that the bridge keeps up with that rate without losing a line.

Use a release build:
  cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release && cmake --build build/release -j8
  bench/tcp_throughput.py --bin build/release/zelvar-gps-bridge
Linux only (reads /proc).
"""

import argparse
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
DEVICE = os.path.join(ROOT, "tools", "nmea-device")
TICKS = os.sysconf("SC_CLK_TCK")
TARGET_RATE = 2_000_000
TARGET_CPU = 0.5
TARGET_RSS_MIB = 16


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, method, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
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
    # utime and stime are fields 14 and 15 of the whole line.
    return (int(fields[11]) + int(fields[12])) / TICKS


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def run_once(binary, lines, capture, rate):
    dev = subprocess.Popen([DEVICE, "tcp", "--mode", "bench", "--count", str(lines), "--file", capture,
                            "--bench-rate", str(rate), "--once"], stdout=subprocess.PIPE, text=True)
    port_line = dev.stdout.readline().strip()
    assert port_line.startswith("PORT="), port_line
    dev_port = int(port_line[5:])
    connected = threading.Event()
    t_conn = [0.0]

    def watch():
        for line in dev.stdout:
            if line.startswith("CONNECTED") and not connected.is_set():
                t_conn[0] = time.monotonic()
                connected.set()

    threading.Thread(target=watch, daemon=True).start()

    cfg = tempfile.mkdtemp(prefix="zelvar-bench-")
    port = free_port()
    bridge = subprocess.Popen([binary, "--no-browser", "--port", str(port), "--config-dir", cfg],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                if request(port, "GET", "/api/ping")[0] == 200:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise RuntimeError("the bridge did not start")
            time.sleep(0.05)

        cpu0 = cpu_seconds(bridge.pid)
        st, body = request(port, "POST", "/api/config",
                           json.dumps({"protocol": "tcp", "host": "127.0.0.1", "port": dev_port}))
        assert st == 200, body
        if not connected.wait(10):
            raise RuntimeError("the bridge did not connect to the device")

        counted, last_change, t_done = 0, time.monotonic(), None
        while True:
            s = json.loads(request(port, "GET", "/api/status")[1])
            now = time.monotonic()
            c = s["sentences_total"] + s["bad_lines"]
            if c != counted:
                counted, last_change = c, now
            if counted >= lines:
                t_done = now
                break
            if now - last_change > 3:
                t_done = last_change  # stalled: lines are missing
                break
            time.sleep(0.025)
        cpu1 = cpu_seconds(bridge.pid)
        rss = peak_rss_kib(bridge.pid)
        elapsed = t_done - t_conn[0]
        return {
            "rate": counted / elapsed if elapsed > 0 else 0.0,
            "elapsed": elapsed,
            "sent": lines,
            "counted": counted,
            "lost": lines - counted,
            "cpu_per_million": (cpu1 - cpu0) / (lines / 1e6),
            "peak_rss_mib": rss / 1024,
        }
    finally:
        bridge.terminate()
        bridge.wait(10)
        dev.terminate()
        dev.wait(10)
        shutil.rmtree(cfg, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--bin", default=os.path.join(ROOT, "build", "release", "zelvar-gps-bridge"))
    p.add_argument("--lines", type=int, default=10_000_000, help="lines per run (default 10,000,000)")
    p.add_argument("--file", default="ublox-neo-m9n-nmea.log", help="capture the lines are made from")
    p.add_argument("--rates", default="1000000,2000000",
                   help="paced rates to check, lines per second, comma-separated (default 1000000,2000000)")
    p.add_argument("--repeat", type=int, default=3, help="unpaced runs; the best is reported (default 3)")
    p.add_argument("--json", action="store_true", help="end with the best unpaced run as one JSON line")
    a = p.parse_args()
    if not os.path.exists(a.bin):
        sys.exit("no bridge binary at %s (build a release first)" % a.bin)

    print("%-12s %12s %10s %10s %8s %12s %10s" % ("run", "lines/s", "seconds", "counted", "lost",
                                                    "CPU s/Mline", "peak MiB"))

    def show(name, r):
        print("%-12s %12.0f %10.3f %10d %8d %12.3f %10.1f" % (name, r["rate"], r["elapsed"], r["counted"],
                                                             r["lost"], r["cpu_per_million"],
                                                             r["peak_rss_mib"]))

    best = None
    for i in range(a.repeat):
        r = run_once(a.bin, a.lines, a.file, 0)
        show("max #%d" % (i + 1), r)
        if r["lost"] == 0 and (best is None or r["rate"] > best["rate"]):
            best = r
    paced_ok = True
    for rate in [float(x) for x in a.rates.split(",") if x]:
        r = run_once(a.bin, a.lines, a.file, rate)
        show("paced %.0fk" % (rate / 1000), r)
        # Kept up: done within 5 % (and a block) of the sender's schedule.
        kept_up = r["lost"] == 0 and r["elapsed"] <= a.lines / rate * 1.05 + 5000 / rate + 0.1
        print("%-12s %s" % ("", "kept up" if kept_up else "FELL BEHIND or lost lines"))
        paced_ok = paced_ok and kept_up

    if best is None:
        print("\nevery unpaced run lost lines")
        return 1
    print("\nhighest sustained rate without loss: %.0f lines/s (target >= %d)" % (best["rate"], TARGET_RATE))
    print("CPU per million lines: %.3f s (target <= %.1f)" % (best["cpu_per_million"], TARGET_CPU))
    print("peak RSS: %.1f MiB (target < %d)" % (best["peak_rss_mib"], TARGET_RSS_MIB))
    if a.json:
        print(json.dumps(best))
    ok = (best["rate"] >= TARGET_RATE and best["cpu_per_million"] <= TARGET_CPU
          and best["peak_rss_mib"] < TARGET_RSS_MIB and paced_ok)
    print("targets met" if ok else "targets NOT met")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
