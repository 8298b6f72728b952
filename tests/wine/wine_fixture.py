"""The Windows build's checks under Wine: one fixture for them all. It runs
the cross-built zipcatalog.exe (scripts/test-windows builds it) in a Wine
prefix of its own, build-windows/wine, with drive T: on a fresh work
directory, makes the trees a check asks for, and catalogues each with the
Linux build (ZIPCATALOG) too, so that a check can hold the Windows
catalogue against the Linux one. Every run is bounded in time: one that
hangs fails its check (status 124, or 137 once killed) instead of holding
up the rest."""

import os
import shutil
import subprocess
import tempfile
import unittest

from catalog_reader import catalog_lines, entry_lines, read_catalog

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))
WINDOWS_BUILD = os.path.join(ROOT, "build-windows")
EXE = os.path.join(WINDOWS_BUILD, "zipcatalog.exe")
WINDOWS_TESTS = os.path.join(WINDOWS_BUILD, "unit-tests", "tests")
PREFIX = os.path.join(WINDOWS_BUILD, "wine")
# In a Russian locale Wine's ANSI calls deliver Windows-1251, the code page
# that archive names are converted from. The locale is compiled into the
# build tree, so that the system's locales stay as they are.
LOCALE_DIR = os.path.join(WINDOWS_BUILD, "locale")
LINUX_TOOL = os.environ.get("ZIPCATALOG", "")
# Room for the ZIP64 tree's 70,000 files on a loaded machine, where Wine
# takes minutes over them.
RUN_LIMIT = 1200
HUNG = (124, 137)

# The Wine environment: no display, no debug channels, no offer to install
# Mono or Gecko. Entry times are local times: one zone, away from UTC, for
# both builds (under Wine the Unix TZ sets the system's zone).
BASE_ENV = {key: value for key, value in os.environ.items()
            if key not in ("DISPLAY", "WAYLAND_DISPLAY")}
BASE_ENV.update(WINEPREFIX=PREFIX, WINEARCH="win64", WINEDEBUG="-all",
                WINEDLLOVERRIDES="mscoree,mshtml=", TZ="MSK-3")
# The launchers: Wine in the Russian locale (ANSI code page 1251), under
# C.UTF-8 (1252, which holds no Cyrillic), and in the Russian locale with
# New York's time zone or UTC.
LAUNCHERS = {
    "ru": dict(LOCPATH=LOCALE_DIR, LC_ALL="ru_RU.UTF-8"),
    "c": dict(LC_ALL="C.UTF-8"),
    "new_york": dict(LOCPATH=LOCALE_DIR, LC_ALL="ru_RU.UTF-8",
                     TZ="America/New_York"),
    "utc": dict(LOCPATH=LOCALE_DIR, LC_ALL="ru_RU.UTF-8", TZ="UTC"),
}


def wine_env(launcher="ru", **more):
    return dict(BASE_ENV, **LAUNCHERS[launcher], **more)


def bounded(argv, foreground=False):
    """|argv| under timeout; on a terminal the run stays in the
    foreground."""
    return (["timeout"] + (["--foreground"] if foreground else []) +
            ["--kill-after=10", str(RUN_LIMIT)] + argv)


def windows_path(path):
    """Z:\\... for a path on the Linux side."""
    return "Z:" + path.replace("/", "\\")


def write_file(path, data=b"", when=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if when is not None:
        os.utime(path, (when, when))


# The trees, each made in the work directory when a check first asks.

def make_tree(path):
    """Every payload size, names in Cyrillic, hidden files and
    directories, an empty directory and a link back up to the top, which
    makes a cycle; the files' times start on an odd second, on a UTC
    evening that is the next day locally."""
    for directory in ("sub/inner", "sub/empty", ".cache", "Документы"):
        os.makedirs(os.path.join(path, directory))
    write_file(os.path.join(path, ".cache", "skipped"), b"x")
    files = [("empty.txt", b""), ("three.bin", b"abc"),
             ("ten.dat", b"0123456789"), (".profile", b"x"),
             ("Документы/Отчёт.txt", b"abcd"), ("sub/inner/four.txt", b"abcd")]
    for number, (name, data) in enumerate(files):
        write_file(os.path.join(path, name), data, 981239407 + 90061 * number)
    os.symlink("..", os.path.join(path, "sub", "up"))


DEEP = "/".join(letter * 80 for letter in "def") + "/" + "g" * 80 + ".txt"
# Names that the Win32 path rules, the ANSI calls or the code page would
# take for another file's, each with a size of its own, so that an entry
# that reached the wrong file shows.
HARD_NAMES = ["naive.txt", "naïve.txt", "café.txt", "日本.txt", "a😀.txt", "x",
              "x.", "sp ", "NUL", "COM1", "CON.txt", "dir/in", "dir./in",
              DEEP]
# Outside what a DOS date holds, on both sides: each name, its time, and
# the time its entry shows.
HARD_TIMES = [("1960", -315619200, "1980-01-01 00:00:00"),
              ("2200", 7258118400, "2107-12-31 23:59:58")]


def make_hard(path):
    """HARD_NAMES and HARD_TIMES in a directory whose own name only the
    wide command line carries (café)."""
    for size, name in enumerate(HARD_NAMES, 1):
        write_file(os.path.join(path, name), bytes(size))
    for size, (name, when, _) in enumerate(HARD_TIMES, 1):
        write_file(os.path.join(path, name), b"1" * size, when)


# Directories that hold ':' (NTFS never lists such a name, but a Linux
# folder seen through Wine or a share does) or that Win32 would confuse
# with each other, each with the files it holds: each file has a name of
# its own, so that a directory reached under another's name shows; "z:"
# holds two files that collide once stored.
COLON_TREE = [("a:b", ()), ("x.", ("in_dot",)), ("x", ("in_plain",)),
              ("two..", ("in_two",)), ("z:", ("q:r", "q\uff1ar"))]


def make_colons(path):
    for directory, names in COLON_TREE:
        os.makedirs(os.path.join(path, directory))
        for name in names:
            write_file(os.path.join(path, directory, name))


def make_linked(path):
    """The archive, written in the tree's top, hard-linked from below it."""
    write_file(os.path.join(path, "sub", "b.txt"), b"abc")
    write_file(os.path.join(path, "self.zip"))
    os.link(os.path.join(path, "self.zip"),
            os.path.join(path, "sub", "copy.zip"))


ZIP64_SIZES = {"fffe": 0xFFFFFFFE, "ffff": 0xFFFFFFFF, "five": 5 << 30}
ZIP64_FILES = 70000


def make_zip64(path):
    """Sizes on both sides of what a classic field holds (sparse files),
    and more entries than the classic end record counts, files of one
    directory whose listing comes in many 64 KiB batches of records."""
    os.makedirs(os.path.join(path, "many"))
    for name, size in ZIP64_SIZES.items():
        with open(os.path.join(path, name), "wb") as f:
            f.truncate(size)
    for number in range(ZIP64_FILES):
        open(os.path.join(path, "many", f"{number:05d}"), "wb").close()


def make_big(path):
    """More directory lines than a pipe holds."""
    for number in range(1, 1001):
        os.makedirs(os.path.join(path, f"{number:04d}" + "0" * 96))


def make_spill(path):
    """A central directory of about 9 MB, past what a run keeps in memory:
    4,000 files with paths of some 2,000 characters."""
    deep = os.path.join(path, *(f"{level}" + "x" * 200 for level in
                                range(1, 9)))
    os.makedirs(deep)
    for number in range(4000):
        open(os.path.join(deep, f"{number:04d}" + "y" * 200), "wb").close()


def make_zones(path):
    for stamp in ("2021-07-15", "2021-01-15", "2006-03-20"):
        when = subprocess.run(["date", "-d", f"{stamp}T12:00:00Z", "+%s"],
                              capture_output=True, check=True).stdout
        write_file(os.path.join(path, stamp), when=int(when))


def make_busy(path):
    write_file(os.path.join(path, "hive.dat"), b"hive")
    write_file(os.path.join(path, "free.txt"), b"x")


TREES = {"tree": make_tree, "café": make_hard, "colons": make_colons,
         "linked": make_linked, "zip64": make_zip64, "big": make_big,
         "spill": make_spill, "zones": make_zones, "busy": make_busy}
# The trees whose archive is written inside them, as their checks want.
ARCHIVE_INSIDE = ("linked", "spill")


class Run:
    """What one run left: its status, standard output and error."""

    def __init__(self, status, stdout=b"", stderr=b""):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr

    def text(self, stream):
        """A stream's lines without the CR of CRLF."""
        return getattr(self, stream).replace(b"\r", b"")

    def __repr__(self):
        return (f"status {self.status}, stdout {self.stdout[-300:]!r}, "
                f"stderr {self.stderr[-1000:]!r}")


def catalogue(path):
    """The catalogue at |path| as two builds must agree on it."""
    return catalog_lines(read_catalog(path))


class LinuxRun:
    """The Linux build's run on a tree: its status, catalogue and sorted
    directory lines."""

    def __init__(self, source, archive):
        run = subprocess.run(bounded([LINUX_TOOL, source, archive]),
                             capture_output=True, env=BASE_ENV,
                             stdin=subprocess.DEVNULL)
        self.status = run.returncode
        self.catalogue = catalogue(archive)
        self.entries = entry_lines(read_catalog(archive))
        self.lines = sorted(run.stdout.decode().splitlines())


class WineTestCase(unittest.TestCase):
    """Starts Wine once for the class, in its prefix, with drive T: on a
    work directory of its own; ends it afterwards."""

    maxDiff = None

    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(EXE) or not LINUX_TOOL:
            raise RuntimeError(
                f"needs {EXE} and ZIPCATALOG: run scripts/test-windows")
        if not os.path.isdir(os.path.join(LOCALE_DIR, "ru_RU.UTF-8")):
            os.makedirs(LOCALE_DIR, exist_ok=True)
            subprocess.run(["localedef", "-i", "ru_RU", "-f", "UTF-8",
                            os.path.join(LOCALE_DIR, "ru_RU.UTF-8")],
                           check=True)
        os.makedirs(PREFIX, exist_ok=True)
        subprocess.run(["wineserver", "-p"], env=BASE_ENV, check=True)
        cls.work = tempfile.mkdtemp(prefix="zipcatalog-wine-")
        cls.drive = os.path.join(PREFIX, "dosdevices", "t:")
        if not os.path.isfile(os.path.join(PREFIX, "system.reg")):
            booted = cls.wine_run(["wine", "wineboot", "--init"],
                                  env=BASE_ENV)
            if booted.status != 0:
                cls.tearDownClass()
                raise RuntimeError(f"wineboot: {booted}")
        # The programs Wine starts for itself (its services) are started
        # now, with files for their output, so that none holds a check's
        # pipe open.
        started = cls.wine_run(["wine", "cmd", "/c", "exit"], env=BASE_ENV)
        if started.status != 0:
            cls.tearDownClass()
            raise RuntimeError(f"wine: {started}")
        # Drive T: is the work directory, so that a drive-relative source
        # that goes wrong still stays inside it.
        if os.path.lexists(cls.drive):
            os.remove(cls.drive)
        os.symlink(cls.work, cls.drive)
        cls.trees = {}
        cls.linux_runs = {}

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["wineserver", "-k"], env=BASE_ENV,
                       capture_output=True)
        if os.path.lexists(cls.drive):
            os.remove(cls.drive)
        shutil.rmtree(cls.work, ignore_errors=True)

    def tree(self, name):
        """The path of the tree |name| (of TREES), made the first time."""
        if name not in self.trees:
            path = os.path.join(self.work, name)
            TREES[name](path)
            self.trees[name] = path
        return self.trees[name]

    def linux(self, name):
        """The Linux build's run on the tree |name|, its archive written
        inside the trees of ARCHIVE_INSIDE."""
        if name not in self.linux_runs:
            source = self.tree(name)
            archive = (os.path.join(source, "self.zip")
                       if name in ARCHIVE_INSIDE
                       else os.path.join(self.work, f"linux-{name}.zip"))
            self.linux_runs[name] = LinuxRun(source, archive)
        return self.linux_runs[name]

    @property
    def archive(self):
        """Where the Windows runs write, on the Linux side."""
        return os.path.join(self.work, "windows.zip")

    @classmethod
    def wine_run(cls, argv, stdout=None, **options):
        """Runs |argv| bounded, its standard output (unless given) and
        error kept in files: the programs Wine starts for itself inherit
        them, and would hold a pipe open after the run."""
        with tempfile.TemporaryFile(dir=cls.work) as out, \
                tempfile.TemporaryFile(dir=cls.work) as err:
            status = subprocess.run(
                bounded(argv), stdin=subprocess.DEVNULL,
                stdout=out if stdout is None else stdout, stderr=err,
                **options).returncode
            out.seek(0)
            err.seek(0)
            return Run(status, out.read(), err.read())

    def wine(self, *arguments, cwd=None, launcher="ru", **options):
        """Runs the Windows program |arguments| (EXE for "zipcatalog")
        under Wine in |cwd| (the work directory by default)."""
        argv = [EXE if arguments[0] == "zipcatalog" else arguments[0],
                *arguments[1:]]
        return self.wine_run(["wine", *argv], cwd=cwd or self.work,
                             env=wine_env(launcher), **options)

    def catalogue_with_wine(self, source, archive=None, given=(), **options):
        """Runs zipcatalog.exe with the options |given| on |source| into
        |archive| (by default the work directory's windows.zip, removed
        first)."""
        if archive is None:
            if os.path.exists(self.archive):
                os.remove(self.archive)
            archive = windows_path(self.archive)
        run = self.wine("zipcatalog", *given, source, archive, **options)
        self.assertNotIn(run.status, HUNG, f"hung: {run}")
        return run

    def assertAsLinux(self, run, linux, archive, lines=True):
        """The Windows run |run|, which wrote |archive|, matches the Linux
        run |linux|: its status, its catalogue and, unless |lines| is
        false, its directory lines (in the ANSI code page 1251)."""
        self.assertEqual(linux.status, run.status, run)
        self.assertEqual(linux.catalogue, catalogue(archive))
        if lines:
            self.assertEqual(
                linux.lines,
                sorted(run.text("stdout").decode("cp1251").splitlines()))
