"""A byte check of our own, beside the readers: listing readers see only the
central directory, so this one walks the entries from the front."""

import struct

LOCAL = struct.Struct("<IHHHHHIIIHH")
CENTRAL = struct.Struct("<IHHHHHHIIIHHHHHII")
END = struct.Struct("<IHHHHIIH")
PREFIX_SIZE = 32


def check_archive_bytes(test, path, comment=b""):
    """Checks that |path| is a whole catalogue: the 32-byte prefix, entries
    packed one after another, each local header agreeing with its central
    record, then the central directory and the end record with |comment|,
    nothing after. Returns the stored names."""
    with open(path, "rb") as f:
        data = f.read()
    end_at = len(data) - len(comment) - END.size
    test.assertGreaterEqual(end_at, PREFIX_SIZE, path)
    test.assertEqual(bytes(PREFIX_SIZE), data[:PREFIX_SIZE])
    (signature, _, _, on_disk, count, cd_size, cd_offset,
     comment_length) = END.unpack_from(data, end_at)
    test.assertEqual(0x06054B50, signature, "end record")
    test.assertEqual((count, len(comment)), (on_disk, comment_length))
    test.assertEqual(comment, data[end_at + END.size:])
    test.assertEqual(end_at, (cd_offset or PREFIX_SIZE) + cd_size)

    names = []
    expected_offset = PREFIX_SIZE
    at = cd_offset
    for _ in range(count):
        central = CENTRAL.unpack_from(data, at)
        (signature, _, needs, flags, method, clock, date, crc, packed, size,
         name_length, extra, note, _, _, _, offset) = central
        test.assertEqual(0x02014B50, signature, f"central record at {at}")
        name = data[at + CENTRAL.size:at + CENTRAL.size + name_length]
        test.assertEqual(expected_offset, offset, name)
        local = LOCAL.unpack_from(data, offset)
        test.assertEqual(
            (0x04034B50, needs, flags, method, clock, date, crc, packed, size,
             name_length, 0), local, name)
        test.assertEqual(name, data[offset + LOCAL.size:
                                    offset + LOCAL.size + name_length])
        names.append(name)
        expected_offset = offset + LOCAL.size + name_length + packed
        at += CENTRAL.size + name_length + extra + note
    test.assertEqual(cd_offset + cd_size, at)
    if count:
        test.assertEqual(expected_offset, cd_offset)
    return names
