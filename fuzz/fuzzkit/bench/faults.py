"""Faults of the benchmark: patches, NAME.patch, applied to copies of the tree.

Text before a patch's first "diff --git" line is ignored by git apply; the
benchmark reads its header lines from there:

    Target: recdump_diff_fuzzer    the target that shows the fault
                                   (default: recdump_fuzzer)
    Sanitizer-only: yes            only the ASan+UBSan builds show it
"""
import os
import re

from fuzzkit import tree_layout

TARGETS = tree_layout.RECORD_TARGETS
NAME = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]*$")


class FaultError(Exception):
    pass


class Fault:
    def __init__(self, name, path, target=tree_layout.DEFAULT_TARGET, sanitizer_only=False, summary=""):
        self.name = name
        self.path = path
        self.target = target
        self.sanitizer_only = sanitizer_only
        self.summary = summary

    def __repr__(self):
        return "Fault(%r)" % self.name


def parse(path):
    """The fault of one patch file, from its name and header."""
    base = os.path.basename(path)
    name = base[: -len(".patch")]
    if not NAME.match(name):
        raise FaultError("%s: a fault's name is letters, digits, '.', '_' and '-'" % path)
    if name == "clean":
        raise FaultError("%s: 'clean' names the tree without faults" % path)
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError as e:
        raise FaultError("%s: %s" % (path, e.strerror)) from e
    head, sep, _ = text.partition("diff --git ")
    if not sep:
        raise FaultError("%s: no 'diff --git' in it; make it with git diff" % path)
    fault = Fault(name, os.path.abspath(path))
    for lineno, line in enumerate(head.splitlines(), 1):
        key, colon, value = line.partition(":")
        if not colon:
            continue
        key, value = key.strip().lower(), value.strip()
        if key == "target":
            if value not in TARGETS:
                raise FaultError("%s:%d: target %r is none of %s" % (path, lineno, value, ", ".join(TARGETS)))
            fault.target = value
        elif key == "sanitizer-only":
            if value not in ("yes", "no"):
                raise FaultError("%s:%d: Sanitizer-only is yes or no, not %r" % (path, lineno, value))
            fault.sanitizer_only = value == "yes"
        elif key == "fault":
            fault.summary = value
    return fault


def load(directory):
    """Every NAME.patch of DIRECTORY, by name."""
    if not os.path.isdir(directory):
        raise FaultError("%s: not a directory" % directory)
    try:
        names = os.listdir(directory)
    except OSError as e:
        raise FaultError("%s: %s" % (directory, e.strerror)) from e
    paths = sorted(os.path.join(directory, f) for f in names if f.endswith(".patch"))
    if not paths:
        raise FaultError("%s: no NAME.patch in it" % directory)
    return [parse(p) for p in paths]
