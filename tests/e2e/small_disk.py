"""A small file system of a test's own: a tmpfs, which only root may mount."""

import os
import subprocess


def mount_tmpfs(test, directory, size="1m"):
    """Mounts a tmpfs of |size| on |directory| (made here) until |test| ends,
    or skips |test| where mounting is refused."""
    os.mkdir(directory)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}",
                              "tmpfs", directory], capture_output=True)
    if mounted.returncode != 0:
        test.skipTest("cannot mount a tmpfs: "
                      + mounted.stderr.decode().strip())
    test.addCleanup(subprocess.run, ["umount", directory])
