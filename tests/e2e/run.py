"""Runs one end-to-end test module, as ctest does: python3 run.py test_x.

Exits 0 when every case passed, 1 on a failure or error, and 77 when nothing
failed but a case was skipped (ctest then shows the test as skipped, not as
passed). In CI (CI=true) a skipped case fails the run: nothing is skipped
there without notice."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def main():
    if len(sys.argv) != 2:
        print("usage: run.py TEST_MODULE", file=sys.stderr)
        return 2
    suite = unittest.defaultTestLoader.loadTestsFromName(sys.argv[1])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.testsRun == 0:
        print("no test ran", file=sys.stderr)
        return 1
    if result.skipped:
        print("\n%d of %d cases SKIPPED:" % (len(result.skipped), result.testsRun), file=sys.stderr)
        for test, reason in result.skipped:
            print("  %s: %s" % (test.id(), reason), file=sys.stderr)
        if os.environ.get("CI") == "true":
            print("CI=true: a skipped case counts as a failure", file=sys.stderr)
            return 1
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
