"""The Windows build under Wine: messages on a redirected stream, the
system's time zone, a file another program holds, files that refuse to
open, archives that name
devices, -h and /?, standard output or error redirected into the archive,
the console, a second run on a held archive, a standard output nobody
reads and a full disk."""

import os
import re
import subprocess
import tempfile
import unittest

from catalog_reader import read_catalog
from wine_fixture import (EXE, HUNG, WINDOWS_TESTS, Run, WineTestCase, bounded,
                          catalogue, wine_env, windows_path)

# A source named so, which does not exist, and the start of the message
# on it, redirected, under each launcher: the ANSI code page's bytes, and
# \uHHHH per UTF-16 unit for each character the code page lacks, never a
# best fit ("ā" is no "a"), so that "é" and "è" read apart.
ESCAPED_NAME = "Té_è_ā_ж_日_😀"
ESCAPES = [
    ("ansi_code_page_1252", "c",
     b"T\xe9_\xe8_\\u0101_\\u0436_\\u65e5_\\ud83d\\ude00"),
    ("ansi_code_page_1251", "ru",
     b"T\\u00e9_\\u00e8_\\u0101_\xe6_\\u65e5_\\ud83d\\ude00"),
]
# Archives that name devices: refused before anything is written, and no
# file made.
DEVICES = [("aux", "aux.zip"), ("nul", "nul.zip"), ("con", "con.zip"),
           ("conin", "CONIN$")]
# The null device itself, typed as such, takes the archive.
NULL_DEVICES = [("typed", "NUL"), ("device_path", "\\\\.\\NUL")]
# -h and /? alone ask for help, as --help does.
HELP = [("h", "-h"), ("slash_question_mark", "/?")]
# Standard output or error redirected into the archive: each case, the
# redirection in cmd, then what standard output and standard error show.
REDIRECTIONS = [
    ("standard_output", "> out.zip", "",
     "zipcatalog: out.zip: is also standard output"),
    ("standard_error", "2> out.zip", "zipcatalog: out.zip: is also standard "
     "error", ""),
    ("both", "> out.zip 2>&1", "", ""),
]
# The times New York's system zone gives (it moved its summer time in
# 2007, so 2006-03-20 was still winter time there) to files modified at
# noon UTC.
NEW_YORK_TIMES = {"2006-03-20": (2006, 3, 20, 7, 0, 0),
                  "2021-01-15": (2021, 1, 15, 7, 0, 0),
                  "2021-07-15": (2021, 7, 15, 8, 0, 0)}
TERMINAL_ESCAPE = re.compile(rb"\x1b\[[0-9;?]*[a-zA-Z]|\r")


def times(archive):
    return {entry.shown_name(): entry.date_time()
            for entry in read_catalog(archive).entries}


class WineRunTest(WineTestCase):

    def on_terminal(self, commands, cwd):
        """What |commands| (a shell line) show on a terminal of their own,
        which Wine makes a console of, without escapes, CRs and empty
        lines."""
        shown = subprocess.run(
            ["script", "-qec", commands, "/dev/null"], cwd=cwd,
            env=wine_env(), stdin=subprocess.DEVNULL, capture_output=True)
        return [line for line in
                TERMINAL_ESCAPE.sub(b"", shown.stdout).decode().splitlines()
                if line]

    def terminal_run(self, *arguments):
        """A shell line that runs zipcatalog.exe bounded, for on_terminal()."""
        return " ".join(
            f"'{argument}'" for argument in
            bounded(["wine", EXE, *arguments], foreground=True))

    def test_system_time_zone(self):
        # Under Wine a Unix TZ sets the system zone itself; times are the
        # system zone's, with the rule of each date's year.
        self.catalogue_with_wine(windows_path(self.tree("zones")),
                                 launcher="new_york")

        self.assertEqual(NEW_YORK_TIMES, times(self.archive))

    def test_tz_of_the_windows_program_alone_changes_nothing(self):
        # A TZ that only the Windows program sees, which the runtime would
        # read as US rules: the same archive as without it.
        zones = windows_path(self.tree("zones"))
        self.wine("zipcatalog", zones, "utc.zip", launcher="utc")
        self.wine("cmd", "/c", f"set TZ=EST5EDT&& {windows_path(EXE)} "
                  f"{zones} tz.zip", launcher="utc")

        utc = times(os.path.join(self.work, "utc.zip"))
        self.assertEqual((2021, 7, 15, 12, 0, 0), utc["2021-07-15"])
        self.assertEqual(utc, times(os.path.join(self.work, "tz.zip")))

    def test_file_held_with_share_mode_0_is_catalogued(self):
        # As the system holds its busy files: catalogued all the same, from
        # its directory's listing.
        busy = windows_path(self.tree("busy"))
        holder = subprocess.Popen(
            bounded(["wine", os.path.join(WINDOWS_TESTS, "hold_file.exe"),
                     busy + "\\hive.dat"]),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=wine_env())
        try:
            self.assertEqual(b"held", holder.stdout.readline().strip())
            run = self.catalogue_with_wine(busy)
        finally:
            holder.stdin.close()
            holder.wait()

        self.assertEqual(0, run.status, run)
        self.assertEqual(
            {"free.txt": 1, "hive.dat": 4},
            {entry.name.decode(): entry.size
             for entry in read_catalog(self.archive).entries})

    def test_files_that_refuse_to_open_are_catalogued_from_the_listing(self):
        # Each file is examined from its directory's listing, never opened:
        # through the tests' FUSE file system, whose files refuse every
        # open, the catalogue is the tree's own.
        passthrough = os.environ.get("ZIPCATALOG_PASSTHROUGH_FS")
        if not passthrough:
            self.skipTest("built without libfuse3")
        if not os.access("/dev/fuse", os.R_OK | os.W_OK):
            self.skipTest("no /dev/fuse")
        unreadable = os.path.join(self.work, "unreadable")
        os.makedirs(unreadable, exist_ok=True)
        mounted = subprocess.run(
            [passthrough, "--unreadable", self.tree("tree"), unreadable],
            capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("FUSE cannot be mounted here: "
                          + mounted.stderr.decode().strip())
        try:
            run = self.catalogue_with_wine(windows_path(unreadable))
        finally:
            # Without the right to unmount, as a user, FUSE's own helper
            # does.
            if subprocess.run(["umount", "-l", unreadable]).returncode != 0:
                subprocess.run(["fusermount3", "-u", "-z", unreadable])

        self.assertAsLinux(run, self.linux("tree"), self.archive)

    def test_console_shows_names_and_reasons(self):
        # On a console names are written as UTF-16, which the Russian
        # console's OEM code page would otherwise garble; the system's
        # reason comes in the system's language. The terminal shows UTF-8.
        self.tree("tree")
        shown = self.on_terminal(
            f"{self.terminal_run('T:tree', 'windows.zip')}; "
            f"{self.terminal_run('Нет', 'windows.zip')}; true", self.work)

        self.assertIn("Документы/", shown)
        self.assertTrue(any(line.startswith(
            "zipcatalog: Нет: cannot list directory: ") for line in shown),
            shown)

    def test_console_as_the_archive_is_refused(self):
        # Named by the Win32 rules (con.zip) or as a device path: not a
        # byte of the archive reaches the screen.
        self.tree("tree")
        devices = tempfile.mkdtemp(dir=self.work)
        console = "\\\\.\\CON"
        shown = self.on_terminal(
            f"{self.terminal_run('T:tree', 'con.zip')}; echo status $?; "
            f"{self.terminal_run('T:tree', console)}; echo status $?",
            devices)

        self.assertEqual(
            ["zipcatalog: con.zip: not a disk file", "status 2",
             "zipcatalog: \\\\.\\CON: is a terminal; the archive would be "
             "binary on the screen", "status 2"], shown)

    def test_held_archive(self):
        # A second run while the first holds the archive: the first's
        # standard output is a pipe that nobody reads until the second has
        # finished, and its listing is larger than the pipe holds, so it
        # stays in its walk with the archive open (which it opened before
        # its first line).
        big = self.linux("big")
        archive = windows_path(self.archive)
        holder = subprocess.Popen(
            bounded(["wine", EXE, windows_path(self.tree("big")), archive]),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, cwd=self.work, env=wine_env())
        holder.stdout.read(1)
        second = self.wine("zipcatalog", windows_path(self.tree("café")),
                           archive)
        holder.stdout.read()
        held = Run(holder.wait(), b"", holder.stderr.read())

        self.assertEqual(2, second.status, second)
        self.assertEqual(f"zipcatalog: {archive}: in use by another "
                         "process\n", second.text("stderr").decode("cp1251"))
        self.assertEqual(0, held.status, held)
        self.assertEqual(big.catalogue, catalogue(self.archive))

    def test_closed_standard_output(self):
        # A standard output whose reader has gone: the archive is complete;
        # the listing is not, and says so once, with the system's reason
        # rather than the runtime's "Invalid argument".
        hard = self.linux("café")
        reader, writer = os.pipe()
        os.close(reader)
        try:
            run = self.catalogue_with_wine(windows_path(self.tree("café")),
                                           stdout=writer)
        finally:
            os.close(writer)

        said = run.text("stderr").decode("cp1251").splitlines()
        self.assertEqual(1, run.status, run)
        self.assertEqual(1, len(said), said)
        self.assertTrue(said[0].startswith("zipcatalog: standard output: "),
                        said)
        self.assertNotIn("Invalid argument", said[0])
        self.assertEqual(hard.catalogue, catalogue(self.archive))

    def test_full_disk(self):
        # The first failed write ends the run, with one message that names
        # the archive. Only root may mount the small disk.
        small = os.path.join(self.work, "small")
        os.mkdir(small)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k",
                                  "tmpfs", small], capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs: "
                          + mounted.stderr.decode().strip())
        try:
            run = self.catalogue_with_wine(
                windows_path(self.tree("big")),
                windows_path(small) + "\\out.zip")
        finally:
            subprocess.run(["umount", small])

        said = run.text("stderr").decode("cp1251").splitlines()
        self.assertEqual(2, run.status, run)
        self.assertEqual(1, len(said), said)
        self.assertRegex(said[0], r"^zipcatalog: .*small.out\.zip: "
                                  r"cannot write: ")


def escape(launcher, expected):
    def check(self):
        run = self.catalogue_with_wine(ESCAPED_NAME, launcher=launcher)
        self.assertTrue(run.stderr.startswith(
            b"zipcatalog: " + expected + b": "), run)
    return check


def device(archive):
    def check(self):
        devices = tempfile.mkdtemp(dir=self.work)
        run = self.catalogue_with_wine(windows_path(self.tree("tree")),
                                       archive, cwd=devices)
        self.assertEqual(2, run.status, run)
        self.assertEqual(f"zipcatalog: {archive}: not a disk file\n",
                         run.text("stderr").decode("cp1251"))
        self.assertEqual([], os.listdir(devices))
    return check


def null_device(archive):
    def check(self):
        run = self.catalogue_with_wine(windows_path(self.tree("zones")),
                                       archive)
        self.assertEqual((0, b""), (run.status, run.stderr), run)
    return check


def help_option(option):
    def check(self):
        # The help shows /? and sends the user to the README, since
        # Windows has no manual pages.
        run = self.wine("zipcatalog", option)
        self.assertNotIn(run.status, HUNG)
        shown = run.text("stdout").decode("cp1251").splitlines()
        self.assertEqual((0, b""), (run.status, run.stderr), run)
        self.assertEqual(["usage: zipcatalog [-j N] SOURCE_DIR ARCHIVE",
                          "       zipcatalog --help | -h | /? | --version"],
                         shown[:2])
        self.assertEqual("No file data is ever read. See the README for the "
                         "details.", shown[-1])
        self.assertFalse(any("manual" in line for line in shown), shown)
    return check


def redirection(redirected, expected_out, expected_err):
    def check(self):
        # cmd holds the file open for writing, which is said as such, not
        # as another process's, on the stream that is not the archive, or
        # nowhere where both are; the archive's file keeps nothing.
        out = os.path.join(self.work, "out.zip")
        if os.path.exists(out):
            os.remove(out)
        run = self.wine("cmd", "/c", f"{windows_path(EXE)} "
                        f"{windows_path(self.tree('tree'))} out.zip "
                        f"{redirected}")
        self.assertEqual(2, run.status, run)
        self.assertEqual(
            (expected_out, expected_err),
            tuple(run.text(stream).decode("cp1251").strip()
                  for stream in ("stdout", "stderr")))
        self.assertEqual(0, os.path.getsize(out) if os.path.exists(out)
                         else 0)
    return check


for table, make, prefix in (
        (ESCAPES, escape, "test_escapes_on_a_redirected_stream_"),
        (DEVICES, device, "test_archive_naming_a_device_is_refused_"),
        (NULL_DEVICES, null_device, "test_null_device_as_the_archive_"),
        (HELP, help_option, "test_help_"),
        (REDIRECTIONS, redirection, "test_archive_redirected_into_from_")):
    for name, *case in table:
        setattr(WineRunTest, prefix + name, make(*case))


if __name__ == "__main__":
    unittest.main()
