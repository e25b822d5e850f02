"""Finding devices end to end: POST /api/discover of the real bridge on a boat
network of its own (scripts/run-boat-net.sh) with real peers: the real Signal
K server with its own multicast DNS announcer and NMEA 0183 TCP stream, a
second announcer (python3-zeroconf, tools/mdns-announcer) for an NMEA TCP
device, two NMEA senders over UDP (ports 10110 and 2000); and, on a network
of its own, a hostile responder that answers every query with broken
messages (tools/mdns-hostile) beside a good announcer.

Outside a boat network (ZELVAR_BOAT_NET unset, as ctest runs it) the module
runs itself again under scripts/run-boat-net.sh: once with the peers, once
with the hostile responder, once in a boat network with none. The figures of the search (time to the first
candidate and to the full list, the candidates) are printed between
"--- discovery figures ---" lines.

Needs node and npm for the real server and Debian's python3-zeroconf. When a
peer cannot start, the test fails in CI and is skipped, loudly, on a
developer's machine."""

import json
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import ROOT, Bridge, NmeaDevice, SignalKServer, unavailable, wait_for  # noqa: E402

BOAT = "10.77.0.1"
RUN_BOAT_NET = os.path.join(ROOT, "scripts", "run-boat-net.sh")
ANNOUNCER = os.path.join(ROOT, "tools", "mdns-announcer")
HOSTILE = os.path.join(ROOT, "tools", "mdns-hostile")
ON_BOAT = os.environ.get("ZELVAR_BOAT_NET") == "1"
CASE = os.environ.get("ZELVAR_DISCOVER_CASE", "")

BUSY = {"error": "A search for devices is already running. Try again in a moment."}
ANNOUNCED = "Announced on the network as an NMEA 0183 stream"
MEMBERS = {
    "signalk": ["kind", "name", "host", "port", "seen", "server", "version", "gps", "found_ms", "settings"],
    "nmea-udp": ["kind", "name", "host", "port", "seen", "sentences", "rate", "gps", "found_ms", "settings"],
    "nmea-tcp": ["kind", "name", "host", "port", "seen", "gps", "found_ms", "settings"],
}
GPS_RANK = {True: 0, None: 1, False: 2}
DISCOVER_TIMEOUT = 30  # the search itself takes about 3 s; this only ends a hung request


class ReadyPeer:
    """A tool started as a child that prints READY once it is serving."""

    def __init__(self, what, args, timeout=60):
        self.what = what
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.lines = []
        self._lock = threading.Lock()
        ready = threading.Event()

        def read():
            for raw in iter(self.proc.stdout.readline, b""):
                line = raw.decode("utf-8", "replace").rstrip("\n")
                with self._lock:
                    self.lines.append(line)
                if line == "READY":
                    ready.set()
        self._reader = threading.Thread(target=read, daemon=True)
        self._reader.start()
        deadline = time.monotonic() + timeout
        while not ready.wait(0.1):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                unavailable(what, "exit code %s, output:\n%s" % (self.proc.returncode, self.output()))

    def output(self):
        with self._lock:
            return "\n".join(self.lines)

    def count(self, text):
        with self._lock:
            return sum(text in line for line in self.lines)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._reader.join(5)
        self.proc.stdout.close()


def discover(bridge, **kw):
    return bridge.post_json("/api/discover", {}, timeout=DISCOVER_TIMEOUT, **kw)


def figures(title, answer):
    """The figures of one search, easy to copy."""
    cands = answer["candidates"]
    first = min((c["found_ms"] for c in cands), default=None)
    rows = ["--- discovery figures: %s ---" % title,
            "time to the first candidate (lowest found_ms): %s" % ("%d ms" % first if first is not None else "none"),
            "time to the full list (ms): %d ms" % answer["ms"],
            "candidates: %d" % len(cands),
            "| kind | name | host | port | seen | found_ms |", "|---|---|---|---|---|---|"]
    rows += ["| %s | %s | %s | %d | %s | %d |" % (c["kind"], c["name"], c["host"], c["port"], c["seen"], c["found_ms"])
             for c in cands]
    rows.append("--- end of discovery figures ---")
    print("\n" + "\n".join(rows), flush=True)


class Contract(unittest.TestCase):
    def check_answer(self, r):
        """The parts of an answer that hold for every search; returns its JSON."""
        self.assertEqual(r.status, 200, r.body)
        self.assertTrue((r.header("Content-Type") or "").startswith("application/json"), r.headers)
        answer = r.json()
        self.assertEqual(list(answer), ["candidates", "ms"])
        self.assertIsInstance(answer["ms"], int)
        self.assertLess(answer["ms"], 3600)
        cands = answer["candidates"]
        for c in cands:
            self.assertIn(c.get("kind"), MEMBERS, c)
            self.assertEqual(list(c), MEMBERS[c["kind"]], c)
            self.assertIsInstance(c["found_ms"], int, c)
            self.assertTrue(0 <= c["found_ms"] <= answer["ms"], c)
        # gps true first, then null, then false; within each by found_ms.
        keys = [(GPS_RANK[c["gps"]], c["found_ms"]) for c in cands]
        self.assertEqual(keys, sorted(keys), [(c["kind"], c["port"], c["gps"], c["found_ms"]) for c in cands])
        return answer

    def check_udp(self, c, port, gps, running=False):
        name = "NMEA over UDP, port %d" % port + (" (the running input)" if running else "")
        self.assertEqual((c["name"], c["host"], c["gps"]), (name, "127.0.0.1", gps), c)
        self.assertEqual(c["settings"], {"protocol": "udp", "host": "", "port": port}, c)
        self.assertTrue(c["sentences"] and all(isinstance(s, str) for s in c["sentences"]), c)
        self.assertIsInstance(c["rate"], (int, float), c)
        self.assertEqual(round(c["rate"], 1), c["rate"], c)
        self.assertEqual(c["seen"], "%s · %.1f lines/s · %s" % (
            ", ".join(c["sentences"]), c["rate"], "GPS position" if gps else "no GPS position"), c)


class DiscoverPeers(Contract):
    """Every kind of peer at once; each case starts a bridge of its own."""

    @classmethod
    def setUpClass(cls):
        cls.peers = []
        try:
            cls.start_peers()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start_peers(cls):
        cls.sk = SignalKServer(mdns=True, bind="0.0.0.0")
        cls.peers.append(cls.sk)
        # The TCP device on the boat's address, announced by zeroconf.
        cls.tcp = NmeaDevice("tcp", "--bind", BOAT, "--loop")
        cls.peers.append(cls.tcp)
        cls.peers.append(ReadyPeer("tools/mdns-announcer", [ANNOUNCER, "--port", str(cls.tcp.port),
                                                            "--name", "Boat NMEA", "--address", BOAT]))
        # The built-in boat (RMC, GGA, HDG at 3 lines/s) on 10110, an
        # autopilot without a position (XDR, ROT, HDM) on 2000.
        cls.peers.append(NmeaDevice("udp", "--port", 10110, "--loop"))
        cls.peers.append(NmeaDevice("udp", "--port", 2000, "--file", "pypilot.log", "--loop"))
        # Every checksum damaged on 10101: never a candidate.
        cls.peers.append(NmeaDevice("udp", "--port", 10101, "--mode", "bad-checksum", "--loop"))

    @classmethod
    def tearDownClass(cls):
        for p in reversed(cls.peers):
            p.stop()
        cls.peers = []

    def setUp(self):
        self.bridge = Bridge().wait_ready()
        self.addCleanup(self.bridge.close)

    def test_finds_every_peer(self):
        answer = self.check_answer(discover(self.bridge))
        figures("every peer", answer)
        cands = answer["candidates"]
        by = {(c["kind"], c["host"], c["port"]): c for c in cands}
        self.assertEqual(len(by), len(cands), "a candidate twice: %s" % json.dumps(cands))
        expected = {("signalk", BOAT, self.sk.port), ("nmea-tcp", BOAT, self.tcp.port),
                    ("nmea-tcp", BOAT, self.sk.nmea_port), ("nmea-udp", "127.0.0.1", 10110),
                    ("nmea-udp", "127.0.0.1", 2000)}
        self.assertEqual(set(by), expected, json.dumps(cands, indent=1))

        host_name = socket.gethostname()  # the Signal K server's instance name
        sk = by[("signalk", BOAT, self.sk.port)]
        self.assertEqual((sk["name"], sk["server"], sk["version"], sk["gps"]),
                         (host_name, "signalk-server-node", "2.23.0", None), sk)
        self.assertEqual(sk["seen"], "Signal K server signalk-server-node 2.23.0", sk)
        self.assertEqual(sk["settings"], {"protocol": "signalk", "host": BOAT, "port": self.sk.port}, sk)

        # The server's own stream names its software (from the announcement's
        # TXT record); python3-zeroconf's announcement has none.
        for port, name, seen in ((self.tcp.port, "Boat NMEA", ANNOUNCED),
                                 (self.sk.nmea_port, host_name, ANNOUNCED + " by signalk-server 2.23.0")):
            c = by[("nmea-tcp", BOAT, port)]
            self.assertEqual((c["name"], c["seen"], c["gps"]), (name, seen, None), c)
            self.assertEqual(c["settings"], {"protocol": "tcp", "host": BOAT, "port": port}, c)

        boat = by[("nmea-udp", "127.0.0.1", 10110)]
        self.check_udp(boat, 10110, True)
        self.assertIn("RMC", boat["sentences"])
        self.assertTrue(1.0 <= boat["rate"] <= 6.0, boat)  # sent at 3 lines/s
        pilot = by[("nmea-udp", "127.0.0.1", 2000)]
        self.check_udp(pilot, 2000, False)
        self.assertLessEqual(set(pilot["sentences"]), {"XDR", "ROT", "HDM"}, pilot)

        # "settings" is what Save takes: the announced TCP device goes live.
        r = self.bridge.save(**by[("nmea-tcp", BOAT, self.tcp.port)]["settings"])
        self.assertEqual(r.status, 200, r.body)
        wait_for(lambda: self.bridge.position()["status"] == "live", 20, what="a live position from Boat NMEA")

    def test_one_search_at_a_time_and_only_by_post(self):
        # Two searches 1 s apart: whichever the bridge took first runs (about
        # 3 s), the other is turned away.
        results = []
        first = threading.Thread(target=lambda: results.append(discover(self.bridge)))
        first.start()
        time.sleep(1.0)
        second = discover(self.bridge)
        first.join(DISCOVER_TIMEOUT + 5)
        self.assertFalse(first.is_alive())
        statuses = sorted([results[0].status, second.status])
        self.assertEqual(statuses, [200, 409], [results[0].body, second.body])
        busy = second if second.status == 409 else results[0]
        self.assertEqual(busy.json(), BUSY)
        self.check_answer(results[0] if results[0].status == 200 else second)
        # Once it is over, the next search runs.
        self.check_answer(discover(self.bridge))

        r = self.bridge.get("/api/discover")
        self.assertEqual((r.status, r.body), (405, b"method not allowed\n"))

    def test_running_udp_input_is_reported_and_not_paused(self):
        # With a backup GPS whose token must never come out of the search.
        secret = "backup-token-never-shown-4711"
        r = self.bridge.post_json("/api/config", {
            "protocol": "udp", "host": "", "port": 10110,
            "backup": {"protocol": "signalk", "host": "127.0.0.1", "port": 9, "token": secret}})
        self.assertEqual(r.status, 200, r.body)
        wait_for(lambda: self.bridge.position()["status"] == "live", 20, what="a live position on UDP 10110")

        results = []
        search = threading.Thread(target=lambda: results.append(discover(self.bridge)))
        search.start()
        seen = []
        while search.is_alive():
            seen.append(self.bridge.position()["status"])
            time.sleep(0.1)
        search.join()
        seen.append(self.bridge.position()["status"])
        self.assertEqual(set(seen), {"live"}, seen)

        answer = self.check_answer(results[0])
        figures("with the UDP input on 10110 running", answer)
        self.assertNotIn(secret, json.dumps(answer))
        udp = [c for c in answer["candidates"] if c["kind"] == "nmea-udp" and c["port"] == 10110]
        self.assertEqual(len(udp), 1, answer["candidates"])
        self.assertEqual(udp[0]["settings"], {"protocol": "udp", "host": "", "port": 10110})
        self.check_udp(udp[0], 10110, True, running=True)
        self.assertIn("RMC", udp[0]["sentences"])
        self.assertIn(("nmea-udp", 2000, False), [(c["kind"], c["port"], c["gps"]) for c in answer["candidates"]])
        # The input still runs on its own settings.
        self.assertEqual(self.bridge.status()["detail"], "Receiving UDP data from 127.0.0.1")


class DiscoverHostile(Contract):
    """A hostile responder beside a good announcer. The real Signal K server is
    not on this network: the hostile messages to the group hang its own
    announcer (signalk-server 2.23.0 spins at full CPU and stops answering
    HTTP), which is its fault, not the bridge's."""

    @classmethod
    def setUpClass(cls):
        cls.peers = []
        try:
            cls.tcp = NmeaDevice("tcp", "--bind", BOAT, "--loop")
            cls.peers.append(cls.tcp)
            cls.peers.append(ReadyPeer("tools/mdns-announcer", [ANNOUNCER, "--port", str(cls.tcp.port),
                                                                "--name", "Boat NMEA", "--address", BOAT]))
            cls.peers.append(NmeaDevice("udp", "--port", 10110, "--loop"))
            cls.hostile = ReadyPeer("tools/mdns-hostile", [HOSTILE, "--address", BOAT])
            cls.peers.append(cls.hostile)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for p in reversed(cls.peers):
            p.stop()
        cls.peers = []

    def test_broken_answers_are_dropped_and_the_good_ones_found(self):
        with Bridge() as bridge:
            bridge.wait_ready()
            asked = self.hostile.count("_nmea-0183._tcp.local")
            for run in (1, 2):
                answer = self.check_answer(discover(bridge))
                if run == 1:
                    figures("beside a hostile responder", answer)
                got = {(c["kind"], c["name"], c["host"], c["port"]) for c in answer["candidates"]}
                # Nothing of the hostile responder's broken services is a
                # candidate; the good announcer and sender are.
                self.assertEqual(got, {("nmea-tcp", "Boat NMEA", BOAT, self.tcp.port),
                                       ("nmea-udp", "NMEA over UDP, port 10110", "127.0.0.1", 10110)},
                                 json.dumps(answer["candidates"], indent=1))
            # The hostile responder answered the bridge's queries, and the
            # bridge is still there and answering.
            self.assertGreater(self.hostile.count("_nmea-0183._tcp.local"), asked, self.hostile.output())
            self.assertIsNone(bridge.proc.poll(), bridge.output())
            self.assertEqual(bridge.get("/api/ping").status, 200)


class DiscoverNothing(Contract):
    def test_no_peers_no_candidates(self):
        with Bridge() as bridge:
            bridge.wait_ready()
            answer = self.check_answer(discover(bridge))
            figures("no peers", answer)
            self.assertEqual(answer["candidates"], [])


class OnBoatNetwork(unittest.TestCase):
    """Runs this module again in a fresh boat network for each case."""

    def run_on_boat(self, case):
        env = dict(os.environ, ZELVAR_DISCOVER_CASE=case)
        r = subprocess.run([RUN_BOAT_NET, sys.executable, os.path.join(os.path.dirname(__file__), "run.py"),
                            "test_discover"], cwd=os.path.dirname(os.path.abspath(__file__)), env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=500)
        out = r.stdout.decode("utf-8", "replace")
        print(out, flush=True)
        if r.returncode == 77:
            unavailable("The boat network or one of its peers", out[-3000:])
        self.assertEqual(r.returncode, 0, "the run on the boat network failed (its output is above)")

    def test_peers(self):
        self.run_on_boat("peers")

    def test_no_peers(self):
        self.run_on_boat("empty")

    def test_hostile(self):
        self.run_on_boat("hostile")


# Only the cases for where this runs are loaded (a skipped one would show the
# whole test as skipped).
if ON_BOAT:
    del OnBoatNetwork
    if CASE != "peers":
        del DiscoverPeers
    if CASE != "empty":
        del DiscoverNothing
    if CASE != "hostile":
        del DiscoverHostile
else:
    del DiscoverPeers, DiscoverNothing, DiscoverHostile


if __name__ == "__main__":
    unittest.main()
