"""Shared helpers for the end-to-end tests: start the real bridge binary on a
free loopback port with a temporary settings folder, talk to it over HTTP,
and stop it."""

import http.client as _httpclient  # the name http is the helper below
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BIN = os.environ.get("ZELVAR_BIN", "")
ROOT = os.environ.get("ZELVAR_ROOT", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
# Test data in the repository: nmea/ (captures), signalk/ (server answers).
TESTDATA = os.environ.get("ZELVAR_TESTDATA", os.path.join(ROOT, "tests", "data"))


def _project_version():
    """The version in the project's CMakeLists.txt, the one place it is set."""
    import re
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        m = re.search(r"^project\(zelvar_gps_bridge VERSION (\d+\.\d+\.\d+)", f.read(), re.M)
    return m.group(1)


VERSION = _project_version()


def free_port(kind=socket.SOCK_STREAM):
    """A port that is free on 127.0.0.1 right now."""
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def refusing_port(test, port=0):
    """A loopback TCP port that refuses every connection while the test runs
    (a given one, such as that of a server just stopped, or a new one).

    A socket stays bound to it without listening, so no other test (they run
    in parallel) can be handed the port for a listener of its own, as may
    happen to a port that is merely free: an input aimed at it would then
    reach that other test's device."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    test.addCleanup(s.close)
    # The stopped server's connections may linger in TIME_WAIT on the port.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    return s.getsockname()[1]


def wait_for(cond, timeout=10.0, interval=0.05, what="condition"):
    """Polls cond() until it returns a true value; returns that value."""
    deadline = time.monotonic() + timeout
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(interval)


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (name, value) in order
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def json(self):
        return json.loads(self.body)


def http(port, method, path, body=None, headers=None, timeout=10.0, host=None):
    """One HTTP request to 127.0.0.1:port; returns a Response."""
    conn = _httpclient.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        hdrs = dict(headers or {})
        if host is not None:
            conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            conn.putheader("Host", host)
        else:
            conn.putrequest(method, path, skip_accept_encoding=True)
        data = None
        if body is not None:
            data = body if isinstance(body, bytes) else body.encode()
            hdrs.setdefault("Content-Length", str(len(data)))
        for k, v in hdrs.items():
            conn.putheader(k, v)
        conn.endheaders(data)
        r = conn.getresponse()
        return Response(r.status, r.getheaders(), r.read())
    finally:
        conn.close()


class Bridge:
    """The real binary, started with --no-browser on a free port; prefix: a
    command that starts it (such as prlimit with its options and "--")."""

    def __init__(self, port=None, config_dir=None, args=(), env=None, stdin=subprocess.PIPE, prefix=()):
        assert BIN, "ZELVAR_BIN is not set"
        self.port = port or free_port()
        self.own_dir = config_dir is None
        self.config_dir = config_dir or tempfile.mkdtemp(prefix="zelvar-e2e-")
        cmd = [*prefix, BIN, "--no-browser", "--port", str(self.port), "--config-dir", self.config_dir, *args]
        e = dict(os.environ)
        e.update(env or {})
        self.proc = subprocess.Popen(cmd, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=e)
        self._out = bytearray()
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for chunk in iter(lambda: self.proc.stdout.read1(4096), b""):
            with self._lock:
                self._out += chunk

    def output(self):
        with self._lock:
            return self._out.decode("utf-8", "replace")

    def wait_ready(self, timeout=15.0):
        """Waits until /api/ping answers."""
        def ok():
            try:
                return http(self.port, "GET", "/api/ping", timeout=2).status == 200
            except OSError:
                if self.proc.poll() is not None:
                    raise AssertionError("bridge exited early:\n" + self.output())
                return False
        wait_for(ok, timeout, what="the bridge to answer /api/ping")
        return self

    def get(self, path, **kw):
        return http(self.port, "GET", path, **kw)

    def post_json(self, path, obj, **kw):
        body = obj if isinstance(obj, (str, bytes)) else json.dumps(obj)
        headers = {"Content-Type": "application/json"}
        headers.update(kw.pop("headers", {}))
        return http(self.port, "POST", path, body=body, headers=headers, **kw)

    def position(self):
        return self.get("/position").json()

    def status(self):
        return self.get("/api/status").json()

    def save(self, protocol, host, port, token=None, clear_token=False):
        form = {"protocol": protocol, "host": host, "port": port}
        if token is not None:
            form["token"] = token
        if clear_token:
            form["clear_token"] = True
        return self.post_json("/api/config", form)

    def wait_output(self, text, timeout=10.0):
        wait_for(lambda: text in self.output(), timeout, what=repr(text) + " in the console output")

    def stop(self, sig=signal.SIGINT, timeout=15.0):
        """Sends sig and waits; returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        self._reader.join(5)
        return rc

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc.stdin:
            self.proc.stdin.close()
        self.proc.stdout.close()
        if self.own_dir:
            shutil.rmtree(self.config_dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


DEVICE = os.path.join(ROOT, "tools", "nmea-device")


class NmeaDevice:
    """tools/nmea-device as a child process. For "tcp" the port it listens on
    (or refuses on) is read from its first line, PORT=<n>."""

    def __init__(self, kind, *args):
        self.proc = subprocess.Popen([DEVICE, kind, *map(str, args)], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.port = None
        self.device = None
        if kind in ("tcp", "serial"):
            line = self.proc.stdout.readline().decode("utf-8", "replace")
            if kind == "serial" and line.startswith("DEVICE="):
                self.device = line.strip()[7:]
            elif not line.startswith("PORT="):
                try:
                    rest, _ = self.proc.communicate(timeout=5)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    rest, _ = self.proc.communicate()
                raise AssertionError("nmea-device did not start (exit code %s):\n%s%s" % (
                    self.proc.returncode, line, rest.decode("utf-8", "replace")))
            else:
                self.port = int(line.strip()[5:])
        self._out = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in iter(self.proc.stdout.readline, b""):
            self._out.append(line.decode("utf-8", "replace"))

    def output(self):
        return "".join(self._out)

    def wait(self, timeout=30):
        """Waits until the device ends by itself; returns its output."""
        self.proc.wait(timeout)
        self._reader.join(5)
        return self.output()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if getattr(self, "_reader", None):
            self._reader.join(5)
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


SIGNALK_LAUNCHER = os.path.join(ROOT, "tools", "signalk-test-server")


class BridgeTestCase(unittest.TestCase):
    """A test with a bridge of its own (started in setUp, closed afterwards)
    and test devices that end with the test."""

    def setUp(self):
        self.bridge = Bridge().wait_ready()
        self.addCleanup(self.bridge.close)

    def device(self, kind, *args):
        d = NmeaDevice(kind, *args)
        self.addCleanup(d.stop)
        return d


def unavailable(what, detail):
    """A peer or tool that a test needs could not be started. In CI (CI=true)
    the test fails with the whole reason; on a developer's machine it is
    skipped, and the reason is printed where it cannot be missed."""
    text = "%s could not be started:\n%s" % (what, detail.rstrip())
    if os.environ.get("CI") == "true":
        raise AssertionError(text)
    banner = "*" * 72
    print("\n%s\n*** SKIPPED: %s\n%s" % (banner, text, banner), file=sys.stderr, flush=True)
    raise unittest.SkipTest("*** SKIPPED: " + text.splitlines()[0] + " (reason above) ***")


class SignalKServer:
    """A real Signal K server (tools/signalk-test-server) on a free loopback
    port, playing the package's NMEA 2000 sample data (data="nmea0183" or
    "both" for the others). secured=True: token security with read-only
    access off, .token is a valid access token (None when open).
    mdns=True: its own multicast DNS announcer and its NMEA 0183 TCP stream
    (.nmea_port) on; bind: the address of its listeners. Both other than the
    defaults only inside scripts/run-boat-net.sh.

        with SignalKServer(secured=True) as sk:
            ... sk.port, sk.token ...

    When it cannot start, the test fails (CI) or is skipped loudly."""

    def __init__(self, secured=False, data="n2k", now_timestamps=False, timeout=120, mdns=False,
                 bind="127.0.0.1"):
        self.pid = None
        self.token = None
        args = [sys.executable, SIGNALK_LAUNCHER, "start", "--data", data, "--bind", bind]
        if mdns:
            args.append("--mdns")
        if secured:
            args.append("--secured")
        if now_timestamps:
            args.append("--now-timestamps")
        try:
            r = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               timeout=timeout + 60)
        except subprocess.TimeoutExpired as e:
            unavailable("The Signal K server", "the launcher did not finish in %d s\n%s" % (
                timeout + 60, (e.stderr or b"").decode("utf-8", "replace")))
        out = r.stdout.decode("utf-8", "replace")
        info = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        if r.returncode != 0 or "PORT" not in info or "PID" not in info:
            if info.get("PID"):
                self.pid = int(info["PID"])
                self.stop()
            unavailable("The Signal K server", "%s exited with code %d\n%s%s" % (
                SIGNALK_LAUNCHER, r.returncode, r.stderr.decode("utf-8", "replace"), out))
        self.port = int(info["PORT"])
        self.pid = int(info["PID"])
        self.url = info["URL"]
        self.token = info.get("TOKEN")
        self.nmea_port = int(info["NMEA_PORT"]) if "NMEA_PORT" in info else None

    def stop(self):
        """Stops the server (idempotent); raises when it would not stop."""
        if self.pid is None:
            return
        pid, self.pid = self.pid, None
        r = subprocess.run([sys.executable, SIGNALK_LAUNCHER, "stop", "--pid", str(pid)], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        if r.returncode != 0:
            raise AssertionError("could not stop the Signal K server (pid %d):\n%s" % (
                pid, r.stdout.decode("utf-8", "replace")))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
