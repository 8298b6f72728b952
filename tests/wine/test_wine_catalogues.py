"""The Windows build under Wine: its unit tests, and catalogues that must
match the Linux build's whichever way Windows spells the source directory
(a device path too) and whatever the system code page, the archive inside
the tree, a missing source, ZIP64 records and Ctrl+C in the middle of the
walk."""

import os
import signal
import subprocess
import time
import unittest

from catalog_reader import CatalogError, entry_lines, read_catalog
from wine_fixture import (COLON_TREE, EXE, HARD_NAMES, HARD_TIMES,
                          WINDOWS_TESTS, WineTestCase, bounded, wine_env,
                          windows_path)

INTERRUPTED_COMMENT = b"zipcatalog: interrupted; this catalogue is partial"
INTERRUPTED_MESSAGE = (b"zipcatalog: interrupted; the archive holds only "
                       b"what was catalogued before")


def tree_path(name):
    return lambda test: windows_path(test.tree(name))


# Each case: its name, the launcher, the tree to run in (None: the work
# directory), the source as given, the tree whose Linux run it must match,
# and whether the directory lines are compared (not where they hold names
# the ANSI code page lacks).
AS_LINUX = [
    ("backslashes", "ru", None, tree_path("tree"), "tree", True),
    ("trailing_backslash", "ru", None,
     lambda test: windows_path(test.tree("tree")) + "\\", "tree", True),
    ("drive_relative", "ru", None, lambda test: "T:tree", "tree", True),
    ("current_directory_of_the_drive", "ru", "tree", lambda test: "T:",
     "tree", True),
    ("ansi_code_page_1252", "c", None, tree_path("tree"), "tree", False),
    ("names_and_dates", "ru", None, lambda test: "café", "café", True),
    ("names_and_dates_ansi_code_page_1252", "c", None, tree_path("café"),
     "café", True),
    ("names_and_dates_device_path", "ru", None,
     lambda test: "\\\\.\\T:\\café", "café", True),
    ("names_and_dates_device_path_with_slashes", "ru", None,
     lambda test: "//./T:/café", "café", True),
    ("names_holding_colons", "ru", None, tree_path("colons"), "colons",
     True),
    ("zip64_sizes_and_entry_count", "ru", None, tree_path("zip64"), "zip64",
     True),
]


def as_linux(launcher, cwd, source, tree, lines):
    def check(self):
        linux = self.linux(tree)
        run = self.catalogue_with_wine(
            source(self), cwd=cwd and self.tree(cwd), launcher=launcher)
        self.assertAsLinux(run, linux, self.archive, lines)
    return check


def fullwidth(name):
    """|name| as stored: each ':' as the fullwidth colon."""
    return name.replace(":", "\uff1a")


class WineCatalogueTest(WineTestCase):

    def test_unit_tests(self):
        run = self.wine(os.path.join(WINDOWS_TESTS, "zipcatalog_tests.exe"),
                        "--gtest_brief=1")
        self.assertEqual(0, run.status, run)

    def test_names_and_dates_keep_each_file_apart(self):
        self.tree("café")
        self.catalogue_with_wine("café")

        entries = {entry.shown_name(): entry
                   for entry in read_catalog(self.archive).entries}
        # Each name under its own size; the times outside DOS dates clamped.
        self.assertEqual(
            [(name, size) for size, name in enumerate(HARD_NAMES, 1)],
            [(name, entries[name].size if name in entries else None)
             for name in HARD_NAMES])
        self.assertEqual(
            [(name, shown) for name, _, shown in HARD_TIMES],
            [(name, "%04d-%02d-%02d %02d:%02d:%02d" %
              entries[name].date_time()) for name, _, _ in HARD_TIMES])

    def test_names_holding_colons_are_catalogued_with_fullwidth_ones(self):
        colons = windows_path(self.tree("colons"))

        run = self.catalogue_with_wine(colons)

        names = {entry.shown_name()
                 for entry in read_catalog(self.archive).entries}
        said = run.text("stderr").decode("cp1251").splitlines()
        for directory, below in COLON_TREE:
            with self.subTest(directory):
                self.assertIn(fullwidth(directory) + "/", names)
                for name in below:
                    self.assertIn(f"{fullwidth(directory)}/{fullwidth(name)}",
                                  names)
        # The one message, of the two files of "z:" stored alike, keeps
        # that directory's separator.
        z_path = f"{colons}\\z:"
        about_z = [line for line in said
                   if line.startswith(f"zipcatalog: {z_path}\\q")]
        self.assertEqual(1, len(about_z), said)
        self.assertIn(f"stored under the same name as {z_path}\\q",
                      about_z[0])

    def assertArchiveInsideAsLinux(self, name):
        """Catalogues the tree |name| into self.zip at its top and checks
        the catalogue against the Linux build's; returns the tree."""
        tree = self.tree(name)
        linux = self.linux(name)
        archive = os.path.join(tree, "self.zip")
        if not os.path.exists(archive):
            self.addCleanup(os.remove, archive)

        run = self.catalogue_with_wine(windows_path(tree),
                                       windows_path(archive))

        self.assertAsLinux(run, linux, archive)
        return tree

    def test_archive_inside_the_tree_is_left_out(self):
        self.assertArchiveInsideAsLinux("tree")

    def test_archive_hard_linked_in_the_tree_is_left_out(self):
        self.assertArchiveInsideAsLinux("linked")

    def test_central_directory_in_a_scratch_file_beside_the_archive(self):
        # Windows lists the scratch file, deleted on close, beside the
        # archive inside the tree: neither is catalogued, and nothing but
        # the archive is left.
        spill = self.assertArchiveInsideAsLinux("spill")
        self.assertEqual(["1" + "x" * 200, "self.zip"],
                         sorted(os.listdir(spill)))

    def test_workers_as_chosen(self):
        # Any number gives the Linux build's catalogue and lines; a number
        # out of range is a usage error.
        source = windows_path(self.tree("tree"))
        linux = self.linux("tree")
        for given in (["-j", "0"], ["-j1"], ["--jobs=64"]):
            with self.subTest(given=given):
                run = self.catalogue_with_wine(source, given=given)
                self.assertAsLinux(run, linux, self.archive)

        run = self.catalogue_with_wine(source, given=["-j", "1025"])

        self.assertEqual(2, run.status, run)
        self.assertEqual(
            ["zipcatalog: -j 1025: the number of workers is a whole number "
             "from 0 to 1024",
             "zipcatalog: usage: zipcatalog [-j N] SOURCE_DIR ARCHIVE"],
            run.text("stderr").decode("cp1251").splitlines())
        self.assertFalse(os.path.exists(self.archive))

    def test_missing_source(self):
        # The enumeration's path-not-found ends the walk; the archive is
        # finished empty.
        run = self.catalogue_with_wine(
            windows_path(os.path.join(self.work, "missing")))

        self.assertEqual(1, run.status, run)
        self.assertEqual(54, os.path.getsize(self.archive))
        self.assertEqual(b"\r\n", run.stdout)

    def test_ctrl_c_mid_walk(self):
        # Wine turns a SIGINT into CTRL_C_EVENT (it cannot deliver
        # GenerateConsoleCtrlEvent's or a closed console's event to a
        # program it started): the archive is finished as a valid partial
        # catalogue with the comment, said once, and the run ends with
        # STATUS_CONTROL_C_EXIT (0xC000013A, of which Wine passes on the
        # low byte). The break is sent once the archive exists (its handler
        # is in place by then), while the walk waits for the 70,000 files
        # of one directory to be listed. --foreground: timeout passes the
        # SIGINT on to the run alone, not to its whole group, which would
        # make it a second break, one that ends the run at once.
        whole = self.linux("zip64").entries
        errors = os.path.join(self.work, "interrupted.err")
        with open(errors, "wb") as said:
            run = subprocess.Popen(
                bounded(["wine", EXE, windows_path(self.tree("zip64")),
                         windows_path(self.archive)], foreground=True),
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=said, cwd=self.work, env=wine_env())
            while run.poll() is None and not os.path.exists(self.archive):
                time.sleep(0.01)
            run.send_signal(signal.SIGINT)
            status = run.wait()
        with open(errors, "rb") as f:
            said = f.read().replace(b"\r", b"")

        self.assertEqual(0x3A, status, said)
        try:
            catalog = read_catalog(self.archive)
        except CatalogError as error:
            self.fail(f"{error}; said {said!r}")
        entries = entry_lines(catalog)
        if not said and not catalog.comment:
            # On a loaded machine Wine may deliver the event only once the
            # walk is over: the run then ends by it all the same, its
            # catalogue whole and nothing said.
            self.assertEqual(whole, entries)
        else:
            self.assertEqual(INTERRUPTED_MESSAGE + b"\n", said)
            self.assertEqual(INTERRUPTED_COMMENT, catalog.comment)
            self.assertLess(len(entries), len(whole))
            # Each entry is the Linux build's.
            self.assertLessEqual(set(entries), set(whole))

for name, *case in AS_LINUX:
    setattr(WineCatalogueTest, "test_as_linux_" + name, as_linux(*case))


if __name__ == "__main__":
    unittest.main()
