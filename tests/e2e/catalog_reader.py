"""The one catalogue reader of the end-to-end tests, the Windows tests, the
scripts and the bench. It reads an archive as APPNOTE lays it out (the end
record found from the end, the ZIP64 end record through its locator, ZIP64
extra fields, the UTF-8 flag) and walks the entries from the front as well,
so that it sees what listing readers, which read only the central directory,
never do. It refuses, with CatalogError, an archive that does not hold
together or that is not laid out as zipcatalog writes it: the 32-byte
prefix, entries packed one after another, each local header agreeing with
its central record, the fields zipcatalog fixes. Where the ZIP64 records
stand is checked apart, in check_zip64_placement()."""

import struct
import zipfile
from typing import NamedTuple, Optional

LOCAL = struct.Struct("<IHHHHHIIIHH")
CENTRAL = struct.Struct("<IHHHHHHIIIHHHHHII")
END = struct.Struct("<IHHHHIIH")
ZIP64_END = struct.Struct("<IQHHIIQQQQ")
ZIP64_LOCATOR = struct.Struct("<IIQI")
LOCAL_SIGNATURE = 0x04034B50
CENTRAL_SIGNATURE = 0x02014B50
END_SIGNATURE = 0x06054B50
ZIP64_END_SIGNATURE = 0x06064B50
ZIP64_LOCATOR_SIGNATURE = 0x07064B50
# The ZIP64 end record's size field counts what follows the field.
ZIP64_END_FIXED_SIZE = ZIP64_END.size - 12
PREFIX_SIZE = 32
MARKER = 0xFFFFFFFF
COUNT_MARKER = 0xFFFF
ZIP64_EXTRA_ID = 0x0001
ZIP64_VERSION = 45
UTF8_NAME_FLAG = 0x0800  # general purpose bit 11, the only flag used
MADE_ON_DOS = 0
MADE_ON_NTFS = 0x0B3F    # NTFS, version 6.3: a name in UTF-8
STORED, DEFLATED = 0, 8
DIRECTORY_ATTRIBUTE = 0x10
MAX_COMMENT = 0xFFFF
# What no stored name holds: ':' and '\\', which Windows refuses in names,
# and control bytes.
UNSAFE_NAME_BYTES = frozenset(b":\\\x7f" + bytes(range(0x20)))


class CatalogError(Exception):
    """The archive is not a sound catalogue; the message says where."""


class Entry(NamedTuple):
    name: bytes           # as stored; directories end in '/'
    utf8: bool            # the name is in UTF-8, not CP866
    made_by: int
    version_needed: int   # the central record's
    method: int
    dos_time: int
    dos_date: int
    crc: int
    packed: int           # the true sizes and offset, from the ZIP64
    size: int             # extra field where they are there
    offset: int           # of the local header
    attributes: int       # external
    central_extra: bytes
    local_extra: bytes
    central_zip64: tuple  # the fields the central record's ZIP64 field holds
    local_zip64: tuple    # the local header's
    payload: bytes
    record: int           # where the central record starts

    def shown_name(self):
        """The name as a reader that honours the flag, told CP866 for the
        other names, shows it."""
        return self.name.decode("utf-8" if self.utf8 else "cp866")

    def date_time(self):
        """(year, month, day, hour, minute, second) of the DOS time."""
        return ((self.dos_date >> 9) + 1980, (self.dos_date >> 5) & 0xF,
                self.dos_date & 0x1F, self.dos_time >> 11,
                (self.dos_time >> 5) & 0x3F, (self.dos_time & 0x1F) * 2)


class EndValues(NamedTuple):
    count: int
    cd_size: int
    cd_offset: int


class Catalog(NamedTuple):
    entries: list
    comment: bytes
    classic: EndValues         # as the classic end record holds them
    zip64: Optional[EndValues]  # the ZIP64 end record's; None without one
    size: int                  # the archive's, in bytes

    @property
    def names(self):
        return [entry.name for entry in self.entries]

    @property
    def zip64_end(self):
        """Whether the archive ends with the ZIP64 end record and locator."""
        return self.zip64 is not None

    @property
    def end(self):
        """The true count, size and offset of the central directory."""
        return self.zip64 or self.classic


def read_catalog(source, zip64_placement=True):
    """Reads the catalogue in |source| (a path, or the archive's bytes);
    raises CatalogError where it does not hold together. With
    |zip64_placement| false, any layout of the ZIP64 records that APPNOTE
    allows is taken."""
    if isinstance(source, (bytes, bytearray, memoryview)):
        data = bytes(source)
    else:
        with open(source, "rb") as f:
            data = f.read()
    try:
        catalog = _read(data)
    except struct.error as error:
        raise CatalogError(f"a record runs past the archive: {error}")
    if zip64_placement:
        check_zip64_placement(catalog)
    return catalog


def masked(archive):
    """|archive| with the time and date of every directory entry zeroed, in
    its local header and its central record, so that runs at different
    times compare equal; bytes that are no catalogue as they are."""
    try:
        catalog = read_catalog(archive, zip64_placement=False)
    except CatalogError:
        return bytes(archive)
    data = bytearray(archive)
    for entry in catalog.entries:
        if entry.name.endswith(b"/"):
            data[entry.record + 12:entry.record + 16] = bytes(4)
            data[entry.offset + 10:entry.offset + 14] = bytes(4)
    return bytes(data)


def check_zip64_placement(catalog):
    """ZIP64 records stand where, and only where, a value needs them: an
    entry's sizes where one of them reaches the marker, its offset where it
    does; the ZIP64 end records where the count, the central directory's
    size or offset cannot be held, or an entry has ZIP64 sizes, beside a
    classic end record whose counts send readers to them and whose size and
    offset hold each value their field can."""
    sized = False
    for entry in catalog.entries:
        big_sizes = max(entry.size, entry.packed) >= MARKER
        sized |= big_sizes
        expected = ((("size", "packed") if big_sizes else ()) +
                    (("offset",) if entry.offset >= MARKER else ()))
        if entry.central_zip64 != expected:
            raise CatalogError(
                f"{entry.name!r}: ZIP64 fields {entry.central_zip64} in the "
                f"central record, {expected} needed")
        if entry.local_zip64 != expected[:2 if big_sizes else 0]:
            raise CatalogError(
                f"{entry.name!r}: ZIP64 fields {entry.local_zip64} in the "
                "local header")
    count, cd_size, cd_offset = catalog.end
    needed = (count >= COUNT_MARKER or cd_size >= MARKER or
              cd_offset >= MARKER or sized)
    if catalog.zip64_end != needed:
        raise CatalogError("ZIP64 end records where the classic one would do"
                           if catalog.zip64_end else
                           "no ZIP64 end records where values need them")
    held = EndValues(COUNT_MARKER if needed else count,
                     min(cd_size, MARKER), min(cd_offset, MARKER))
    if catalog.classic != held:
        raise CatalogError(f"the classic end record holds {catalog.classic}, "
                           f"not {held}")


def _find_end_record(data):
    """The offset of the end record: the last signature whose comment ends
    the archive."""
    at = len(data) - END.size
    lowest = max(0, at - MAX_COMMENT)
    while at >= lowest:
        at = data.rfind(b"PK\x05\x06", lowest, at + 4)
        if at < 0:
            break
        (comment_length,) = struct.unpack_from("<H", data, at + 20)
        if at + END.size + comment_length == len(data):
            return at
        at -= 1
    raise CatalogError("no end record ends the archive")


def _read_zip64_extra(extra, fields, what):
    """The values of |fields| (name and classic value, in APPNOTE's order)
    with those that hold the marker taken from the ZIP64 field of |extra|,
    which must hold them and nothing else, and the names so taken. No other
    extra field is written."""
    marked = tuple(name for name, value in fields if value == MARKER)
    values = dict(fields)
    if not marked:
        if extra:
            raise CatalogError(f"{what}: an extra field where no value needs "
                               f"one: {extra.hex()}")
        return values, marked
    if len(extra) < 4:
        raise CatalogError(f"{what}: no ZIP64 extra field for {marked}")
    header_id, data_size = struct.unpack_from("<HH", extra)
    if header_id != ZIP64_EXTRA_ID or 4 + data_size != len(extra):
        raise CatalogError(f"{what}: an extra field other than one ZIP64 "
                           f"field: {extra.hex()}")
    if data_size != 8 * len(marked):
        raise CatalogError(f"{what}: a ZIP64 field of {data_size} bytes for "
                           f"{marked}")
    for n, name in enumerate(marked):
        (values[name],) = struct.unpack_from("<Q", extra, 4 + 8 * n)
    return values, marked


def _version_needed(method, zip64):
    if zip64:
        return ZIP64_VERSION
    return 20 if method == DEFLATED else 0


def _read_end(data):
    """The comment, the classic end record's values, the ZIP64 end record's
    (or None) and where the central directory must end."""
    if len(data) < PREFIX_SIZE + END.size:
        raise CatalogError(f"an archive of {len(data)} bytes")
    if data[:PREFIX_SIZE] != bytes(PREFIX_SIZE):
        raise CatalogError(f"the prefix is not zero: "
                           f"{data[:PREFIX_SIZE].hex()}")
    end = _find_end_record(data)
    (_, disk, cd_disk, on_disk, count, cd_size, cd_offset,
     comment_length) = END.unpack_from(data, end)
    comment = data[end + END.size:]
    if (disk, cd_disk) != (0, 0) or on_disk != count:
        raise CatalogError(f"end record: disks {disk}, {cd_disk}, "
                           f"{on_disk} entries on this one of {count}")
    classic = EndValues(count, cd_size, cd_offset)
    locator_at = end - ZIP64_LOCATOR.size
    if (locator_at < PREFIX_SIZE or
            data[locator_at:locator_at + 4] != b"PK\x06\x07"):
        if COUNT_MARKER == count or MARKER in (cd_size, cd_offset):
            raise CatalogError(f"the end record holds markers, {classic}, "
                               "with no ZIP64 end records")
        return comment, classic, None, end
    _, locator_disk, record_at, disks = ZIP64_LOCATOR.unpack_from(
        data, locator_at)
    if (locator_disk, disks) != (0, 1):
        raise CatalogError(f"ZIP64 locator: disk {locator_disk} of {disks}")
    if not PREFIX_SIZE <= record_at <= locator_at - ZIP64_END.size:
        raise CatalogError(f"ZIP64 locator: the end record at {record_at}")
    (signature, record_size, made_by, needs, disk, cd_disk, on_disk, count,
     cd_size, cd_offset) = ZIP64_END.unpack_from(data, record_at)
    if signature != ZIP64_END_SIGNATURE:
        raise CatalogError(f"no ZIP64 end record at {record_at}, where the "
                           "locator says")
    if record_at + 12 + record_size != locator_at:
        raise CatalogError(f"the ZIP64 end record at {record_at}, of "
                           f"{record_size} bytes, does not end at the "
                           f"locator, {locator_at}")
    if ((made_by, needs, disk, cd_disk, on_disk) !=
            (ZIP64_VERSION, ZIP64_VERSION, 0, 0, count)):
        raise CatalogError(
            f"ZIP64 end record: versions {made_by}, {needs}, disks {disk}, "
            f"{cd_disk}, {on_disk} entries on this one of {count}")
    zip64 = EndValues(count, cd_size, cd_offset)
    # Each classic field holds the value or, where it was set so, the marker.
    for name, value, held, marker in zip(
            EndValues._fields, zip64, classic,
            (COUNT_MARKER, MARKER, MARKER)):
        if held not in (value, marker):
            raise CatalogError(f"the end record's {name}, {held}, is neither "
                               f"the ZIP64 one, {value}, nor the marker")
    return comment, classic, zip64, record_at


def _read_entry(data, at, cd_end, expected_offset):
    """The entry whose central record is at |at|, and where its record
    ends."""
    if at + CENTRAL.size > cd_end:
        raise CatalogError(f"a central record at {at} runs past the "
                           f"directory's end, {cd_end}")
    (signature, made_by, needs, flags, method, clock, date, crc, packed,
     size, name_length, extra_length, note_length, disk, internal,
     attributes, offset) = CENTRAL.unpack_from(data, at)
    if signature != CENTRAL_SIGNATURE:
        raise CatalogError(f"no central record at {at}")
    name_at = at + CENTRAL.size
    record_end = name_at + name_length + extra_length + note_length
    if record_end > cd_end:
        raise CatalogError(f"the central record at {at} runs past the "
                           f"directory's end, {cd_end}")
    name = data[name_at:name_at + name_length]
    what = f"{name!r} (central record at {at})"
    central_extra = data[name_at + name_length:
                         name_at + name_length + extra_length]
    utf8 = flags == UTF8_NAME_FLAG
    if flags not in (0, UTF8_NAME_FLAG):
        raise CatalogError(f"{what}: flags {flags:#06x}")
    if UNSAFE_NAME_BYTES.intersection(name):
        raise CatalogError(f"{what}: a name holding ':', '\\' or a control "
                           "byte")
    if utf8:
        try:
            name.decode("utf-8")
        except UnicodeDecodeError as error:
            raise CatalogError(f"{what}: flagged UTF-8, is not: {error}")
    if made_by != (MADE_ON_NTFS if utf8 else MADE_ON_DOS):
        raise CatalogError(f"{what}: version made by {made_by:#06x}")
    if (note_length, disk, internal) != (0, 0, 0):
        raise CatalogError(f"{what}: comment length {note_length}, disk "
                           f"{disk}, internal attributes {internal}")
    if method not in (STORED, DEFLATED):
        raise CatalogError(f"{what}: method {method}")
    if attributes != (DIRECTORY_ATTRIBUTE if name.endswith(b"/") else 0):
        raise CatalogError(f"{what}: external attributes {attributes:#x}")
    values, central_zip64 = _read_zip64_extra(
        central_extra, (("size", size), ("packed", packed),
                        ("offset", offset)), what)
    size, packed, offset = values["size"], values["packed"], values["offset"]
    if needs != _version_needed(method, bool(central_zip64)):
        raise CatalogError(f"{what}: version needed {needs}")
    if offset != expected_offset:
        raise CatalogError(f"{what}: local header at {offset}, not at "
                           f"{expected_offset}, where the last entry ended")

    if offset + LOCAL.size > cd_end:
        raise CatalogError(f"{what}: the local header at {offset} runs "
                           "past the archive")
    (signature, local_needs, local_flags, local_method, local_clock,
     local_date, local_crc, local_packed, local_size, local_name_length,
     local_extra_length) = LOCAL.unpack_from(data, offset)
    local_name_at = offset + LOCAL.size
    local_name = data[local_name_at:local_name_at + local_name_length]
    local_extra = data[local_name_at + local_name_length:
                       local_name_at + local_name_length + local_extra_length]
    if signature != LOCAL_SIGNATURE:
        raise CatalogError(f"{what}: no local header at {offset}")
    if ((local_flags, local_method, local_clock, local_date, local_crc,
         local_name) != (flags, method, clock, date, crc, name)):
        raise CatalogError(f"{what}: the local header at {offset} differs "
                           "from its central record")
    local_values, local_zip64 = _read_zip64_extra(
        local_extra, (("size", local_size), ("packed", local_packed)),
        f"{what}, local header")
    if local_zip64 not in ((), ("size", "packed")):
        raise CatalogError(f"{what}: a local header with one ZIP64 size")
    if (local_values["size"], local_values["packed"]) != (size, packed):
        raise CatalogError(
            f"{what}: the local header's sizes, {local_values['size']} and "
            f"{local_values['packed']}, are not {size} and {packed}")
    if local_needs != _version_needed(method, bool(local_zip64)):
        raise CatalogError(f"{what}: local version needed {local_needs}")
    payload_at = local_name_at + local_name_length + local_extra_length
    if payload_at + packed > cd_end:
        raise CatalogError(f"{what}: the payload runs past the entries")
    entry = Entry(name, utf8, made_by, needs, method, clock, date, crc,
                  packed, size, offset, attributes, central_extra,
                  local_extra, central_zip64, local_zip64,
                  data[payload_at:payload_at + packed], at)
    return entry, record_end, payload_at + packed


def _read(data):
    comment, classic, zip64, cd_end = _read_end(data)
    count, cd_size, cd_offset = zip64 or classic
    if count == 0:
        if (cd_size, cd_offset, cd_end) != (0, 0, PREFIX_SIZE):
            raise CatalogError(
                f"no entries, but a central directory of {cd_size} bytes at "
                f"{cd_offset}, and {cd_end - PREFIX_SIZE} bytes after the "
                "prefix")
        return Catalog([], comment, classic, zip64, len(data))
    if cd_offset + cd_size != cd_end:
        raise CatalogError(f"the central directory at {cd_offset}, of "
                           f"{cd_size} bytes, does not end where the end "
                           f"records start, {cd_end}")
    entries = []
    at = cd_offset
    entries_end = PREFIX_SIZE
    for _ in range(count):
        entry, at, entries_end = _read_entry(data, at, cd_end, entries_end)
        entries.append(entry)
    if at != cd_end:
        raise CatalogError(f"the central records end at {at}, the directory "
                           f"at {cd_end}")
    if entries_end != cd_offset:
        raise CatalogError(f"the entries end at {entries_end}, the central "
                           f"directory starts at {cd_offset}")
    return Catalog(entries, comment, classic, zip64, len(data))


def zipfile_view(path):
    """What python's zipfile reads of the archive at |path|, in the terms
    of reader_view()."""
    with zipfile.ZipFile(path) as z:
        return z.comment, [
            (info.orig_filename.encode(
                "utf-8" if info.flag_bits & UTF8_NAME_FLAG else "cp437"),
             info.flag_bits, (info.create_system << 8) | info.create_version,
             info.extract_version, info.compress_type, info.date_time,
             info.CRC, info.compress_size, info.file_size,
             info.external_attr, info.header_offset, info.extra)
            for info in z.infolist()]


def reader_view(catalog):
    return catalog.comment, [
        (entry.name, UTF8_NAME_FLAG if entry.utf8 else 0, entry.made_by,
         entry.version_needed, entry.method, entry.date_time(), entry.crc,
         entry.packed, entry.size, entry.attributes, entry.offset,
         entry.central_extra)
        for entry in catalog.entries]


def checked_catalog(test, path, comment=b""):
    """The catalogue at |path|, which must hold together and end with
    |comment|; fails |test| where it does not, or where python's zipfile
    reads it otherwise."""
    try:
        catalog = read_catalog(path)
    except CatalogError as error:
        test.fail(f"{path}: {error}")
    test.assertEqual(comment, catalog.comment, path)
    test.assertEqual(zipfile_view(path), reader_view(catalog), path)
    return catalog


def entry_lines(catalog):
    """One line per entry, sorted, with everything but a directory's time
    (the time of the run) and the entry's offset: an entry as two builds
    must agree on it, whatever order their listings came in."""
    lines = []
    for entry in catalog.entries:
        name = entry.shown_name()
        time = "-" if name.endswith("/") else (
            "%04d-%02d-%02d %02d:%02d:%02d" % entry.date_time())
        lines.append(
            f"{name} method={entry.method} compressed={entry.packed} "
            f"size={entry.size} crc={entry.crc:08x} time={time} "
            f"attributes={entry.attributes:x} needs={entry.version_needed} "
            f"utf8={entry.utf8} made_by={entry.made_by:#x} "
            f"extra={entry.central_extra.hex()}")
    return sorted(lines)


def catalog_lines(catalog):
    """entry_lines(), then the archive's size, its end records and its
    comment: a catalogue as two builds must agree on it."""
    lines = entry_lines(catalog)
    lines.append(f"archive size {catalog.size}")
    lines.append(f"end record {tuple(catalog.classic)}")
    if catalog.zip64_end:
        lines.append(f"ZIP64 end record {tuple(catalog.zip64)}")
    lines.append(f"comment {catalog.comment!r}")
    return lines
