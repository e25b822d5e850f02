"""Start-up, single instance, console and shutdown of the real binary."""

import http.server as httpserver
import json
import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import BIN, ROOT, VERSION, Bridge, free_port, wait_for

NAME = "Zelvar GPS bridge"
RULE = "-" * 60


def banner(port):
    return (
        f"{NAME} {VERSION}\n"
        f"{RULE}\n"
        "COPY THIS INTO ZELVAR, as the URL for live boat location:\n"
        "\n"
        f"    http://127.0.0.1:{port}/position \n"
        "\n"
        f"Settings page: http://127.0.0.1:{port}/\n"
        "\n"
        "Keep this window open while you use Zelvar.\n"
        "Closing it stops the boat location. The browser tab can be closed.\n"
        f"{RULE}\n"
    )


def port_in_use(port):
    return (
        f"\nCould not start: port {port} is used by another program.\n"
        f"Close that program and start {NAME} again.\n\n"
        "Press Enter to close this window."
    )


def other_version(first):
    return (
        f"\n{first} of {NAME} is still running.\n"
        f"Close its window, then start version {VERSION} again.\n\n"
        "Press Enter to close this window."
    )


class FakeServer:
    """An HTTP server on 127.0.0.1 that answers every GET with status 200 and
    a fixed body."""

    def __init__(self, body):
        data = body.encode() if isinstance(body, str) else body

        class Handler(httpserver.BaseHTTPRequestHandler):
            def do_GET(self):
                self.server.paths.append(self.path)
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.httpd = httpserver.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.paths = []
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class SilentServer:
    """Accepts connections on 127.0.0.1 and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(c)

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()


def run_bin(*args, timeout=20):
    return subprocess.run([BIN, *args], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout)


class CommandLineTest(unittest.TestCase):
    def test_help_exits_0_with_usage(self):
        for flag in ("-h", "--help", "-help"):
            with self.subTest(flag=flag):
                r = run_bin(flag)
                self.assertEqual(r.returncode, 0)
                out = r.stdout.decode()
                self.assertIn("  -port int\n    \tport for the settings page and the /position address "
                              "(default 10190)\n", out)
                self.assertIn("  -no-browser\n    \tdo not open the settings page automatically\n", out)
                self.assertIn("  -config-dir string\n", out)

    def test_version_exits_0_with_the_project_version(self):
        for flag in ("--version", "-version"):
            with self.subTest(flag=flag):
                r = run_bin(flag)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stdout, f"{NAME} {VERSION}\n".encode())
                self.assertEqual(r.stderr, b"")

    def test_bad_lines_exit_2_with_usage(self):
        for args, what in ((["--bogus"], "unknown option: -bogus"),
                           (["--port", "abc"], 'invalid value "abc" for option -port'),
                           (["-port"], "option needs a value: -port"),
                           (["-no-browser=perhaps"], '"perhaps"'),
                           (["stray"], "unexpected argument: stray")):
            with self.subTest(args=args):
                r = run_bin(*args)
                self.assertEqual(r.returncode, 2)
                err = r.stderr.decode()
                self.assertIn(what, err.splitlines()[0])
                self.assertIn("  -port int\n", err)
                # Nothing was started: no banner.
                self.assertEqual(r.stdout, b"")


class RunningBridgeTest(unittest.TestCase):
    def test_ping_banner_not_configured_and_only_own_lines(self):
        with Bridge() as b:
            b.wait_ready()
            r = b.get("/api/ping")
            self.assertEqual(r.status, 200)
            self.assertEqual(r.body, b'{"app":"zelvar-gps-bridge","version":"%s"}\n' % VERSION.encode())
            self.assertEqual(r.header("Content-Type"), "application/json; charset=utf-8")
            self.assertEqual(r.header("Cache-Control"), "no-store")

            # With no settings file the bridge runs unconfigured.
            pos = b.position()
            self.assertEqual(pos["reason"], "not_configured")
            self.assertFalse(pos["valid"])
            st = b.status()
            self.assertFalse(st["configured"])
            self.assertEqual(st["config"], {"protocol": "", "host": "", "port": 0})
            self.assertFalse(os.path.exists(os.path.join(b.config_dir, "config.json")))

            # The status line for the message comes within a tick or two.
            b.wait_output("] " + pos["message"] + "\n", timeout=10)
            self.assertEqual(b.stop(signal.SIGINT), 0)
            out = b.output()

        # Stdout is a pipe: the banner comes without escape codes, first.
        self.assertNotIn("\x1b", out)
        self.assertTrue(out.startswith(banner(b.port)), out)
        # After it only the program's own lines: status lines, then Stopping.
        rest = out[len(banner(b.port)):].splitlines()
        self.assertEqual(rest[-1], "Stopping.")
        for line in rest[:-1]:
            self.assertRegex(line, r"^\[\d\d:\d\d:\d\d\] \S")
        # The message stayed the same, so it was printed once.
        self.assertEqual(sum(1 for line in rest if line.endswith("] " + pos["message"])), 1)

    def test_stop_signals_exit_0(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig=sig.name), Bridge() as b:
                b.wait_ready()
                self.assertEqual(b.stop(sig), 0)
                self.assertTrue(b.output().endswith("Stopping.\n"), b.output())

    def test_no_colour_even_when_asked_for_by_terminal_name(self):
        # TERM says colour terminal, but stdout is a pipe: still plain.
        with Bridge(env={"TERM": "xterm-256color", "NO_COLOR": ""}) as b:
            b.wait_ready()
            b.wait_output(banner(b.port), timeout=5)
            self.assertEqual(b.stop(), 0)
            self.assertNotIn("\x1b", b.output())
            self.assertTrue(b.output().startswith(banner(b.port)))

    def test_saved_settings_in_config_dir_start_the_input(self):
        # A device that accepts the connection; the bridge connects to it.
        dev = socket.socket()
        dev.bind(("127.0.0.1", 0))
        dev.listen(4)
        dev.settimeout(15)
        folder = tempfile.mkdtemp(prefix="zelvar-e2e-")
        try:
            with open(os.path.join(folder, "config.json"), "w") as f:
                json.dump({"protocol": "tcp", "host": "127.0.0.1", "port": dev.getsockname()[1]}, f)
            with Bridge(config_dir=folder) as b:
                b.wait_ready()
                conn, _ = dev.accept()  # the input was started with the saved settings
                conn.close()
                st = b.status()
                self.assertTrue(st["configured"])
                self.assertEqual(st["config"]["port"], dev.getsockname()[1])
                self.assertNotEqual(b.position()["reason"], "not_configured")
                self.assertEqual(b.stop(), 0)
                self.assertTrue(b.output().endswith("Stopping.\n"))
        finally:
            dev.close()
            shutil.rmtree(folder, ignore_errors=True)


def run_in_pty(args, env, seconds=2.0):
    """Runs the binary on a pseudo terminal for a while, stops it with
    SIGINT; returns (output bytes, exit status)."""
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execve(BIN, [BIN, *args], env)
        finally:
            os._exit(127)
    out = b""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        r, _, _ = select.select([fd], [], [], 0.1)
        if r:
            try:
                out += os.read(fd, 4096)
            except OSError:
                break
    os.kill(pid, signal.SIGINT)
    while True:
        try:
            d = os.read(fd, 4096)
        except OSError:
            break
        if not d:
            break
        out += d
    _, st = os.waitpid(pid, 0)
    os.close(fd)
    return out, os.waitstatus_to_exitcode(st)


def read_text(path):
    with open(path) as f:
        return f.read()


def zombies_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] == "Z" and int(fields[1]) == pid:
            found.append(int(entry))
    return found


class ConsoleAndBrowserTest(unittest.TestCase):
    def test_colour_only_on_a_terminal_that_allows_it(self):
        folder = tempfile.mkdtemp(prefix="zelvar-e2e-")
        try:
            for extra, coloured in (({}, True), ({"NO_COLOR": "1"}, False), ({"TERM": "dumb"}, False)):
                with self.subTest(env=extra):
                    port = free_port()
                    env = dict(os.environ, TERM="xterm")
                    env.pop("NO_COLOR", None)
                    env.update(extra)
                    out, rc = run_in_pty(["--no-browser", "--port", str(port), "--config-dir", folder], env)
                    self.assertEqual(rc, 0)
                    text = out.decode().replace("\r\n", "\n")
                    if coloured:
                        self.assertTrue(text.startswith(f"\x1b[1mZelvar GPS bridge {VERSION}\x1b[0m\n"), text)
                        self.assertIn(f"\n   \x1b[1;97;44m http://127.0.0.1:{port}/position \x1b[0m\n", text)
                        self.assertIn("\x1b[1;33mKeep this window open while you use Zelvar.\x1b[0m\n", text)
                    else:
                        self.assertTrue(text.startswith(banner(port)), text)
                        self.assertNotIn("\x1b", text)
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def test_settings_page_opens_in_the_browser(self):
        tmp = tempfile.mkdtemp(prefix="zelvar-e2e-")
        try:
            record = os.path.join(tmp, "opened")
            opener = os.path.join(tmp, "xdg-open")
            with open(opener, "w") as f:
                f.write("#!/bin/sh\n"
                        f"printf '%s\\n' \"$*\" >> '{record}'\n"
                        "echo opener-stdout; echo opener-stderr >&2\n")
            os.chmod(opener, 0o755)
            env = {"PATH": tmp + os.pathsep + os.environ.get("PATH", "")}
            port = free_port()
            p = subprocess.Popen([BIN, "--port", str(port), "--config-dir", tmp], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 env=dict(os.environ, **env))
            try:
                wait_for(lambda: os.path.exists(record), 15, what="the opener to run")
                self.assertEqual(read_text(record), f"http://127.0.0.1:{port}/\n")
                # The opener's exit is collected: no zombie stays behind.
                time.sleep(0.5)
                self.assertEqual(zombies_of(p.pid), [])

                # A second start hands over and opens the page too.
                r = subprocess.run([BIN, "--port", str(port), "--config-dir", tmp],
                                   stdin=subprocess.DEVNULL, capture_output=True, env=dict(os.environ, **env),
                                   timeout=15)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stdout.decode(), f"{NAME} is already running. Opening its settings page: "
                                                    f"http://127.0.0.1:{port}/\n")
                wait_for(lambda: read_text(record).count("\n") == 2, 10, what="the second opening")
            finally:
                p.send_signal(signal.SIGINT)
                out, _ = p.communicate(timeout=15)
            self.assertEqual(p.returncode, 0)
            # The opener's own output never reaches the console.
            self.assertNotIn(b"opener-", out)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


class StatusReportTest(unittest.TestCase):
    def test_message_lines_and_ok_line_with_a_live_gps(self):
        dev = subprocess.Popen([os.path.join(ROOT, "tools", "nmea-device"), "tcp"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        folder = tempfile.mkdtemp(prefix="zelvar-e2e-")
        try:
            first = dev.stdout.readline().strip()
            self.assertTrue(first.startswith("PORT="), first)
            with open(os.path.join(folder, "config.json"), "w") as f:
                json.dump({"protocol": "tcp", "host": "127.0.0.1", "port": int(first[5:])}, f)
            t0 = time.monotonic()
            with Bridge(config_dir=folder) as b:
                b.wait_ready()
                wait_for(lambda: b.position()["valid"], 20, what="a valid position")
                pos = b.position()
                b.wait_output("] " + pos["message"] + "\n", timeout=10)
                ok_line = re.compile(r"^\[\d\d:\d\d:\d\d\] OK  (-?\d+\.\d{5}), (-?\d+\.\d{5})  "
                                     r"\((\d+) sentences/s\)$", re.M)
                m = wait_for(lambda: ok_line.search(b.output()), 45, what="the OK line")
                # Not earlier than 30 s after the start.
                self.assertGreaterEqual(time.monotonic() - t0, 29.5)
                now = b.position()
                self.assertAlmostEqual(float(m.group(1)), now["lat"], delta=0.01)
                self.assertAlmostEqual(float(m.group(2)), now["lon"], delta=0.01)
                self.assertGreater(int(m.group(3)), 0)
                self.assertEqual(b.stop(), 0)
                self.assertEqual(len(ok_line.findall(b.output())), 1)
        finally:
            dev.kill()
            dev.wait()
            dev.stdout.close()
            shutil.rmtree(folder, ignore_errors=True)

    def test_first_save_after_a_long_wait_without_settings_is_reported_and_connects_once(self):
        # Without settings the status and wake loops rest after the first
        # message; a save wakes them, and the time they rested is no pause of
        # the computer (that would reconnect the input just started).
        dev = subprocess.Popen([os.path.join(ROOT, "tools", "nmea-device"), "tcp"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(iter(dev.stdout.readline, "")), daemon=True)
        try:
            first = dev.stdout.readline().strip()
            self.assertTrue(first.startswith("PORT="), first)
            reader.start()
            with Bridge() as b:
                b.wait_ready()
                t0 = time.monotonic()
                b.wait_output("] " + b.position()["message"] + "\n", timeout=10)
                time.sleep(max(0.0, 12 - (time.monotonic() - t0)))
                self.assertEqual(b.save("tcp", "127.0.0.1", int(first[5:])).status, 200)
                wait_for(lambda: b.position()["valid"], 20, what="a valid position")
                b.wait_output("] " + b.position()["message"] + "\n", timeout=10)
                time.sleep(3)
                self.assertEqual(len([x for x in lines if x.startswith("CONNECTED ")]), 1, lines)
                self.assertEqual(b.stop(), 0)
        finally:
            dev.kill()
            dev.wait()
            reader.join(5)
            dev.stdout.close()


class SingleInstanceTest(unittest.TestCase):
    def test_second_start_of_same_version_hands_over(self):
        with Bridge() as first:
            first.wait_ready()
            t0 = time.monotonic()
            with Bridge(port=first.port) as second:
                rc = second.proc.wait(10)
                second._reader.join(5)
                self.assertEqual(rc, 0)
                self.assertLess(time.monotonic() - t0, 8)
                self.assertEqual(
                    second.output(),
                    f"{NAME} is already running. Opening its settings page: "
                    f"http://127.0.0.1:{first.port}/\n")
            # The first one keeps serving.
            self.assertEqual(first.get("/api/ping").status, 200)
            self.assertEqual(first.stop(), 0)

    def expect_fatal(self, port, text, min_wait=0.0):
        """Starts a bridge on a taken port and expects fatal with text: it
        waits for Enter, then exits 1."""
        t0 = time.monotonic()
        with Bridge(port=port) as b:
            b.wait_output("Press Enter to close this window.", timeout=15)
            elapsed = time.monotonic() - t0
            self.assertGreaterEqual(elapsed, min_wait)
            time.sleep(0.5)
            self.assertIsNone(b.proc.poll(), "fatal must wait for Enter")
            self.assertEqual(b.output(), text)
            b.proc.stdin.write(b"\n")
            b.proc.stdin.flush()
            self.assertEqual(b.proc.wait(5), 1)
        return elapsed

    def test_other_program_answering_200(self):
        for body in ("hello, this is not a bridge\n", '{"app":"something-else","version":"0.4.0"}',
                     '{"app":"zelvar-gps-bridge","version":4}', '["zelvar-gps-bridge"]'):
            with self.subTest(body=body):
                srv = FakeServer(body)
                try:
                    self.expect_fatal(srv.port, port_in_use(srv.port))
                    self.assertIn("/api/ping", srv.httpd.paths)
                finally:
                    srv.close()

    def test_other_versions(self):
        for body, first in (('{"app":"zelvar-gps-bridge","version":"0.3.1"}', "Version 0.3.1"),
                            ('{"app":"zelvar-gps-bridge"}', "Another version"),
                            ('{"app":"zelvar-gps-bridge","version":""}', "Another version"),
                            ('{"version":"0.4.1","app":"zelvar-gps-bridge"}', "Version 0.4.1")):
            with self.subTest(body=body):
                srv = FakeServer(body)
                try:
                    self.expect_fatal(srv.port, other_version(first))
                finally:
                    srv.close()

    def test_silent_program_is_given_up_after_one_and_a_half_seconds(self):
        srv = SilentServer()
        try:
            elapsed = self.expect_fatal(srv.port, port_in_use(srv.port), min_wait=1.4)
            self.assertLess(elapsed, 6)
        finally:
            srv.close()

    def test_fatal_ends_at_once_when_stdin_is_closed(self):
        srv = FakeServer("not a bridge")
        try:
            with Bridge(port=srv.port) as b:
                b.wait_output("Press Enter to close this window.", timeout=15)
                t0 = time.monotonic()
                b.proc.stdin.close()
                self.assertEqual(b.proc.wait(5), 1)
                self.assertLess(time.monotonic() - t0, 2)
            # Standard input that is empty from the start.
            with Bridge(port=srv.port, stdin=subprocess.DEVNULL) as b:
                self.assertEqual(b.proc.wait(15), 1)
                b._reader.join(5)
                self.assertEqual(b.output(), port_in_use(srv.port))
        finally:
            srv.close()


if __name__ == "__main__":
    unittest.main()
