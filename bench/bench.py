#!/usr/bin/env python3
"""Times zipcatalog against the floor programs and other programs that
read the same metadata, warm and cold, on slow storage and under memory
limits.

Prints figures and the targets beside them; it fails only when something
breaks, never because of a figure. Run through scripts/bench, which builds
the programs first.
"""

import argparse
import contextlib
import os
import shlex
import statistics
import subprocess
import sys
import tempfile
import time

import make_tree

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from catalog_reader import read_catalog  # noqa: E402

ZIPCATALOG = os.path.join(ROOT, "build", "zipcatalog")
FLOOR = os.path.join(ROOT, "build", "bench_floor")
PASSTHROUGH = os.path.join(ROOT, "build", "passthrough_fs")

MAX_WARM_FLOOR_RATIO = 0.5
MAX_COLD_FLOOR_RATIO = 0.6
MIN_PAIRS = 9
MIN_SPEEDUP_OVER_ZIP = 5.0
MIB = 1024 * 1024
GIB = 1024 * MIB
MEMORY_ALLOWANCE = 16 * MIB
CENTRAL_DIR_MEMORY_FACTOR = 1.25
DROP_CACHES = "/proc/sys/vm/drop_caches"
PARALLEL_THREADS = (2, 8)
DIRENT_FIXED_SIZE = 19  # inode, offset, record length and type
# Timed, warm and cold; "full" is only catalogued, for its memory.
TIMED_TREES = ("timing", "large", "flat")
# The scale trees, each program run this many times on each, warm.
SCALE_ROUNDS = 3
# Peak memory on the million-entry tree with its flat directory.
MAX_MILLION_MEMORY = 40 * MIB
# What the set of directories walked may take per directory, beyond the
# memory the tool needs on the million-entry tree, on the larger one.
WALKED_BYTES_PER_DIRECTORY = 128
SECTIONS = ("local", "slow", "limits")
# Slow storage: a tree a third the size of the timing tree, behind the FUSE
# passthrough, which sleeps this long in each getattr, opendir and readdir,
# as a network share waits; its threads pinned, so that every program meets
# the same server, and no attribute or name cached, so that every run makes
# every call again.
SLOW_TREE = {"files": 20000, "directories": 1054}
SLOW_DELAYS_US = (200, 1000)
FUSE_THREADS = 64
SLOW_PARALLEL_THREADS = (2, 8, 32)
SLOW_FLOOR_THREADS = 32
# Rounds on the slow tree unless --runs says otherwise: a round there takes
# minutes.
SLOW_ROUNDS = 3
PEER_ROUNDS = 1
MAX_SLOW_FLOOR_RATIO = 1.25
# The other programs timed on the slow tree.
SLOW_PEERS = ("du -s", "find -printf", "bfs -printf", "gdu -o", "ncdu -o",
              "fdfind -l")
MEMORY_CGROUP_LIMIT = 4 * GIB
ADDRESS_SPACE_LIMIT = 8 * GIB
MAX_LIMITED_RATIO = 1.1
FIND_FORMAT = "%s %T@ %P\n"
# The other programs, each given every entry's size and time; |scratch|
# holds what they export.
PEERS = {
    "du -s": lambda tree, scratch: (["du", "-s", tree], None),
    "find -printf": lambda tree, scratch: (
        ["find", tree, "-printf", FIND_FORMAT], None),
    "bfs -printf": lambda tree, scratch: (
        ["bfs", tree, "-printf", FIND_FORMAT], None),
    "ncdu -o": lambda tree, scratch: (
        ["ncdu", "-0", "-o", os.path.join(scratch, "ncdu.out"), tree],
        os.path.join(scratch, "ncdu.out")),
    "gdu -o": lambda tree, scratch: (
        ["gdu", "-n", "-p", "-o", os.path.join(scratch, "gdu.json"), tree],
        os.path.join(scratch, "gdu.json")),
    # fd reads no size or time unless asked: -l lists them, with ls -l.
    "fdfind -l": lambda tree, scratch: (["fdfind", "-u", "-l", ".", tree],
                                        None),
}


def run(argv):
    """Runs argv with stdout discarded; returns its wall time in seconds."""
    start = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def timed_with_memory(argv):
    """Runs argv once; returns its wall time in seconds and its peak
    resident memory in bytes, as GNU time measures it."""
    with tempfile.NamedTemporaryFile(mode="r") as report:
        start = time.perf_counter()
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name] +
                       argv, stdout=subprocess.DEVNULL, check=True)
        elapsed = time.perf_counter() - start
        return elapsed, int(report.read()) * 1024


def peak_memory(argv):
    """Runs argv once; returns its peak resident memory in bytes.

    GNU time is small, so the figure is the program's own: a child spawned
    straight from Python would count Python's memory as well.
    """
    with tempfile.NamedTemporaryFile(mode="r") as report:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name] +
                       argv, stdout=subprocess.DEVNULL, check=True)
        return int(report.read()) * 1024  # reported in KiB


class Contender:
    def __init__(self, label, argv, output=None):
        self.label = label
        self.argv = argv
        self.output = output  # deleted before each run
        self.times = []
        self.cold_times = []

    def median(self):
        return statistics.median(self.times)

    def cold_median(self):
        return statistics.median(self.cold_times)

    def remove_output(self):
        if self.output and os.path.exists(self.output):
            os.remove(self.output)

    def run_once(self):
        self.remove_output()
        return run(self.argv)


def peers(labels, tree, scratch):
    """The other programs named by |labels|, on |tree|."""
    return [Contender(label, *PEERS[label](tree, scratch)) for label in labels]


def rotated(items, start):
    if not items:
        return items
    start %= len(items)
    return items[start:] + items[:start]


def time_warm(pair, others, rounds, warming=None):
    """Each round runs the pair next to each other, first one way round and
    then the other, so that each member of a pair meets the same load; the
    others follow, each round starting with the next of them. What a round
    wrote (zip's copy of the whole tree above all) is removed and the rest
    written out before the next, untimed, so that its write-back does not
    fall on the pair. |warming| run once first, untimed, to warm the cache
    (all of them unless given)."""
    for contender in (pair + others if warming is None else warming):
        contender.run_once()
    for round_index in range(rounds):
        for contender in pair + others:
            contender.remove_output()
        os.sync()
        for contender in rotated(pair, round_index) + rotated(others,
                                                              round_index):
            contender.times.append(contender.run_once())


def cold_cache_unavailable():
    """Returns why the page cache cannot be dropped, or None if it can."""
    if os.geteuid() != 0:
        return "not running as root"
    if not os.access(DROP_CACHES, os.W_OK):
        return f"{DROP_CACHES} is not writable"
    return None


def drop_caches():
    subprocess.run(["sync"], check=True)
    with open(DROP_CACHES, "w") as control:
        control.write("3\n")


def time_cold(contenders, runs):
    """Times each contender right after dropping the page cache, dentries
    and inodes, in rounds that each start with the next contender, so that
    zipcatalog and the strict floor alternate. Raises OSError if the kernel
    refuses the drop."""
    for round_index in range(runs):
        for contender in rotated(contenders, round_index):
            contender.remove_output()
            drop_caches()
            contender.cold_times.append(run(contender.argv))


def system_calls(argv):
    """How many system calls |argv| makes, all its threads together, as
    strace counts them; None where strace cannot trace."""
    with tempfile.NamedTemporaryFile(mode="r", suffix=".strace") as summary:
        done = subprocess.run(["strace", "-f", "-c", "-o", summary.name,
                               *argv], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        if done.returncode != 0:
            return None
        for line in summary:
            fields = line.split()
            if fields and fields[-1] == "total":
                return int(fields[3])
    return None


def directories_opened(argv):
    """How many times |argv| opens a directory of the tree (an openat with
    O_DIRECTORY, as opendir makes it), all its threads together, failures
    too, as strace logs them; None where strace cannot trace."""
    with tempfile.NamedTemporaryFile(mode="r", suffix=".strace") as log:
        done = subprocess.run(["strace", "-f", "-qq", "-e", "trace=openat",
                               "-o", log.name, *argv],
                              stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        if done.returncode != 0:
            return None
        # Not the list of its own descriptors, read once at the start.
        return sum(1 for line in log
                   if "O_DIRECTORY" in line and "/proc/self/fd" not in line)


def mib(size):
    return f"{size / MIB:.1f} MiB"


def kib_or_mib(size):
    return mib(size) if size >= MIB else f"{size / 1024:.1f} KiB"


def verdict(met):
    return "met" if met else "NOT met"


def print_table(contenders, times_of, references):
    """One line per contender: median, minimum, maximum, and the median's
    ratio to each reference's median."""
    widths = [max(13, len(label) + 4) for label, _ in references]
    print(f"  {'':<15}{'median':>9}{'min':>9}{'max':>9}" +
          "".join(f"{'vs ' + label:>{width}}"
                  for (label, _), width in zip(references, widths)))
    for contender in contenders:
        times = times_of(contender)
        median = statistics.median(times)
        print(f"  {contender.label:<15}{median:>8.3f}s{min(times):>8.3f}s"
              f"{max(times):>8.3f}s" +
              "".join(f"{median / reference:>{width - 1}.2f}x"
                      for (_, reference), width in zip(references, widths)))


def round_ratios(times, reference_times):
    """The ratio of each round's time to the reference's in the same round."""
    return [time / reference for time, reference in zip(times,
                                                          reference_times)]


def print_ratios(label, ratios, unit):
    print(f"  {label} over the {len(ratios)} {unit}: median "
          f"{statistics.median(ratios):.2f}x, min {min(ratios):.2f}x, "
          f"max {max(ratios):.2f}x")


class Scale:
    """zipcatalog on one tree: warm pairs with the strict floor, the parallel
    floors, du and find beside them, and pairs with the baseline build where
    one is given; cold rounds of the same; its peak memory, the central
    directory it holds and the largest listing it must hold whole."""

    def __init__(self, name, tree, catalogue, zipcatalog, baseline):
        self.name = name
        self.shape = make_tree.TREES[name]
        self.tree = tree
        self.zipcatalog = Contender("zipcatalog",
                                    [zipcatalog, tree, catalogue], catalogue)
        self.strict = Contender("strict floor", [FLOOR, "strict", tree])
        self.parallel = [Contender(f"{threads}-thread floor",
                                   [FLOOR, "parallel", str(threads), tree])
                         for threads in PARALLEL_THREADS]
        self.du, self.find = peers(("du -s", "find -printf"), tree, None)
        self.others = []  # timed warm beside the floors, on one tree
        # A pair of its own, so that its rounds do not mix with the floors'.
        self.against = ([Contender("zipcatalog", self.zipcatalog.argv,
                                   catalogue),
                         Contender("baseline", [baseline, tree, catalogue],
                                   catalogue)]
                        if baseline else [])
        self.peak_memory = 0
        self.baseline_peak_memory = 0
        self.directories_opened = None
        self.entries = 0
        self.central_dir = 0
        self.listing_entries, self.listing = largest_listing(tree)

    def floors(self):
        """Each floor, with the label of the tool's ratio to it."""
        return [("strict", self.strict)] + [
            (f"{threads} threads", contender)
            for threads, contender in zip(PARALLEL_THREADS, self.parallel)]

    def measure(self, rounds):
        time_warm([self.strict, self.zipcatalog],
                  self.parallel + [self.du, self.find] + self.others, rounds)
        if self.against:
            time_warm(self.against, [], rounds)
        self.measure_memory()

    def measure_memory(self):
        self.peak_memory = peak_memory(self.zipcatalog.argv)
        self.directories_opened = directories_opened(self.zipcatalog.argv)
        self.entries, self.central_dir = central_directory_of(
            self.zipcatalog.output)
        if self.against:
            self.baseline_peak_memory = peak_memory(self.against[1].argv)

    def measure_cold(self, rounds):
        time_cold([self.zipcatalog, self.strict] + self.parallel +
                  [self.du, self.find] + self.against[1:], rounds)

    def print_warm(self):
        self.print_times(lambda contender: contender.times, self.others)

    def print_cold(self):
        self.print_times(lambda contender: contender.cold_times,
                         self.against[1:])
        if self.against:
            print_ratios("zipcatalog / baseline, per round",
                         round_ratios(self.zipcatalog.cold_times,
                                      self.against[1].cold_times), "rounds")

    def print_times(self, times_of, others):
        """The table of this tree's times that |times_of| picks, warm or
        cold, and zipcatalog's ratios to the floors, du and find."""
        print(f"  {self.title()}:")
        floors = self.floors()
        print_table([self.zipcatalog] + [floor for _, floor in floors] +
                    [self.du, self.find] + others, times_of,
                    [(label, statistics.median(times_of(floor)))
                     for label, floor in floors])
        for _, floor in floors:
            print_ratios(f"zipcatalog / {floor.label}, per round",
                         round_ratios(times_of(self.zipcatalog),
                                      times_of(floor)), "rounds")
        median = statistics.median(times_of(self.zipcatalog))
        print(f"  zipcatalog / du -s: "
              f"{median / statistics.median(times_of(self.du)):.2f}x, "
              f"zipcatalog / find -printf: "
              f"{median / statistics.median(times_of(self.find)):.2f}x "
              f"(medians)")

    def print_baseline(self):
        print(f"  {self.title()}:")
        print_table(self.against, lambda contender: contender.times,
                    [("baseline", self.against[1].median())])
        print_ratios("zipcatalog / baseline", round_ratios(
            self.against[0].times, self.against[1].times), "pairs")
        print(f"  peak resident memory: zipcatalog {mib(self.peak_memory)}, "
              f"baseline {mib(self.baseline_peak_memory)}")

    def title(self):
        return (f"{os.path.basename(self.tree)}, {self.shape['files']} files "
                f"in {self.shape['directories']} directories")

    def pair_ratios(self):
        return round_ratios(self.zipcatalog.times, self.strict.times)

    def cold_ratios(self):
        return round_ratios(self.zipcatalog.cold_times, self.strict.cold_times)

    def targets(self, cold_skipped, too_few_pairs):
        """Prints this tree's speed targets with whether each is met."""
        warm_ratio = statistics.median(self.pair_ratios())
        print(f"  warm, {self.entries} entries: zipcatalog <= "
              f"{MAX_WARM_FLOOR_RATIO}x the strict floor, median over pairs: "
              f"{warm_ratio:.2f}x, {verdict(warm_ratio <= MAX_WARM_FLOOR_RATIO)}"
              f"{too_few_pairs}")
        print(f"  warm, {self.entries} entries: faster than du -s "
              f"({self.du.median():.3f}s) and find -printf "
              f"({self.find.median():.3f}s): {self.zipcatalog.median():.3f}s, "
              f"{verdict(self.zipcatalog.median() < min(self.du.median(), self.find.median()))}")
        if cold_skipped:
            print(f"  cold, {self.entries} entries: not measured, cold "
                  f"figures skipped")
            return
        cold_ratio = statistics.median(self.cold_ratios())
        print(f"  cold, {self.entries} entries: zipcatalog <= "
              f"{MAX_COLD_FLOOR_RATIO}x the strict floor, median over "
              f"rounds: {cold_ratio:.2f}x, "
              f"{verdict(cold_ratio <= MAX_COLD_FLOOR_RATIO)}")
        fastest = min(self.du.cold_median(), self.find.cold_median())
        print(f"  cold, {self.entries} entries: faster than du -s "
              f"({self.du.cold_median():.3f}s) and find -printf "
              f"({self.find.cold_median():.3f}s): "
              f"{self.zipcatalog.cold_median():.3f}s, "
              f"{verdict(self.zipcatalog.cold_median() < fastest)}")

    def memory_target(self):
        return (MEMORY_ALLOWANCE + CENTRAL_DIR_MEMORY_FACTOR * self.central_dir
                + self.listing)


class ScaleTree:
    """One of the scale trees: zipcatalog, the baseline where given, du -s,
    and ncdu and gdu exporting what they found (as a catalogue does), each
    run SCALE_ROUNDS times, warm, each round starting with the next: their
    times, peak memory and output sizes."""

    def __init__(self, name, tree, scratch, zipcatalog, baseline):
        self.name = name
        self.tree = tree
        self.catalogue = os.path.join(scratch, "scale.zip")
        outputs = [("zipcatalog", [zipcatalog, tree, self.catalogue],
                    self.catalogue)]
        if baseline:
            outputs.append(("baseline", [baseline, tree, self.catalogue],
                            self.catalogue))
        self.contenders = ([Contender(label, argv, output)
                            for label, argv, output in outputs] +
                           peers(("du -s", "ncdu -o", "gdu -o"), tree,
                                 scratch))
        self.memory = {}
        self.output_sizes = {}
        self.directories = 0
        self.entries = 0
        self.listing_entries = 0
        for _, subdirectories, files in os.walk(tree):
            self.directories += 1
            self.entries += len(subdirectories) + len(files)
            self.listing_entries = max(self.listing_entries,
                                       len(subdirectories) + len(files))

    def measure(self):
        for contender in self.contenders:  # warms the cache, untimed
            contender.run_once()
        for round_index in range(SCALE_ROUNDS):
            for contender in rotated(self.contenders, round_index):
                contender.remove_output()
                elapsed, memory = timed_with_memory(contender.argv)
                contender.times.append(elapsed)
                self.memory[contender.label] = max(
                    memory, self.memory.get(contender.label, 0))
                if contender.output:
                    self.output_sizes[contender.label] = os.path.getsize(
                        contender.output)
                contender.remove_output()

    def peak(self):
        return self.memory["zipcatalog"]

    def print(self):
        print(f"  {os.path.basename(self.tree)}: {self.entries} entries in "
              f"{self.directories} directories, the largest listing "
              f"{self.listing_entries} entries")
        print(f"    {'':<12}{'median':>9}{'min':>9}{'max':>9}"
              f"{'peak memory':>13}{'per entry':>11}{'output':>12}")
        for contender in self.contenders:
            memory = self.memory[contender.label]
            output = self.output_sizes.get(contender.label)
            print(f"    {contender.label:<12}{contender.median():>8.3f}s"
                  f"{min(contender.times):>8.3f}s"
                  f"{max(contender.times):>8.3f}s{mib(memory):>13}"
                  f"{memory / self.entries:>9.1f} B"
                  f"{mib(output) if output else '-':>12}")


def largest_listing(tree):
    """The entry count and size of the tree's largest listing as the system
    hands it over: one getdents64 record per entry, "." and ".." among them,
    each a fixed part, the name and its NUL, rounded up to 8 bytes."""
    largest = (0, 0)
    for directory, subdirectories, files in os.walk(tree):
        names = [".", ".."] + subdirectories + files
        size = sum(-(-(DIRENT_FIXED_SIZE + len(os.fsencode(name)) + 1) // 8)
                   * 8 for name in names)
        largest = max(largest, (len(names), size), key=lambda pair: pair[1])
    return largest


def central_directory_of(archive):
    """The entry count and the central directory's size of |archive|,
    which must be a sound catalogue."""
    catalog = read_catalog(archive)
    return len(catalog.entries), catalog.end.cd_size


def bench_local(args, scratch):
    """The local trees, warm and cold, and the scale trees: figures and
    targets."""
    runs = args.runs or MIN_PAIRS
    trees = {name: make_tree.ensure_tree(args.trees_dir, shape["files"],
                                         shape["directories"])
             for name, shape in make_tree.TREES.items()}

    catalogue = os.path.join(scratch, "catalogue.zip")
    stored = os.path.join(scratch, "stored.zip")
    scales = {name: Scale(name, trees[name], catalogue, args.zipcatalog,
                          args.baseline)
              for name in make_tree.TREES}
    timed = [scales[name] for name in TIMED_TREES]
    timing = scales["timing"]
    zipcatalog, strict = timing.zipcatalog, timing.strict
    by_path = Contender("by-path floor", [FLOOR, "by-path", timing.tree])
    zip_stored = Contender("zip -r -0", ["zip", "-r", "-0", "-q", stored,
                                         timing.tree], stored)
    timing.others = [by_path, zip_stored]
    for scale in timed:
        scale.measure(runs)
    scales["full"].measure_memory()

    cold_skipped = cold_cache_unavailable()
    if not cold_skipped:
        try:
            for scale in timed:
                scale.measure_cold(runs)
        except OSError as error:
            cold_skipped = f"dropping the page cache failed: {error}"

    calls = {contender.label: system_calls(contender.argv)
             for contender in [zipcatalog, strict] + timing.parallel}

    scale_trees = [ScaleTree(name, make_tree.ensure_scale_tree(
                                 args.trees_dir, name),
                             scratch, args.zipcatalog, args.baseline)
                   for name in make_tree.SCALE_TREES]
    for scale_tree in scale_trees:
        scale_tree.measure()

    print(f"Warm cache, wall time over {runs} rounds on each tree; in "
          f"each, zipcatalog and the strict floor run as a pair, in "
          f"alternating order, then the parallel floors (2 and 8 threads) "
          f"and the others, each round starting with the next of them:")
    for scale in timed:
        scale.print_warm()
    print()
    if cold_skipped:
        print(f"Cold cache: skipped, {cold_skipped}.")
    else:
        print(f"Cold cache (sync, then 3 written to {DROP_CACHES}, before "
              f"each run), wall time over {runs} rounds on each tree, "
              f"each round starting with the next program:")
        for scale in timed:
            scale.print_cold()
    print()

    print(f"Scale: zipcatalog on each tree, warm medians over {runs} "
          f"pairs with the strict floor where timed; peak resident memory; "
          f"the central directory it held; the largest listing, as the "
          f"system hands it over (getdents64 records); how often it opened "
          f"each directory, as strace counts its openat calls with "
          f"O_DIRECTORY:")
    print(f"  {'tree':<24}{'entries':>9}{'zipcatalog':>12}{'strict':>9}"
          f"{'ratio':>8}{'per entry':>11}{'memory':>11}{'directory':>11}"
          f"{'memory - directory':>20}{'largest listing':>27}"
          f"{'opens per directory':>21}")
    for scale in scales.values():
        was_timed = bool(scale.zipcatalog.times)
        median = scale.zipcatalog.median() if was_timed else 0
        times = (f"{median:>11.3f}s{scale.strict.median():>8.3f}s"
                 f"{statistics.median(scale.pair_ratios()):>7.2f}x"
                 f"{median / scale.entries * 1e6:>9.2f}us" if was_timed
                 else f"{'-':>12}{'-':>9}{'-':>8}{'-':>11}")
        # The directories below the top, and the top.
        directories = scale.shape["directories"] + 1
        opens = opens_per_directory(scale.directories_opened, directories)
        listing = (f"{kib_or_mib(scale.listing)}, {scale.listing_entries} "
                   f"entries")
        print(f"  {os.path.basename(scale.tree):<24}{scale.entries:>9}"
              f"{times}{mib(scale.peak_memory):>11}"
              f"{mib(scale.central_dir):>11}"
              f"{mib(scale.peak_memory - scale.central_dir):>20}"
              f"{listing:>27}{opens:>21}")
    full = scales["full"]
    print(f"  ({full.shape['files']} files in {full.shape['directories']} "
          f"directories make {full.entries} entries, the smallest count "
          f"that needs the ZIP64 end record)")
    print()

    print(f"Scale trees, warm, over {SCALE_ROUNDS} rounds, each round "
          f"starting with the next program: wall time, peak resident "
          f"memory (the most of the rounds) and its share per entry, and "
          f"what each wrote (the archive; ncdu's and gdu's exports):")
    for scale_tree in scale_trees:
        scale_tree.print()
    print()

    if None in calls.values():
        print("System calls: not counted, strace cannot trace here.")
    else:
        print(f"System calls on {os.path.basename(timing.tree)} "
              f"({timing.entries} entries), as strace -f counts them:")
        for label, count in calls.items():
            print(f"  {label:<15}{count:>9}  "
                  f"{count / timing.entries:.2f} per entry")
    print()

    if args.baseline:
        print(f"Against the baseline ({args.baseline}), warm, over "
              f"{runs} pairs on each tree in alternating order:")
        for scale in timed:
            scale.print_baseline()
        print()

    speedup = zip_stored.median() / zipcatalog.median()
    too_few_pairs = (f" (over only {runs} pairs; judge it over "
                     f"at least {MIN_PAIRS})"
                     if runs < MIN_PAIRS else "")
    print("Targets:")
    for scale in timed:
        scale.targets(cold_skipped, too_few_pairs)
    print(f"  at least {MIN_SPEEDUP_OVER_ZIP:.0f}x faster than zip -r -0: "
          f"{speedup:.2f}x, {verdict(speedup >= MIN_SPEEDUP_OVER_ZIP)}")
    for scale in scales.values():
        print(f"  peak memory <= {mib(MEMORY_ALLOWANCE)} + "
              f"{CENTRAL_DIR_MEMORY_FACTOR}x the central directory "
              f"({mib(scale.central_dir)}) + the largest listing "
              f"({kib_or_mib(scale.listing)}), {scale.entries} entries: "
              f"{mib(scale.peak_memory)} against {mib(scale.memory_target())}, "
              f"{verdict(scale.peak_memory <= scale.memory_target())}")
    million, larger = scale_trees
    print(f"  peak memory on {os.path.basename(million.tree)} <= "
          f"{mib(MAX_MILLION_MEMORY)}: {mib(million.peak())}, "
          f"{verdict(million.peak() <= MAX_MILLION_MEMORY)}")
    allowed = (million.peak() + WALKED_BYTES_PER_DIRECTORY *
               max(0, larger.directories - million.directories))
    print(f"  peak memory on {os.path.basename(larger.tree)} <= "
          f"{os.path.basename(million.tree)}'s plus "
          f"{WALKED_BYTES_PER_DIRECTORY} bytes for each further directory "
          f"({larger.directories - million.directories}): "
          f"{mib(larger.peak())} against {mib(allowed)}, "
          f"{verdict(larger.peak() <= allowed)}")


def opens_per_directory(opened, directories):
    """How often each directory was opened on average, and in all."""
    return "-" if opened is None else (f"{opened / directories:.3f} "
                                       f"({opened})")


def slow_storage_unavailable():
    """Returns why the slow tree cannot be mounted, or None if it can."""
    if not os.access(PASSTHROUGH, os.X_OK):
        return f"{PASSTHROUGH} is not built (is libfuse3 installed?)"
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        return "/dev/fuse cannot be opened"
    return None


def slow_tree(trees_dir):
    return make_tree.ensure_tree(trees_dir, SLOW_TREE["files"],
                                 SLOW_TREE["directories"])


@contextlib.contextmanager
def slow_mount(tree, mount, delay_us):
    """|tree| mounted at |mount| through the passthrough, which sleeps
    |delay_us| in each getattr, opendir and readdir; unmounted on leaving."""
    os.makedirs(mount, exist_ok=True)
    subprocess.run([PASSTHROUGH, f"--delay-us={delay_us}", "-o",
                    f"max_threads={FUSE_THREADS},"
                    f"max_idle_threads={FUSE_THREADS},"
                    "attr_timeout=0,entry_timeout=0,negative_timeout=0",
                    tree, mount], check=True)
    try:
        yield
    finally:
        subprocess.run(["fusermount3", "-u", mount], check=True)


def per_call(delay_us):
    return f"{delay_us / 1000:g} ms per call"


def gib(size):
    return f"{size / GIB:g} GiB"


class SlowStorage:
    """zipcatalog on the slow tree mounted with one delay: in each round a
    pair with the 32-thread floor, then the other floors; the peers after,
    in rounds of their own."""

    def __init__(self, mount, delay_us, scratch, zipcatalog):
        self.delay_us = delay_us
        catalogue = os.path.join(scratch, "catalogue.zip")
        self.zipcatalog = Contender("zipcatalog",
                                    [zipcatalog, mount, catalogue], catalogue)
        self.floors = {threads: Contender(f"{threads}-thread floor",
                                          [FLOOR, "parallel", str(threads),
                                           mount])
                       for threads in SLOW_PARALLEL_THREADS}
        self.floor = self.floors[SLOW_FLOOR_THREADS]
        self.peers = peers(SLOW_PEERS, mount, scratch)
        self.directories_opened = None

    def measure(self, rounds):
        # The kernel keeps no attribute, name or listing of the mount from
        # one run to the next: one run of the floor reads the source's
        # listings and inodes into memory and starts the server's threads.
        others = [floor for floor in self.floors.values()
                  if floor is not self.floor]
        time_warm([self.zipcatalog, self.floor], others, rounds,
                  warming=[self.floor])
        # Each peer is several times slower than the floor (fdfind -l by
        # minutes at 1 ms): one round tells whether zipcatalog is faster.
        time_warm([], self.peers, PEER_ROUNDS, warming=[])
        self.directories_opened = directories_opened(self.zipcatalog.argv)

    def pair_ratio(self):
        return statistics.median(round_ratios(self.zipcatalog.times,
                                              self.floor.times))

    def fastest_peer(self):
        return min(self.peers, key=Contender.median)

    def print(self):
        print(f"  {per_call(self.delay_us)}:")
        print_table([self.zipcatalog] + list(self.floors.values()) +
                    self.peers, lambda contender: contender.times,
                    [(f"{threads} threads", floor.median())
                     for threads, floor in self.floors.items()])
        print_ratios(f"zipcatalog / {self.floor.label}, per round",
                     round_ratios(self.zipcatalog.times, self.floor.times),
                     "rounds")
        median = self.zipcatalog.median()
        print("  zipcatalog / " + ", ".join(
            f"{peer.label}: {median / peer.median():.2f}x"
            for peer in self.peers) + " (medians)")
        opens = opens_per_directory(self.directories_opened,
                                    SLOW_TREE["directories"] + 1)
        print(f"  zipcatalog's opens per directory, as strace counts them: "
              f"{opens}")

    def targets(self):
        ratio = self.pair_ratio()
        print(f"  {per_call(self.delay_us)}: zipcatalog <= "
              f"{MAX_SLOW_FLOOR_RATIO}x the {self.floor.label}, median over "
              f"pairs: {ratio:.2f}x, {verdict(ratio <= MAX_SLOW_FLOOR_RATIO)}")
        fastest = self.fastest_peer()
        print(f"  {per_call(self.delay_us)}: faster than every other program "
              f"(the fastest, {fastest.label}: {fastest.median():.3f}s): "
              f"{self.zipcatalog.median():.3f}s, "
              f"{verdict(self.zipcatalog.median() < fastest.median())}")


# What each cgroup version names a group's memory limit and its peak use.
CGROUP_FILES = {"v2": ("memory.max", "memory.peak"),
                "v1": ("memory.limit_in_bytes", "memory.max_usage_in_bytes")}


def memory_cgroups_of_this_process():
    """The folders of the memory cgroups this process is in, as (version,
    folder): cgroup v2's first, then v1's, where mounted."""
    mounts = {}
    with open("/proc/self/mountinfo") as mountinfo:
        for line in mountinfo:
            fields = line.split()
            after = fields.index("-")
            kind, options = fields[after + 1], fields[after + 3].split(",")
            if kind == "cgroup2":
                mounts.setdefault("v2", fields[4])
            elif kind == "cgroup" and "memory" in options:
                mounts.setdefault("v1", fields[4])
    groups = {}
    with open("/proc/self/cgroup") as membership:
        for line in membership:
            number, controllers, path = line.rstrip("\n").split(":", 2)
            if number == "0" and not controllers:
                groups["v2"] = path
            elif "memory" in controllers.split(","):
                groups["v1"] = path
    return [(version, mounts[version] + groups[version].rstrip("/"))
            for version in CGROUP_FILES
            if version in mounts and version in groups]


class MemoryCgroup:
    """A memory cgroup of the bench's own, limited to |limit| bytes, made
    below the one this process is in, so that it stays within whatever
    limits the bench; removed on leaving. |reason| says why none could be
    made."""

    def __init__(self, limit):
        self.path = None
        self.version = None
        self.reason = None
        self.limit = limit

    def __enter__(self):
        reasons = []
        for version, parent in memory_cgroups_of_this_process():
            if version == "v2":
                with open(os.path.join(parent, "cgroup.subtree_control")) as \
                        control:
                    if "memory" not in control.read().split():
                        reasons.append(f"cgroup v2 group {parent} does not "
                                       f"pass the memory controller on")
                        continue
            path = os.path.join(parent, f"zipcatalog-bench-{os.getpid()}")
            try:
                os.mkdir(path)
            except OSError as error:
                reasons.append(f"cgroup {version}: {path}: {error.strerror}")
                continue
            self.path, self.version = path, version
            try:
                self.write(CGROUP_FILES[version][0], str(self.limit))
                return self
            except OSError as error:
                reasons.append(f"cgroup {version}: setting the limit: "
                               f"{error.strerror}")
                self.remove()
        self.reason = "; ".join(reasons) or "no memory cgroup is mounted"
        return self

    def __exit__(self, *exception):
        self.remove()

    def write(self, name, value):
        with open(os.path.join(self.path, name), "w") as control:
            control.write(value)

    def remove(self):
        if self.path:
            os.rmdir(self.path)
            self.path = None

    def entry(self):
        """A shell command that moves the shell into the group."""
        procs = os.path.join(self.path, "cgroup.procs")
        return f"echo $$ > {shlex.quote(procs)}"

    def peak(self):
        """The most memory the group's processes held, or None where the
        kernel does not say."""
        try:
            with open(os.path.join(self.path,
                                   CGROUP_FILES[self.version][1])) as peak:
                return int(peak.read())
        except OSError:
            return None


class UnderLimits:
    """zipcatalog on one tree with no memory limit, inside the memory
    cgroup where one was made, and under ulimit -v, each run by sh, which
    sets the limit, each round starting with the next of them; beside them
    |floor|, if given. Its peak in the cgroup; how often each run opened
    each directory."""

    def __init__(self, tree, directories, catalogue, zipcatalog, cgroup,
                 floor=None):
        self.tree = tree
        self.directories = directories
        self.cgroup = cgroup
        limits = [("no limit", "true")]
        if cgroup.path:
            limits.append((f"cgroup {gib(cgroup.limit)}", cgroup.entry()))
        limits.append((f"ulimit -v {gib(ADDRESS_SPACE_LIMIT)}",
                       f"ulimit -v {ADDRESS_SPACE_LIMIT // 1024}"))
        self.runs = [Contender(label, ["sh", "-c", f'{setting} && exec "$@"',
                                       "sh", zipcatalog, tree, catalogue],
                               catalogue)
                     for label, setting in limits]
        self.floor = floor
        self.cgroup_peak = None
        self.directories_opened = {}

    def measure(self, rounds):
        others = [self.floor] if self.floor else []
        time_warm([], self.runs + others, rounds)
        for run in self.runs:
            self.directories_opened[run.label] = directories_opened(run.argv)
        if self.cgroup.path:
            self.cgroup_peak = self.cgroup.peak()

    def print(self, title):
        unlimited = self.runs[0]
        references = [("no limit", unlimited.median())]
        if self.floor:
            references.append((self.floor.label, self.floor.median()))
        print(f"  {title}:")
        print_table(self.runs + ([self.floor] if self.floor else []),
                    lambda contender: contender.times, references)
        for run in self.runs[1:]:
            print_ratios(f"{run.label} / no limit, per round",
                         round_ratios(run.times, unlimited.times), "rounds")
        for run in self.runs if self.floor else []:
            print_ratios(f"{run.label} / {self.floor.label}, per round",
                         round_ratios(run.times, self.floor.times), "rounds")
        print("  opens per directory, as strace counts them: " + ", ".join(
            f"{label} {opens_per_directory(opened, self.directories)}"
            for label, opened in self.directories_opened.items()))
        if self.cgroup.reason:
            print(f"  the cgroup: skipped, {self.cgroup.reason}.")
        elif self.cgroup_peak is not None:
            print(f"  the cgroup's peak over its runs (page cache "
                  f"included): {mib(self.cgroup_peak)}")

    def targets(self, title):
        unlimited = self.runs[0]
        for run in self.runs[1:]:
            if self.floor:
                ratio = statistics.median(round_ratios(run.times,
                                                       self.floor.times))
                print(f"  {title}, {run.label}: <= {MAX_SLOW_FLOOR_RATIO}x "
                      f"the {self.floor.label}, median over rounds: "
                      f"{ratio:.2f}x, "
                      f"{verdict(ratio <= MAX_SLOW_FLOOR_RATIO)}")
            else:
                ratio = statistics.median(round_ratios(run.times,
                                                       unlimited.times))
                print(f"  {title}, {run.label}: <= {MAX_LIMITED_RATIO}x "
                      f"no limit, median over rounds: {ratio:.2f}x, "
                      f"{verdict(ratio <= MAX_LIMITED_RATIO)}")


def bench_slow(args, scratch):
    """zipcatalog, the floors and the peers on the slow tree, at each
    delay: figures and targets."""
    runs = args.runs or SLOW_ROUNDS
    unavailable = slow_storage_unavailable()
    if unavailable:
        print(f"Slow storage: skipped, {unavailable}.")
        return
    tree = slow_tree(args.trees_dir)
    slows = []
    for delay_us in SLOW_DELAYS_US:
        mount = os.path.join(scratch, "slow")
        with slow_mount(tree, mount, delay_us):
            slow = SlowStorage(mount, delay_us, scratch, args.zipcatalog)
            slow.measure(runs)
        slows.append(slow)
    print(f"Slow storage: {SLOW_TREE['files']} files in "
          f"{SLOW_TREE['directories']} directories behind the FUSE "
          f"passthrough ({FUSE_THREADS} threads, no attribute, name or "
          f"listing cached), wall time over {runs} rounds; in each, "
          f"zipcatalog and the {SLOW_FLOOR_THREADS}-thread floor run as a "
          f"pair, in alternating order, then the other floors, each round "
          f"starting with the next of them; the other programs then run "
          f"{PEER_ROUNDS} round(s):")
    for slow in slows:
        slow.print()
    print()
    print("Targets, slow storage:")
    for slow in slows:
        slow.targets()


def bench_limits(args, scratch):
    """zipcatalog under memory limits and with none, on the timing tree and
    on the slow tree at the longest delay: figures and targets."""
    catalogue = os.path.join(scratch, "catalogue.zip")
    shape = make_tree.TREES["timing"]
    timing = make_tree.ensure_tree(args.trees_dir, shape["files"],
                                   shape["directories"])
    measured = []  # (title, UnderLimits)
    with MemoryCgroup(MEMORY_CGROUP_LIMIT) as cgroup:
        local = UnderLimits(timing, shape["directories"] + 1, catalogue,
                            args.zipcatalog, cgroup)
        local.measure(args.runs or MIN_PAIRS)
        measured.append((f"{os.path.basename(timing)}, warm", local))
    unavailable = slow_storage_unavailable()
    if not unavailable:
        delay_us = max(SLOW_DELAYS_US)
        mount = os.path.join(scratch, "slow")
        with slow_mount(slow_tree(args.trees_dir), mount, delay_us), \
                MemoryCgroup(MEMORY_CGROUP_LIMIT) as cgroup:
            floor = Contender(f"{SLOW_FLOOR_THREADS}-thread floor",
                              [FLOOR, "parallel", str(SLOW_FLOOR_THREADS),
                               mount])
            slow = UnderLimits(mount, SLOW_TREE["directories"] + 1,
                               catalogue, args.zipcatalog, cgroup, floor)
            slow.measure(args.runs or SLOW_ROUNDS)
        measured.append((f"the slow tree, {per_call(delay_us)}", slow))
    print(f"Memory limits: zipcatalog with none, in a memory cgroup of "
          f"{gib(MEMORY_CGROUP_LIMIT)} made by the bench, and under ulimit -v "
          f"{gib(ADDRESS_SPACE_LIMIT)}, each started by sh, which sets the "
          f"limit, wall time, each round starting with the next of them:")
    for title, under_limits in measured:
        under_limits.print(f"{title}, {len(under_limits.runs[0].times)} "
                           f"rounds")
    if unavailable:
        print(f"  the slow tree: skipped, {unavailable}.")
    print()
    print("Targets, memory limits:")
    for title, under_limits in measured:
        under_limits.targets(title)


BENCHES = {"local": bench_local, "slow": bench_slow, "limits": bench_limits}


def sections(text):
    """The sections named in |text|, separated by commas, in the bench's
    order."""
    named = text.split(",")
    unknown = [name for name in named if name not in SECTIONS]
    if unknown:
        raise argparse.ArgumentTypeError(
            f"no section {', '.join(unknown)}; the sections are "
            f"{', '.join(SECTIONS)}")
    return [name for name in SECTIONS if name in named]


def load_average():
    return " ".join(f"{load:.2f}" for load in os.getloadavg())


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("trees_dir", nargs="?",
                        default=os.path.join(ROOT, "bench-tree"),
                        help="folder for the generated trees "
                             "(default: bench-tree/ in the repository)")
    parser.add_argument("--runs", type=int,
                        help="rounds on each tree, warm and cold, each one "
                             "pair of zipcatalog and a floor and one run of "
                             "each other program (default: "
                             f"{MIN_PAIRS}, and {SLOW_ROUNDS} on the slow "
                             f"tree)")
    parser.add_argument("--sections", type=sections, default=list(SECTIONS),
                        help="the sections to run, separated by commas: "
                             "local (the trees on disk), slow (the slow "
                             "tree), limits (memory limits) (default: all)")
    parser.add_argument("--zipcatalog", metavar="ZIPCATALOG",
                        default=ZIPCATALOG,
                        help="the build of zipcatalog to time (default: "
                             "build/zipcatalog, which scripts/bench builds)")
    parser.add_argument("--baseline", metavar="ZIPCATALOG",
                        help="another build of zipcatalog, timed against "
                             "this one on each local tree in as many pairs "
                             "again, and cold in each round, and its peak "
                             "memory measured")
    args = parser.parse_args()
    if args.runs is not None and args.runs < 1:
        parser.error("--runs must be at least 1")
    began = time.monotonic()

    print(f"zipcatalog: {args.zipcatalog}")
    print()
    with tempfile.TemporaryDirectory(prefix="zipcatalog-bench-") as scratch:
        for section in args.sections:
            load = load_average()
            BENCHES[section](args, scratch)
            print(f"Load average over 1, 5 and 15 minutes: {load} as the "
                  f"section began, {load_average()} as it ended.")
            print()
    print(f"The bench took {(time.monotonic() - began) / 60:.1f} minutes.")

if __name__ == "__main__":
    try:
        main()
    except subprocess.CalledProcessError as failure:
        sys.exit(f"bench: {failure}")
