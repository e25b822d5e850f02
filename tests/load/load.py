#!/usr/bin/env python3
"""Fault and load tests of the real bridge, on loopback only. Each scenario is
bounded in time and stops by itself; each prints what it measured and whether
it held, and all results go to build/load/results.json.

  scripts/load.sh [scenario ...] [--quick]

Scenarios (all of them when none is named):
  flood        60 s of NMEA over TCP as fast as loopback carries it: every line
               sent is counted once (sentences_total + bad_lines), RSS bounded
  idle         1,000 idle and 200 slow-header connections: "/position" for
               another client within 50 ms
  headers      2,000 connections each sending a near-limit header (1 MiB less
               4 KiB, in 60 KiB fields), then stalling: "/position" still
               answers, RSS while they stall < 256 MiB, after they close < 64 MiB
  disconnects  a device that closes the connection after a few lines, 1,000
               times in a row: every line counted, no descriptor or memory kept
  signalk      Signal K servers that hang, drip, send 100 MB, deep nesting, an
               array of a million elements or 250,000 members: memory, CPU, the time a save (and so Stop)
               takes, and the time until a good server's position shows
  killsave     kill -9 during a loop of saves, 200 times: the settings file is
               always the last acknowledged save or the one in flight

--quick runs every scenario briefly (a smoke test of the scripts). Linux only
(/proc). The release program is built into build/release first.
"""

import argparse
import json
import os
import random
import resource
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BIN = os.path.join(ROOT, "build", "release", "zelvar-gps-bridge")
os.environ.setdefault("ZELVAR_BIN", BIN)
os.environ.setdefault("ZELVAR_ROOT", ROOT)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402
from harness import Bridge, wait_for  # noqa: E402

FAKE_SK = os.path.join(ROOT, "tools", "fake-signalk")
RESULTS = {}


# ------------------------------------------------------------ measuring

def proc_status(pid):
    out = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                k, _, v = line.partition(":")
                if k in ("VmRSS", "VmHWM", "Threads"):
                    out[k] = int(v.split()[0])
    except OSError:
        pass
    return out


def rss_mib(pid):
    return proc_status(pid).get("VmRSS", 0) / 1024.0


def hwm_mib(pid):
    return proc_status(pid).get("VmHWM", 0) / 1024.0


def fds(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return -1


def cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            parts = f.read().rsplit(")", 1)[1].split()
        return (int(parts[11]) + int(parts[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0


class Sampler:
    """Samples a process's RSS every interval seconds in the background."""

    def __init__(self, pid, interval=0.2):
        self.pid, self.interval = pid, interval
        self.peak = 0.0
        self._stop = threading.Event()
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, rss_mib(self.pid))
            self._stop.wait(self.interval)

    def stop(self):
        self._stop.set()
        self._t.join()
        return self.peak


def record(name, ok, **figures):
    RESULTS[name] = dict(ok=bool(ok), **figures)
    shown = ", ".join("%s=%s" % (k, ("%.1f" % v) if isinstance(v, float) else v) for k, v in figures.items())
    print("%-12s %s  %s" % (name, "HELD" if ok else "FAILED", shown), flush=True)


def counters(b):
    s = b.status()
    return s.get("sentences_total", 0) + s.get("bad_lines", 0)


def nmea(body):
    c = 0
    for ch in body:
        c ^= ord(ch)
    return "$%s*%02X\r\n" % (body, c)


LINES = [nmea("GPRMC,125106,A,3854.5087,N,07726.4523,W,0.0,0.0,241011,10.5,W,A"),
         nmea("GPGGA,125106,3854.5087,N,07726.4523,W,1,10,2.0,268.8,M,-33.9,M,,"),
         nmea("HEHDT,271.0,T"),
         "$GPGSA,A,3,03,07,08,11,13,16,19,23,24,28,,,3.6,2.0,3.0*3B\r\n"]  # bad checksum


def listener():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    return s


def started_bridge():
    return Bridge().wait_ready()


# ------------------------------------------------------------ scenarios

def flood(quick):
    seconds = 5 if quick else 60
    block_lines = LINES * 4096
    block = "".join(block_lines).encode()
    per_block = len(block_lines)
    lsock = listener()
    port = lsock.getsockname()[1]
    sent = {"lines": 0, "bytes": 0}

    def device():
        conn, _ = lsock.accept()
        lsock.close()  # one connection only: reconnects are refused
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            conn.sendall(block)
            sent["lines"] += per_block
            sent["bytes"] += len(block)
        conn.close()

    with started_bridge() as b:
        t = threading.Thread(target=device, daemon=True)
        t.start()
        samp = Sampler(b.proc.pid)
        cpu0 = cpu_seconds(b.proc.pid)
        b.save("tcp", "127.0.0.1", port)
        t.join(seconds + 30)
        # Wait until the counters stop moving.
        last, still = -1, 0
        while still < 3:
            time.sleep(0.5)
            n = counters(b)
            still = still + 1 if n == last else 0
            last = n
        peak = samp.stop()
        cpu = cpu_seconds(b.proc.pid) - cpu0
        counted = counters(b)
        lost = sent["lines"] - counted
        rate = sent["lines"] / seconds
        record("flood", lost == 0 and peak < 64, seconds=seconds, lines_sent=sent["lines"],
               lines_counted=counted, lost_or_doubled=lost, lines_per_sec=int(rate),
               mb_per_sec=sent["bytes"] / seconds / 1e6, cpu_s=cpu, peak_rss_mib=peak,
               hwm_mib=hwm_mib(b.proc.pid))


def latency_probe(port, n):
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        r = harness.http(port, "GET", "/position", timeout=5)
        times.append((time.perf_counter() - t0) * 1000)
        assert r.status == 200
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.99) - 1], times[-1]


def idle(quick):
    n_idle, n_slow = (100, 20) if quick else (1000, 200)
    with started_bridge() as b:
        idle_socks = []
        for _ in range(n_idle):
            s = socket.create_connection(("127.0.0.1", b.port))
            idle_socks.append(s)
        slow = []
        stop = threading.Event()

        def dripper():
            # A header byte a second on each slow connection; a closed one
            # (the header time-out) is opened again.
            for _ in range(n_slow):
                s = socket.create_connection(("127.0.0.1", b.port))
                s.sendall(b"GET /position HTTP/1.1\r\nX-Slow: ")
                slow.append(s)
            while not stop.wait(1.0):
                for i, s in enumerate(slow):
                    try:
                        s.sendall(b"a")
                    except OSError:
                        s.close()
                        try:
                            n = socket.create_connection(("127.0.0.1", b.port))
                            n.sendall(b"GET /position HTTP/1.1\r\nX-Slow: ")
                            slow[i] = n
                        except OSError:
                            pass

        d = threading.Thread(target=dripper, daemon=True)
        d.start()
        time.sleep(3)
        p50, p99, worst = latency_probe(b.port, 200 if quick else 1000)
        rss = rss_mib(b.proc.pid)
        stop.set()
        d.join()
        for s in idle_socks + slow:
            s.close()
        record("idle", worst < 50, idle=n_idle, slow_header=n_slow, p50_ms=p50, p99_ms=p99, max_ms=worst,
               rss_mib=rss)


def headers(quick):
    n = 100 if quick else 2000
    field = b"X-Pad-%d: " + b"a" * (60 * 1024) + b"\r\n"
    target = (1 << 20) - 4096
    with started_bridge() as b:
        base = rss_mib(b.proc.pid)
        samp = Sampler(b.proc.pid)
        socks = []
        t0 = time.monotonic()
        for i in range(n):
            s = socket.create_connection(("127.0.0.1", b.port))
            head = b"GET /position HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % b.port
            k = 0
            while len(head) + len(field) < target:
                head += field % k
                k += 1
            try:
                s.sendall(head)
            except OSError:
                pass
            socks.append(s)
        sent_s = time.monotonic() - t0
        time.sleep(2)
        stalled = rss_mib(b.proc.pid)
        r = harness.http(b.port, "GET", "/position", timeout=5)
        for s in socks:
            s.close()
        time.sleep(2)
        after = rss_mib(b.proc.pid)
        peak = samp.stop()
        # Bounded: the stalled connections hold far less than their 1 MiB
        # limit each, and closing them gives the memory back.
        record("headers", r.status == 200 and stalled < 256 and after < 64, connections=n, header_bytes=target, send_s=sent_s,
               rss_before_mib=base, peak_rss_mib=peak, rss_stalled_mib=stalled, rss_after_close_mib=after,
               position_status=r.status)


def disconnects(quick):
    rounds = 20 if quick else 1000
    per_conn = 5
    lsock = listener()
    port = lsock.getsockname()[1]
    payload = "".join((LINES[:3] * 2)[:per_conn]).encode()
    done = {"n": 0}

    def device():
        while done["n"] < rounds:
            conn, _ = lsock.accept()
            conn.sendall(payload)
            conn.close()
            done["n"] += 1
        lsock.close()

    with started_bridge() as b:
        t = threading.Thread(target=device, daemon=True)
        t.start()
        b.save("tcp", "127.0.0.1", port)
        wait_for(lambda: done["n"] >= 1, 15, what="the first connection")
        # Each of the web server's event loops opens its poller (three
        # descriptors) with its first connection; the connections go to the
        # loops in turn, so a few requests first have every loop's open.
        for _ in range(8):
            counters(b)
        fd0, rss0 = fds(b.proc.pid), rss_mib(b.proc.pid)
        t.join(rounds * 3 + 60)
        time.sleep(1.5)
        counted = counters(b)
        want = rounds * per_conn
        fd1, rss1 = fds(b.proc.pid), rss_mib(b.proc.pid)
        alive = b.proc.poll() is None
        record("disconnects", alive and counted == want and fd1 <= fd0 + 2 and rss1 < rss0 + 8,
               rounds=done["n"], lines_sent=want, lines_counted=counted, fds_first=fd0, fds_last=fd1,
               rss_first_mib=rss0, rss_last_mib=rss1)


def fake_signalk(modes, extra=()):
    p = subprocess.Popen([FAKE_SK, "--mode", ",".join(modes), "--stdin-eof-exit", *extra], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, text=True)
    ports = {}
    for line in p.stdout:
        line = line.strip()
        if line == "READY":
            break
        m, _, v = line.partition("=")
        ports[m] = int(v)
    return p, ports


def signalk(quick):
    hostile = ["silent", "drip", "huge", "deep", "wide", "many"]
    watch = 6 if quick else 12
    sk, ports = fake_signalk(hostile + ["ok"])
    try:
        for mode in hostile:
            with started_bridge() as b:
                pid = b.proc.pid
                samp = Sampler(pid, 0.1)
                cpu0 = cpu_seconds(pid)
                b.save("signalk", "127.0.0.1", ports[mode])
                time.sleep(watch)
                alive = b.proc.poll() is None
                cpu_pct = (cpu_seconds(pid) - cpu0) / watch * 100
                detail = b.status()["detail"] if alive else "(bridge died: %s)" % b.proc.returncode
                # A save stops this input: how long it takes is how long Stop takes.
                save_s, shown_s = None, None
                if alive:
                    t0 = time.monotonic()
                    try:
                        r = b.save("signalk", "127.0.0.1", ports["ok"])
                        save_s = time.monotonic() - t0
                        ok = r.status == 200
                    except OSError:
                        ok = False
                    if ok:
                        try:
                            wait_for(lambda: b.position().get("valid"), 15, what="the good position")
                            shown_s = time.monotonic() - t0
                        except AssertionError:
                            pass
                peak = samp.stop()
                held = alive and save_s is not None and save_s < 1.5 and shown_s is not None and peak < 128
                record("signalk." + mode, held, alive=alive, detail=detail[:90], peak_rss_mib=peak,
                       cpu_pct=cpu_pct, save_s=save_s if save_s is not None else -1,
                       good_position_after_s=shown_s if shown_s is not None else -1)
    finally:
        sk.stdin.close()
        sk.wait(10)


def killsave(quick):
    rounds = 10 if quick else 200
    import tempfile
    folder = tempfile.mkdtemp(prefix="zelvar-killsave-")
    lost = 0
    saves_acked = 0
    broken = 0
    for i in range(rounds):
        b = Bridge(config_dir=folder).wait_ready()
        acked = [None]
        inflight = [None]
        stop = threading.Event()

        def saver():
            k = 0
            while not stop.is_set():
                port = 1000 + (i * 7919 + k) % 60000
                k += 1
                inflight[0] = port
                try:
                    r = b.save("tcp", "127.0.0.1", port, )
                    if r.status == 200:
                        acked[0] = port
                except OSError:
                    return

        t = threading.Thread(target=saver, daemon=True)
        t.start()
        time.sleep(random.uniform(0.05, 0.3))
        b.proc.kill()
        b.proc.wait()
        stop.set()
        t.join(5)
        b.close()
        try:
            with open(os.path.join(folder, "config.json")) as f:
                port = json.load(f)["port"]
        except (OSError, ValueError, KeyError):
            port = None
            if acked[0] is not None:
                broken += 1
        if acked[0] is not None:
            saves_acked += 1
            if port not in (acked[0], inflight[0]):
                lost += 1
    record("killsave", lost == 0 and broken == 0, kills=rounds, rounds_with_acked_saves=saves_acked,
           lost=lost, unreadable_files=broken)


SCENARIOS = {"flood": flood, "idle": idle, "headers": headers, "disconnects": disconnects,
             "signalk": signalk, "killsave": killsave}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("scenario", nargs="*", choices=[[]] + list(SCENARIOS), default=[])
    ap.add_argument("--quick", action="store_true", help="every scenario briefly")
    opts = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 16384), hard))
    names = opts.scenario or list(SCENARIOS)
    for n in names:
        try:
            SCENARIOS[n](opts.quick)
        except Exception as e:  # one scenario's failure is reported, the rest still run
            record(n, False, error=repr(e)[:200])
    out = os.path.join(ROOT, "build", "load")
    os.makedirs(out, exist_ok=True)
    path = os.path.join(out, "results%s.json" % ("-quick" if opts.quick else ""))
    old = {}
    if os.path.exists(path):
        try:
            with open(path) as f:
                old = json.load(f)
        except ValueError:
            pass
    old.update(RESULTS)
    with open(path, "w") as f:
        json.dump(old, f, indent=2)
    print("results: " + path)
    return 0 if all(r["ok"] for r in RESULTS.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
