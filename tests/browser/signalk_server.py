#!/usr/bin/env python3
"""Starts the real Signal K server of the end-to-end tests for the browser
tests: prints PORT=<n> (and NMEA_PORT=<n> with --mdns) once it serves
navigation data, and stops it when standard input closes (the test process
ends or lets go of it).

  signalk_server.py [--mdns]

--mdns: the server announces itself by multicast DNS and listens on every
address, as on a boat (only inside scripts/run-boat-net.sh).

The server is the one the Python end-to-end tests use, started through their
helpers, so that both suites follow when it moves."""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from harness import SignalKServer  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mdns", action="store_true")
    args = parser.parse_args()
    srv = SignalKServer(mdns=True, bind="0.0.0.0") if args.mdns else SignalKServer()
    try:
        if srv.nmea_port is not None:
            print("NMEA_PORT=%d" % srv.nmea_port, flush=True)
        print("PORT=%d" % srv.port, flush=True)
        sys.stdin.read()
    finally:
        srv.stop()


if __name__ == "__main__":
    main()
