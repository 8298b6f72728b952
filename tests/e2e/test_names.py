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
from test_catalog import (CHILD_ENV, HANG_GUARD_SECONDS, READERS, TOOL,
                          busybox_shown, read_with_busybox, read_with_zipinfo,
                          read_with_ziptool, remove_tree)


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
        # The archive holds the escape's Control Picture either way.
        self.assertEqual(["\u241b[2J/"], self.stored())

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

    def test_names_no_stored_name_may_hold_are_stored_in_their_stead(self):
        """Every name of a Linux disk is catalogued. ':' and '\\' become
        the fullwidth forms, control characters their Control Pictures, in
        UTF-8, and so does every name below them; where a name on the path
        has no UTF-8 form they become '_' in CP866, as '…' and the control
        bytes of '•' do. Names that then read back alike are reported."""
        cases = [  # on disk, stored, in UTF-8
            (b"::", "\uff1a\uff1a".encode(), True),
            (b"a:b", "a\uff1ab".encode(), True),
            (b"a\\b", "a\uff3cb".encode(), True),
            ("a\uff1ab".encode(), "a\uff1ab".encode(), True),
            (b"bell\x95\x98.txt", b"bell__.txt", False),
            (b"esc\x1b", "esc\u241b".encode(), True),
            (b"report\x85\x98.txt", b"report__.txt", False),
            (b"system-systemd\\x2dcryptsetup.slice",
             "system-systemd\uff3cx2dcryptsetup.slice".encode(), True),
            (b"tab\there", "tab\u2409here".encode(), True),
            # '†' is CP866's box-drawing '┼'; '┼' itself only UTF-8 holds.
            ("\u2020".encode(), b"\xc5", False),
            ("\u253c".encode(), "\u253c".encode(), True),
            # Directories: below a name without a UTF-8 form, CP866 with '_'.
            (b"legacy\x98/", b"legacy_/", False),
            (b"legacy\x98/x:y", b"legacy_/x_y", False),
            (b"legacy\x98/x_y", b"legacy_/x_y", False),
            (b"p:q/", "p\uff1aq/".encode(), True),
            (b"p:q/inner", "p\uff1aq/inner".encode(), True),
        ]
        for size, (name, _, _) in enumerate(cases):
            if not name.endswith(b"/"):
                self.make(name, size=size)

        result = self.run_tool()

        self.assertEqual(0, result.returncode, result.stderr)
        layout = checked_catalog(self, self.archive)
        self.assertEqual([(stored, utf8) for _, stored, utf8 in cases],
                         [(entry.name, entry.utf8) for entry in layout.entries])
        self.assertEqual(
            [size for size, (name, _, _) in enumerate(cases)
             if not name.endswith(b"/")],
            [entry.size for entry in layout.entries
             if not entry.name.endswith(b"/")])
        # Lines and messages keep the names on disk.
        self.assertEqual(b"\nlegacy\x98/\np:q/\n", result.stdout)
        messages = result.stderr.splitlines()
        self.assertEqual(3, len(messages), messages)
        self.assertRegex(messages[0], rb"/x_y: stored under the same name as "
                                      rb".*/x:y$")
        top = self.source + b"/"
        self.assertEqual(
            [b"zipcatalog: " + top + "a\uff1ab".encode() +
             b": stored under the same name as " + top + b"a:b",
             b"zipcatalog: " + top + "\u253c".encode() +
             b": stored under the same name as " + top + "\u2020".encode()],
            messages[1:])
        # Every reader takes every name, but libzip's consistency check,
        # which refuses two entries of one name as a collision keeps them.
        shown = [stored.decode("utf-8" if utf8 else "cp866")
                 for _, stored, utf8 in cases]
        for reader in READERS:
            if reader is read_with_ziptool:
                continue
            with self.subTest(reader=reader.__name__):
                expected = shown
                if reader is read_with_busybox:
                    expected = [busybox_shown(name, utf8) for name, (_, _, utf8)
                                in zip(shown, cases)]
                elif reader is read_with_zipinfo:
                    # unzip shows CP866 through its DOS table, which has no
                    # box drawing: '┼' as '+'.
                    expected = [name if utf8 else name.replace("\u253c", "+")
                                for name, (_, _, utf8) in zip(shown, cases)]
                self.assertEqual(expected,
                                 [entry.name for entry in reader(self.archive)])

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
