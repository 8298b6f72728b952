"""A byte check of our own, beside the readers: listing readers see only the
central directory, so this one walks the entries from the front."""

import struct
from typing import NamedTuple

LOCAL = struct.Struct("<IHHHHHIIIHH")
CENTRAL = struct.Struct("<IHHHHHHIIIHHHHHII")
END = struct.Struct("<IHHHHIIH")
ZIP64_END = struct.Struct("<IQHHIIQQQQ")
ZIP64_LOCATOR = struct.Struct("<IIQI")
PREFIX_SIZE = 32
MARKER = 0xFFFFFFFF
COUNT_MARKER = 0xFFFF
ZIP64_VERSION = 45
UTF8_NAME_FLAG = 0x0800  # general purpose bit 11, the only flag used
# What no stored name holds: ':' and '\\', which Windows refuses in names,
# and control bytes.
UNSAFE_NAME_BYTES = frozenset(b":\\\x7f" + bytes(range(0x20)))


class StoredEntry(NamedTuple):
    name: bytes
    size: int             # the true size, from the ZIP64 field if there
    offset: int           # of the local header
    central_extra: bytes  # the central record's extra field
    local_extra: bytes    # the local header's
    utf8: bool            # the name is in UTF-8, not CP866

    def shown_name(self):
        """The name as a reader that honours the flag shows it."""
        return self.name.decode("utf-8" if self.utf8 else "cp866")


class Layout(NamedTuple):
    entries: list
    zip64_end: bool       # the archive ends with the ZIP64 records


def version_needed(method, zip64):
    if zip64:
        return ZIP64_VERSION
    return 20 if method else 0


def read_zip64_extra(test, extra, fields, name):
    """The values of |fields| (classic values, in the fixed order), those
    that hold the marker taken from the ZIP64 extra field |extra|, which
    must hold them and nothing else."""
    marked = [i for i, value in enumerate(fields) if value == MARKER]
    if not marked:
        test.assertEqual(b"", extra, name)
        return list(fields)
    test.assertEqual(4 + 8 * len(marked), len(extra), name)
    header_id, data_size = struct.unpack_from("<HH", extra)
    test.assertEqual((1, 8 * len(marked)), (header_id, data_size), name)
    values = list(fields)
    for n, i in enumerate(marked):
        (values[i],) = struct.unpack_from("<Q", extra, 4 + 8 * n)
    return values


def archive_layout(test, path, comment=b""):
    """Checks that |path| is a whole catalogue: the 32-byte prefix, entries
    packed one after another, each local header agreeing with its central
    record, then the central directory, the ZIP64 end record and its
    locator exactly where a classic field cannot hold a value (or an entry
    has ZIP64 sizes), and the end record with |comment|, nothing after.
    Returns its entries and whether it ends with the ZIP64 records."""
    with open(path, "rb") as f:
        data = f.read()
    end = len(data) - len(comment) - END.size
    test.assertGreaterEqual(end, PREFIX_SIZE, path)
    test.assertEqual(bytes(PREFIX_SIZE), data[:PREFIX_SIZE])
    (signature, _, _, on_disk, count, cd_size, cd_offset,
     comment_length) = END.unpack_from(data, end)
    test.assertEqual(0x06054B50, signature, "end record")
    test.assertEqual((count, len(comment)), (on_disk, comment_length))
    test.assertEqual(comment, data[end + END.size:])
    cd_end = end
    locator_at = end - ZIP64_LOCATOR.size
    zip64_end = (locator_at >= 0 and
                 data[locator_at:locator_at + 4] == b"PK\x06\x07")
    if zip64_end:
        classic = (count, cd_size, cd_offset)
        _, disk, record_at, disks = ZIP64_LOCATOR.unpack_from(data, locator_at)
        cd_end = locator_at - ZIP64_END.size
        test.assertEqual((0, cd_end, 1), (disk, record_at, disks))
        (signature, record_size, made_by, needs, disk, cd_disk, on_disk,
         count, cd_size, cd_offset) = ZIP64_END.unpack_from(data, cd_end)
        test.assertEqual(
            (0x06064B50, 44, ZIP64_VERSION, ZIP64_VERSION, 0, 0, count),
            (signature, record_size, made_by, needs, disk, cd_disk, on_disk))
        # The classic record's counts send readers to the ZIP64 records;
        # its size and offset hold each value their field can.
        test.assertEqual((COUNT_MARKER, min(cd_size, MARKER),
                          min(cd_offset, MARKER)), classic)
    else:
        test.assertLess(count, COUNT_MARKER)
    test.assertEqual(cd_end, (cd_offset or PREFIX_SIZE) + cd_size)

    entries = []
    expected_offset = PREFIX_SIZE
    at = cd_offset
    for _ in range(count):
        central = CENTRAL.unpack_from(data, at)
        (signature, _, needs, flags, method, clock, date, crc, packed, size,
         name_length, extra_length, note, _, _, _, offset) = central
        test.assertEqual(0x02014B50, signature, f"central record at {at}")
        name_at = at + CENTRAL.size
        name = data[name_at:name_at + name_length]
        test.assertIn(flags, (0, UTF8_NAME_FLAG), name)
        test.assertFalse(UNSAFE_NAME_BYTES.intersection(name), name)
        if flags:
            name.decode("utf-8")  # never invalid UTF-8 under the flag
        central_extra = data[name_at + name_length:
                             name_at + name_length + extra_length]
        zip64_sizes = size == MARKER
        test.assertEqual(zip64_sizes, packed == MARKER, name)
        size, packed, offset = read_zip64_extra(
            test, central_extra, (size, packed, offset), name)
        test.assertEqual(version_needed(method, bool(central_extra)), needs,
                         name)
        test.assertEqual(expected_offset, offset, name)

        local = LOCAL.unpack_from(data, offset)
        local_extra_length = local[-1]
        local_sizes = (MARKER, MARKER) if zip64_sizes else (packed, size)
        test.assertEqual(
            (0x04034B50, version_needed(method, zip64_sizes), flags, method,
             clock, date, crc) + local_sizes + (name_length,), local[:-1],
            name)
        local_name_at = offset + LOCAL.size
        test.assertEqual(name, data[local_name_at:local_name_at + name_length])
        local_extra = data[local_name_at + name_length:
                           local_name_at + name_length + local_extra_length]
        if zip64_sizes:
            test.assertEqual(
                [size, packed],
                read_zip64_extra(test, local_extra, (MARKER, MARKER), name))
            test.assertGreaterEqual(max(size, packed), MARKER, name)
        else:
            test.assertEqual(b"", local_extra, name)
        if offset >= MARKER:
            test.assertIn(len(central_extra), (12, 28), name)
        entries.append(StoredEntry(name, size, offset, central_extra,
                                   local_extra, bool(flags)))
        expected_offset = (local_name_at + name_length + local_extra_length +
                           packed)
        at += CENTRAL.size + name_length + extra_length + note
    test.assertEqual(cd_offset + cd_size, at)
    if count:
        test.assertEqual(expected_offset, cd_offset)
    if zip64_end:
        test.assertTrue(
            count >= COUNT_MARKER or cd_size >= MARKER or cd_offset >= MARKER
            or any(entry.local_extra for entry in entries),
            "ZIP64 end records where the classic one would do")
    return Layout(entries, zip64_end)


def check_archive_bytes(test, path, comment=b""):
    """Checks |path| as archive_layout() does; returns the stored names."""
    return [entry.name
            for entry in archive_layout(test, path, comment).entries]
