"""End-to-end tests: failures and signals while the central directory goes
to its scratch file or is copied from it into the archive. A full disk or
a file-size limit is the archive's failure; an interruption during the copy
leaves a whole catalogue; a killed run leaves no scratch file."""

import os
import resource
import signal
import subprocess
import tempfile
import threading
import unittest

from catalog_reader import checked_catalog
from small_disk import mount_tmpfs
from test_catalog import CHILD_ENV, HANG_GUARD_SECONDS, TOOL, remove_tree
from test_spill import drain, make_held_tree, scratch_files, start_held

MIB = 1 << 20
CENTRAL_SIGNATURE = b"PK\x01\x02"


class SpillFailureTest(unittest.TestCase):

    def setUp(self):
        self.assertTrue(TOOL, "ZIPCATALOG must name the zipcatalog binary")
        self.root = tempfile.mkdtemp(prefix="zipcatalog-spill-failures-")
        self.addCleanup(remove_tree, self.root)
        self.source = os.path.join(self.root, "src")
        self.entries = make_held_tree(self.source)
        self.tmpdir = os.path.join(self.root, "tmp")
        os.mkdir(self.tmpdir)
        self.env = dict(CHILD_ENV, TMPDIR=self.tmpdir)

    def run_tool(self, archive, **options):
        return subprocess.run([TOOL, self.source, archive], env=self.env,
                              stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE,
                              timeout=HANG_GUARD_SECONDS, **options)

    def reference(self):
        """Where the central directory starts and how long it is, from a
        run with room for it all."""
        archive = os.path.join(self.root, "reference.zip")
        result = self.run_tool(archive)
        self.assertEqual((0, b""), (result.returncode, result.stderr))
        _, cd_size, cd_offset = checked_catalog(self, archive).end
        return cd_offset, cd_size

    def assertFailedWith(self, result, archive, reason):
        self.assertEqual(2, result.returncode, result.stderr)
        self.assertEqual(f"zipcatalog: {archive}: cannot write: {reason}\n",
                         result.stderr.decode())

    def test_a_full_disk_while_spilling_and_while_copying(self):
        cd_offset, cd_size = self.reference()
        cases = [
            # The first spill, of 3.9 MiB, finds no room; the entries
            # written so far, about 4 MB, had it.
            ("while spilling", 6 * MIB, lambda size: size < 5 * MIB),
            # The entries and the scratch file fit, but not the copy.
            ("while copying", cd_offset + cd_size + MIB,
             lambda size: size > cd_offset),
        ]
        for what, disk_size, where in cases:
            with self.subTest(what):
                disk = os.path.join(self.root, what.replace(" ", "-"))
                mount_tmpfs(self, disk, size=str(disk_size))
                archive = os.path.join(disk, "out.zip")
                result = self.run_tool(archive)
                self.assertFailedWith(result, archive,
                                      "No space left on device")
                size = os.path.getsize(archive)
                self.assertTrue(where(size), f"{size} bytes of archive")
                self.assertEqual(["out.zip"], os.listdir(disk))

    def test_a_file_size_limit_while_copying(self):
        cd_offset, _ = self.reference()
        limit = cd_offset + MIB

        def limit_file_size():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        archive = os.path.join(self.root, "out.zip")
        result = self.run_tool(archive, preexec_fn=limit_file_size)
        self.assertFailedWith(result, archive, "File too large")
        self.assertLess(cd_offset, os.path.getsize(archive))
        self.assertEqual([], os.listdir(self.tmpdir))

    def test_the_least_descriptor_limits_lose_nothing_to_the_scratch_file(self):
        # Under 6 descriptors the walk needs the one the scratch file would
        # take, and the central directory stays in memory; under 7 both
        # have theirs.
        for limit in (6, 7):
            def limit_descriptors():
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

            with self.subTest(limit=limit):
                archive = os.path.join(self.root, "out.zip")
                result = self.run_tool(archive, preexec_fn=limit_descriptors)
                self.assertEqual((0, b""), (result.returncode, result.stderr))
                self.assertEqual(self.entries,
                                 len(checked_catalog(self, archive).names))

    def test_interruption_while_copying_leaves_a_whole_catalogue(self):
        # The archive goes to a FIFO that is not read once the central
        # directory begins: the run is held in the copy, most of which
        # comes from the scratch file, when the signal comes; the FIFO is
        # read on at once, so that the archive still takes its bytes.
        for signal_number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signal_number.name):
                fifo = os.path.join(self.root, signal_number.name)
                os.mkfifo(fifo)
                process = subprocess.Popen(
                    [TOOL, self.source, fifo], env=self.env,
                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                self.addCleanup(process.kill)
                received = bytearray()
                with open(fifo, "rb") as reader:
                    while CENTRAL_SIGNATURE not in received[-MIB:]:
                        chunk = reader.read1(65536)
                        self.assertTrue(chunk, "the archive ended early")
                        received += chunk
                    self.assertEqual(1, len(scratch_files(self.tmpdir)))
                    process.send_signal(signal_number)
                    received += reader.read()
                _, errors = process.communicate(timeout=HANG_GUARD_SECONDS)
                self.assertEqual(-signal_number, process.returncode, errors)
                self.assertEqual(b"", errors)
                archive = os.path.join(self.root, "out.zip")
                with open(archive, "wb") as f:
                    f.write(received)
                # No comment: the catalogue is whole.
                self.assertEqual(self.entries,
                                 len(checked_catalog(self, archive).names))
                self.assertEqual([], os.listdir(self.tmpdir))

    def test_a_killed_run_leaves_no_scratch_file(self):
        # Held by its standard output once the central directory is in the
        # scratch file: beside the archive, or in TMPDIR for a FIFO.
        fifo = os.path.join(self.root, "fifo")
        os.mkfifo(fifo)
        for archive, scratch_directory in (
                (os.path.join(self.root, "out.zip"), self.root),
                (fifo, self.tmpdir)):
            with self.subTest(archive=archive):
                reading = threading.Thread(target=drain_fifo, args=(fifo,))
                if archive == fifo:
                    reading.start()
                process, reader = start_held(
                    self, [TOOL, self.source, archive], self.env)
                self.assertEqual(1, len(scratch_files(scratch_directory)))
                process.kill()
                process.wait()
                drain(reader).join()
                if archive == fifo:
                    reading.join()
                self.assertEqual([], scratch_files(scratch_directory))
                self.assertEqual(
                    ["fifo", "out.zip", "src", "tmp"] if archive != fifo
                    else ["fifo", "src", "tmp"], sorted(os.listdir(self.root)))
                self.assertEqual([], os.listdir(self.tmpdir))
                if archive != fifo:
                    os.remove(archive)


def drain_fifo(fifo):
    with open(fifo, "rb") as reader:
        while reader.read(65536):
            pass


if __name__ == "__main__":
    unittest.main()
