#!/usr/bin/env python3
"""Times zipcatalog against the floor program, find and zip on a warm tree.

Prints figures and the targets beside them; it fails only when something
breaks, never because of a figure. Run through scripts/bench, which builds
the programs first.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

import make_tree

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ZIPCATALOG = os.path.join(ROOT, "build", "zipcatalog")
FLOOR = os.path.join(ROOT, "build", "bench_floor")

MAX_FLOOR_RATIO = 1.25
MIN_SPEEDUP_OVER_ZIP = 4.0
MIB = 1024 * 1024
MAX_PEAK_MEMORY = 16 * MIB
ARCHIVE_ENTRY_LIMIT = 65535


def run(argv):
    """Runs argv with stdout discarded; returns its wall time in seconds."""
    start = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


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

    def median(self):
        return statistics.median(self.times)

    def run_once(self):
        if self.output and os.path.exists(self.output):
            os.remove(self.output)
        return run(self.argv)


def time_side_by_side(contenders, runs):
    for contender in contenders:  # warms the cache, untimed
        contender.run_once()
    for round_index in range(runs):
        # Each round starts with the next contender, so that none always
        # follows the same one.
        start = round_index % len(contenders)
        for contender in contenders[start:] + contenders[:start]:
            contender.times.append(contender.run_once())


def entries_in(archive):
    with zipfile.ZipFile(archive) as opened:
        return len(opened.infolist())


def mib(size):
    return f"{size / MIB:.1f} MiB"


def verdict(met):
    return "met" if met else "NOT met"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("trees_dir", nargs="?",
                        default=os.path.join(ROOT, "bench-tree"),
                        help="folder for the generated trees "
                             "(default: bench-tree/ in the repository)")
    parser.add_argument("--runs", type=int, default=5,
                        help="timed runs of each program (default: 5)")
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs must be at least 1")

    timing = make_tree.TIMING_TREE
    full = make_tree.FULL_ARCHIVE_TREE
    tree = make_tree.ensure_tree(args.trees_dir, timing["files"],
                                 timing["directories"])
    full_tree = make_tree.ensure_tree(args.trees_dir, full["files"],
                                      full["directories"])

    with tempfile.TemporaryDirectory(prefix="zipcatalog-bench-") as scratch:
        catalogue = os.path.join(scratch, "catalogue.zip")
        stored = os.path.join(scratch, "stored.zip")
        floor = Contender("floor", [FLOOR, tree])
        zipcatalog = Contender("zipcatalog", [ZIPCATALOG, tree, catalogue],
                               catalogue)
        find = Contender("find -printf",
                         ["find", tree, "-printf", "%s %T@ %P\n"])
        zip_stored = Contender("zip -r -0", ["zip", "-r", "-0", "-q",
                                             stored, tree], stored)
        contenders = [floor, zipcatalog, find, zip_stored]
        time_side_by_side(contenders, args.runs)
        tree_peak_memory = peak_memory(zipcatalog.argv)

        full_catalogue = os.path.join(scratch, "full.zip")
        full_peak_memory = peak_memory([ZIPCATALOG, full_tree,
                                        full_catalogue])
        full_entries = entries_in(full_catalogue)

    print(f"Tree: {timing['files']} files in {timing['directories']} "
          f"directories ({tree}), warm cache")
    print(f"Wall time over {args.runs} runs each, side by side:")
    print()
    print(f"  {'':<14}{'median':>9}{'min':>9}{'max':>9}{'vs floor':>10}")
    for contender in contenders:
        print(f"  {contender.label:<14}{contender.median():>8.3f}s"
              f"{min(contender.times):>8.3f}s{max(contender.times):>8.3f}s"
              f"{contender.median() / floor.median():>9.2f}x")
    print()
    print(f"zipcatalog peak resident memory: {mib(tree_peak_memory)} "
          f"on this tree; {mib(full_peak_memory)} on "
          f"{full['files']} files in {full['directories']} directories "
          f"(the archive lists {full_entries} entries)")
    if full_entries != ARCHIVE_ENTRY_LIMIT:
        print(f"  note: that tree was meant to fill the archive's "
              f"{ARCHIVE_ENTRY_LIMIT} entries exactly")
    print()

    floor_ratio = zipcatalog.median() / floor.median()
    speedup = zip_stored.median() / zipcatalog.median()
    highest_peak = max(tree_peak_memory, full_peak_memory)
    print("Targets:")
    print(f"  zipcatalog median <= {MAX_FLOOR_RATIO}x the floor's: "
          f"{floor_ratio:.2f}x, {verdict(floor_ratio <= MAX_FLOOR_RATIO)}")
    print(f"  at least {MIN_SPEEDUP_OVER_ZIP:.0f}x faster than zip -r -0: "
          f"{speedup:.2f}x, {verdict(speedup >= MIN_SPEEDUP_OVER_ZIP)}")
    print(f"  peak memory <= {mib(MAX_PEAK_MEMORY)} on both trees: "
          f"{mib(highest_peak)}, {verdict(highest_peak <= MAX_PEAK_MEMORY)}")


if __name__ == "__main__":
    try:
        main()
    except subprocess.CalledProcessError as failure:
        sys.exit(f"bench: {failure}")
