"""End-to-end tests: names and times as they really are on disk: mixed
encodings, control characters, names that collide once stored, and times
too far off for the local-time conversion."""

import os
import subprocess
import tempfile
import unittest
import zipfile

from catalog_reader import checked_catalog
from small_disk import mount_tmpfs
from test_catalog import CHILD_ENV, HANG_GUARD_SECONDS, TOOL, remove_tree


class NamesTest(unittest.TestCase):

    def setUp(self):
        self.assertTrue(TOOL, "ZIPCATALOG must name the zipcatalog binary")
        self.root = tempfile.mkdtemp(prefix="zipcatalog-names-")
        self.addCleanup(remove_tree, self.root)
        self.source = os.fsencode(os.path.join(self.root, "src"))
        os.mkdir(self.source)
        self.archive = os.path.join(self.root, "out.zip")

    def make(self, *parts, size=0):
        path = os.path.join(self.source, *parts)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.truncate(size)
        return path

    def run_tool(self):
        return subprocess.run([TOOL, self.source, self.archive], env=CHILD_ENV,
                              capture_output=True, timeout=HANG_GUARD_SECONDS)

    def stored(self):
        """The stored names, as a reader that honours the UTF-8 flag and is
        told CP866 for the others shows them."""
        return [entry.shown_name()
                for entry in checked_catalog(self, self.archive).entries]

    def test_each_path_component_keeps_its_own_encoding(self):
        utf8, legacy = "utf-8", "cp1251"
        self.make("Документы".encode(utf8), "Отчёт.doc".encode(legacy))
        self.make("Архив".encode(legacy), "Файл.txt".encode(utf8))

        result = self.run_tool()

        self.assertEqual(0, result.returncode, result.stderr)
        self.assertEqual(["Архив/", "Архив/Файл.txt", "Документы/",
                          "Документы/Отчёт.doc"], self.stored())
        # Directory lines keep the names as they are on disk.
        self.assertEqual(b"\n" + "Архив".encode(legacy) + b"/\n" +
                         "Документы".encode(utf8) + b"/\n", result.stdout)

    def test_control_characters_cannot_forge_messages(self):
        for name in (b"a\x1b[2Jb", b"c\nzipcatalog: d", b"e\xc2\x9bf"):
            os.mkfifo(os.path.join(self.source, name))

        result = self.run_tool()

        self.assertEqual(1, result.returncode, result.stderr)
        self.assertEqual([
            b"zipcatalog: " + self.source + b"/a\\x1b[2Jb: not a regular file",
            b"zipcatalog: " + self.source + b"/c\\nzipcatalog: d: not a "
            b"regular file",
            b"zipcatalog: " + self.source + b"/e\\u009bf: not a regular file",
        ], [line.partition(b";")[0] for line in result.stderr.splitlines()])

    def test_directory_lines_are_escaped_only_on_a_terminal(self):
        os.mkdir(os.path.join(self.source, b"\x1b[2J"))
        command = subprocess.list2cmdline([TOOL, os.fsdecode(self.source),
                                           self.archive])
        on_terminal = subprocess.run(
            ["script", "-qec", command, "/dev/null"], env=CHILD_ENV,
            capture_output=True, timeout=HANG_GUARD_SECONDS)
        self.assertEqual(0, on_terminal.returncode, on_terminal.stdout)
        self.assertEqual(b"\r\n\\x1b[2J/\r\n", on_terminal.stdout)

        redirected = self.run_tool()
        self.assertEqual(b"\n\x1b[2J/\n", redirected.stdout)
        # The archive keeps the name's own bytes either way.
        self.assertEqual(["\x1b[2J/"], self.stored())

    def test_names_that_collide_once_stored_are_kept_and_reported(self):
        # The table's look-alike for the dash; emoji are stored as they are.
        first = self.make("a-b".encode(), size=1)
        second = self.make("a—b".encode(), size=2)
        self.make("a😀".encode(), size=3)
        self.make("a😁".encode(), size=4)

        result = self.run_tool()

        self.assertEqual(0, result.returncode, result.stderr)
        with zipfile.ZipFile(self.archive, metadata_encoding="cp866") as z:
            self.assertEqual([("a-b", 1), ("a-b", 2), ("a😀", 3), ("a😁", 4)],
                             [(i.filename, i.file_size) for i in z.infolist()])
        self.assertEqual(
            b"zipcatalog: " + second + b": stored under the same name as " +
            first + b"\n", result.stderr)

    def test_directory_whose_name_cannot_be_stored_is_left_out_whole(self):
        # Legal names on Linux, which an archive cannot hold.
        self.make(b"p:q", b"fine")
        self.make(b"p:q", b"deeper", b"also")
        self.make(b"kept", b"k")
        os.symlink(b"kept", os.path.join(self.source, b"a:b"))

        result = self.run_tool()

        self.assertEqual(1, result.returncode, result.stderr)
        reason = (b": name not allowed in an archive (leading '/', backslash "
                  b"or ':'); nothing below it is catalogued\n")
        self.assertEqual(b"zipcatalog: " + self.source + b"/a:b" + reason +
                         b"zipcatalog: " + self.source + b"/p:q" + reason,
                         result.stderr)
        self.assertEqual(b"\nkept/\n", result.stdout)
        self.assertEqual(["kept/", "kept/k"], self.stored())

    def test_time_too_large_for_local_time_is_the_latest_dos_time(self):
        # Ordinary file systems refuse such a time; tmpfs keeps it.
        disk = os.path.join(self.root, "tmpfs")
        mount_tmpfs(self, disk)
        self.source = os.fsencode(disk)
        far = self.make(b"far")
        os.utime(far, (2 ** 60, 2 ** 60))

        result = self.run_tool()

        self.assertEqual(0, result.returncode, result.stderr)
        with zipfile.ZipFile(self.archive) as z:
            self.assertEqual((2107, 12, 31, 23, 59, 58),
                             z.getinfo("far").date_time)


if __name__ == "__main__":
    unittest.main()
