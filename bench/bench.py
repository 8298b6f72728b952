#!/usr/bin/env python3
"""Times zipcatalog against the floor programs, du, find and zip, warm and
cold.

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

MAX_WARM_FLOOR_RATIO = 0.5
MAX_COLD_FLOOR_RATIO = 0.6
MIN_PAIRS = 9
MIN_SPEEDUP_OVER_ZIP = 5.0
MIB = 1024 * 1024
# Peak memory: this much, plus this share of the central directory, which
# the writer holds until the end.
MAX_PEAK_MEMORY = 16 * MIB
PEAK_MEMORY_PER_CENTRAL_BYTE = 1.25
ARCHIVE_ENTRY_LIMIT = 65535
DROP_CACHES = "/proc/sys/vm/drop_caches"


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


def rotated(items, start):
    if not items:
        return items
    start %= len(items)
    return items[start:] + items[:start]


def time_warm(pair, others, rounds):
    """Each round runs the pair next to each other, first one way round and
    then the other, so that each member of a pair meets the same load; the
    others follow, each round starting with the next of them. What a round
    wrote (zip's copy of the whole tree above all) is removed and the rest
    written out before the next, untimed, so that its write-back does not
    fall on the pair."""
    for contender in pair + others:  # warms the cache, untimed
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
    and inodes, in rounds that start each with the next contender, so that
    zipcatalog and the strict floor alternate. Raises OSError if the kernel
    refuses the drop."""
    for round_index in range(runs):
        for contender in rotated(contenders, round_index):
            contender.remove_output()
            drop_caches()
            contender.cold_times.append(run(contender.argv))


def entries_in(archive):
    with zipfile.ZipFile(archive) as opened:
        return len(opened.infolist())


def central_directory_size(archive):
    """The size of the central directory, from the end record."""
    with open(archive, "rb") as opened:
        data = opened.read()
    end = data.rindex(b"PK\x05\x06")
    return int.from_bytes(data[end + 12:end + 16], "little")


def mib(size):
    return f"{size / MIB:.1f} MiB"


def verdict(met):
    return "met" if met else "NOT met"


def print_table(contenders, times_of, references):
    """One line per contender: median, minimum, maximum, and the median's
    ratio to each reference's median."""
    print(f"  {'':<15}{'median':>9}{'min':>9}{'max':>9}" +
          "".join(f"{'vs ' + label:>13}" for label, _ in references))
    for contender in contenders:
        times = times_of(contender)
        median = statistics.median(times)
        print(f"  {contender.label:<15}{median:>8.3f}s{min(times):>8.3f}s"
              f"{max(times):>8.3f}s" +
              "".join(f"{median / reference:>12.2f}x"
                      for _, reference in references))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("trees_dir", nargs="?",
                        default=os.path.join(ROOT, "bench-tree"),
                        help="folder for the generated trees "
                             "(default: bench-tree/ in the repository)")
    parser.add_argument("--runs", type=int, default=MIN_PAIRS,
                        help="rounds, warm and cold; warm, each is one pair of zipcatalog and "
                             "the strict floor and one run of each other "
                             f"program (default: {MIN_PAIRS})")
    parser.add_argument("--baseline", metavar="ZIPCATALOG",
                        help="another build of zipcatalog, timed against "
                             "this one in as many pairs again, and its peak "
                             "memory measured")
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
        strict = Contender("strict floor", [FLOOR, "strict", tree])
        zipcatalog = Contender("zipcatalog", [ZIPCATALOG, tree, catalogue],
                               catalogue)
        by_path = Contender("by-path floor", [FLOOR, "by-path", tree])
        find = Contender("find -printf",
                         ["find", tree, "-printf", "%s %T@ %P\n"])
        du = Contender("du -s", ["du", "-s", tree])
        zip_stored = Contender("zip -r -0", ["zip", "-r", "-0", "-q",
                                             stored, tree], stored)
        warm = [strict, zipcatalog, by_path, du, find, zip_stored]
        time_warm([strict, zipcatalog], [by_path, du, find, zip_stored],
                  args.runs)

        cold = [zipcatalog, strict, du, find]
        cold_skipped = cold_cache_unavailable()
        if not cold_skipped:
            try:
                time_cold(cold, args.runs)
            except OSError as error:
                cold_skipped = f"dropping the page cache failed: {error}"

        tree_peak_memory = peak_memory(zipcatalog.argv)
        full_catalogue = os.path.join(scratch, "full.zip")
        full_peak_memory = peak_memory([ZIPCATALOG, full_tree,
                                        full_catalogue])
        full_entries = entries_in(full_catalogue)
        full_central = central_directory_size(full_catalogue)

        if args.baseline:
            against = [Contender("zipcatalog", zipcatalog.argv, catalogue),
                       Contender("baseline", [args.baseline, tree, catalogue],
                                 catalogue)]
            time_warm(against, [], args.runs)
            baseline_peak_memory = peak_memory(against[1].argv)

    pair_ratios = [z / s for z, s in zip(zipcatalog.times, strict.times)]
    warm_ratio = statistics.median(pair_ratios)

    print(f"Tree: {timing['files']} files in {timing['directories']} "
          f"directories ({tree})")
    print()
    print(f"Warm cache, wall time over {args.runs} rounds; in each, "
          f"zipcatalog and the strict floor run as a pair, in alternating "
          f"order:")
    print_table(warm, lambda contender: contender.times,
                [("strict", strict.median()), ("by-path", by_path.median())])
    print(f"  zipcatalog / strict floor over the {len(pair_ratios)} pairs: "
          f"median {warm_ratio:.2f}x, min {min(pair_ratios):.2f}x, "
          f"max {max(pair_ratios):.2f}x")
    print()
    if cold_skipped:
        print(f"Cold cache: skipped, {cold_skipped}.")
    else:
        print(f"Cold cache (sync, then 3 written to {DROP_CACHES}, before "
              f"each run), wall time over {args.runs} rounds, each round "
              f"starting with the next program:")
        print_table(cold, lambda contender: contender.cold_times,
                    [("strict", strict.cold_median())])
        cold_pairs = [z / s for z, s in zip(zipcatalog.cold_times,
                                            strict.cold_times)]
        print(f"  zipcatalog / strict floor over the {len(cold_pairs)} "
              f"rounds: median {statistics.median(cold_pairs):.2f}x, "
              f"min {min(cold_pairs):.2f}x, max {max(cold_pairs):.2f}x")
    print()
    print(f"zipcatalog peak resident memory: {mib(tree_peak_memory)} "
          f"on this tree; {mib(full_peak_memory)} on "
          f"{full['files']} files in {full['directories']} directories "
          f"(the archive lists {full_entries} entries)")
    if full_entries != ARCHIVE_ENTRY_LIMIT:
        print(f"  note: that tree was meant to fill the archive's "
              f"{ARCHIVE_ENTRY_LIMIT} entries exactly")
    print()

    if args.baseline:
        ratios = [z / b for z, b in zip(against[0].times, against[1].times)]
        print(f"Against the baseline ({args.baseline}), warm, over "
              f"{args.runs} pairs in alternating order:")
        print_table(against, lambda contender: contender.times,
                    [("baseline", against[1].median())])
        print(f"  zipcatalog / baseline over the {len(ratios)} pairs: "
              f"median {statistics.median(ratios):.2f}x, "
              f"min {min(ratios):.2f}x, max {max(ratios):.2f}x")
        print(f"  peak resident memory on this tree: zipcatalog "
              f"{mib(tree_peak_memory)}, baseline "
              f"{mib(baseline_peak_memory)}")
        print()

    speedup = zip_stored.median() / zipcatalog.median()
    tree_memory_bound = MAX_PEAK_MEMORY
    full_memory_bound = max(MAX_PEAK_MEMORY, MAX_PEAK_MEMORY +
                            PEAK_MEMORY_PER_CENTRAL_BYTE * full_central)
    too_few_pairs = (f" (over only {len(pair_ratios)} pairs; judge it over "
                     f"at least {MIN_PAIRS})"
                     if len(pair_ratios) < MIN_PAIRS else "")
    print("Targets:")
    print(f"  warm: zipcatalog <= {MAX_WARM_FLOOR_RATIO}x the strict floor, "
          f"median over pairs: {warm_ratio:.2f}x, "
          f"{verdict(warm_ratio <= MAX_WARM_FLOOR_RATIO)}{too_few_pairs}")
    print(f"  warm: faster than du -s ({du.median():.3f}s) and find -printf "
          f"({find.median():.3f}s): {zipcatalog.median():.3f}s, "
          f"{verdict(zipcatalog.median() < min(du.median(), find.median()))}")
    if cold_skipped:
        print(f"  cold: zipcatalog <= {MAX_COLD_FLOOR_RATIO}x the strict "
              f"floor, and faster than du -s and find -printf: not measured, "
              f"cold figures skipped")
    else:
        cold_ratio = statistics.median(cold_pairs)
        print(f"  cold: zipcatalog <= {MAX_COLD_FLOOR_RATIO}x the strict "
              f"floor, median over rounds: {cold_ratio:.2f}x, "
              f"{verdict(cold_ratio <= MAX_COLD_FLOOR_RATIO)}")
        fastest_other = min(du.cold_median(), find.cold_median())
        print(f"  cold: faster than du -s ({du.cold_median():.3f}s) and "
              f"find -printf ({find.cold_median():.3f}s): "
              f"{zipcatalog.cold_median():.3f}s, "
              f"{verdict(zipcatalog.cold_median() < fastest_other)}")
    print(f"  at least {MIN_SPEEDUP_OVER_ZIP:.0f}x faster than zip -r -0: "
          f"{speedup:.2f}x, {verdict(speedup >= MIN_SPEEDUP_OVER_ZIP)}")
    print(f"  peak memory <= {mib(tree_memory_bound)} on the timing tree: "
          f"{mib(tree_peak_memory)}, "
          f"{verdict(tree_peak_memory <= tree_memory_bound)}")
    print(f"  peak memory <= {mib(MAX_PEAK_MEMORY)} + "
          f"{PEAK_MEMORY_PER_CENTRAL_BYTE}x the central directory "
          f"({mib(full_central)}) on the full tree: "
          f"{mib(full_peak_memory)}, "
          f"{verdict(full_peak_memory <= full_memory_bound)}")


if __name__ == "__main__":
    try:
        main()
    except subprocess.CalledProcessError as failure:
        sys.exit(f"bench: {failure}")
