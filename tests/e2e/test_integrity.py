"""End-to-end tests: the archive stays whole whatever happens around the run:
closed or failing standard streams, a full disk, a second run on the same
archive, links to the archive, and special files in the tree."""

import fcntl
import os
import resource
import subprocess
import tempfile
import termios
import time
import unittest
import zipfile

from catalog_reader import checked_catalog
from small_disk import mount_tmpfs
from test_catalog import CHILD_ENV, HANG_GUARD_SECONDS, TOOL, remove_tree

PIPE_CAPACITY = 65536


def make_tree(root, directories, name_length=20):
    """|directories| subdirectories with one small file each; the directory
    lines run to about |name_length| bytes apiece."""
    os.makedirs(root)
    for i in range(directories):
        directory = os.path.join(root, f"{i:05d}".ljust(name_length, "d"))
        os.mkdir(directory)
        with open(os.path.join(directory, "f"), "wb") as f:
            f.write(b"x")
    return 2 * directories


def start_held_run(test, args, until=lambda: True, **options):
    """Starts the tool with |args| and a standard output that nobody reads,
    and returns the process and the pipe's reading end once the pipe is full
    and |until()| holds: the run is then held until the pipe is read. The
    tree must print more directory lines than the pipe takes."""
    reader, writer = os.pipe()
    process = subprocess.Popen([TOOL, *args], stdout=writer,
                               stderr=subprocess.PIPE, env=CHILD_ENV,
                               **options)
    os.close(writer)
    test.addCleanup(process.stderr.close)
    test.addCleanup(process.wait)
    test.addCleanup(process.kill)
    wait_until_held(test, process, reader, until)
    return process, reader


def wait_until_held(test, process, reader, until=lambda: True,
                    full=PIPE_CAPACITY):
    """Returns once the pipe |reader| reads from holds |full| bytes and
    |until()| holds: |process|, writing to it, is then held until it is
    read."""
    waiting = bytearray(4)
    deadline = time.monotonic() + HANG_GUARD_SECONDS
    while True:
        fcntl.ioctl(reader, termios.FIONREAD, waiting)
        if int.from_bytes(waiting, "little") >= full and until():
            return
        test.assertLess(time.monotonic(), deadline, "the run was never held")
        test.assertIsNone(process.poll(), "the run did not wait")
        time.sleep(0.01)


class IntegrityTest(unittest.TestCase):

    def setUp(self):
        self.assertTrue(TOOL, "ZIPCATALOG must name the zipcatalog binary")
        self.root = tempfile.mkdtemp(prefix="zipcatalog-integrity-")
        self.addCleanup(remove_tree, self.root)
        self.source = os.path.join(self.root, "src")
        self.archive = os.path.join(self.root, "out.zip")

    def run_tool(self, source=None, archive=None, **options):
        options.setdefault("stdout", subprocess.DEVNULL)
        options.setdefault("stderr", subprocess.PIPE)
        return subprocess.run([TOOL, source or self.source,
                               archive or self.archive],
                              env=CHILD_ENV, timeout=HANG_GUARD_SECONDS,
                              **options)

    def assertWhole(self, entries, archive=None):
        """Every reader and our own byte check see |entries| entries."""
        archive = archive or self.archive
        self.assertEqual(entries, len(checked_catalog(self, archive).names))
        with zipfile.ZipFile(archive) as z:
            self.assertEqual(entries, len(z.infolist()))
        if entries:  # 7z calls an archive with no entries an error
            listing = subprocess.run(["7z", "l", archive],
                                     capture_output=True)
            self.assertEqual(0, listing.returncode, listing.stdout)

    def assertOneMessage(self, result, text):
        lines = result.stderr.decode().splitlines()
        self.assertEqual(1, len(lines), lines)
        self.assertTrue(lines[0].startswith("zipcatalog: "), lines)
        self.assertIn(text, lines[0])

    def test_closed_standard_streams_never_reach_the_archive(self):
        # More directory lines than stdio buffers, so that they are written
        # out during the walk.
        entries = make_tree(self.source, 600)
        cases = [
            # (the descriptor closed, status, what stderr says)
            (1, 1, "standard output: Bad file descriptor"),
            (2, 0, None),
            (0, 0, ""),
        ]
        for closed, status, message in cases:
            with self.subTest(closed=closed):
                result = self.run_tool(preexec_fn=lambda: os.close(closed))
                self.assertEqual(status, result.returncode, result.stderr)
                if message is not None:
                    self.assertEqual(message, result.stderr.decode().strip()
                                     .removeprefix("zipcatalog: "))
                self.assertWhole(entries)

    def test_standard_output_that_fails_leaves_a_complete_archive(self):
        entries = make_tree(self.source, 3000)
        reader, writer = os.pipe()
        os.close(reader)
        cases = [("a pipe whose reader has gone", writer, "Broken pipe")]
        with open("/dev/full", "wb") as full:
            cases.append(("/dev/full", full, "No space left on device"))
            for label, stdout, reason in cases:
                with self.subTest(stdout=label):
                    result = self.run_tool(stdout=stdout)
                    self.assertEqual(1, result.returncode, result.stderr)
                    self.assertOneMessage(result, "standard output: " + reason)
                    self.assertWhole(entries)
        os.close(writer)

    def test_failed_archive_write_ends_the_run_with_one_message(self):
        # About 2.5 MB of archive: more than the output buffer holds, so the
        # write fails in the middle of the walk.
        make_tree(self.source, 6000, name_length=200)
        limit = 1 << 20

        def limit_file_size():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        result = self.run_tool(preexec_fn=limit_file_size)
        self.assertEqual(2, result.returncode, result.stderr)
        self.assertOneMessage(result, f"{self.archive}: cannot write: "
                                      "File too large")

        small = os.path.join(self.root, "small")
        mount_tmpfs(self, small)
        archive = os.path.join(small, "out.zip")
        result = self.run_tool(archive=archive)
        self.assertEqual(2, result.returncode, result.stderr)
        self.assertOneMessage(result, f"{archive}: cannot write: "
                                      "No space left on device")

    def test_second_run_on_a_held_archive_leaves_it_alone(self):
        # The first run is held mid-walk by a standard output nobody reads:
        # its lines are more than the pipe holds.
        entries = make_tree(self.source, 1000, name_length=100)
        other = os.path.join(self.root, "other")
        make_tree(other, 3)
        first, reader = start_held_run(self, [self.source, self.archive])
        with open(self.archive, "rb") as f:
            held = f.read()

        second = self.run_tool(source=other)

        self.assertEqual(2, second.returncode, second.stderr)
        self.assertEqual(f"zipcatalog: {self.archive}: in use by another "
                         "process\n", second.stderr.decode())
        with open(self.archive, "rb") as f:
            self.assertEqual(held, f.read())
        with os.fdopen(reader, "rb") as lines:
            self.assertEqual(1001, len(lines.read().splitlines()))
        _, errors = first.communicate(timeout=HANG_GUARD_SECONDS)
        self.assertEqual((0, b""), (first.returncode, errors))
        self.assertWhole(entries)

    def test_archive_on_a_terminal_is_refused_untouched(self):
        os.makedirs(self.source)
        master, terminal = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, terminal)
        name = os.ttyname(terminal)

        result = self.run_tool(archive=name)

        self.assertEqual(2, result.returncode, result.stderr)
        self.assertEqual(f"zipcatalog: {name}: is a terminal; the archive "
                         "would be binary on the screen\n",
                         result.stderr.decode())
        os.set_blocking(master, False)
        with self.assertRaises(BlockingIOError):
            os.read(master, 1)

    def test_archive_larger_than_a_pipe_goes_through_pipes_whole(self):
        # The archive is opened without waiting, which its writes must not
        # inherit: more than a pipe holds goes out in one write.
        entries = make_tree(self.source, 600)
        piped = self.run_tool(archive="/dev/stdout", stdout=subprocess.PIPE)
        self.assertEqual(0, piped.returncode, piped.stderr)
        self.assertGreater(len(piped.stdout), PIPE_CAPACITY)
        fifo = os.path.join(self.root, "fifo")
        os.mkfifo(fifo)
        # A FIFO's writer waits for its reader.
        run = subprocess.Popen([TOOL, self.source, fifo],
                               stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, env=CHILD_ENV)
        self.addCleanup(run.kill)
        time.sleep(0.2)
        self.assertIsNone(run.poll(), "the run did not wait for a reader")
        with open(fifo, "rb") as reader:
            through_fifo = reader.read()
        _, errors = run.communicate(timeout=HANG_GUARD_SECONDS)
        self.assertEqual((0, b""), (run.returncode, errors))
        for label, data in [("/dev/stdout", piped.stdout),
                            ("FIFO", through_fifo)]:
            with self.subTest(through=label):
                with open(self.archive, "wb") as f:
                    f.write(data)
                self.assertWhole(entries)

    def test_links_to_the_archive_are_not_catalogued(self):
        os.makedirs(os.path.join(self.source, "sub"))
        with open(os.path.join(self.source, "a"), "wb"):
            pass
        with open(self.archive, "wb") as f:
            f.write(b"an earlier archive")
        os.link(self.archive, os.path.join(self.source, "sub", "hard.zip"))
        os.symlink(self.archive, os.path.join(self.source, "soft.zip"))

        result = self.run_tool()

        self.assertEqual(0, result.returncode, result.stderr)
        self.assertOneMessage(result, "is the archive being written")
        self.assertEqual([b"a", b"sub/"], checked_catalog(
            self, self.archive).names)
        # Overwritten in place: the link still leads to it.
        self.assertTrue(os.path.samefile(
            self.archive, os.path.join(self.source, "sub", "hard.zip")))

    def test_deep_tree_under_a_low_descriptor_limit(self):
        # The walk keeps directories open; it must leave room for the rest.
        path = self.source
        for depth in range(80):
            path = os.path.join(path, f"d{depth}")
            os.makedirs(path)
            with open(os.path.join(path, "f"), "wb"):
                pass

        def limit_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (16, 16))

        result = self.run_tool(preexec_fn=limit_descriptors)
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertWhole(160)

    def test_archive_written_to_standard_output_holds_no_listing(self):
        entries = make_tree(self.source, 600)
        archive = os.path.join(self.root, "piped.zip")
        with open(archive, "wb") as piped:
            result = self.run_tool(archive="/dev/stdout", stdout=piped)
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertOneMessage(result, "standard output is the archive")
        self.assertWhole(entries, archive)

    def test_standard_output_is_set_aside_only_where_it_is_the_archive(self):
        entries = make_tree(self.source, 3)
        cases = [
            # (archive, standard output, said)
            ("/dev/stdout", subprocess.PIPE, True),
            # A device keeps no bytes: the lines and the archive both go.
            ("/dev/null", subprocess.DEVNULL, False),
            ("/dev/stdout", subprocess.DEVNULL, False),
        ]
        for archive, stdout, said in cases:
            with self.subTest(archive=archive, stdout=stdout):
                result = self.run_tool(archive=archive, stdout=stdout)

                self.assertEqual(0, result.returncode, result.stderr)
                if said:
                    self.assertOneMessage(result,
                                          "standard output is the archive")
                    piped = os.path.join(self.root, "piped.zip")
                    with open(piped, "wb") as f:
                        f.write(result.stdout)
                    self.assertWhole(entries, piped)
                else:
                    self.assertEqual(b"", result.stderr)

    def test_fifo_with_a_waiting_writer_is_left_waiting(self):
        os.makedirs(self.source)
        fifo = os.path.join(self.source, "fifo")
        os.mkfifo(fifo)
        writer = subprocess.Popen(["sh", "-c", 'echo waiting >"$0"', fifo])
        self.addCleanup(writer.wait)
        self.addCleanup(writer.kill)

        result = self.run_tool()

        self.assertEqual(1, result.returncode, result.stderr)
        self.assertOneMessage(result, f"{fifo}: not a regular file")
        self.assertWhole(0)
        time.sleep(0.2)
        self.assertIsNone(writer.poll(), "opening the FIFO released its writer")


if __name__ == "__main__":
    unittest.main()
