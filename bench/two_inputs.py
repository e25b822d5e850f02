#!/usr/bin/env python3
"""What a second running input costs: the bridge's CPU and RSS with no
input, with one (a TCP device at 10 lines/s) and with two (the same, plus a
second TCP device at 10 lines/s as the backup GPS). The second input is held
to cost no more than the first: its CPU and RSS over one input's, each
divided by what the first input adds over none; like is compared with like,
since a serial GPS costs a little more than a TCP device whichever input it
is. The same with a GPS on a pseudo-terminal as the backup is shown beside
it.

    bench/two_inputs.py build/release/zelvar-gps-bridge [--short]

run_all.py runs it as its step "two inputs". Linux only (reads /proc, uses a
pseudo-terminal)."""

import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_all import DEVICE, FEED, Bridge, cpu_ns, log, status_kib, stop_process  # noqa: E402
from tcp_throughput import request  # noqa: E402


def device(*args):
    """tools/nmea-device with its first line (PORT= or DEVICE=) read."""
    proc = subprocess.Popen([DEVICE, *map(str, args)], stdout=subprocess.PIPE, text=True)
    first = proc.stdout.readline().strip()
    if "=" not in first:
        stop_process(proc)
        raise RuntimeError("the device did not start: %r" % first)
    return proc, first.split("=", 1)[1]


def span_cpu_pct(pid, span):
    c0 = cpu_ns(pid)
    time.sleep(span)
    return (cpu_ns(pid) - c0) / (span * 1e9) * 100


def measure(binary, short=False, cores=None):
    span = 3 if short else 60
    settle = 1 if short else 5
    res = {}
    devs = []
    b = None
    try:
        tcp, port = device("tcp", "--file", FEED, "--rate", 10, "--loop")
        devs.append(tcp)
        tcp2, port2 = device("tcp", "--file", FEED, "--rate", 10, "--loop")
        devs.append(tcp2)
        pty, name = device("serial", "--baud", 4800, "--file", FEED, "--rate", 10, "--loop")
        devs.append(pty)
        b = Bridge(binary, cores)
        time.sleep(settle)
        none_cpu = span_cpu_pct(b.pid, span)
        none_rss = status_kib(b.pid, "VmRSS") / 1024

        main = {"protocol": "tcp", "host": "127.0.0.1", "port": int(port)}
        st, body = request(b.port, "POST", "/api/config", json.dumps(main))
        if st != 200:
            raise RuntimeError("the settings were refused: %r" % body)
        time.sleep(settle)
        res["two_inputs_one_cpu_pct"] = span_cpu_pct(b.pid, span)
        res["two_inputs_one_rss_mib"] = status_kib(b.pid, "VmRSS") / 1024

        def both(backup):
            st, body = request(b.port, "POST", "/api/config", json.dumps(dict(main, backup=backup)))
            if st != 200:
                raise RuntimeError("the settings were refused: %r" % body)
            time.sleep(settle)
            st, body = request(b.port, "GET", "/api/status")
            status = json.loads(body)
            if not status.get("backup") or status["backup"]["sentences_total"] == 0:
                raise RuntimeError("the backup input read nothing: %r" % (status.get("backup") or {}).get("detail"))
            return span_cpu_pct(b.pid, span), status_kib(b.pid, "VmRSS") / 1024

        res["two_inputs_two_cpu_pct"], res["two_inputs_two_rss_mib"] = both(
            {"protocol": "tcp", "host": "127.0.0.1", "port": int(port2)})
        res["two_inputs_pty_cpu_pct"], res["two_inputs_pty_rss_mib"] = both(
            {"protocol": "serial", "device": name, "baud": 4800})

        first_cpu = res["two_inputs_one_cpu_pct"] - none_cpu
        second_cpu = res["two_inputs_two_cpu_pct"] - res["two_inputs_one_cpu_pct"]
        first_rss = res["two_inputs_one_rss_mib"] - none_rss
        second_rss = res["two_inputs_two_rss_mib"] - res["two_inputs_one_rss_mib"]
        if first_cpu > 0:
            res["two_inputs_cpu_second_over_first"] = second_cpu / first_cpu
        if first_rss > 0:
            res["two_inputs_rss_second_over_first"] = second_rss / first_rss
        res["two_inputs_none_cpu_pct"] = none_cpu
        res["two_inputs_none_rss_mib"] = none_rss
    finally:
        if b:
            b.stop()
        for d in devs:
            stop_process(d)
    return res


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    figures = measure(os.path.abspath(sys.argv[1]), "--short" in sys.argv)
    for k in sorted(figures):
        print("%-40s %.4f" % (k, figures[k]))
