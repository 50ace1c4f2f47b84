"""The faults' canaries (fuzz/bench/canary.h): when a trial first reached a
fault's check and first triggered it, apart from when a fuzzer found it.

The benchmark compiles the runtime (fuzz/bench/canary.c) once, with the
system's C compiler and so without any fuzzer's instrumentation, and names
it in BUILD_ENV when it configures a build of a fault's tree
(fuzz/bench/canary.cmake). Each trial makes a record file in its directory
and names it in RECORD_ENV to every process it starts; they map it shared
and keep in it the earliest CLOCK_REALTIME time, in ns, that each was
reached and triggered. The trial reads it once they have all stopped.
"""
import os
import struct
import subprocess

from fuzzkit.atomic_file import write_atomically

BUILD_ENV = "RECDUMP_BUGBENCH_CANARY"
RECORD_ENV = "BUGBENCH_CANARY_RECORD"
# BUILD_ENV's value for the bare condition: the fault's build as it is
# without the canary, for measuring what the canary costs.
OFF = "off"

SOURCE = "fuzz/bench/canary.c"
HEADER = "fuzz/bench/canary.h"
# As canary.c lays it out: a magic, then the reached and triggered times (0: never).
MAGIC = b"bugbench-canary1"
LAYOUT = struct.Struct("=16sQQ")
RECORD_NAME = "canary.record"


class CanaryError(Exception):
    pass


def build_runtime(root, dest, run=subprocess.run):
    """Compiles the runtime of the tree at ROOT into DEST/canary.o (position
    independent: it is linked into every executable of a build); its path."""
    os.makedirs(dest, exist_ok=True)
    obj = os.path.join(dest, "canary.o")
    # The system's cc, never $CC: a fuzzer's compiler would instrument it.
    cmd = ["cc", "-std=c11", "-O2", "-fPIC", "-Wall", "-Wextra", "-Werror", "-c",
           os.path.join(root, SOURCE), "-o", obj]
    done = run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        out = (done.stdout or b"").decode("utf-8", "replace").strip()
        raise CanaryError("the canary's runtime did not compile (%s): %s" % (" ".join(cmd), out))
    return obj


def create(path):
    """A record at PATH in which nothing has been reached."""
    write_atomically(path, LAYOUT.pack(MAGIC, 0, 0))


def read(path):
    """(reached_ns, triggered_ns) of the record at PATH, None for never."""
    try:
        with open(path, "rb") as f:
            data = f.read(LAYOUT.size)
    except OSError as e:
        raise CanaryError("the canary record %s cannot be read: %s" % (path, e)) from e
    if len(data) != LAYOUT.size or not data.startswith(MAGIC):
        raise CanaryError("%s is not a canary record" % path)
    _, reached, triggered = LAYOUT.unpack(data)
    return reached or None, triggered or None


def seconds_since(ns, start):
    """The time NS (a record's, or None) in seconds after START, a time.time()."""
    return None if ns is None else ns / 1e9 - start
