"""End-to-end tests of the walk's workers: a tree that changes while they
scan it ahead of the writer, an interruption in the middle of the walk, and
address-space limits under which threads may not be made."""

import os
import resource
import shutil
import signal
import subprocess
import tempfile
import threading
import unittest
import zipfile

from catalog_reader import checked_catalog
from test_catalog import CHILD_ENV, HANG_GUARD_SECONDS, TOOL, remove_tree

INTERRUPTED_COMMENT = b"zipcatalog: interrupted; this catalogue is partial"


def make_tree(root, directories, files_per_directory):
    for i in range(directories):
        directory = os.path.join(root, f"{i // 50:03d}", f"{i:05d}")
        os.makedirs(directory)
        for j in range(files_per_directory):
            with open(os.path.join(directory, f"f{j}"), "wb") as f:
                f.write(b"x" * j)


def sanitized():
    """Whether the tool is a sanitizer build, which reserves address space
    far beyond any such limit."""
    with open(TOOL, "rb") as tool:
        binary = tool.read()
    return b"libasan.so" in binary or b"libtsan.so" in binary


class WalkTest(unittest.TestCase):

    def setUp(self):
        self.assertTrue(TOOL, "ZIPCATALOG must name the zipcatalog binary")
        self.root = tempfile.mkdtemp(prefix="zipcatalog-walk-")
        self.addCleanup(remove_tree, self.root)
        self.source = os.path.join(self.root, "src")
        self.archive = os.path.join(self.root, "out.zip")

    def run_tool(self, **options):
        options.setdefault("stdout", subprocess.DEVNULL)
        options.setdefault("stderr", subprocess.PIPE)
        return subprocess.run([TOOL, self.source, self.archive],
                              env=CHILD_ENV, timeout=HANG_GUARD_SECONDS,
                              **options)

    def test_a_tree_that_changes_during_the_walk_loses_nothing_that_stayed(
            self):
        make_tree(self.source, 400, 5)
        # The even top directories change; the odd ones, walked between
        # them, stay as they are, and so must be catalogued whole.
        changing = [f"{top:03d}" for top in range(0, 8, 2)]
        stayed = {}
        for top in range(1, 8, 2):
            stayed[f"{top:03d}/".encode()] = 0
            for i in range(top * 50, top * 50 + 50):
                stayed[f"{top:03d}/{i:05d}/".encode()] = 0
                for j in range(5):
                    stayed[f"{top:03d}/{i:05d}/f{j}".encode()] = j
        stop = threading.Event()

        def change_the_tree():
            # Directories renamed away and back, and whole subtrees made and
            # removed, while the workers list ahead of the writer.
            turn = 0
            while not stop.is_set():
                directory = os.path.join(self.source,
                                         changing[turn % len(changing)])
                moved = directory + "-moved"
                made = os.path.join(directory, "made")
                try:
                    os.rename(directory, moved)
                    os.rename(moved, directory)
                    os.makedirs(os.path.join(made, "inner"))
                    with open(os.path.join(made, "inner", "f"), "wb"):
                        pass
                    shutil.rmtree(made)
                except OSError:
                    pass
                turn += 1

        changer = threading.Thread(target=change_the_tree)
        changer.start()
        try:
            for _ in range(8):
                result = self.run_tool()
                # Some of the tree may be gone when its turn comes: reported,
                # never a failed run.
                self.assertIn(result.returncode, (0, 1), result.stderr)
                catalogued = {entry.name: entry.size for entry in
                              checked_catalog(self, self.archive).entries}
                with zipfile.ZipFile(self.archive) as z:
                    self.assertEqual(len(catalogued), len(z.infolist()))
                # Every entry that existed throughout the run, at its true
                # size.
                self.assertEqual(stayed, {name: catalogued.get(name)
                                          for name in stayed})
        finally:
            stop.set()
            changer.join()

    def test_interruption_in_the_middle_of_the_walk(self):
        make_tree(self.source, 4000, 10)
        run = subprocess.Popen([TOOL, self.source, self.archive],
                               env=CHILD_ENV, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
        try:
            run.stdout.readline()  # the walk has begun
            run.send_signal(signal.SIGINT)
            _, errors = run.communicate(timeout=HANG_GUARD_SECONDS)
        finally:
            run.kill()
            run.wait()
        if run.returncode == 0:
            self.skipTest("the walk ended before the signal came")
        self.assertEqual(-signal.SIGINT, run.returncode, errors)
        self.assertEqual(b"zipcatalog: interrupted; the archive holds only "
                         b"what was catalogued before\n", errors)
        with zipfile.ZipFile(self.archive) as z:
            self.assertEqual(INTERRUPTED_COMMENT, z.comment)
            self.assertLess(len(z.infolist()), 44000)

    def test_low_address_space_limits_never_abort(self):
        if sanitized():
            self.skipTest("a sanitizer build cannot run under the limits")
        make_tree(self.source, 400, 20)
        for megabytes in (6, 8, 12, 16, 24):
            def limit(size=megabytes << 20):
                resource.setrlimit(resource.RLIMIT_AS, (size, size))

            result = self.run_tool(preexec_fn=limit)
            with self.subTest(megabytes=megabytes):
                # Status 1 says what ran out; status 2 only if the archive
                # could not even be made.
                self.assertIn(result.returncode, (0, 1, 2), result.stderr)
                # Listings that could not be held, then at most one word
                # on why the walk ended.
                for message in result.stderr.decode().splitlines()[:-1]:
                    self.assertTrue(message.endswith(
                        ": cannot list directory: out of memory"), message)
                if result.returncode != 2:
                    with zipfile.ZipFile(self.archive) as z:
                        entries = len(z.infolist())
                    if result.returncode == 0:
                        self.assertEqual(8000 + 400 + 8, entries)


if __name__ == "__main__":
    unittest.main()
