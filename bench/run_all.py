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
              private part, and the private part with the feed. Beside the
              10 lines/s figure, each on a feed of its own: a bare Asio
              reader (bench/bare_reader.cpp: what the machine and the event
              loop cost) and gpsd, whose figure the bridge's is held to
  memory      RSS after each of 20 rounds of the 256-connection keep-alive
              load (its growth from the first round on); RSS with 2,000
              open keep-alive connections, and 30 s after they closed
  two inputs  CPU and RSS with one input (TCP, 10 lines/s) and with a second
              (a TCP backup, 10 lines/s; then a pty GPS backup) beside it
              (bench/two_inputs.py)
  start-up    start to the first answered ping (median)
  size        the stripped program, Linux and Windows

Budgets are read from bench/BUDGET.md. A figure over its budget is marked
"OVER"; one with a budget that could not be measured is shown as "not
measured" and counted apart, never as within budget. --bin measures another
build of the program (an older commit's, say) with the same bench. --short
makes every run brief (used by the test command only to prove that the
command works; its figures mean little and are never asserted).
Linux only (reads /proc).
"""

import argparse
import json
import os
import re
import resource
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

# The keep-alive rounds: each opens 256 connections, loads them for
# ROUND_S seconds and closes them. What could pile up is what a round leaves
# behind, so the number of rounds counts, not their length: a few seconds
# keep every connection busy well past its start.
ROUNDS, ROUND_S = 20, 3
# RSS is read this long after a round's load has ended, once its connections
# have closed on both sides.
ROUND_SETTLE_S = 1.0
# Open keep-alive connections held at once, each after one "/position".
HELD_CONNS = 2000

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tcp_throughput import cpu_seconds, free_port, request  # noqa: E402  (the same helpers)


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def cpu_cores():
    return sorted(os.sched_getaffinity(0))


def cpu_ns(pid):
    """CPU time of the live threads of pid, in nanoseconds (schedstat: exact,
    where /proc/<pid>/stat counts in ticks of 10 ms). Only threads alive at
    the reading count, so it is for the idle spans; across a load,
    cpu_ns_all also keeps the time of any thread that has ended."""
    total = 0
    for t in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, t)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def cpu_ns_all(pid):
    """CPU time of pid with any threads that have ended (user + system,
    /proc/<pid>/stat, in clock ticks of 10 ms): for the loads, whose time
    is long against a tick."""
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


def open_files_limit(want):
    """Raises this process's soft limit of open files to want (at most the
    hard limit); the limit it had before."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < want:
        top = want if hard == resource.RLIM_INFINITY else min(want, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (top, hard))
    return soft


def raise_open_files():
    """For a child before it runs the bridge: the soft limit of open files
    up to the hard one. The bridge keeps the limit it is given, and the
    usual soft limit of 1,024 is below what HELD_CONNS needs."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Bridge:
    """The bridge on a spare port with a fresh settings folder, pinned to the
    given cores; with many_files, allowed as many open files as the hard
    limit lets it."""

    def __init__(self, binary, cores=None, many_files=False):
        self.cfg = tempfile.mkdtemp(prefix="zelvar-bench-")
        self.port = free_port()
        cmd = pinned([binary, "--no-browser", "--port", str(self.port), "--config-dir", self.cfg], cores)
        self.t0 = time.monotonic()
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     preexec_fn=raise_open_files if many_files else None)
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


def read_reply(sock):
    """Reads one HTTP reply to its end; whether the server keeps the
    connection open after it."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("the bridge closed a connection before its reply")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    fields = {}
    for line in head.decode("latin-1").split("\r\n")[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip().lower()
    left = int(fields.get("content-length", "0")) - len(body)
    while left > 0:
        chunk = sock.recv(min(left, 65536))
        if not chunk:
            raise RuntimeError("the bridge closed a connection within its reply")
        left -= len(chunk)
    return fields.get("connection") != "close"


def hold_connections(port, n):
    """n keep-alive connections to the bridge, each after one "/position"
    read to its end, so that the bridge holds each one waiting for its next
    request. The bridge closes a connection that stays silent for its header
    time-out of 5 s: they are opened one after the other, each as soon as the
    last has its reply, and the caller reads its figures at once."""
    req = ("GET /position HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port).encode()
    socks = []
    try:
        for i in range(n):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            socks.append(s)
            s.sendall(req)
            try:
                if not read_reply(s):
                    raise RuntimeError("the bridge closed connection %d after its reply" % (i + 1))
            except socket.timeout:
                raise RuntimeError("no reply within 10 s on connection %d" % (i + 1))
    except BaseException:
        for s in socks:
            s.close()
        raise
    return socks


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def open_files_of(pid):
    """The soft limit of open files of pid (None when unlimited)."""
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                soft = line.split()[3]
                return None if soft == "unlimited" else int(soft)
    return None


def bench_held_connections(b, n):
    """RSS of bridge b, in MiB, while it holds n open keep-alive connections;
    they are closed on return."""
    want = n + 64  # and what the bridge or the bench has open besides
    limit = open_files_of(b.pid)
    if limit is not None and limit < want:
        raise RuntimeError("the bridge may open %d files, fewer than %d (raise the hard limit, ulimit -Hn)"
                           % (limit, want))
    before = open_files_limit(want)
    try:
        mine = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        if mine != resource.RLIM_INFINITY and mine < want:
            raise RuntimeError("the bench may open %d files, fewer than %d (raise the hard limit, ulimit -Hn)"
                               % (mine, want))
        t0 = time.monotonic()
        socks = hold_connections(b.port, n)
        try:
            opened_s = time.monotonic() - t0
            rss = status_kib(b.pid, "VmRSS") / 1024
            held = open_fds(b.pid)
        finally:
            for s in socks:
                s.close()
    finally:
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (before, hard))
    # Every connection counts only when all were still open at the reading.
    if held < n:
        raise RuntimeError("the bridge held %d descriptors, fewer than the %d connections" % (held, n))
    log("bench: %d connections opened in %.2f s" % (n, opened_s))
    return rss


def bench_http_and_idle(binary, bare_reader, short, server_cores, load_cores):
    res = {}
    secs = 2 if short else 10
    b = Bridge(binary, server_cores, many_files=True)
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
        # No growth: RSS after each round of the keep-alive load, against
        # the first round's, which has made whatever a load needs.
        rounds, round_s = (3, 1) if short else (ROUNDS, ROUND_S)
        rss = []
        for _ in range(rounds):
            w = wrk(b.port, 256, round_s, load_cores)
            if w["errors"]:
                log("wrk -c256 round: %s" % w["errors"])
            time.sleep(ROUND_SETTLE_S)
            rss.append(status_kib(b.pid, "VmRSS") / 1024)
        res["rss_round1_mib"] = rss[0]
        res["rss_growth_20_rounds_mib"] = rss[-1] - rss[0]
        log("bench: RSS after each round, MiB: %s" % " ".join("%.2f" % r for r in rss))
        # Bounded: many connections held open at once, and what stays of
        # them once they have closed.
        try:
            res["rss_2000_conns_mib"] = bench_held_connections(b, HELD_CONNS)
        except (RuntimeError, OSError) as e:
            log("bench: %d open connections: %s; their figures are left out" % (HELD_CONNS, e))
        time.sleep(3 if short else 30)
        if "rss_2000_conns_mib" in res:
            res["rss_after_2000_mib"] = status_kib(b.pid, "VmRSS") / 1024
            res["rss_after_2000_over_idle_mib"] = res["rss_after_2000_mib"] - idle_rss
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
                # Read after the span, so that the reading costs it nothing.
                res["idle_private_10hz_mib"] = private_kib(b.pid) / 1024
            finally:
                b.stop()
            # Only a daemon that decoded its feed counts: asked after the span,
            # so that the client costs it nothing within it.
            if "gpsd" in others and not gpsd_has_fix(gpsd_port):
                log("bench: gpsd reported no fix from its feed; its figure is left out")
                del res["idle_cpu_10hz_gpsd_pct"]
            # The bridge against the daemon on the same feed over the same
            # span; without a figure of gpsd's there is nothing to hold it to.
            if res.get("idle_cpu_10hz_gpsd_pct", 0) > 0:
                res["idle_cpu_10hz_vs_gpsd"] = res["idle_cpu_10hz_pct"] / res["idle_cpu_10hz_gpsd_pct"]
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
    ("idle_cpu_10hz_vs_gpsd", "  the bridge's figure over gpsd's", "%.2f"),
    ("idle_cpu_none_pct", "idle CPU, no input: % of a core", "%.4f"),
    ("idle_rss_mib", "idle RSS MiB", "%.2f"),
    ("idle_private_mib", "idle private memory MiB", "%.2f"),
    ("idle_private_10hz_mib", "private memory, 10 lines/s feed MiB", "%.2f"),
    ("rss_round1_mib", "RSS after 1 keep-alive round (c256) MiB", "%.2f"),
    ("rss_growth_20_rounds_mib", "  growth over 20 rounds MiB", "%.2f"),
    ("rss_2000_conns_mib", "RSS with 2,000 open connections MiB", "%.2f"),
    ("rss_after_2000_mib", "RSS 30 s after they closed MiB", "%.2f"),
    ("rss_after_2000_over_idle_mib", "  the same, above idle RSS MiB", "%.2f"),
    ("two_inputs_one_cpu_pct", "one input (TCP 10 lines/s): CPU % of a core", "%.4f"),
    ("two_inputs_two_cpu_pct", "two inputs (+ TCP backup 10 lines/s): CPU %", "%.4f"),
    ("two_inputs_cpu_second_over_first", "  the second input's CPU over the first's", "%.2f"),
    ("two_inputs_one_rss_mib", "one input: RSS MiB", "%.2f"),
    ("two_inputs_two_rss_mib", "two inputs: RSS MiB", "%.2f"),
    ("two_inputs_rss_second_over_first", "  the second input's RSS over the first's", "%.2f"),
    ("two_inputs_pty_cpu_pct", "two inputs (pty backup 10 lines/s instead): CPU %", "%.4f"),
    ("two_inputs_pty_rss_mib", "  the same: RSS MiB", "%.2f"),
    ("startup_ms", "start-up to the first ping: ms (median)", "%.2f"),
    ("binary_linux_mib", "stripped program, Linux: MiB", "%.2f"),
    ("binary_windows_mib", "stripped program, Windows: MiB", "%.2f"),
]


def within(value, op, limit):
    return {"<": value < limit, "<=": value <= limit, ">": value > limit, ">=": value >= limit,
            "=": value == limit}[op]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build", "release"),
                   help="build folder of the benchmarks (ingest_bench, bare_reader)")
    p.add_argument("--bin", help="the program to measure (default: zelvar-gps-bridge of --build)")
    p.add_argument("--windows-exe", default=os.path.join(ROOT, "build", "windows", "zelvar-gps-bridge.exe"))
    p.add_argument("--short", action="store_true", help="brief runs, only to prove the command works")
    p.add_argument("--json", help="also write the figures to this file")
    a = p.parse_args()
    binary = os.path.abspath(a.bin) if a.bin else os.path.join(a.build, "zelvar-gps-bridge")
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

    log("bench: measuring %s" % binary)
    figures = {}
    steps = [("ingest and position", lambda: bench_micro(a.build, a.short)),
             ("TCP intake", lambda: bench_tcp(binary, a.short)),
             ("/position, idle CPU and memory",
              lambda: bench_http_and_idle(binary, bare_reader, a.short, server_cores, load_cores)),
             ("two inputs", lambda: __import__("two_inputs").measure(binary, a.short, server_cores)),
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
    over, unmeasured = [], []
    print("%-44s %14s %14s  %s" % ("figure", "measured", "budget", ""))
    for key, label, fmt in ROWS:
        v = figures.get(key)
        measured = v is not None and v == v
        b = budget.get(key)
        shown = fmt % v if measured else "not measured" if b else "-"
        mark = ""
        if b and not measured:
            unmeasured.append(key)
        elif b and not within(v, *b):
            mark = "OVER"
            over.append(key)
        print("%-44s %14s %14s  %s" % (label, shown, "%s %g" % b if b else "", mark))
    if a.short:
        print("\n(short mode: brief runs on a shared machine; the figures prove only that the command works)")
    print("\n%d figure(s) over budget%s" % (len(over), (": " + ", ".join(over)) if over else ""))
    if unmeasured:
        print("%d figure(s) with a budget not measured: %s" % (len(unmeasured), ", ".join(unmeasured)))
    if a.json:
        with open(a.json, "w") as f:
            json.dump(figures, f, indent=1, sort_keys=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
