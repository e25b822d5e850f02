#!/usr/bin/env python3
"""Starts the real Signal K server of the end-to-end tests for the browser
tests: prints PORT=<n> once it serves navigation data, and stops it when
standard input closes (the test process ends or lets go of it).

The server is the one the Python end-to-end tests use, started through their
helpers, so that both suites follow when it moves."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from harness import SignalKServer  # noqa: E402


def main():
    srv = SignalKServer()
    try:
        print("PORT=%d" % srv.port, flush=True)
        sys.stdin.read()
    finally:
        srv.stop()


if __name__ == "__main__":
    main()
