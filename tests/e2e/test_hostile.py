"""End-to-end tests: trees and runs as a hostile user makes them: files
swapped for FIFOs during the walk, leased and unreadable files, mazes of
links, any depth, too little memory, locks on a device taken as the
archive, and interrupted runs."""

import contextlib
import ctypes
import fcntl
import itertools
import os
import resource
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile

from catalog_reader import checked_catalog
from test_catalog import (CHILD_ENV, EMPTY_ARCHIVE, HANG_GUARD_SECONDS,
                          READERS, TOOL, remove_tree, unprivileged_tool)
from test_integrity import (PIPE_CAPACITY, make_tree, start_held_run,
                            wait_until_held)

# A run that walks each directory once finishes a maze of links at once;
# one that follows every path through it takes minutes.
MAZE_GUARD_SECONDS = 30

PARTIAL_COMMENT = b"zipcatalog: interrupted; this catalogue is partial"
SMALL_ENV = {"TZ": "UTC", "LC_ALL": "C.UTF-8"}

# fanotify(7)'s constants, which Python does not name.
FAN_CLOEXEC = 0x1
FAN_CLASS_CONTENT = 0x4
FAN_MARK_ADD = 0x1
FAN_OPEN_PERM = 0x10000
FAN_ONDIR = 0x40000000
AT_FDCWD = -100

INTERRUPTED = (b"zipcatalog: interrupted; the archive holds only what was "
               b"catalogued before\n")
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")
# How long an interrupted run may take to finish its archive and end.
HELD_RUN_GRACE_SECONDS = 20
OUT_OF_MEMORY = ("zipcatalog: out of memory; the archive holds only what was "
                 "catalogued before")

# Takes a write lease on the file argv[1] names, then says "held" (or why
# not); once its standard input closes, says how many lease-break signals
# it got and whether it still holds the lease.
LEASE_HOLDER = """
import fcntl, os, signal, sys
breaks = []
signal.signal(signal.SIGIO, lambda *_: breaks.append(1))
held = os.open(sys.argv[1], os.O_RDONLY)
try:
    fcntl.fcntl(held, fcntl.F_SETLEASE, fcntl.F_WRLCK)
except OSError as refused:
    print("refused:", refused.strerror, flush=True)
    sys.exit()
print("held", flush=True)
sys.stdin.read()
kept = fcntl.fcntl(held, fcntl.F_GETLEASE) == fcntl.F_WRLCK
print(len(breaks), "breaks,", "lease kept" if kept else "lease lost")
"""


def unsanitized_tool():
    """A build that can run under a limit on its address space, which
    AddressSanitizer's shadow memory far exceeds: ZIPCATALOG_RELEASE if set,
    else the tool under test if it is built without AddressSanitizer, else
    None."""
    release = os.environ.get("ZIPCATALOG_RELEASE")
    if release:
        return release
    with open(TOOL, "rb") as f:
        return None if b"__asan_init" in f.read() else TOOL


def limit_address_space(kib):
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (kib << 10, kib << 10))
    return limit


def make_deep(path, levels, name):
    """|levels| nested directories called |name| below |path|, made through
    descriptors: their path soon passes what the system takes whole."""
    os.mkdir(path)
    parent = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(levels):
        os.mkdir(name, dir_fd=parent)
        child = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=parent)
        os.close(parent)
        parent = child
    os.close(parent)


def maze(directory, link_to):
    """Eight directories in |directory|, each with a link to every other;
    |link_to| spells the target of d{i}'s link to d{j}."""
    for i in range(8):
        yield ("dir", f"{directory}/d{i}")
    for i, j in itertools.permutations(range(8), 2):
        yield ("link", f"{directory}/d{i}/l{j}", link_to(i, j))


@contextlib.contextmanager
def waiting_writer(fifo):
    """A writer waits on |fifo| again and again while the block runs, and
    the list yielded gets an item each time a reader releases it."""
    released = []
    stopping = threading.Event()

    def wait():
        while True:
            os.close(os.open(fifo, os.O_WRONLY))
            if stopping.is_set():
                return
            released.append(True)

    thread = threading.Thread(target=wait, daemon=True)
    thread.start()
    try:
        yield released
    finally:
        stopping.set()
        while thread.is_alive():
            os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
            thread.join(0.01)


@contextlib.contextmanager
def swapping(names, targets, point):
    """While the block runs, a thread points each of |names| at each of
    |targets| in turn, with |point(name, target)|."""
    stopping = threading.Event()

    def swap():
        for target in itertools.cycle(targets):
            for name in names:
                if stopping.is_set():
                    return
                point(name, target)

    thread = threading.Thread(target=swap)
    thread.start()
    try:
        yield
    finally:
        stopping.set()
        thread.join()


def wait_until_delivered(process, signal_number):
    """Returns once |signal_number| is no longer pending for |process|: its
    handler has run, so that a second one is not merged into it, or the
    process has ended."""
    bit = 1 << (signal_number - 1)
    deadline = time.monotonic() + HANG_GUARD_SECONDS
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return
        with open(f"/proc/{process.pid}/status") as status:
            pending = [int(line.split()[1], 16) for line in status
                       if line.startswith(("SigPnd:", "ShdPnd:"))]
        if not any(mask & bit for mask in pending):
            return
        time.sleep(0.01)
    raise AssertionError(f"signal {signal_number} never delivered")


class HostileTest(unittest.TestCase):

    def setUp(self):
        self.assertTrue(TOOL, "ZIPCATALOG must name the zipcatalog binary")
        self.root = tempfile.mkdtemp(prefix="zipcatalog-hostile-")
        self.addCleanup(remove_tree, self.root)
        self.source = os.path.join(self.root, "src")
        self.archive = os.path.join(self.root, "out.zip")

    def run_tool(self, source, archive, tool=TOOL,
                 timeout=HANG_GUARD_SECONDS, tool_options=(), **options):
        options.setdefault("capture_output", True)
        options.setdefault("env", CHILD_ENV)
        return subprocess.run([tool, *tool_options, source, archive],
                              timeout=timeout, **options)

    def make_layout(self, root, layout):
        """Makes what |layout| lists below |root|: ("dir", path), ("file",
        path), ("link", path, target) and ("mount", path, directory bound
        on it until the test ends), where "{root}" stands for |root|."""
        for kind, path, *other in layout:
            path = os.path.join(root, path)
            if kind == "dir":
                os.makedirs(path)
            elif kind == "file":
                with open(path, "wb") as f:
                    f.write(b"x")
            elif kind == "link":
                os.symlink(other[0].format(root=root), path)
            else:
                os.mkdir(path)
                mounted = subprocess.run(
                    ["mount", "--bind", other[0].format(root=root), path],
                    capture_output=True)
                if mounted.returncode != 0:
                    self.skipTest("cannot bind-mount: " +
                                  mounted.stderr.decode().strip())
                self.addCleanup(subprocess.run, ["umount", path])

    def assertReadersList(self, names, archive=None):
        """Every reader lists the stored |names| (bytes), in order."""
        archive = archive or self.archive
        for reader in READERS:
            with self.subTest(reader=reader.__name__):
                self.assertEqual([name.decode() for name in names],
                                 [entry.name for entry in reader(archive)])

    def test_files_swapped_for_fifos_are_never_opened(self):
        # Each name turns from a regular file into a FIFO and back while
        # the tool runs, so that some are FIFOs only after the listing took
        # them for files. A writer waits on the FIFO all along.
        cases = [("symbolic link", os.symlink), ("hard link", os.link)]
        names = [f"n{i:03d}" for i in range(100)]
        for label, link in cases:
            with self.subTest(swapped_by=label):
                root = tempfile.mkdtemp(dir=self.root)
                source = os.path.join(root, "src")
                os.mkdir(source)
                fifo = os.path.join(root, "fifo")
                os.mkfifo(fifo)
                regular = os.path.join(root, "regular")
                with open(regular, "wb") as f:
                    f.write(b"x")
                staged = os.path.join(root, "staged")

                def point(name, target):
                    link(target, staged)
                    os.rename(staged, os.path.join(source, name))

                for name in names:
                    point(name, regular)
                with waiting_writer(fifo) as released, \
                        swapping(names, [fifo, regular], point):
                    for _ in range(10):
                        result = self.run_tool(source, self.archive)

                        self.assertIn(result.returncode, (0, 1),
                                      result.stderr)
                        # Each name is catalogued or left out, never both.
                        stored = checked_catalog(self, self.archive).names
                        left_out = [
                            f"zipcatalog: {source}/{name}: not a regular "
                            "file; not catalogued"
                            for name in names if name.encode() not in stored]
                        self.assertEqual(left_out,
                                         result.stderr.decode().splitlines())
                self.assertEqual([], released, "the FIFO was opened")

    def test_files_are_examined_without_being_opened(self):
        # One file only root may read, one under another process's write
        # lease: opening the first fails, opening the second breaks its
        # lease. Both show their size and time to anyone, as ls -l shows.
        user, tool = unprivileged_tool(self.root)
        os.mkdir(self.source)
        secret = os.path.join(self.source, "secret")
        leased = os.path.join(self.source, "leased")
        for path, size in ((secret, 4321), (leased, 12345)):
            with open(path, "wb") as f:
                f.truncate(size)
        os.chmod(secret, 0)
        out = os.path.join(self.root, "out")
        os.mkdir(out)
        os.chmod(out, 0o777)
        archive = os.path.join(out, "out.zip")
        holder = subprocess.Popen([sys.executable, "-c", LEASE_HOLDER, leased],
                                  stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        lease = holder.stdout.readline().strip()

        result = self.run_tool("src", archive, tool=tool, user=user,
                               cwd=self.root)

        holder.stdin.close()
        holder_saw = holder.stdout.read().strip()
        self.assertEqual((0, b""), (result.returncode, result.stderr))
        self.assertEqual([b"leased", b"secret"],
                         checked_catalog(self, archive).names)
        with zipfile.ZipFile(archive) as z:
            self.assertEqual([12345, 4321],
                             [i.file_size for i in z.infolist()])
        self.assertReadersList([b"leased", b"secret"], archive)
        with self.subTest(file="leased"):
            if lease != "held":
                self.skipTest(f"no write lease here: {lease}")
            self.assertEqual("0 breaks, lease kept", holder_saw)

    def test_links_to_a_directory_walked_elsewhere_are_entries_only(self):
        cases = [
            # (tree, stored names, directory lines, messages)
            ("merged /usr, the links first",
             [("dir", "src/usr/bin"), ("dir", "src/usr/lib"),
              ("file", "src/usr/bin/ls"), ("file", "src/usr/lib/x"),
              ("link", "src/bin", "usr/bin"),
              ("link", "src/lib", "{root}/src/usr/lib")],
             ["bin/", "lib/", "usr/", "usr/bin/", "usr/bin/ls", "usr/lib/",
              "usr/lib/x"],
             ["", "usr/", "usr/bin/", "usr/lib/"],
             ["src/bin: link to a directory catalogued as src/usr/bin",
              "src/lib: link to a directory catalogued as src/usr/lib"]),
            ("two links to a directory outside",
             [("dir", "outside"), ("file", "outside/f"), ("dir", "src"),
              ("link", "src/a", "../outside"),
              ("link", "src/b", "{root}/outside")],
             ["a/", "a/f", "b/"],
             ["", "a/"],
             ["src/b: the same directory as src/a; not walked again"]),
            ("a bind mount and a link to the same directory",
             [("dir", "outside"), ("file", "outside/f"), ("dir", "src"),
              ("mount", "src/a", "{root}/outside"),
              ("link", "src/b", "../outside")],
             ["a/", "a/f", "b/"],
             ["", "a/"],
             ["src/b: the same directory as src/a; not walked again"]),
        ]
        for label, layout, names, lines, messages in cases:
            with self.subTest(label):
                root = tempfile.mkdtemp(dir=self.root)
                self.make_layout(root, layout)

                result = self.run_tool("src", "out.zip", cwd=root)

                self.assertEqual(0, result.returncode, result.stderr)
                self.assertEqual(
                    [f"zipcatalog: {message}" for message in messages],
                    result.stderr.decode().splitlines())
                self.assertEqual(lines, result.stdout.decode().splitlines())
                stored = checked_catalog(
                    self, os.path.join(root, "out.zip")).names
                self.assertEqual([name.encode() for name in names], stored)

    def test_maze_of_links_is_walked_once(self):
        # Eight directories, each with a link to every other: 56 links.
        cases = [
            # (tree, directories walked, stored entries, messages, wording)
            ("inside the tree", list(maze("src", lambda i, j: f"../d{j}")),
             8, 8 + 56, 56, "link to a directory catalogued as src/d"),
            # Walked at the links that reach each directory first.
            ("outside, reached by a link",
             list(maze("maze", lambda i, j: f"../d{j}")) +
             [("dir", "src"), ("link", "src/m", "../maze/d0")],
             8, 1 + 56, 56 - 7, "the same directory as src/m"),
        ]
        for label, layout, walked, entries, said, wording in cases:
            with self.subTest(label):
                root = tempfile.mkdtemp(dir=self.root)
                self.make_layout(root, layout)

                result = self.run_tool("src", "out.zip", cwd=root,
                                       timeout=MAZE_GUARD_SECONDS)

                self.assertEqual(0, result.returncode, result.stderr)
                self.assertEqual(1 + walked,
                                 len(result.stdout.decode().splitlines()))
                stored = checked_catalog(
                    self, os.path.join(root, "out.zip")).names
                self.assertEqual(entries, len(stored))
                self.assertTrue(all(name.endswith(b"/") for name in stored))
                # Each link is said once, on a line of its own.
                messages = result.stderr.decode().splitlines()
                self.assertEqual(said, len(messages), messages[:3])
                links = [line.split(": ")[1] for line in messages]
                self.assertEqual(said, len(set(links)))
                for line in messages:
                    self.assertIn(": " + wording, line)
                    self.assertIn(line.split(": ")[1][len("src/"):].encode()
                                  + b"/", stored)

    def test_any_depth(self):
        cases = [
            # (levels, name of each, stack limit, status, levels catalogued)
            ("20,000 levels", 20000, "d", None, 0, 20000),
            ("3,000 levels on a 1 MiB stack", 3000, "d", 1 << 20, 0, 3000),
            # The least stack the loader starts with; level 32,768 passes
            # the 65535 bytes a name may have.
            ("50,000 levels on a 16 KiB stack", 50000, "d", 16 << 10, 1,
             32767),
            # Level 327 passes the 65535 bytes a name may have.
            ("names past 65535 bytes", 400, "n" * 200, None, 1, 326),
        ]
        for label, levels, name, stack, status, catalogued in cases:
            with self.subTest(label):
                # A sanitizer's frames need more than the least stack.
                tool = TOOL
                if stack and stack < 1 << 20:
                    tool = unsanitized_tool()
                    if not tool:
                        continue
                deep = tempfile.mkdtemp(dir=self.root)
                self.addCleanup(subprocess.run, ["rm", "-rf", deep])
                top = os.path.join(deep, "src")
                make_deep(top, levels, name)

                def limit_stack():
                    resource.setrlimit(resource.RLIMIT_STACK, (stack, stack))

                # The stack limit counts the environment's strings too: a
                # small stack gets a small environment.
                result = self.run_tool(
                    top, self.archive, tool=tool, capture_output=False,
                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                    preexec_fn=limit_stack if stack else None,
                    env=SMALL_ENV if stack and stack < 1 << 20 else CHILD_ENV)

                self.assertEqual(status, result.returncode, result.stderr)
                if catalogued < levels:
                    below = "/".join([name] * (catalogued + 1))
                    self.assertEqual(
                        f"zipcatalog: {top}/{below}: name longer than 65535 "
                        "bytes; nothing below it is catalogued\n",
                        result.stderr.decode())
                else:
                    self.assertEqual(b"", result.stderr)
                stored = checked_catalog(self, self.archive).names
                self.assertEqual(catalogued, len(stored))
                level = name.encode() + b"/"
                for depth, stored_name in enumerate(stored, 1):
                    self.assertEqual(level * depth, stored_name)
                with zipfile.ZipFile(self.archive) as z:
                    self.assertEqual(catalogued, len(z.infolist()))
                os.remove(self.archive)

    def test_wide_tree_under_low_descriptor_limits(self):
        # Eight workers open side by side; at each limit some open at the
        # last descriptor the run may hold.
        expected = []
        for i in range(40):
            for j in range(10):
                for k in range(5):
                    path = f"d{i}/e{j}/g{k}"
                    os.makedirs(os.path.join(self.source, path))
                    with open(os.path.join(self.source, path, "f"), "wb"):
                        pass
                    expected += [f"{path}/".encode(), f"{path}/f".encode()]
                expected.append(f"d{i}/e{j}/".encode())
            expected.append(f"d{i}/".encode())
        expected.sort()
        for limit in (16, 40, 48, 56, 64):
            def limit_descriptors():
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

            for run in range(5):
                with self.subTest(limit=limit, run=run):
                    result = self.run_tool(
                        self.source, self.archive, capture_output=False,
                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                        preexec_fn=limit_descriptors)
                    self.assertEqual(b"", result.stderr)
                    self.assertEqual(0, result.returncode)
                    self.assertEqual(expected, sorted(
                        checked_catalog(self, self.archive).names))

    def test_exhausted_memory_never_aborts(self):
        tool = unsanitized_tool()
        if not tool:
            self.skipTest("AddressSanitizer cannot run under a memory limit; "
                          "ZIPCATALOG_RELEASE names a build that can")
        # 30,060 entries, a central directory of about 10 MB.
        for d in range(60):
            directory = os.path.join(self.source, f"{d:02d}".ljust(200, "d"))
            os.makedirs(directory)
            for f in range(500):
                name = f"{f:03d}".ljust(80, "f")
                with open(os.path.join(directory, name), "wb"):
                    pass
        self.assertEqual(0, self.run_tool(self.source, self.archive,
                                          tool=tool).returncode)
        complete = checked_catalog(self, self.archive).names
        statuses = set()
        for kib in (8000, 12000, 16000, 24000, 32000, 48000, 64000):
            with self.subTest(limit_kib=kib):
                result = self.run_tool(self.source, self.archive, tool=tool,
                                       preexec_fn=limit_address_space(kib))

                # Below zero: killed by a signal, as an abort is.
                self.assertIn(result.returncode, (0, 1, 2), result.stderr)
                statuses.add(result.returncode)
                messages = result.stderr.decode().splitlines()
                if result.returncode == 2:
                    self.assertEqual(1, len(messages), messages)
                    continue
                stored = checked_catalog(self, self.archive).names
                if result.returncode == 0:
                    self.assertEqual([], messages)
                    self.assertEqual(complete, stored)
                    continue
                # A listing that could not be held is said; the walk ends
                # at the first entry that could not be kept.
                self.assertEqual(OUT_OF_MEMORY, messages[-1])
                for message in messages[:-1]:
                    self.assertTrue(message.endswith(
                        ": cannot list directory: out of memory"), message)
                self.assertLess(len(stored), len(complete))
                self.assertEqual(complete[:len(stored)], stored)
                self.assertReadersList(stored)
        self.assertLessEqual({0, 1}, statuses,
                             "the limits must span too little and enough")

    def catalogue_siblings(self):
        """Ten sibling directories of 9,000 empty files each, more than a
        listing made ahead may hold, catalogued whole by a build that can
        run under a memory limit: that build and the stored names."""
        tool = unsanitized_tool()
        if not tool:
            self.skipTest("AddressSanitizer cannot run under a memory limit")
        for d in range(10):
            directory = os.path.join(self.source, f"s{d}")
            os.makedirs(directory)
            for f in range(9000):
                open(os.path.join(directory, f"f{f:05d}"), "wb").close()
        self.assertEqual(0, self.run_tool(self.source, self.archive,
                                          tool=tool).returncode)
        return tool, checked_catalog(self, self.archive).names

    def assertOutOfMemoryEnd(self, result, complete):
        """A run that kept what it could: whole, or without the listings it
        could not hold and, where memory ran out for good, what comes after,
        with a catalogue every reader takes."""
        messages = result.stderr.decode().splitlines()
        stored = checked_catalog(self, self.archive).names
        if result.returncode == 0:
            self.assertEqual([], messages)
            self.assertEqual(complete, stored)
            return stored
        self.assertEqual(1, result.returncode, messages)
        if messages[-1] == OUT_OF_MEMORY:
            messages.pop()
        for message in messages:
            self.assertTrue(message.endswith(
                ": cannot list directory: out of memory"), message)
        remaining = iter(complete)
        self.assertTrue(all(name in remaining for name in stored))
        return stored

    def assertNoLessThanTheWriterAlone(self, complete, tool, preexec_fn):
        """Under the limit |preexec_fn| sets, the run keeps at least what
        the writer alone (-j 0) keeps."""
        alone = self.run_tool(self.source, self.archive, tool=tool,
                              tool_options=("-j", "0"), preexec_fn=preexec_fn)
        alone_stored = self.assertOutOfMemoryEnd(alone, complete)
        result = self.run_tool(self.source, self.archive, tool=tool,
                               preexec_fn=preexec_fn)
        stored = self.assertOutOfMemoryEnd(result, complete)
        self.assertGreaterEqual(len(stored), len(alone_stored))
        return result.returncode

    # Large sibling directories, which workers would list side by side: no
    # limit on data that the writer alone lives with makes a run lose more.
    def test_a_data_limit_loses_no_more_than_the_writer_alone(self):
        tool, complete = self.catalogue_siblings()
        statuses = set()
        for mib in (4, 8, 12, 16, 24, 32, 64):
            def limit_data():
                resource.setrlimit(resource.RLIMIT_DATA,
                                   (mib << 20, mib << 20))

            with self.subTest(limit_mib=mib):
                statuses.add(self.assertNoLessThanTheWriterAlone(
                    complete, tool, limit_data))
        self.assertEqual({0, 1}, statuses,
                         "the limits must span too little and enough")

    def memory_cgroup(self, label):
        """A memory cgroup of its own, removed when the test ends: its
        directory and the names of its limit, usage and event files. Skips
        the test where none can be made."""
        name = f"zipcatalog-test-{os.getpid()}-{label}"
        hierarchies = [
            ("/sys/fs/cgroup/memory", "memory.limit_in_bytes",
             "memory.usage_in_bytes", "memory.oom_control"),
            ("/sys/fs/cgroup", "memory.max", "memory.current",
             "memory.events")]
        for root, limit, usage, events in hierarchies:
            group = os.path.join(root, name)
            try:
                os.mkdir(group)
            except OSError:
                continue
            self.addCleanup(os.rmdir, group)
            if os.path.exists(os.path.join(group, limit)):
                return group, limit, usage, events
        self.skipTest("no memory cgroup can be made here")

    @staticmethod
    def cgroup_number(group, name):
        with open(os.path.join(group, name)) as f:
            return int(f.read().split()[0])

    @staticmethod
    def oom_kills(group, events):
        """How many processes the kernel killed in |group|."""
        with open(os.path.join(group, events)) as f:
            for line in f:
                key, value = line.split()
                if key == "oom_kill":
                    return int(value)
        return 0

    @staticmethod
    def joining(group):
        def join_group():
            with open(os.path.join(group, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))
        return join_group

    # The kernel kills a process that passes its memory cgroup's limit: the
    # run must run out of memory first, and finish its archive, with no less
    # than the writer alone keeps.
    def test_a_memory_cgroup_never_leaves_an_unfinished_archive(self):
        tool, complete = self.catalogue_siblings()
        group, limit_file, _, events = self.memory_cgroup("limits")
        statuses = set()
        for mib in (4, 8, 16, 64):
            with self.subTest(limit_mib=mib):
                with open(os.path.join(group, limit_file), "w") as f:
                    f.write(str(mib << 20))
                statuses.add(self.assertNoLessThanTheWriterAlone(
                    complete, tool, self.joining(group)))
        self.assertEqual({0, 1}, statuses,
                         "the limits must span too little and enough")
        self.assertEqual(0, self.oom_kills(group, events))

    # Page cache that the cgroup's earlier reads left (a container that has
    # read files) is taken back by the kernel when memory is wanted: it is
    # room, not memory in use.
    def test_page_cache_in_a_memory_cgroup_is_room(self):
        tool, complete = self.catalogue_siblings()
        group, limit_file, usage_file, events = self.memory_cgroup("cache")
        limit = 64 << 20
        with open(os.path.join(group, limit_file), "w") as f:
            f.write(str(limit))
        cached = os.path.join(self.root, "cached")
        with open(cached, "wb") as f:
            for _ in range(96):
                f.write(bytes(1 << 20))
            # Written out, so that the child can drop it from the cache.
            os.fsync(f.fileno())
        join_group = self.joining(group)

        def fill_with_cache():
            join_group()
            with open(cached, "rb") as f:
                # Dropped first, so that the read charges it to the group.
                os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
                while f.read(1 << 20):
                    pass
            if self.cgroup_number(group, usage_file) < limit * 3 // 4:
                os._exit(125)  # the cache was not charged here

        result = self.run_tool(self.source, self.archive, tool=tool,
                               preexec_fn=fill_with_cache)
        if result.returncode == 125:
            self.skipTest("the page cache is not charged to the cgroup")
        self.assertEqual((0, b""), (result.returncode, result.stderr))
        self.assertEqual(complete, checked_catalog(self, self.archive).names)
        self.assertEqual(0, self.oom_kills(group, events))

    def start_run_held_on_archive(self, tool, preexec_fn=None):
        """Starts |tool| on the source with a new FIFO for the archive and
        returns the process and the FIFO's reading end once the run is held
        writing its archive: it goes on only once the FIFO is drained."""
        fifo = tempfile.mktemp(dir=self.root, suffix=".fifo")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        run = subprocess.Popen([tool, self.source, fifo],
                               stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, env=CHILD_ENV,
                               preexec_fn=preexec_fn)
        self.addCleanup(run.stderr.close)
        self.addCleanup(run.wait)
        self.addCleanup(run.kill)
        # The archive's first bytes, written alone, take a page of the
        # pipe's to themselves.
        wait_until_held(self, run, reader, full=PIPE_CAPACITY - PAGE_SIZE)
        return run, reader

    def drain_archive(self, run, reader):
        """Reads the held run's archive into self.archive until the run
        closes it; returns what the run ended with."""
        os.set_blocking(reader, True)
        with open(self.archive, "wb") as archive:
            while chunk := os.read(reader, 1 << 16):
                archive.write(chunk)
        os.close(reader)
        stderr = run.stderr.read()
        return subprocess.CompletedProcess(run.args, run.wait(), b"", stderr)

    def wait_for_data_limit(self, run, changed):
        """Waits until the soft data limit of |run| satisfies |changed|."""
        deadline = time.monotonic() + HANG_GUARD_SECONDS
        while not changed(resource.prlimit(run.pid, resource.RLIMIT_DATA)[0]):
            self.assertLess(time.monotonic(), deadline,
                            "the run never followed the changed limit")
            time.sleep(0.01)

    # A limit changed during the run is followed: lowered, the run runs out
    # of memory before the kernel would kill it; raised, it has the room.
    # The run is held writing its archive while the limit changes, so that
    # it is met wherever the run is.
    def test_a_memory_cgroup_changed_during_the_run_is_followed(self):
        tool, complete = self.catalogue_siblings()
        cases = [("lowered", 1 << 30, 4 << 20), ("raised", 8 << 20, 1 << 30)]
        for label, start, change in cases:
            with self.subTest(label):
                group, limit_file, usage_file, events = self.memory_cgroup(
                    label)
                with open(os.path.join(group, limit_file), "w") as f:
                    f.write(str(start))
                run, reader = self.start_run_held_on_archive(
                    tool, self.joining(group))
                before = resource.prlimit(run.pid, resource.RLIMIT_DATA)[0]
                new_limit = change
                if label == "lowered":
                    # Above what the group holds, so that the kernel takes it.
                    new_limit += self.cgroup_number(group, usage_file)
                with open(os.path.join(group, limit_file), "w") as f:
                    f.write(str(new_limit))
                self.wait_for_data_limit(
                    run, (lambda now: now < before) if label == "lowered"
                    else (lambda now: now > before))
                result = self.drain_archive(run, reader)
                self.assertEqual(0, self.oom_kills(group, events))
                stored = self.assertOutOfMemoryEnd(result, complete)
                if label == "raised":
                    self.assertEqual(complete, stored)

    # A data limit set from outside during the run (prlimit) is kept as the
    # one set at the start is: the run catalogues at least as much.
    def test_a_data_limit_set_during_the_run_is_kept_as_at_the_start(self):
        tool, complete = self.catalogue_siblings()
        for mib in (12, 20):
            with self.subTest(limit_mib=mib):
                def limit_data():
                    resource.setrlimit(resource.RLIMIT_DATA,
                                       (mib << 20, resource.RLIM_INFINITY))

                at_start = self.assertOutOfMemoryEnd(
                    self.run_tool(self.source, self.archive, tool=tool,
                                  preexec_fn=limit_data), complete)
                run, reader = self.start_run_held_on_archive(tool)
                resource.prlimit(run.pid, resource.RLIMIT_DATA,
                                 (mib << 20, resource.RLIM_INFINITY))
                during = self.assertOutOfMemoryEnd(
                    self.drain_archive(run, reader), complete)
                self.assertGreaterEqual(len(during), len(at_start))

    # Just above what the loader needs, the C++ runtime itself may lack the
    # memory to throw: the run must see that first and say so. A run that
    # fails for memory leaves an earlier archive as it was; one that
    # catalogues anything finishes it.
    def test_memory_exhausted_at_start_up_is_an_error_not_an_abort(self):
        tool = unsanitized_tool()
        if not tool:
            self.skipTest("AddressSanitizer cannot run under a memory limit")
        make_tree(self.source, 1)

        def started(kib):
            """The run under |kib| KiB, None where the loader failed."""
            try:
                result = self.run_tool(self.source, self.archive, tool=tool,
                                       preexec_fn=limit_address_space(kib))
            except OSError:
                return None
            return None if result.returncode == 127 else result

        # The least limit the tool starts under, give or take 16 KiB.
        low, high = 1024, 1 << 20
        while high - low > 16:
            middle = (low + high) // 2
            if started(middle):
                high = middle
            else:
                low = middle
        earlier = b"an earlier catalogue"
        statuses = set()
        for kib in range(high, high + 2048, 16):
            with open(self.archive, "wb") as f:
                f.write(earlier)
            result = started(kib)
            self.assertIsNotNone(result, kib)
            self.assertIn(result.returncode, (0, 1, 2),
                          f"{kib} KiB: {result.stderr!r}")
            statuses.add(result.returncode)
            with open(self.archive, "rb") as f:
                archive = f.read()
            if result.returncode == 2:
                self.assertEqual(earlier, archive, f"{kib} KiB")
                self.assertEqual(
                    f"zipcatalog: {self.archive}: out of memory\n".encode(),
                    result.stderr, f"{kib} KiB")
            else:
                checked_catalog(self, self.archive)
        self.assertIn(2, statuses, "the limits must start too low")

    def test_lock_held_on_a_device_archive_holds_no_run_back(self):
        # Anyone may lock /dev/null; a run that took that lock would keep
        # out every other run writing there.
        make_tree(self.source, 2000, name_length=100)
        unprivileged = "nobody" if os.geteuid() == 0 else None

        def by_flock(held):
            holder = subprocess.Popen(["flock", "/dev/null", "cat"],
                                      stdin=subprocess.PIPE, user=unprivileged)
            held.callback(holder.wait)
            held.callback(holder.stdin.close)
            deadline = time.monotonic() + HANG_GUARD_SECONDS
            while time.monotonic() < deadline:
                with open("/dev/null") as null:
                    try:
                        fcntl.flock(null, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    except BlockingIOError:
                        return
                time.sleep(0.01)
            self.fail("flock never took the lock")

        def by_another_run(held):
            other, reader = start_held_run(self, [self.source, "/dev/null"])
            held.callback(os.close, reader)
            held.callback(other.kill)

        cases = [("flock(1) run by another user", by_flock),
                 ("another run writing there", by_another_run)]
        for label, hold in cases:
            with self.subTest(held_by=label), contextlib.ExitStack() as held:
                hold(held)

                result = self.run_tool(self.source, "/dev/null")

                self.assertEqual((0, b""), (result.returncode, result.stderr))

    # A killable wait, as a hard network mount's, that only the run's own
    # thread could be in where no worker looks ahead: the first signal still
    # ends the run at once, with a partial catalogue.
    def test_a_signal_ends_a_run_stuck_in_the_file_system(self):
        libc = ctypes.CDLL(None, use_errno=True)
        notify = libc.fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC,
                                    os.O_RDONLY)
        if notify < 0:
            self.skipTest("fanotify: " + os.strerror(ctypes.get_errno()))
        self.addCleanup(os.close, notify)
        for name in ("a", "held/inner", "z"):
            os.makedirs(os.path.join(self.source, name))
        held = os.path.join(self.source, "held")
        # Every open of held/ waits for an answer that never comes; closing
        # the descriptor at the end lets the waits go.
        if libc.fanotify_mark(notify, FAN_MARK_ADD,
                              ctypes.c_uint64(FAN_OPEN_PERM | FAN_ONDIR),
                              AT_FDCWD, held.encode()) != 0:
            self.skipTest("fanotify_mark: " + os.strerror(ctypes.get_errno()))
        tool = unsanitized_tool()
        cases = [("with workers", TOOL, None),
                 ("with the writer alone", tool,
                  limit_address_space(1 << 30) if tool else None)]
        for label, tool, limit in cases:
            if not tool:
                continue
            with self.subTest(label):
                run = subprocess.Popen(
                    [tool, self.source, self.archive], env=CHILD_ENV,
                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                    preexec_fn=limit)
                self.addCleanup(run.kill)
                # The run waits in held/ once its open is announced.
                ready, _, _ = select.select([notify], [], [],
                                            HANG_GUARD_SECONDS)
                self.assertTrue(ready, "the run never opened held/")
                os.read(notify, 4096)
                run.send_signal(signal.SIGTERM)
                try:
                    _, stderr = run.communicate(timeout=10)
                except subprocess.TimeoutExpired:
                    self.fail("the run did not end on its signal")
                self.assertEqual(-signal.SIGTERM, run.returncode)
                self.assertEqual(INTERRUPTED, stderr)
                # Workers may reach held/ before the writer adds a/.
                stored = checked_catalog(self, self.archive,
                                         PARTIAL_COMMENT).names
                self.assertLessEqual(set(stored), {b"a/", b"held/", b"z/"})
                os.remove(self.archive)

    def test_interrupted_run_finishes_a_partial_catalogue(self):
        make_tree(self.source, 2000, name_length=100)
        self.assertEqual(0, self.run_tool(self.source, self.archive,
                                          stdout=subprocess.DEVNULL,
                                          capture_output=False).returncode)
        complete = checked_catalog(self, self.archive).names

        def ignore_interrupt():
            signal.signal(signal.SIGINT, signal.SIG_IGN)

        cases = [
            # (signals, started ignoring SIGINT, status, stderr, archive)
            ([signal.SIGINT], False, -signal.SIGINT, INTERRUPTED, "partial"),
            ([signal.SIGTERM], False, -signal.SIGTERM, INTERRUPTED,
             "partial"),
            ([signal.SIGHUP], False, -signal.SIGHUP, INTERRUPTED, "partial"),
            # As nohup or a shell's background job start it.
            ([signal.SIGINT], True, 0, b"", "complete"),
            # SIGALRM, which wakes the run once it is interrupted, has its
            # handler from the start: from outside, before an interruption
            # or after one, it changes nothing.
            ([signal.SIGALRM], False, 0, b"", "complete"),
            ([signal.SIGINT, signal.SIGALRM], False, -signal.SIGINT,
             INTERRUPTED, "partial"),
        ]
        for signals, ignoring, status, stderr, archive in cases:
            with self.subTest(signals=signals, ignoring=ignoring):
                run, reader = start_held_run(
                    self, [self.source, self.archive],
                    preexec_fn=ignore_interrupt if ignoring else None)
                for signal_number in signals:
                    run.send_signal(signal_number)
                    wait_until_delivered(run, signal_number)
                with os.fdopen(reader, "rb") as lines:
                    lines.read()
                self.assertEqual(stderr, run.stderr.read())
                self.assertEqual(status, run.wait())
                if archive == "complete":
                    self.assertEqual(complete,
                                     checked_catalog(self, self.archive).names)
                elif archive == "partial":
                    stored = checked_catalog(self, self.archive,
                                             PARTIAL_COMMENT).names
                    self.assertLess(len(stored), len(complete))
                    self.assertEqual(complete[:len(stored)], stored)
                    self.assertReadersList(stored)
                    shown = subprocess.run(["unzip", "-z", self.archive],
                                           capture_output=True)
                    self.assertIn(PARTIAL_COMMENT, shown.stdout)

    # A run held writing its archive to a pipe whose reader stopped reading
    # gives the archive up on the first signal, within about a second (the
    # nudge that follows the signal), says so once and ends by the signal.
    # A second signal at once ends it at once, with no message.
    def test_a_signal_gives_up_an_archive_that_takes_no_more(self):
        make_tree(self.source, 2000, name_length=100)
        cases = [([signal.SIGINT], True), ([signal.SIGTERM], True),
                 ([signal.SIGHUP], True),
                 ([signal.SIGINT, signal.SIGINT], False)]
        for index, (signals, said) in enumerate(cases):
            with self.subTest(signals=[s.name for s in signals]):
                fifo = os.path.join(self.root, f"archive{index}.fifo")
                stderr = (f"zipcatalog: {fifo}: interrupted while the archive "
                          "took no more bytes; it is unfinished\n").encode()
                if not said:
                    stderr = b""
                os.mkfifo(fifo)
                reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
                run = subprocess.Popen([TOOL, self.source, fifo],
                                       stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE, env=CHILD_ENV)
                self.addCleanup(run.stderr.close)
                self.addCleanup(run.wait)
                self.addCleanup(run.kill)
                wait_until_held(self, run, reader,
                                full=PIPE_CAPACITY - PAGE_SIZE)

                for signal_number in signals:
                    run.send_signal(signal_number)
                    wait_until_delivered(run, signal_number)

                try:
                    status = run.wait(timeout=HELD_RUN_GRACE_SECONDS)
                except subprocess.TimeoutExpired:
                    self.fail("the run went on waiting on its archive")
                self.assertEqual(-signals[0], status)
                self.assertEqual(stderr, run.stderr.read())
                os.close(reader)

    # A run held by a standard output that nobody reads still ends when
    # interrupted: the write that waits is given up, the archive finished.
    def test_interruption_ends_a_run_held_by_standard_output(self):
        make_tree(self.source, 2000, name_length=100)
        for signal_number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=signal_number.name):
                run, reader = start_held_run(self, [self.source,
                                                    self.archive])
                self.addCleanup(os.close, reader)
                run.send_signal(signal_number)
                try:
                    status = run.wait(timeout=HELD_RUN_GRACE_SECONDS)
                except subprocess.TimeoutExpired:
                    run.kill()
                    self.fail("the run went on waiting on standard output")

                self.assertEqual(-signal_number, status)
                self.assertEqual(INTERRUPTED, run.stderr.read())
                stored = checked_catalog(self, self.archive,
                                         PARTIAL_COMMENT).names
                with zipfile.ZipFile(self.archive) as archive:
                    self.assertEqual([name.decode() for name in stored],
                                     archive.namelist())
                    self.assertEqual(PARTIAL_COMMENT, archive.comment)

    # A signal that lands once the walk is over (here while the last
    # directory lines are written out, as to a pager) still ends the run, so
    # that a shell loop around it stops.
    def test_interruption_after_the_walk_still_ends_the_run(self):
        # A little more than the pipe takes, so that the run is held
        # writing out its last lines, its archive finished.
        make_tree(self.source, 600, name_length=110)
        self.assertEqual(0, self.run_tool(self.source, self.archive,
                                          stdout=subprocess.DEVNULL,
                                          capture_output=False).returncode)
        complete = checked_catalog(self, self.archive).names
        size = os.path.getsize(self.archive)
        os.remove(self.archive)

        def finished():
            # Written in order, the archive has its full size only once
            # its end record is there.
            return (os.path.exists(self.archive) and
                    os.path.getsize(self.archive) == size)

        run, reader = start_held_run(self, [self.source, self.archive],
                                     until=finished)
        run.send_signal(signal.SIGINT)
        wait_until_delivered(run, signal.SIGINT)
        with os.fdopen(reader, "rb") as lines:
            lines.read()

        self.assertEqual(-signal.SIGINT, run.wait())
        self.assertEqual(complete, checked_catalog(self, self.archive).names)

    def test_messages_name_the_source_as_typed(self):
        os.makedirs(os.path.join(self.root, "x"))
        with open(os.path.join(self.root, "x", "f"), "wb"):
            pass
        fifo = os.path.join(self.root, "x", "fifo")
        os.mkfifo(fifo)
        cases = [
            ("x/f", "Not a directory"),
            ("x/f/", "Not a directory"),
            ("/dev/null", "Not a directory"),
            ("x/fifo", "Not a directory"),
            ("--help", "No such file or directory"),
        ]
        with waiting_writer(fifo) as released:
            for typed, reason in cases:
                with self.subTest(typed=typed):
                    result = self.run_tool(typed, "out.zip", cwd=self.root)

                    self.assertEqual(1, result.returncode, result.stderr)
                    self.assertEqual(
                        f"zipcatalog: {typed}: cannot list directory: "
                        f"{reason}\n", result.stderr.decode())
                    with open(os.path.join(self.root, "out.zip"), "rb") as f:
                        self.assertEqual(EMPTY_ARCHIVE, f.read())
        self.assertEqual([], released, "the FIFO was opened")


if __name__ == "__main__":
    unittest.main()
