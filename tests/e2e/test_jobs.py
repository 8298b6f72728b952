"""End-to-end tests of -j N and --jobs=N: the same catalogue, lines and
messages for any number of workers, the options only where three or more
arguments are given, and usage errors for what they cannot take."""

import os
import resource
import subprocess
import tempfile
import unittest

from catalog_reader import checked_catalog, masked
from test_catalog import make_file, remove_tree, run, unprivileged_tool
from test_catalog import CHILD_ENV, HANG_GUARD_SECONDS, TOOL

USAGE = "zipcatalog: usage: zipcatalog [-j N] SOURCE_DIR ARCHIVE"
RANGE = ": the number of workers is a whole number from 0 to 1024"


class JobsTest(unittest.TestCase):

    def setUp(self):
        self.assertTrue(TOOL, "ZIPCATALOG must name the zipcatalog binary")
        self.root = tempfile.mkdtemp(prefix="zipcatalog-jobs-")
        self.addCleanup(remove_tree, self.root)
        self.source = os.path.join(self.root, "src")
        os.mkdir(self.source)

    def path(self, *parts):
        return os.path.join(self.source, *parts)

    def outcome(self, *args, user=None, tool=TOOL, descriptors=None):
        """The status, stdout, stderr and archive (directory times masked)
        of a run that writes out/out.zip, under a limit of |descriptors|
        where given."""
        archive = os.path.join(self.root, "out", "out.zip")

        def limit():
            if descriptors:
                resource.setrlimit(resource.RLIMIT_NOFILE,
                                   (descriptors, descriptors))

        result = subprocess.run(
            [tool, *args, "src", archive], cwd=self.root, env=CHILD_ENV,
            capture_output=True, timeout=HANG_GUARD_SECONDS, user=user,
            preexec_fn=limit)
        checked_catalog(self, archive)
        with open(archive, "rb") as f:
            return (result.returncode, result.stdout, result.stderr,
                    masked(f.read()))

    def assertSameRun(self, expected, outcome):
        self.assertEqual(expected[:3], outcome[:3])
        self.assertTrue(expected[3] == outcome[3], "the archives differ")

    def test_any_number_of_workers_gives_the_default_run(self):
        user, tool = unprivileged_tool(self.root)
        os.mkdir(os.path.join(self.root, "out"))
        os.chmod(os.path.join(self.root, "out"), 0o777)
        # Enough directories for every worker, and failures among them.
        for d in range(120):
            for f in range(12):
                make_file(self.path(f"d{d // 10}", f"e{d}", f"f{f}"), f)
        make_file(self.path("d3", "locked", "x"), 1)
        os.chmod(self.path("d3", "locked"), 0)
        make_file(self.path("d5", "blind", "y"), 1)
        os.chmod(self.path("d5", "blind"), 0o644)
        os.symlink("nowhere", self.path("d7", "dangling"))
        os.symlink("..", self.path("d8", "up"))

        default = self.outcome(user=user, tool=tool)
        self.assertEqual(1, default[0], default[2])
        self.assertEqual(4, len(default[2].splitlines()), default[2])

        for options in (["-j", "0"], ["-j1"], ["--jobs=8"], ["-j", "64"],
                        ["--jobs", "1024"]):
            with self.subTest(options=options):
                self.assertSameRun(
                    default, self.outcome(*options, user=user, tool=tool))
        # Past what the descriptors hold, fewer run, and nothing is said.
        self.assertSameRun(default, self.outcome("-j", "1024", user=user,
                                                 tool=tool, descriptors=64))

    def test_two_arguments_keep_their_meaning(self):
        os.mkdir(os.path.join(self.root, "-j4"))
        make_file(os.path.join(self.root, "-j4", "f"), 1)
        for args in (["-j4", "out.zip"], ["--", "-j4", "out.zip"],
                     ["-j2", "--", "-j4", "out.zip"]):
            with self.subTest(args=args):
                result = run([TOOL, *args], cwd=self.root)

                self.assertEqual((0, b"\n", b""), (result.returncode,
                                                   result.stdout,
                                                   result.stderr))
                catalog = checked_catalog(
                    self, os.path.join(self.root, "out.zip"))
                self.assertEqual([b"f"], [e.name for e in catalog.entries])
                os.remove(os.path.join(self.root, "out.zip"))

    def test_usage_errors(self):
        cases = [
            (["-j", "1025", "src", "out.zip"], ["-j 1025" + RANGE]),
            (["--jobs=-1", "src", "out.zip"], ["--jobs=-1" + RANGE]),
            (["-jfour", "src", "out.zip"], ["-jfour" + RANGE]),
            # The value left out: the source is taken for it.
            (["-j", "src", "out.zip"], ["-j src" + RANGE]),
            (["-k", "src", "out.zip"], ["-k: unknown option"]),
            (["--help", "src", "out.zip"], ["--help: unknown option"]),
            # No archive is left once the options are read.
            (["-j", "4", "src"], []),
        ]
        for args, problems in cases:
            with self.subTest(args=args):
                result = run([TOOL, *args], cwd=self.root)

                self.assertEqual(2, result.returncode, result.stderr)
                self.assertEqual(b"", result.stdout)
                self.assertEqual(
                    [f"zipcatalog: {problem}" for problem in problems] +
                    [USAGE], result.stderr.decode().splitlines())
                self.assertEqual(["src"], os.listdir(self.root))


if __name__ == "__main__":
    unittest.main()
