"""Prints the id of every check in the modules named, one a line, for
CMake to make each a test of its own."""

import sys
import unittest


def ids(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from ids(test)
        else:
            yield test.id()


for module in sys.argv[1:]:
    for test_id in ids(unittest.defaultTestLoader.loadTestsFromName(module)):
        print(test_id)
