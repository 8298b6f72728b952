"""Tests of the tests' catalogue reader: it reads what python's zipfile
reads, and it refuses archives that do not hold together."""

import os
import struct
import subprocess
import tempfile
import unittest

from catalog_reader import (CENTRAL, END, LOCAL, MARKER, ZIP64_END,
                            ZIP64_LOCATOR, CatalogError, check_zip64_placement,
                            read_catalog, reader_view, zipfile_view)
from test_catalog import CHILD_ENV, HANG_GUARD_SECONDS, TOOL, remove_tree


def catalogue(root, files, directories=()):
    """The bytes of the catalogue of a tree of |files| (name: size) and
    |directories| under |root|, and its path."""
    source = os.path.join(root, "src")
    os.makedirs(source)
    for directory in directories:
        os.makedirs(os.path.join(source, directory), exist_ok=True)
    for name, size in files.items():
        path = os.path.join(source, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.truncate(size)
    archive = os.path.join(root, "out.zip")
    subprocess.run([TOOL, source, archive], env=CHILD_ENV, check=True,
                   capture_output=True, timeout=HANG_GUARD_SECONDS)
    with open(archive, "rb") as f:
        return f.read(), archive


def with_zip64_end(data, classic_count=None):
    """|data| with ZIP64 end records put before its end record, which
    then counts |classic_count| entries (by default as many as before)."""
    end = len(data) - END.size
    (_, _, _, _, count, cd_size, cd_offset, _) = END.unpack_from(data, end)
    if classic_count is None:
        classic_count = count
    record = ZIP64_END.pack(0x06064B50, 44, 45, 45, 0, 0, count, count,
                            cd_size, cd_offset)
    locator = ZIP64_LOCATOR.pack(0x07064B50, 0, end, 1)
    return (data[:end] + record + locator +
            END.pack(0x06054B50, 0, 0, classic_count, classic_count, cd_size,
                     cd_offset, 0))


def with_comment(data, comment):
    end = len(data) - END.size
    return (data[:end + 20] + struct.pack("<H", len(comment)) +
            data[end + 22:] + comment)


def patched(data, at, fmt, *values):
    changed = bytearray(data)
    struct.pack_into(fmt, changed, at, *values)
    return bytes(changed)


class CatalogReaderTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="zipcatalog-reader-")
        # Every kind of entry: CP866 and UTF-8 names, a directory, each
        # payload size, and sizes in ZIP64 fields with the ZIP64 end
        # records they bring.
        cls.data, cls.path = catalogue(cls.root, {
            "a": 3, "b": 0, "five": 5, "big": 5 << 30, "ffff": MARKER,
            "d/Привет.txt": 1, "d/Müller.txt": 2}, ["empty"])
        cls.catalog = read_catalog(cls.data)
        cls.classic_data, _ = catalogue(os.path.join(cls.root, "small"),
                                        {"a": 1, "b/c": 2})

    @classmethod
    def tearDownClass(cls):
        remove_tree(cls.root)

    def write(self, name, data):
        path = os.path.join(self.root, name)
        with open(path, "wb") as f:
            f.write(data)
        self.addCleanup(os.remove, path)
        return path

    def test_reads_what_zipfile_reads(self):
        classic_data, classic_path = catalogue(
            os.path.join(self.root, "classic"),
            {"x": 4, "Дир/y": 0, "照片.jpg": 2})
        empty_data, empty_path = catalogue(os.path.join(self.root, "empty"),
                                           {})
        interrupted = b"zipcatalog: interrupted; this catalogue is partial"
        cases = [
            ("ZIP64 sizes", self.path, True),
            ("classic", classic_path, False),
            ("no entries", empty_path, False),
            ("a comment", self.write("comment.zip", with_comment(
                classic_data, interrupted)), False),
        ]
        for label, path, zip64_end in cases:
            with self.subTest(label):
                catalog = read_catalog(path)
                self.assertEqual(zipfile_view(path), reader_view(catalog))
                self.assertEqual(zip64_end, catalog.zip64_end)
        self.assertEqual(interrupted,
                         read_catalog(cases[-1][1]).comment)
        self.assertEqual([], read_catalog(empty_data).entries)
        self.assertEqual(
            [("d/", 0), ("d/Müller.txt", 2), ("d/Привет.txt", 1),
             ("empty/", 0)],
            [(entry.shown_name(), entry.size)
             for entry in self.catalog.entries if entry.name[:1] in b"de"])
        self.assertEqual({b"big": 5 << 30, b"ffff": MARKER},
                         {entry.name: entry.size
                          for entry in self.catalog.entries
                          if entry.local_zip64})

    def test_refuses_what_does_not_hold_together(self):
        data, catalog = self.data, self.catalog
        first, second = catalog.entries[0], catalog.entries[1]
        end = len(data) - END.size
        cd_offset = catalog.end.cd_offset
        cd_size = catalog.end.cd_size
        locator_at = end - ZIP64_LOCATOR.size
        zip64_at = locator_at - ZIP64_END.size
        utf8 = next(entry for entry in catalog.entries if entry.utf8)
        cp866 = next(entry for entry in catalog.entries
                     if not entry.utf8 and not entry.name.isascii())
        big = next(entry for entry in catalog.entries if entry.local_zip64)
        directory = next(entry for entry in catalog.entries
                         if entry.name.endswith(b"/"))
        count = len(catalog.entries)
        # Each case: what is wrong, the damaged archive, and what the
        # refusal says.
        cases = [
            ("a prefix that is not zero", patched(data, 5, "<B", 1),
             "prefix"),
            ("a truncated archive", data[:-1], "no end record"),
            ("bytes after the end record", data + b"\0", "no end record"),
            ("a comment longer than what follows",
             patched(data, end + 20, "<H", 1), "no end record"),
            ("an entry count one short",
             patched(data, end + 8, "<HH", count - 1, count - 1), "count"),
            ("entries on this disk unlike the total",
             patched(data, end + 8, "<H", count - 1), "entries on this one"),
            ("a ZIP64 count one over",
             patched(data, zip64_at + 24, "<QQ", count + 1, count + 1),
             "runs past the directory's end"),
            ("a locator that points elsewhere",
             patched(data, locator_at + 8, "<Q", zip64_at - 1),
             "ZIP64 end record"),
            ("a ZIP64 end record of another size",
             patched(data, zip64_at + 4, "<Q", 52), "does not end"),
            ("a central directory that starts a byte late",
             patched(patched(data, zip64_at + 40, "<QQ", cd_size - 1,
                             cd_offset + 1), end + 12, "<II", cd_size - 1,
                     cd_offset + 1), "central record"),
            ("a central record's signature",
             patched(data, second.record, "<I", 0x02014B51),
             "no central record"),
            ("a flag other than UTF-8's",
             patched(data, cd_offset + 8, "<H", 0x0008), "flags"),
            ("a CP866 name flagged as UTF-8",
             patched(data, cp866.record + 4, "<HHH", 0x0B3F, 20,
                     0x0800), "is not"),
            ("a UTF-8 name said to be made on DOS",
             patched(data, utf8.record + 4, "<H", 0), "made by"),
            ("an entry comment",
             patched(data, cd_offset + 32, "<H", 1), "comment length 1"),
            ("a directory without its attribute",
             patched(data, directory.record + 38, "<I", 0),
             "attributes"),
            ("a local header at another offset",
             patched(data, cd_offset + 42, "<I", 33), "local header at 33"),
            ("a local header's time unlike its central record's",
             patched(data, first.offset + 10, "<H", first.dos_time ^ 2),
             "differs"),
            ("a local header's name unlike its central record's",
             patched(data, first.offset + LOCAL.size, "<B",
                     first.name[0] ^ 1), "differs"),
            ("a local header's size unlike its central record's",
             patched(data, second.offset + 22, "<I", second.size + 1),
             "sizes"),
            ("a compressed size that runs into the next entry",
             patched(patched(data, cd_offset + 20, "<I", first.packed + 1),
                     first.offset + 18, "<I", first.packed + 1),
             "where the last entry ended"),
            ("a ZIP64 extra field under another ID",
             patched(data, big.record + CENTRAL.size + len(big.name), "<H",
                     0x0002), "other than one ZIP64 field"),
            ("a ZIP64 extra field for one value, two marked",
             patched(data, big.record + 24, "<I", big.size & MARKER),
             "bytes for"),
            ("a version needed that ignores the ZIP64 field",
             patched(data, big.record + 6, "<H", 20), "version needed"),
            ("a marker in the end record without ZIP64 end records",
             patched(self.classic_data, len(self.classic_data) - END.size + 8,
                     "<HH", 0xFFFF, 0xFFFF), "markers"),
        ]
        for label, damaged, said in cases:
            with self.subTest(label):
                with self.assertRaises(CatalogError) as refused:
                    read_catalog(damaged, zip64_placement=False)
                self.assertIn(said, str(refused.exception))

    def test_zip64_records_stand_only_where_a_value_needs_them(self):
        classic = self.classic_data
        end = len(self.data) - END.size
        count = len(self.catalog.entries)
        # Each case: the archive, whether APPNOTE allows its layout, and
        # what the placement check says of it (None: nothing).
        cases = [
            ("classic", classic, None),
            ("ZIP64 sizes with the ZIP64 end records", self.data, None),
            ("ZIP64 end records where the classic one would do",
             with_zip64_end(classic), "classic one would do"),
            ("ZIP64 sizes without the ZIP64 end records",
             patched(self.data[:end - ZIP64_LOCATOR.size - ZIP64_END.size] +
                     self.data[end:],
                     end - ZIP64_LOCATOR.size - ZIP64_END.size + 8, "<HH",
                     count, count), "no ZIP64 end records"),
            # APPNOTE lets a classic field hold the value where it fits; the
            # counts hold the marker all the same, so that readers that look
            # for the ZIP64 records only behind it find them.
            ("the classic count as the real one beside the ZIP64 one",
             patched(self.data, end + 8, "<HH", count, count),
             "classic end record holds"),
        ]
        for label, data, said in cases:
            with self.subTest(label):
                catalog = read_catalog(data, zip64_placement=False)
                if said is None:
                    check_zip64_placement(catalog)
                else:
                    with self.assertRaises(CatalogError) as refused:
                        check_zip64_placement(catalog)
                    self.assertIn(said, str(refused.exception))


if __name__ == "__main__":
    unittest.main()
