#!/usr/bin/env python3
"""Generates the benchmark's directory trees, reproducibly and only once.

Each tree lives in a folder of its own under the trees folder, with a stamp
file beside it (not inside, where it would be catalogued) that records how it
was made. A tree whose stamp matches is left as it is.
"""

import argparse
import hashlib
import json
import os
import random
import shutil
import sys

SEED = 20240601
SIZES = (0, 1, 3, 4, 10, 100, 1000, 5000)
EXTENSIONS = ("", ".txt", ".c", ".h", ".dat", ".log", ".html")
# Whole seconds, odd and even, from 1990 to 2030: a DOS timestamp holds
# them all, to the nearest two seconds.
EARLIEST_MTIME = 631152000
LATEST_MTIME = 1924991999

# The tree the timings run on; one of 65,535 entries exactly (files plus
# directories below the top), the first count an archive's ZIP64 end record
# holds; one five times the first, made the same way, for the scale; and as
# many files again in one directory, one listing that the tool must hold
# whole.
TREES = {
    "timing": {"files": 60000, "directories": 3162},
    "full": {"files": 62000, "directories": 3535},
    "large": {"files": 300000, "directories": 15810},
    "flat": {"files": 300000, "directories": 0},
}


def tree_name(files, directories):
    return f"files{files}-dirs{directories}"


def stamp_for(files, directories):
    with open(__file__, "rb") as script:
        generator = hashlib.sha256(script.read()).hexdigest()
    return json.dumps({"files": files, "directories": directories,
                       "seed": SEED, "generator": generator}, sort_keys=True)


def generate(root, files, directories):
    rng = random.Random(SEED)
    # Each directory hangs below a random earlier one, so that the tree is
    # nested several levels deep and its directories differ in size.
    paths = [root]
    for index in range(directories):
        parent = rng.choice(paths)
        paths.append(os.path.join(parent, f"dir{index:04d}"))
    os.makedirs(root)
    for path in paths[1:]:
        os.mkdir(path)

    for index in range(files):
        name = f"file{index:05d}{rng.choice(EXTENSIONS)}"
        path = os.path.join(rng.choice(paths), name)
        size = rng.choice(SIZES)
        descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        os.write(descriptor, rng.randbytes(size))
        os.close(descriptor)
        mtime = rng.randint(EARLIEST_MTIME, LATEST_MTIME)
        os.utime(path, (mtime, mtime))

    # Last, as adding the files changed the directories' own times.
    for path in paths:
        mtime = rng.randint(EARLIEST_MTIME, LATEST_MTIME)
        os.utime(path, (mtime, mtime))


def ensure_tree(trees_dir, files, directories):
    """Returns the path of the tree, generating it unless its stamp matches."""
    root = os.path.join(trees_dir, tree_name(files, directories))
    stamp_path = root + ".stamp"
    stamp = stamp_for(files, directories)
    try:
        with open(stamp_path) as existing:
            if existing.read() == stamp and os.path.isdir(root):
                return root
    except FileNotFoundError:
        pass

    print(f"bench: generating {files} files in {directories} directories "
          f"under {root}", file=sys.stderr)
    if os.path.exists(stamp_path):
        os.remove(stamp_path)
    shutil.rmtree(root, ignore_errors=True)
    generate(root, files, directories)
    # Written last: an interrupted generation leaves no stamp behind.
    with open(stamp_path, "w") as written:
        written.write(stamp)
    return root


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("trees_dir", help="folder to hold the trees")
    parser.add_argument("--files", type=int,
                        default=TREES["timing"]["files"])
    parser.add_argument("--directories", type=int,
                        default=TREES["timing"]["directories"])
    args = parser.parse_args()
    print(ensure_tree(args.trees_dir, args.files, args.directories))


if __name__ == "__main__":
    main()
