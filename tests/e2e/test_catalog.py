"""End-to-end tests: the built zipcatalog on real trees, its archives read
back with independent ZIP readers (Python's zipfile, zipinfo, bsdtar, 7z,
libzip's ziptool, Perl's Archive::Zip, busybox's unzip, JSZip and
yauzl)."""

import calendar
import datetime
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import zipfile
from typing import NamedTuple, Optional

from catalog_reader import checked_catalog, read_catalog

TOOL = os.environ.get("ZIPCATALOG", "")
# The project's version, as the build passes it to the tool.
VERSION = os.environ.get("ZIPCATALOG_VERSION", "")

# DOS times are local times: every child runs in UTC, so that expected times
# do not depend on the machine's zone. C.UTF-8 lets bsdtar print Cyrillic.
CHILD_ENV = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8")

# A run longer than this has hung (a FIFO opened for reading, a cycle).
HANG_GUARD_SECONDS = 300

EMPTY_ARCHIVE = bytes(32) + b"PK\x05\x06" + bytes(18)

DEFAULT_MTIME = datetime.datetime(2010, 6, 15, 12, 34, 56)


def seconds(when):
    return calendar.timegm(when.timetuple())


def make_file(path, size=0, mtime=DEFAULT_MTIME):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(size)  # sparse: no data is ever read back
    os.utime(path, (seconds(mtime), seconds(mtime)))


def make_dirs(*paths):
    for path in paths:
        os.makedirs(path, exist_ok=True)


def remove_tree(path):
    """Removes |path| even where a test took permissions away."""
    def unlock(directory):
        os.chmod(directory, 0o700)
        for entry in os.scandir(directory):
            if entry.is_dir(follow_symlinks=False):
                unlock(entry.path)
    unlock(path)
    shutil.rmtree(path)


def unprivileged_tool(root):
    """The user to run the tool as so that permissions apply to it, as they
    do not to root ("nobody" where the tests run as root, else the current
    user), and a copy of the tool in |root| that user may run; |root| is
    opened to it."""
    os.chmod(root, 0o755)
    tool = os.path.join(root, "zipcatalog")
    shutil.copy(TOOL, tool)
    os.chmod(tool, 0o755)
    return ("nobody" if os.geteuid() == 0 else None), tool


def run(args, cwd=None, user=None):
    return subprocess.run(args, cwd=cwd, env=CHILD_ENV, capture_output=True,
                          timeout=HANG_GUARD_SECONDS, user=user)


class Entry(NamedTuple):
    name: str             # directories end in '/'
    size: Optional[int]   # None where a reader cannot tell the true size
    is_dir: bool
    packed: Optional[int]  # compressed size; None where a reader hides it
    time: dict            # the date and time fields a reader shows


def full_time(year, month, day, hour, minute, second):
    return dict(year=year, month=month, day=day, hour=hour, minute=minute,
                second=second)


def shown_name(stored, utf8):
    """A name as a reader that honours the UTF-8 flag, told CP866 for the
    other names, shows it."""
    return stored.decode("utf-8" if utf8 else "cp866")


def read_with_zipfile(archive):
    with zipfile.ZipFile(archive, metadata_encoding="cp866") as z:
        return [Entry(i.filename, i.file_size, bool(i.external_attr & 0x10),
                      i.compress_size, full_time(*i.date_time))
                for i in z.infolist()]


def read_with_zipinfo(archive):
    listing = run(["unzip", "-Z", "-l", "-T", archive])
    if listing.returncode != 0:
        raise AssertionError(f"zipinfo: {listing.stderr!r}")
    lines = listing.stdout.split(b"\n")
    count = int(lines[1].rsplit(b" ", 1)[1])
    entries = []
    for line, (_, utf8) in zip(lines[2:2 + count], central_names(archive)):
        mode, _, _, size, _, packed, _, stamp, name = line.split(None, 8)
        day, clock = stamp.split(b".")
        # unzip shows a UTF-8 name as it is, and DOS names through its
        # CP850-to-Latin-1 table; undoing that gives back the stored bytes.
        name = (name.decode() if utf8 else
                name.decode("latin-1").encode("cp850").decode("cp866"))
        entries.append(Entry(
            name, int(size), mode.startswith(b"d"), int(packed),
            full_time(int(day[:4]), int(day[4:6]), int(day[6:]),
                      int(clock[:2]), int(clock[2:4]), int(clock[4:]))))
    return entries


def read_with_bsdtar(archive):
    listing = run(["bsdtar", "-tvf", archive, "--options", "hdrcharset=CP866"])
    if listing.returncode != 0:
        raise AssertionError(f"bsdtar: {listing.stderr!r}")
    entries = []
    for line in listing.stdout.decode("utf-8").splitlines():
        mode, _, _, _, size, month, day, clock_or_year, name = line.split(
            None, 8)
        # Like ls, bsdtar shows the time of day only for recent entries.
        shown = dict(month=datetime.datetime.strptime(month, "%b").month,
                     day=int(day))
        if ":" in clock_or_year:
            hour, minute = clock_or_year.split(":")
            shown.update(hour=int(hour), minute=int(minute))
        else:
            shown.update(year=int(clock_or_year))
        entries.append(Entry(name, int(size), mode.startswith("d"), None,
                             shown))
    return entries


def read_with_7z(archive):
    listing = run(["7z", "l", "-slt", archive])
    if listing.returncode != 0:
        raise AssertionError(f"7z: {listing.stdout!r} {listing.stderr!r}")
    _, _, records = listing.stdout.partition(b"\n----------\n")
    entries = []
    flags = iter(utf8 for _, utf8 in central_names(archive))
    for record in records.split(b"\n\n"):
        fields = dict(line.split(b" = ", 1) for line in record.split(b"\n")
                      if b" = " in line)
        if b"Path" not in fields:
            continue  # the summary after the last entry
        is_dir = fields[b"Folder"] == b"+"
        # p7zip passes names without the UTF-8 flag through as their bytes,
        # and prints the others in UTF-8.
        name = shown_name(fields[b"Path"], next(flags)) + (
            "/" if is_dir else "")
        stamp = datetime.datetime.strptime(fields[b"Modified"].decode(),
                                           "%Y-%m-%d %H:%M:%S")
        entries.append(Entry(name, int(fields[b"Size"]), is_dir,
                             int(fields[b"Packed Size"]),
                             full_time(*stamp.timetuple()[:6])))
    return entries


# ziptool's stat commands go in groups, so that no command line is too long.
ZIPTOOL_STATS_PER_RUN = 5000


def read_with_ziptool(archive):
    """libzip's ziptool, which refuses an archive whose records disagree,
    with its consistency check (-c) on; names as stored (-r)."""
    count_run = run(["ziptool", "-c", archive, "get_num_entries", "0"])
    if count_run.returncode != 0:
        raise AssertionError(f"ziptool: {count_run.stderr!r}")
    count = int(count_run.stdout.split()[0])
    flags = [utf8 for _, utf8 in central_names(archive)]
    entries = []
    for first in range(0, count, ZIPTOOL_STATS_PER_RUN):
        stats = []
        for index in range(first, min(count, first + ZIPTOOL_STATS_PER_RUN)):
            stats += ["stat", str(index)]
        listing = run(["ziptool", "-c", "-r", archive] + stats)
        if listing.returncode != 0:
            raise AssertionError(f"ziptool: {listing.stderr!r}")
        for record in listing.stdout.split(b"\n\n"):
            fields = dict(line.split(b": ", 1) for line in record.split(b"\n")
                          if b": " in line)
            if b"name" not in fields:
                continue
            value = {key: field[1:-1] for key, field in fields.items()}
            name = shown_name(value[b"name"], flags[len(entries)])
            stamp = datetime.datetime.strptime(value[b"mtime"].decode(),
                                               "%a %b %d %Y %H:%M:%S")
            entries.append(Entry(name, int(value[b"size"]), name.endswith("/"),
                                 int(value[b"compressed size"]),
                                 full_time(*stamp.timetuple()[:6])))
    return entries


PERL_LISTING = r"""
use Archive::Zip qw(:ERROR_CODES);
my $zip = Archive::Zip->new();
$zip->read($ARGV[0]) == AZ_OK or die "cannot read $ARGV[0]\n";
for my $member ($zip->members) {
  # A name under the UTF-8 flag comes as characters.
  my $name = $member->fileName;
  utf8::encode($name) if utf8::is_utf8($name);
  printf "%s %d %d %d %d\n", unpack("H*", $name),
    $member->uncompressedSize, $member->compressedSize,
    $member->isDirectory ? 1 : 0, $member->lastModTime;
}
"""


def read_with_perl(archive):
    """Perl's Archive::Zip, which refuses a classic end record that holds a
    ZIP64 marker."""
    listing = run(["perl", "-e", PERL_LISTING, archive])
    if listing.returncode != 0 or listing.stderr:
        raise AssertionError(f"Archive::Zip: {listing.stderr!r}")
    entries = []
    flags = [utf8 for _, utf8 in central_names(archive)]
    for line in listing.stdout.decode().splitlines():
        name, size, packed, is_dir, stamp = line.split()
        when = datetime.datetime.fromtimestamp(int(stamp),
                                               datetime.timezone.utc)
        entries.append(Entry(shown_name(bytes.fromhex(name),
                                        flags[len(entries)]), int(size),
                             is_dir == "1", int(packed),
                             full_time(*when.timetuple()[:6])))
    return entries


def read_with_busybox(archive):
    """busybox's unzip, which knows no ZIP64 sizes nor ZIP64 end records,
    and shows each byte past ASCII as '?': the names' shapes and the count
    only."""
    listing = run(["busybox", "unzip", "-l", archive])
    if listing.returncode != 0 or listing.stderr:
        raise AssertionError(f"busybox unzip: {listing.stderr!r}")
    lines = listing.stdout.decode("ascii").splitlines()
    rule = lines.index(next(line for line in lines if line.startswith("---")))
    entries = []
    for line in lines[rule + 1:]:
        if line.lstrip().startswith("---"):
            break
        name = line.split(None, 3)[3]
        entries.append(Entry(name, None, name.endswith("/"), None, {}))
    if int(lines[-1].split()[-2]) != len(entries):
        raise AssertionError(f"busybox unzip: counted {lines[-1]!r}")
    return entries


def busybox_shown(name, utf8):
    """|name| as busybox's unzip shows it, once stored."""
    stored = name.encode("utf-8" if utf8 else "cp866")
    return "".join(chr(b) if b < 0x80 else "?" for b in stored)


JS_READERS = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                          "js_readers.js")


def read_with_js(reader, archive, undo_name):
    """The JavaScript reader |reader| (from npm); |undo_name| turns a name
    without the UTF-8 flag, as it shows it, back into the stored bytes."""
    listing = run(["node", JS_READERS, reader, archive])
    if listing.returncode != 0 or listing.stderr:
        raise AssertionError(f"{reader}: {listing.stderr!r}")
    entries = []
    for line in listing.stdout.decode().splitlines():
        entry = json.loads(line)
        name = (entry["name"] if entry["utf8"] else
                undo_name(entry["name"]).decode("cp866"))
        entries.append(Entry(name, entry["size"], entry["dir"],
                             entry["packed"], full_time(*entry["time"])))
    return entries


def read_with_jszip(archive):
    """JSZip, which looks for the ZIP64 end records only where the classic
    one holds a marker, and holds sizes in signed 32-bit numbers: a size
    from 2 GiB on it lists, but cannot tell."""
    return read_with_js("jszip", archive, lambda name: name.encode("latin-1"))


def read_with_yauzl(archive):
    """yauzl, which refuses a name holding '\\' or an absolute or relative
    path, and shows names without the flag in CP437."""
    return read_with_js("yauzl", archive, lambda name: name.encode("cp437"))


READERS = [read_with_zipfile, read_with_zipinfo, read_with_bsdtar,
           read_with_7z, read_with_ziptool, read_with_perl, read_with_busybox,
           read_with_jszip, read_with_yauzl]


def central_names(archive):
    """The raw name bytes of every central record and whether its UTF-8
    flag is set."""
    return [(entry.name, entry.utf8)
            for entry in read_catalog(archive).entries]


def stored_names(archive):
    """The raw name bytes of every central record."""
    return [name for name, _ in central_names(archive)]


def placeholder_size(size):
    """What a file of |size| bytes costs in the archive: nothing when it is
    empty or when the compressor holds its input back, one stored block of
    up to four zero bytes otherwise."""
    return size + 5 if 1 <= size <= 4 else 0


def file_entry(name, size=0, mtime=DEFAULT_MTIME):
    """|mtime| is the DOS time the entry must show."""
    return (name, size, mtime)


def directory_entry(name):
    return (name + "/", 0, None)


class CatalogTest(unittest.TestCase):

    def setUp(self):
        self.assertTrue(TOOL, "ZIPCATALOG must name the zipcatalog binary")
        self.new_tree()

    def new_tree(self):
        """A fresh temporary directory |root| holding an empty src/."""
        self.root = tempfile.mkdtemp(prefix="zipcatalog-e2e-")
        self.addCleanup(remove_tree, self.root)
        self.source = os.path.join(self.root, "src")
        os.mkdir(self.source)

    def path(self, *parts):
        return os.path.join(self.source, *parts)

    def catalogue(self, *args, cwd=None, user=None, tool=TOOL):
        """Runs the tool; also keeps the times a directory entry may carry."""
        start = int(time.time())
        result = run([tool, *args], cwd=cwd or self.root, user=user)
        end = int(time.time())
        self.directory_times = [
            datetime.datetime.fromtimestamp(t, datetime.timezone.utc)
            for t in range(start - start % 2, end + 1, 2)]
        return result

    def assertStdout(self, result, lines):
        self.assertEqual("".join(line + "\n" for line in lines),
                         result.stdout.decode("utf-8"))

    def assertReported(self, result, paths, reason=""):
        """Each of |paths| is reported once, on a line of its own that names
        it first; nothing else is on stderr."""
        lines = result.stderr.decode("utf-8").splitlines()
        self.assertEqual(len(paths), len(lines), lines)
        for path in paths:
            prefix = f"zipcatalog: {path}: "
            matching = [line for line in lines if line.startswith(prefix)]
            self.assertEqual(1, len(matching), f"{prefix!r} in {lines}")
            self.assertIn(reason, matching[0])

    def assertCatalogue(self, archive, expected):
        """Every reader lists |expected| ((name, size, DOS time) tuples, the
        time None for directories) in order."""
        flags = [utf8 for _, utf8 in central_names(archive)]
        for reader in READERS:
            # JSZip takes a ZIP64 size whose low 32 bits are all ones for
            # its own mark of a size it lacks, and refuses the archive.
            if reader is read_with_jszip and any(
                    size is not None and size & 0xFFFFFFFF == 0xFFFFFFFF
                    for _, size, _ in expected):
                continue
            with self.subTest(reader=reader.__name__):
                listing = reader(archive)
                shown = [name for name, _, _ in expected]
                if reader is read_with_busybox:
                    shown = [busybox_shown(name, utf8)
                             for name, utf8 in zip(shown, flags)]
                self.assertEqual(
                    [(name, size, name.endswith("/"))
                     for name, (_, size, _) in zip(shown, expected)],
                    [(e.name, size if e.size is None else e.size, e.is_dir)
                     for e, (_, size, _) in zip(listing, expected)])
                self.assertEqual(len(expected), len(listing))
                for entry, (name, size, mtime) in zip(listing, expected):
                    if entry.packed is not None:
                        self.assertEqual(placeholder_size(size), entry.packed,
                                         name)
                    candidates = [mtime] if mtime else self.directory_times
                    self.assertTrue(
                        any(all(getattr(t, field) == value
                                for field, value in entry.time.items())
                            for t in candidates),
                        f"{name}: {entry.time} is none of {candidates}")

    def test_catalogues_a_tree_as_every_reader_lists_it(self):
        make_file(self.path("a"), 3)
        make_file(self.path("b"), 0)
        make_file(self.path("four"), 4,
                  datetime.datetime(2001, 2, 3, 4, 5, 7))
        make_file(self.path("five"), 5)
        make_file(self.path("big"), 5 << 30)
        make_file(self.path("old"), 1, datetime.datetime(1975, 6, 1, 12))
        make_file(self.path("future"), 1, datetime.datetime(2200, 1, 1))
        make_file(self.path(".dot"), 1)
        make_file(self.path("Привет.txt"), 6)
        make_file(self.path(".hidden", "x"), 1)
        make_file(self.path("s", "c"), 2)
        make_file(self.path("s", "inner", "d"), 1)
        make_file(self.path("Дир", "e"), 0)
        make_dirs(self.path("empty"))
        # Names legal on Linux that no stored name holds as they are.
        make_file(self.path("a:b"), 2)
        make_file(self.path("tab\tx"), 1)
        make_file(self.path("p:q", "r\\s"), 4)
        archive = os.path.join(self.root, "out.zip")

        result = self.catalogue("src", "out.zip")

        self.assertEqual(0, result.returncode, result.stderr)
        self.assertReported(result, [])
        self.assertStdout(result, ["", "empty/", "p:q/", "s/", "s/inner/",
                                   "Дир/"])
        self.assertCatalogue(archive, [
            file_entry(".dot", 1),
            file_entry("a", 3),
            # In UTF-8, ':' and '\\' as their fullwidth forms and a tab as
            # its Control Picture.
            file_entry("a\uff1ab", 2),
            file_entry("b", 0),
            # Past 4 GiB the size is in a ZIP64 extra field.
            file_entry("big", 5 << 30),
            file_entry("five", 5),
            # Odd seconds round down.
            file_entry("four", 4, datetime.datetime(2001, 2, 3, 4, 5, 6)),
            # Times DOS cannot hold are clamped to its first and last.
            file_entry("future", 1,
                       datetime.datetime(2107, 12, 31, 23, 59, 58)),
            file_entry("old", 1, datetime.datetime(1980, 1, 1)),
            file_entry("tab\u2409x", 1),
            file_entry("Привет.txt", 6),
            directory_entry("empty"),
            directory_entry("p\uff1aq"),
            file_entry("p\uff1aq/r\uff3cs", 4),
            directory_entry("s"),
            file_entry("s/c", 2),
            directory_entry("s/inner"),
            file_entry("s/inner/d", 1),
            directory_entry("Дир"),
            file_entry("Дир/e", 0),
        ])

    def test_sizes_past_the_classic_fields_are_read_back_true(self):
        cases = [
            # The largest size a classic field holds: a classic archive.
            ([("fffe", 0xFFFFFFFE), ("small", 3)], set()),
            # From 0xFFFFFFFF on, the sizes are in ZIP64 extra fields, and
            # the archive ends with the ZIP64 records.
            ([("fffe", 0xFFFFFFFE), ("ffff", 0xFFFFFFFF), ("five", 5 << 30),
              ("small", 3)], {b"ffff", b"five"}),
        ]
        for files, zip64_names in cases:
            with self.subTest(files=[name for name, _ in files]):
                self.new_tree()
                for name, size in files:
                    make_file(self.path(name), size)

                result = self.catalogue("src", "out.zip")

                self.assertEqual(0, result.returncode, result.stderr)
                archive = os.path.join(self.root, "out.zip")
                self.assertCatalogue(archive, [file_entry(name, size)
                                               for name, size in sorted(files)])
                layout = checked_catalog(self, archive)
                self.assertEqual(zip64_names, {entry.name for entry in
                                               layout.entries
                                               if entry.local_extra})
                self.assertEqual(bool(zip64_names), layout.zip64_end)

    def test_entry_count_at_the_classic_limit(self):
        # 65,534 entries end the archive as they always have; the 65,535th
        # needs the ZIP64 end records, which every reader must follow.
        names = [f"{index:05d}" for index in range(65534)]
        for name in names:
            make_file(self.path(name))
        for count, zip64_end in ((65534, False), (65535, True)):
            with self.subTest(entries=count):
                if len(names) < count:
                    names.append(f"{len(names):05d}")
                    make_file(self.path(names[-1]))

                result = self.catalogue("src", "out.zip")

                self.assertEqual(0, result.returncode, result.stderr)
                archive = os.path.join(self.root, "out.zip")
                self.assertCatalogue(archive,
                                     [file_entry(name) for name in names])
                self.assertEqual(zip64_end,
                                 checked_catalog(self, archive).zip64_end)

    def test_names_are_stored_in_cp866(self):
        cases = [
            ("Привет.txt".encode(), bytes.fromhex("8FE0A8A2A5E22E747874")),
            ("Ёё".encode(), bytes.fromhex("F0F1")),
            # No Windows-1251 form: in UTF-8, flagged.
            ("日本.txt".encode(), "日本.txt".encode()),
            # Not UTF-8: taken as Windows-1251 as it stands.
            ("Мир.txt".encode("cp1251"), "Мир.txt".encode("cp866")),
        ]
        source = os.fsencode(self.source)
        for on_disk, _ in cases:
            make_file(os.path.join(source, on_disk))
        os.mkdir(os.path.join(source, "Дир".encode()))

        result = self.catalogue("src", "out.zip")

        self.assertEqual(0, result.returncode, result.stderr)
        self.assertEqual(
            [(stored, stored == on_disk and not on_disk.isascii())
             for on_disk, stored in sorted(cases)] +
            [("Дир/".encode("cp866"), False)],
            central_names(os.path.join(self.root, "out.zip")))
        # Lines keep the names as the file system spells them.
        self.assertEqual("\nДир/\n".encode(), result.stdout)

    def test_names_cp866_cannot_hold_are_stored_in_utf8(self):
        # A photo folder: each name on disk, its stored bytes and whether
        # they are in UTF-8, flagged.
        files = [
            ("Привет.txt".encode(), "Привет.txt".encode("cp866"), False),
            # The table's look-alikes stay in CP866, as do ASCII names that
            # hold '?' and '_' themselves.
            ("a—b«c».txt".encode(), b"a-b<c>.txt", False),
            ("what?_.txt".encode(), b"what?_.txt", False),
            # No Windows-1251 form.
            ("Müller.txt".encode(), "Müller.txt".encode(), True),
            ("café.txt".encode(), "café.txt".encode(), True),
            ("照片.jpg".encode(), "照片.jpg".encode(), True),
            ("视频.jpg".encode(), "视频.jpg".encode(), True),
            ("😀.txt".encode(), "😀.txt".encode(), True),
            ("🎉.txt".encode(), "🎉.txt".encode(), True),
            ("αβγ.txt".encode(), "αβγ.txt".encode(), True),
            # The table's '_', ':' and control bytes.
            ("Диплом_Інформаційний портал.pdf".encode(),
             "Диплом_Інформаційний портал.pdf".encode(), True),
            ("x….txt".encode(), "x….txt".encode(), True),
            ("•§¶.txt".encode(), "•§¶.txt".encode(), True),
            # Not UTF-8: Windows-1251 bytes, 0xB2 being 'І'; 0x98 has no
            # character there, and keeps CP866.
            ("Інфо".encode("cp1251"), "Інфо".encode(), True),
            (b"odd\x98", b"odd_", False),
        ]
        legacy_directory = "Архив".encode("cp1251")
        below = [
            (legacy_directory + b"/", "Архив/".encode("cp866"), False),
            (legacy_directory + "/照片.jpg".encode(), "Архив/照片.jpg".encode(),
             True),
        ]
        source = os.fsencode(self.source)
        for on_disk, _, _ in files + below[1:]:
            make_file(os.path.join(source, on_disk))

        result = self.catalogue("src", "out.zip")

        self.assertEqual(0, result.returncode, result.stderr)
        self.assertReported(result, [])
        expected = sorted(files) + below
        archive = os.path.join(self.root, "out.zip")
        self.assertEqual([(stored, utf8) for _, stored, utf8 in expected],
                         central_names(archive))
        names = [shown_name(stored, utf8) for _, stored, utf8 in expected]
        self.assertCatalogue(archive, [
            directory_entry(name[:-1]) if name.endswith("/")
            else file_entry(name) for name in names])

    def test_fifo_socket_and_device_are_refused_without_blocking(self):
        make_file(self.path("regular"), 1)
        os.mkfifo(self.path("fifo"))
        with socket.socket(socket.AF_UNIX) as listener:
            listener.bind(self.path("socket"))
        os.symlink("/dev/null", self.path("null"))

        result = self.catalogue("src", "out.zip")

        self.assertEqual(1, result.returncode, result.stderr)
        self.assertReported(result, ["src/fifo", "src/null", "src/socket"])
        self.assertCatalogue(os.path.join(self.root, "out.zip"),
                             [file_entry("regular", 1)])

    def test_links_count_as_what_they_lead_to(self):
        make_file(self.path("real", "f"), 2,
                  datetime.datetime(2003, 3, 3, 3, 3, 4))
        os.symlink("real", self.path("linked"))
        os.symlink(os.path.join("real", "f"), self.path("alias"))
        os.symlink("nowhere", self.path("dangling"))

        result = self.catalogue("src", "out.zip")

        self.assertEqual(1, result.returncode, result.stderr)
        self.assertReported(result, ["src/dangling", "src/linked"])
        self.assertIn("src/linked: link to a directory catalogued as src/real",
                      result.stderr.decode())
        # The directory's contents appear once, at its real place.
        self.assertStdout(result, ["", "real/"])
        when = datetime.datetime(2003, 3, 3, 3, 3, 4)
        self.assertCatalogue(os.path.join(self.root, "out.zip"), [
            file_entry("alias", 2, when),
            directory_entry("linked"),
            directory_entry("real"),
            file_entry("real/f", 2, when),
        ])

    def test_links_up_the_tree_keep_their_entry_and_are_not_followed(self):
        make_file(self.path("a"), 1)
        make_dirs(self.path("s"))
        os.symlink("..", self.path("s", "up"))
        os.symlink(".", self.path("loop"))

        result = self.catalogue("src", "out.zip")

        # Nothing is lost: each directory is in the catalogue once.
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertReported(result, ["src/loop", "src/s/up"],
                            "link to a directory catalogued as src")
        self.assertStdout(result, ["", "s/"])
        self.assertCatalogue(os.path.join(self.root, "out.zip"), [
            file_entry("a", 1),
            directory_entry("loop"),
            directory_entry("s"),
            directory_entry("s/up"),
        ])

    def test_names_with_backslash_or_colon_are_catalogued(self):
        make_file(self.path("back\\slash"), 1)
        make_file(self.path("co:lon"), 2)
        make_file(self.path("good"), 3)
        make_file(self.path("d:", "y"), 4)
        make_file(self.path("tab\\", "x"), 5)

        result = self.catalogue("src", "out.zip")

        self.assertEqual(0, result.returncode, result.stderr)
        # Lines keep the names on disk; the entries, in UTF-8, the fullwidth
        # forms, below such a directory too.
        self.assertStdout(result, ["", "d:/", "tab\\/"])
        self.assertCatalogue(os.path.join(self.root, "out.zip"), [
            file_entry("back\uff3cslash", 1),
            file_entry("co\uff1alon", 2),
            file_entry("good", 3),
            directory_entry("d\uff1a"),
            file_entry("d\uff1a/y", 4),
            directory_entry("tab\uff3c"),
            file_entry("tab\uff3c/x", 5),
        ])

    def test_archive_inside_the_source_is_left_out_and_said_once(self):
        cases = [
            # Reached once, at its real place: the link to its directory
            # is an entry only.
            ("", "src", os.path.join("src", "sub", "out.zip"),
             "src/sub/out.zip"),
            # The empty source is the current directory.
            ("src", "", "out.zip", "out.zip"),
        ]
        for cwd, source, archive, reported in cases:
            with self.subTest(source=source, archive=archive):
                self.new_tree()
                make_file(self.path("a"), 1)
                make_file(self.path("sub", "b"), 1)
                os.symlink("sub", self.path("alias"))

                result = self.catalogue(source, archive,
                                        cwd=os.path.join(self.root, cwd))

                self.assertEqual(0, result.returncode, result.stderr)
                self.assertReported(
                    result, [reported, os.path.join(source, "alias")])
                self.assertCatalogue(os.path.join(self.root, cwd, archive), [
                    file_entry("a", 1),
                    directory_entry("alias"),
                    directory_entry("sub"),
                    file_entry("sub/b", 1),
                ])

    def test_fifo_archive_inside_the_source_is_left_out_and_said_once(self):
        self.new_tree()
        make_file(self.path("a"), 1)
        fifo = self.path("out.fifo")
        os.mkfifo(fifo)
        copy = os.path.join(self.root, "copy.zip")
        reader = subprocess.Popen(["cp", fifo, copy])

        result = self.catalogue("src", "src/out.fifo")
        if reader.poll() is None:
            # Where the run never opened it, the reader's wait ends empty.
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        reader.wait(timeout=HANG_GUARD_SECONDS)

        self.assertEqual(0, result.returncode, result.stderr)
        self.assertReported(result, ["src/out.fifo"],
                            "is the archive being written")
        self.assertCatalogue(copy, [file_entry("a", 1)])

    def test_unreadable_files_and_directories_are_reported(self):
        user, tool = unprivileged_tool(self.root)
        out = os.path.join(self.root, "out")
        os.mkdir(out)
        os.chmod(out, 0o777)
        make_file(self.path("readable"), 1)
        make_file(self.path("secret"), 1)
        os.chmod(self.path("secret"), 0)
        make_file(self.path("locked", "x"), 1)
        os.chmod(self.path("locked"), 0)
        # Listable but not searchable: its names are known, not its files.
        make_file(self.path("blind", "y"), 1)
        os.chmod(self.path("blind"), 0o644)
        make_file(self.path("open", "z"), 1)
        archive = os.path.join(out, "out.zip")

        result = self.catalogue("src", archive, user=user, tool=tool)

        self.assertEqual(1, result.returncode, result.stderr)
        # A file that cannot be read is still examined, as ls -l shows it;
        # one in a directory that cannot be searched cannot be.
        self.assertReported(result, ["src/blind/y", "src/locked/"],
                            "Permission denied")
        self.assertStdout(result, ["", "blind/", "locked/", "open/"])
        self.assertCatalogue(archive, [
            file_entry("readable", 1),
            file_entry("secret", 1),
            directory_entry("blind"),
            directory_entry("locked"),
            directory_entry("open"),
            file_entry("open/z", 1),
        ])

        os.chmod(self.source, 0)
        result = self.catalogue("src", archive, user=user, tool=tool)

        self.assertEqual(1, result.returncode, result.stderr)
        self.assertReported(result, ["src"], "Permission denied")
        self.assertStdout(result, [""])
        with open(archive, "rb") as f:
            self.assertEqual(EMPTY_ARCHIVE, f.read())

    def test_link_into_a_directory_that_cannot_be_listed_is_left_out(self):
        user, tool = unprivileged_tool(self.root)
        out = os.path.join(self.root, "out")
        os.mkdir(out)
        os.chmod(out, 0o777)
        make_file(self.path("x", "in", "f"), 1)
        # Enterable, not listable: the walk never reaches x/in by its path.
        os.chmod(self.path("x"), 0o311)
        os.symlink("x/in", self.path("l"))
        archive = os.path.join(out, "out.zip")

        result = self.catalogue("src", archive, user=user, tool=tool)

        self.assertEqual(1, result.returncode, result.stderr)
        self.assertEqual(
            ["zipcatalog: src/x/: cannot list directory: Permission denied",
             "zipcatalog: src/l: link to src/x/in, which is not listed; "
             "nothing below it is catalogued"],
            result.stderr.decode().splitlines())
        self.assertCatalogue(archive, [directory_entry("l"),
                                       directory_entry("x")])

    def test_help_and_version(self):
        self.assertTrue(VERSION, "ZIPCATALOG_VERSION must name the version")

        def printed(option):
            """What |option| alone prints: status 0, stdout only, no file."""
            result = self.catalogue(option)
            self.assertEqual(0, result.returncode, result.stderr)
            self.assertEqual(b"", result.stderr)
            self.assertEqual(["src"], os.listdir(self.root))
            return result.stdout.decode().splitlines()

        usage, *description = printed("--help")
        self.assertEqual("usage: zipcatalog [-j N] SOURCE_DIR ARCHIVE", usage)
        self.assertIn("zipcatalog(1)", " ".join(description))
        self.assertEqual([usage, *description], printed("-h"))
        self.assertEqual([f"zipcatalog {VERSION}"], printed("--version"))

    def test_exit_statuses(self):
        cases = [
            # (arguments, status, stdout, archive made, path on stderr)
            ([], 2, b"", None, "usage"),
            (["src"], 2, b"", None, "usage"),
            (["src", "missing/out.zip"], 2, b"", None, "missing/out.zip: "),
            (["src", "/dev/full"], 2, b"", None, "/dev/full: "),
            (["src", "/dev/null"], 0, b"\n", None, None),
            # What the user typed is named as typed.
            (["nowhere", "out.zip"], 1, b"\n", "out.zip", "nowhere: "),
            (["src", "out.zip"], 0, b"\n", "out.zip", None),
            (["src", "out.zip", "extra"], 0, b"\n", "out.zip", None),
            # Only --help (or -h) and --version, and only alone, are
            # options; /? is Windows' spelling, not this system's.
            (["-H"], 2, b"", None, "usage"),
            (["/?"], 2, b"", None, "usage"),
            (["-h", "out.zip"], 1, b"\n", "out.zip", "-h: "),
            (["--versions"], 2, b"", None, "usage"),
            (["--version", "out.zip"], 1, b"\n", "out.zip", "--version: "),
        ]
        for args, status, stdout, archive, reported in cases:
            with self.subTest(args=args):
                self.new_tree()

                result = self.catalogue(*args)

                self.assertEqual(status, result.returncode, result.stderr)
                self.assertEqual(stdout, result.stdout)
                stderr = result.stderr.decode()
                if reported:
                    self.assertTrue(stderr.startswith("zipcatalog: "), stderr)
                    self.assertIn(reported, stderr)
                else:
                    self.assertEqual("", stderr)
                made = sorted(set(os.listdir(self.root)) - {"src"})
                self.assertEqual([archive] if archive else [], made)
                if archive:
                    with open(os.path.join(self.root, archive), "rb") as f:
                        self.assertEqual(EMPTY_ARCHIVE, f.read())


if __name__ == "__main__":
    unittest.main()
