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

# Trees for the memory a run needs at scale, in the shape of a real disk:
# directories of 10 to 460 entries, a few of them subdirectories, at most
# 8 levels deep, the files empty; one with 300,000 files more in one
# directory, the largest listing a run holds whole.
SCALE_TREES = {
    "million": {"entries": 1030000, "flat_files": 300000},
    "three-million": {"entries": 3090000, "flat_files": 0},
}
ENTRIES_PER_DIRECTORY = (10, 460)
SUBDIRECTORIES_PER_DIRECTORY = (1, 8)
MAX_DEPTH = 8


def tree_name(files, directories):
    return f"files{files}-dirs{directories}"


def stamp_for(shape):
    with open(__file__, "rb") as script:
        generator = hashlib.sha256(script.read()).hexdigest()
    return json.dumps({"shape": shape, "seed": SEED, "generator": generator},
                      sort_keys=True)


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


def generate_realistic(root, entries, flat_files):
    """|entries| entries below |root|, directory after directory in breadth
    order, each directory with its own count of entries and of
    subdirectories among them; then |flat_files| empty files in flat/."""
    rng = random.Random(SEED)
    os.makedirs(root)
    pending = [(root, 0)]
    made = 0
    next_pending = 0
    while made < entries and next_pending < len(pending):
        directory, depth = pending[next_pending]
        next_pending += 1
        count = min(rng.randint(*ENTRIES_PER_DIRECTORY), entries - made)
        subdirectories = 0
        if depth < MAX_DEPTH:
            subdirectories = min(count,
                                 rng.randint(*SUBDIRECTORIES_PER_DIRECTORY))
        for index in range(count):
            if index < subdirectories:
                path = os.path.join(directory, f"dir{made:07d}")
                os.mkdir(path)
                pending.append((path, depth + 1))
            else:
                name = f"file{made:07d}{rng.choice(EXTENSIONS)}"
                os.close(os.open(os.path.join(directory, name),
                                 os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
            made += 1
    if flat_files:
        flat = os.path.join(root, "flat")
        os.mkdir(flat)
        for index in range(flat_files):
            os.close(os.open(os.path.join(flat, f"file{index:06d}.dat"),
                             os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))


def ensure_scale_tree(trees_dir, name):
    """Returns the path of the scale tree |name|, generating it unless its
    stamp matches."""
    shape = SCALE_TREES[name]
    return ensure(os.path.join(trees_dir, f"realistic-{name}"),
                  json.dumps(dict(shape, shape="realistic"), sort_keys=True),
                  lambda root: generate_realistic(root, shape["entries"],
                                                  shape["flat_files"]),
                  f"{shape['entries']} entries in a realistic shape, and "
                  f"{shape['flat_files']} files in one directory")


def ensure_tree(trees_dir, files, directories):
    """Returns the path of the tree, generating it unless its stamp matches."""
    return ensure(os.path.join(trees_dir, tree_name(files, directories)),
                  json.dumps({"files": files, "directories": directories},
                             sort_keys=True),
                  lambda root: generate(root, files, directories),
                  f"{files} files in {directories} directories")


def ensure(root, shape, make, description):
    """Returns |root|, made by |make| unless the stamp beside it says that
    it was made as |shape| by this script."""
    stamp_path = root + ".stamp"
    stamp = stamp_for(shape)
    try:
        with open(stamp_path) as existing:
            if existing.read() == stamp and os.path.isdir(root):
                return root
    except FileNotFoundError:
        pass

    print(f"bench: generating {description} under {root}", file=sys.stderr)
    if os.path.exists(stamp_path):
        os.remove(stamp_path)
    shutil.rmtree(root, ignore_errors=True)
    make(root)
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
    parser.add_argument("--scale", choices=sorted(SCALE_TREES),
                        help="make this scale tree instead")
    args = parser.parse_args()
    if args.scale:
        print(ensure_scale_tree(args.trees_dir, args.scale))
    else:
        print(ensure_tree(args.trees_dir, args.files, args.directories))


if __name__ == "__main__":
    main()
