#!/usr/bin/env python3
"""Every figure of the bridge in one table, each compared with its budget.

Run through scripts/bench.sh, which builds the Release program and the
benchmarks first. The figures:

  ingest      the whole line intake over a realistic mix (Google Benchmark):
              ns per line, lines per second per core, allocations per line
  position    the report of a busy state (16 talkers, 32 heading records)
  tcp         end-to-end TCP intake from tools/nmea-device (bench/tcp_throughput.py):
              highest lossless lines/s, CPU s per million lines, peak RSS
  http        "/position" under wrk -t2 -c32 and -c256, the bridge pinned to
              2 cores: req/s, p50, p99, requests per CPU-second
  idle        CPU with a 10 lines/s feed and with no input; idle RSS and its
              private part; RSS 30 s after the keep-alive load. Beside the
              10 lines/s figure, each on a feed of its own: a bare Asio
              reader (bench/bare_reader.cpp: what the machine and the event
              loop cost) and gpsd
  start-up    start to the first answered ping (median)
  size        the stripped program, Linux and Windows

Budgets are read from bench/BUDGET.md. A figure over its budget is marked
"OVER". --short makes every run brief (used by the test command only to prove
that the command works; its figures mean little and are never asserted).
Linux only (reads /proc).
"""

import argparse
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
DEVICE = os.path.join(ROOT, "tools", "nmea-device")
BUDGET = os.path.join(ROOT, "bench", "BUDGET.md")
FEED = "ublox-neo-m9n-nmea.log"

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tcp_throughput import cpu_seconds, free_port, request  # noqa: E402  (the same helpers)


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def cpu_cores():
    return sorted(os.sched_getaffinity(0))


def cpu_ns(pid):
    """CPU time of the live threads of pid, in nanoseconds (schedstat: exact).
    For a span in which no thread ends: the web server's threads are replaced
    after a burst of connections, and an ended thread's time is gone from
    here (cpu_ns_all counts it)."""
    total = 0
    for t in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, t)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def cpu_ns_all(pid):
    """CPU time of pid with the threads that have ended (user + system,
    /proc/<pid>/stat, in clock ticks of 10 ms): for the loads."""
    return cpu_seconds(pid) * 1e9


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def private_kib(pid):
    """The pages only this process has written (Private_Dirty): its own cost
    to the system. Clean private pages are the program's own code, which the
    system can drop and read again."""
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Private_Dirty:"):
                return int(line.split()[1])
    return 0


def pinned(cmd, cores):
    """cmd on the given cores, when there are any."""
    return ["taskset", "-c", ",".join(map(str, cores))] + cmd if cores else cmd


def stop_process(proc):
    """Asks proc to end, and makes it end if it has not within 10 s."""
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Bridge:
    """The bridge on a spare port with a fresh settings folder, pinned to the
    given cores."""

    def __init__(self, binary, cores=None):
        self.cfg = tempfile.mkdtemp(prefix="zelvar-bench-")
        self.port = free_port()
        cmd = pinned([binary, "--no-browser", "--port", str(self.port), "--config-dir", self.cfg], cores)
        self.t0 = time.monotonic()
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pid = self.proc.pid
        self.started = wait_ping(self.port, self.proc) - self.t0

    def configure(self, dev_port):
        st, body = request(self.port, "POST", "/api/config",
                           json.dumps({"protocol": "tcp", "host": "127.0.0.1", "port": dev_port}))
        if st != 200:
            raise RuntimeError("the settings were refused: %r" % body)

    def stop(self):
        stop_process(self.proc)
        shutil.rmtree(self.cfg, ignore_errors=True)


def wait_ping(port, proc, limit=10.0):
    """Polls /api/ping as fast as it can; the instant of the first answer."""
    req = ("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % port).encode()
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise RuntimeError("the bridge ended at start-up (status %d)" % proc.returncode)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.sendall(req)
                data = s.recv(64)
                if data.startswith(b"HTTP/1.1 200"):
                    return time.monotonic()
        except OSError:
            pass
    raise RuntimeError("the bridge did not answer its ping")


# ---------------------------------------------------------------- figures

def bench_micro(build, short):
    exe = os.path.join(build, "bench", "ingest_bench")
    flt = "BM_IngestMix$|BM_Position16Talkers32Headings$"
    args = [exe, "--benchmark_filter=" + flt, "--benchmark_format=json"]
    args.append("--benchmark_min_time=%s" % ("0.05" if short else "0.5"))
    # On a shared machine other work only ever adds to a run's time: the
    # fastest of several repetitions is the closest to the code's own cost.
    args.append("--benchmark_repetitions=%d" % (1 if short else 7))
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    best = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration":
            continue
        ns = b["cpu_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
        name = b.get("run_name", b["name"])
        if name not in best or ns < best[name][0]:
            best[name] = (ns, b)
    res = {}
    if "BM_IngestMix" in best:
        ns, b = best["BM_IngestMix"]
        res["ingest_ns_per_line"] = ns
        res["ingest_lines_per_s"] = 1e9 / ns
        res["ingest_allocs_per_line"] = b.get("allocs_per_line", float("nan"))
    if "BM_Position16Talkers32Headings" in best:
        res["position_ns_per_call"] = best["BM_Position16Talkers32Headings"][0]
    return res


def bench_tcp(binary, short):
    script = os.path.join(ROOT, "bench", "tcp_throughput.py")
    lines = 300_000 if short else 10_000_000
    args = [sys.executable, script, "--bin", binary, "--lines", str(lines), "--rates", "",
            "--repeat", "1" if short else "3", "--file", FEED, "--json"]
    out = subprocess.run(args, capture_output=True, text=True)
    try:
        r = json.loads([l for l in out.stdout.splitlines() if l.startswith("{")][-1])
    except (ValueError, IndexError):
        raise RuntimeError("tcp_throughput.py gave no result: %s" % out.stderr[-500:])
    return {"tcp_lines_per_s": r["rate"], "tcp_cpu_s_per_mline": r["cpu_per_million"],
            "tcp_peak_rss_mib": r["peak_rss_mib"], "tcp_lost": r["lost"]}


def wrk(port, conns, seconds, cores):
    cmd = ["wrk", "-t2", "-c%d" % conns, "-d%ds" % seconds, "--latency",
           "http://127.0.0.1:%d/position" % port]
    cmd = pinned(cmd, cores)
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout

    def latency(pct):
        m = re.search(r"^\s+%s%%\s+([\d.]+)(us|ms|s)\s*$" % pct, out, re.M)
        if not m:
            return float("nan")
        return float(m.group(1)) * {"us": 1e-3, "ms": 1, "s": 1e3}[m.group(2)]

    total = re.search(r"(\d+) requests in ([\d.]+)(s|ms|m)", out)
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", out)
    return {"requests": int(total.group(1)) if total else 0, "rps": float(rps.group(1)) if rps else 0.0,
            "p50_ms": latency(50), "p99_ms": latency(99), "errors": errors.group(0) if errors else ""}


def bench_http_and_idle(binary, bare_reader, short, server_cores, load_cores):
    res = {}
    secs = 2 if short else 10
    b = Bridge(binary, server_cores)
    try:
        time.sleep(0.5 if short else 2)
        res["idle_rss_mib"] = status_kib(b.pid, "VmRSS") / 1024
        res["idle_private_mib"] = private_kib(b.pid) / 1024
        idle_rss = res["idle_rss_mib"]
        # c32 is run three times and each of its figures is the median: this
        # machine's speed swings by a third from one run to the next.
        for conns, times in ((32, 1 if short else 3), (256, 1)):
            runs = []
            for _ in range(times):
                c0 = cpu_ns_all(b.pid)
                w = wrk(b.port, conns, secs, load_cores)
                c1 = cpu_ns_all(b.pid)
                if w["errors"]:
                    log("wrk -c%d: %s" % (conns, w["errors"]))
                w["req_per_cpu_s"] = w["requests"] / ((c1 - c0) / 1e9) if c1 > c0 else float("nan")
                runs.append(w)
            k = "http_c%d_" % conns
            for f in ("rps", "p50_ms", "p99_ms", "req_per_cpu_s"):
                res[k + f] = statistics.median(r[f] for r in runs)
        # Memory after the keep-alive load, once the load has ended.
        time.sleep(3 if short else 30)
        res["rss_after_load_mib"] = status_kib(b.pid, "VmRSS") / 1024
        res["rss_after_load_over_idle_mib"] = res["rss_after_load_mib"] - idle_rss
        # No input at all.
        span = 3 if short else 60
        c0 = cpu_ns(b.pid)
        time.sleep(span)
        res["idle_cpu_none_pct"] = (cpu_ns(b.pid) - c0) / (span * 1e9) * 100
    finally:
        b.stop()

    # A 1 Hz boat feed: 10 lines a second over TCP. Beside it, over the same
    # span and each with a feed of its own: the bare Asio reader
    # (bench/bare_reader.cpp), which shows what the machine and the event loop
    # cost before any work of the bridge's own, and gpsd, the GPS daemon a
    # boat PC would otherwise run on the same feed.
    devs = []
    others = {}
    with tempfile.TemporaryDirectory(prefix="zelvar-bench-") as tmp:
        try:
            ports = []
            for _ in range(3):
                dev = subprocess.Popen([DEVICE, "tcp", "--file", FEED, "--rate", "10", "--loop"],
                                       stdout=subprocess.PIPE, text=True)
                devs.append(dev)
                first = dev.stdout.readline().strip()
                if not first.startswith("PORT="):
                    raise RuntimeError("the device did not start: %r" % first)
                ports.append(int(first[5:]))
            # The two references share the load cores, one each.
            others["bare"] = subprocess.Popen(pinned([bare_reader, str(ports[1])], load_cores and load_cores[:1]))
            gpsd = gpsd_path()
            if gpsd:
                gpsd_port = free_port()
                # -n: read the feed without waiting for a client; -b: never
                # write to the device. Its own port stays on loopback.
                others["gpsd"] = subprocess.Popen(
                    pinned([gpsd, "-N", "-n", "-b", "-S", str(gpsd_port), "-F", os.path.join(tmp, "gpsd.sock"),
                            "tcp://127.0.0.1:%d" % ports[2]], load_cores and load_cores[1:2]),
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            else:
                log("bench: gpsd is missing (scripts/bootstrap.sh installs it); its figure is left out")
            b = Bridge(binary, server_cores)
            try:
                b.configure(ports[0])
                time.sleep(1 if short else 5)  # connected, the first lines in
                for name, proc in others.items():
                    if proc.poll() is not None:
                        raise RuntimeError("%s ended (status %d)" % (name, proc.returncode))
                pids = {"idle_cpu_10hz_pct": b.pid, "idle_cpu_10hz_bare_pct": others["bare"].pid}
                if "gpsd" in others:
                    pids["idle_cpu_10hz_gpsd_pct"] = others["gpsd"].pid
                c0 = {k: cpu_ns(pid) for k, pid in pids.items()}
                time.sleep(span)
                for k, pid in pids.items():
                    res[k] = (cpu_ns(pid) - c0[k]) / (span * 1e9) * 100
            finally:
                b.stop()
            # Only a daemon that decoded its feed counts: asked after the span,
            # so that the client costs it nothing within it.
            if "gpsd" in others and not gpsd_has_fix(gpsd_port):
                log("bench: gpsd reported no fix from its feed; its figure is left out")
                del res["idle_cpu_10hz_gpsd_pct"]
        finally:
            for proc in list(others.values()) + devs:
                stop_process(proc)
    return res


def gpsd_path():
    # Debian puts it in /usr/sbin, which a user's PATH may lack.
    return shutil.which("gpsd") or shutil.which("gpsd", path="/usr/sbin:/sbin")


def gpsd_has_fix(port):
    """Whether gpsd on port has a 2D or 3D fix: its answer to ?POLL."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b'?WATCH={"enable":true};?POLL;\n')
            for line in s.makefile("rb"):  # VERSION, DEVICES, WATCH, then POLL
                msg = json.loads(line)
                if msg.get("class") == "POLL":
                    return any(t.get("mode", 0) >= 2 for t in msg.get("tpv", []))
    except (OSError, ValueError):
        pass
    return False


def bench_startup(binary, short):
    times = []
    for _ in range(5 if short else 20):
        b = Bridge(binary)
        times.append(b.started * 1000)
        b.stop()
    return {"startup_ms": statistics.median(times)}


def stripped_mib(path, strip):
    if not path or not os.path.exists(path):
        return float("nan")
    with tempfile.TemporaryDirectory(prefix="zelvar-bench-") as d:
        out = os.path.join(d, "stripped")
        subprocess.run([strip, "-o", out, path], check=True)
        return os.path.getsize(out) / (1024 * 1024)


# ---------------------------------------------------------------- budgets

def read_budget():
    """key -> (operator, limit) from the table of bench/BUDGET.md."""
    budget = {}
    with open(BUDGET) as f:
        for line in f:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) < 4 or not cells[0].startswith("`"):
                continue
            m = re.match(r"^(<=|>=|<|>|=)\s*([-\d.,e]+)$", cells[2])
            if m:
                budget[cells[0].strip("`")] = (m.group(1), float(m.group(2).replace(",", "")))
    return budget


ROWS = [
    ("ingest_ns_per_line", "ingest: ns per line", "%.0f"),
    ("ingest_lines_per_s", "ingest: lines/s per core", "%.0f"),
    ("ingest_allocs_per_line", "ingest: allocations per line", "%.3f"),
    ("position_ns_per_call", "position, busy state: ns per call", "%.0f"),
    ("tcp_lines_per_s", "TCP intake: lossless lines/s", "%.0f"),
    ("tcp_lost", "TCP intake: lines lost", "%d"),
    ("tcp_cpu_s_per_mline", "TCP intake: CPU s per million lines", "%.3f"),
    ("tcp_peak_rss_mib", "TCP intake: peak RSS MiB", "%.1f"),
    ("http_c32_rps", "/position c32: req/s", "%.0f"),
    ("http_c32_p50_ms", "/position c32: p50 ms", "%.3f"),
    ("http_c32_p99_ms", "/position c32: p99 ms", "%.3f"),
    ("http_c32_req_per_cpu_s", "/position c32: requests per CPU-second", "%.0f"),
    ("http_c256_rps", "/position c256: req/s", "%.0f"),
    ("http_c256_p50_ms", "/position c256: p50 ms", "%.3f"),
    ("http_c256_p99_ms", "/position c256: p99 ms", "%.3f"),
    ("http_c256_req_per_cpu_s", "/position c256: requests per CPU-second", "%.0f"),
    ("idle_cpu_10hz_pct", "idle CPU, 10 lines/s feed: % of a core", "%.4f"),
    ("idle_cpu_10hz_bare_pct", "  the same feed, bare Asio reader: %", "%.4f"),
    ("idle_cpu_10hz_gpsd_pct", "  the same feed, gpsd: %", "%.4f"),
    ("idle_cpu_none_pct", "idle CPU, no input: % of a core", "%.4f"),
    ("idle_rss_mib", "idle RSS MiB", "%.2f"),
    ("idle_private_mib", "idle private memory MiB", "%.2f"),
    ("rss_after_load_mib", "RSS 30 s after the keep-alive load MiB", "%.2f"),
    ("rss_after_load_over_idle_mib", "  the same, above idle RSS MiB", "%.2f"),
    ("startup_ms", "start-up to the first ping: ms (median)", "%.2f"),
    ("binary_linux_mib", "stripped program, Linux: MiB", "%.2f"),
    ("binary_windows_mib", "stripped program, Windows: MiB", "%.2f"),
]


def within(value, op, limit):
    return {"<": value < limit, "<=": value <= limit, ">": value > limit, ">=": value >= limit,
            "=": value == limit}[op]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    p.add_argument("--windows-exe", default=os.path.join(ROOT, "build", "windows", "zelvar-gps-bridge.exe"))
    p.add_argument("--short", action="store_true", help="brief runs, only to prove the command works")
    p.add_argument("--json", help="also write the figures to this file")
    a = p.parse_args()
    binary = os.path.join(a.build, "zelvar-gps-bridge")
    bare_reader = os.path.join(a.build, "bench", "bare_reader")
    for path in (binary, bare_reader):
        if not os.path.exists(path):
            sys.exit("no program at %s (scripts/bench.sh builds it)" % path)
    if not shutil.which("wrk"):
        sys.exit("wrk is missing (scripts/bootstrap.sh installs it)")

    # The server on two cores, wrk on two others where the machine has them.
    cores = cpu_cores()
    server_cores = cores[:2] if len(cores) >= 4 else None
    load_cores = cores[2:4] if len(cores) >= 4 else None

    # A program just linked has its pages in the page cache still unwritten:
    # the system counts them as the process's private dirty memory. Written
    # out first, they count as what they are, the program's (clean) code.
    with open(binary, "rb") as f:
        os.fsync(f.fileno())

    figures = {}
    steps = [("ingest and position", lambda: bench_micro(a.build, a.short)),
             ("TCP intake", lambda: bench_tcp(binary, a.short)),
             ("/position, idle CPU and memory",
              lambda: bench_http_and_idle(binary, bare_reader, a.short, server_cores, load_cores)),
             ("start-up", lambda: bench_startup(binary, a.short))]
    failed = []
    for name, step in steps:
        log("bench: %s ..." % name)
        try:
            figures.update(step())
        except (RuntimeError, subprocess.CalledProcessError, OSError) as e:
            log("bench: %s failed: %s" % (name, e))
            failed.append(name)
    figures["binary_linux_mib"] = stripped_mib(binary, "strip")
    figures["binary_windows_mib"] = stripped_mib(a.windows_exe, "x86_64-w64-mingw32-strip")

    budget = read_budget()
    over = []
    print("%-44s %14s %14s  %s" % ("figure", "measured", "budget", ""))
    for key, label, fmt in ROWS:
        v = figures.get(key)
        shown = "-" if v is None or v != v else fmt % v
        b = budget.get(key)
        mark = ""
        if b and v is not None and v == v:
            if not within(v, *b):
                mark = "OVER"
                over.append(key)
        print("%-44s %14s %14s  %s" % (label, shown, "%s %g" % b if b else "", mark))
    if a.short:
        print("\n(short mode: brief runs on a shared machine; the figures prove only that the command works)")
    print("\n%d figure(s) over budget%s" % (len(over), (": " + ", ".join(over)) if over else ""))
    if a.json:
        with open(a.json, "w") as f:
            json.dump(figures, f, indent=1, sort_keys=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
