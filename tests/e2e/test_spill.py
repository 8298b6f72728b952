"""End-to-end tests: a central directory too large for the memory the run
gives it goes to a scratch file, beside the archive where its directory
takes one, else in $TMPDIR, and is copied into the archive at the end. The
scratch file is never catalogued and never left behind."""

import os
import subprocess
import tempfile
import threading
import unittest
import zipfile

from catalog_reader import checked_catalog
from test_catalog import CHILD_ENV, HANG_GUARD_SECONDS, TOOL, remove_tree
from test_catalog import unprivileged_tool
from test_integrity import PIPE_CAPACITY, wait_until_held

# Names as long as a file system takes, so that a few thousand entries make
# a central directory of several MiB, past the 4 MiB the run keeps in
# memory.
LONG = 250
# A write to a pipe of up to this many bytes goes in whole or waits.
PIPE_BUF = 4096


def make_held_tree(root, directories=400, files=60):
    """|directories| directories of |files| empty files each, all with long
    names: the directory lines fill a pipe after about 260 directories, when
    the central directory has long passed what the run keeps in memory.
    Returns the entry count."""
    for i in range(directories):
        directory = os.path.join(root, f"{i:03d}".ljust(LONG, "d"))
        os.makedirs(directory)
        for j in range(files):
            open(os.path.join(directory, f"{j:03d}".ljust(LONG, "f")),
                 "wb").close()
    return directories * (files + 1)


def scratch_files(directory):
    """The files open in any process that lie, removed, in |directory|, each
    as (target, size): a scratch file, unnamed or named and removed."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        fds = f"/proc/{pid}/fd"
        try:
            names = os.listdir(fds)
        except OSError:
            continue
        for fd in names:
            try:
                target = os.readlink(os.path.join(fds, fd))
                size = os.stat(os.path.join(fds, fd)).st_size
            except OSError:
                continue
            if (target.startswith(directory + "/") and
                    target.endswith(" (deleted)")):
                found.append((target, size))
    return found


def start_held(test, argv, env, user=None):
    """Starts |argv| with |env| and a standard output nobody reads, and
    returns the process and the pipe once the run is held by it."""
    reader, writer = os.pipe()
    process = subprocess.Popen(argv, stdout=writer, stderr=subprocess.PIPE,
                               env=env, user=user)
    os.close(writer)
    test.addCleanup(process.stderr.close)
    test.addCleanup(process.wait)
    test.addCleanup(process.kill)
    # A write that no longer fits waits whole: the pipe may hold less.
    wait_until_held(test, process, reader, full=PIPE_CAPACITY - PIPE_BUF)
    return process, reader


def drain(reader):
    """Reads the pipe |reader| to its end, on a thread of its own."""
    def read_all():
        while os.read(reader, PIPE_CAPACITY):
            pass
        os.close(reader)
    thread = threading.Thread(target=read_all)
    thread.start()
    return thread


class SpillTest(unittest.TestCase):

    def setUp(self):
        self.assertTrue(TOOL, "ZIPCATALOG must name the zipcatalog binary")
        self.root = tempfile.mkdtemp(prefix="zipcatalog-spill-")
        self.addCleanup(remove_tree, self.root)
        self.source = os.path.join(self.root, "src")
        self.tmpdir = os.path.join(self.root, "tmp")
        os.mkdir(self.tmpdir)
        os.chmod(self.tmpdir, 0o1777)
        self.env = dict(CHILD_ENV, TMPDIR=self.tmpdir)

    def assertWhole(self, archive, entries):
        self.assertEqual(entries, len(checked_catalog(self, archive).names))
        with zipfile.ZipFile(archive) as z:
            self.assertEqual(entries, len(z.infolist()))
        listing = subprocess.run(["7z", "l", archive], capture_output=True)
        self.assertEqual(0, listing.returncode, listing.stdout)

    def held_run(self, archive, scratch_directory, user=None, tool=TOOL):
        """Runs |tool| on the source into |archive|, held by its standard
        output once its central directory has gone to the scratch file,
        which must lie in |scratch_directory| and hold part of it; returns
        the status and standard error once it ends."""
        process, reader = start_held(self, [tool, self.source, archive],
                                     self.env, user)
        scratch = scratch_files(scratch_directory)
        self.assertEqual(1, len(scratch), scratch)
        self.assertGreater(scratch[0][1], 0, "nothing went to the file")
        drainer = drain(reader)
        _, errors = process.communicate(timeout=HANG_GUARD_SECONDS)
        drainer.join()
        return process.returncode, errors

    def test_archive_inside_the_tree_keeps_its_scratch_file_beside_it(self):
        entries = make_held_tree(self.source)
        archive = os.path.join(self.source, "out.zip")
        status, errors = self.held_run(archive, self.source)
        self.assertEqual(0, status, errors)
        self.assertEqual(f"zipcatalog: {archive}: is the archive being "
                         f"written; not catalogued\n", errors.decode())
        self.assertWhole(archive, entries)
        self.assertEqual(["out.zip"], [name for name in os.listdir(self.source)
                                       if not name[0].isdigit()])
        self.assertEqual([], os.listdir(self.tmpdir))

    def test_closed_standard_streams_are_never_the_scratch_file(self):
        # Lines written to standard output would land in the central
        # directory if the scratch file took its place.
        entries = make_held_tree(self.source)
        archive = os.path.join(self.root, "out.zip")

        def close_standard_streams():
            for descriptor in (0, 1, 2):
                os.close(descriptor)

        result = subprocess.run([TOOL, self.source, archive], env=self.env,
                                preexec_fn=close_standard_streams,
                                timeout=HANG_GUARD_SECONDS)
        # Standard output fails: reopened, read-only, on /dev/null.
        self.assertEqual(1, result.returncode)
        self.assertWhole(archive, entries)

    def test_archive_on_a_fifo_has_its_scratch_file_in_tmpdir(self):
        entries = make_held_tree(self.source)
        fifo = os.path.join(self.root, "fifo")
        os.mkfifo(fifo)
        received = []

        def read_fifo():
            with open(fifo, "rb") as f:
                received.append(f.read())
        reading = threading.Thread(target=read_fifo)
        reading.start()
        status, errors = self.held_run(fifo, self.tmpdir)
        reading.join()
        self.assertEqual((0, b""), (status, errors))
        archive = os.path.join(self.root, "out.zip")
        with open(archive, "wb") as f:
            f.write(received[0])
        self.assertWhole(archive, entries)
        self.assertEqual([], os.listdir(self.tmpdir))

    def test_archive_in_a_read_only_directory_has_its_scratch_in_tmpdir(self):
        user, tool = unprivileged_tool(self.root)
        entries = make_held_tree(self.source)
        directory = os.path.join(self.root, "read-only")
        os.mkdir(directory)
        archive = os.path.join(directory, "out.zip")
        with open(archive, "wb"):
            pass
        os.chmod(archive, 0o666)
        os.chmod(directory, 0o555)
        status, errors = self.held_run(archive, self.tmpdir, user, tool)
        self.assertEqual((0, b""), (status, errors))
        self.assertWhole(archive, entries)
        self.assertEqual(["out.zip"], os.listdir(directory))
        self.assertEqual([], os.listdir(self.tmpdir))


if __name__ == "__main__":
    unittest.main()
