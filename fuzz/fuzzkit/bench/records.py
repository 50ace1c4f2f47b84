"""The benchmark's record of each trial, kept in the trial's own directory,
so that results are never lost: a later run into the same OUT keeps every
trial that matches it and runs only the others, and refuses to start when
a trial there differs from what it would run.

OUT/trials/FAULT/CONFIG/N/ is one trial. started.json is written first, as
the directory is made; result.json last, whole (through a temporary name
and a rename), once the trial has its result. A directory with result.json
is a finished trial; one with started.json alone was stopped before it
finished and holds no result; one with neither is not the benchmark's.

Both files hold the trial's identity: its fault, configuration, number,
time limit and build (see Identity); result.json adds "result", with a key
for each column of results.tsv after the identity's (found, seconds).
"""
import datetime
import json
import math
import os
import secrets
import shutil
import socket

from fuzzkit import atomic_file

FORMAT = "bugbench-trial 1"
STARTED = "started.json"
RESULT = "result.json"
TRIALS = "trials"
# Moved here from OUT/trials, never deleted: trials stopped before they finished.
INTERRUPTED = os.path.join("work", "interrupted")


class RecordError(Exception):
    pass


def trial_dir(out, fault, config, number):
    return os.path.join(out, TRIALS, fault, config, str(number))


class Build:
    """What a trial's builds are made from. tree and patch decide whether
    two trials ran the same build; commit and tree_changed say where the
    tree came from, for a reader; kind and target, which of its builds was
    fuzzed (kind None for the kit's campaign, which fuzzes several)."""

    MATCHED = ("tree", "patch", "kind", "target")

    def __init__(self, tree, patch, kind, target, commit=None, tree_changed=None):
        self.tree = tree  # sha256 of the files git knows, as they were copied
        self.patch = patch  # sha256 of the fault's patch file
        self.kind = kind
        self.target = target
        self.commit = commit  # HEAD of the checkout, None where it has none
        self.tree_changed = tree_changed  # whether its files differed from HEAD

    def as_dict(self):
        return {"tree": self.tree, "commit": self.commit, "tree_changed": self.tree_changed, "patch": self.patch,
                "kind": self.kind, "target": self.target}

    @classmethod
    def from_dict(cls, d):
        return cls(d["tree"], d["patch"], d["kind"], d["target"], d.get("commit"), d.get("tree_changed"))

    def describe_tree(self):
        if self.commit is None:
            return "tree %s" % self.tree[:12]
        return "tree %s (commit %s%s)" % (self.tree[:12], self.commit[:12],
                                          " with changes" if self.tree_changed else "")


class Identity:
    """A trial's fault, configuration, number, limit and build: a trial in OUT
    is kept for a run whose trial of that number has the same identity."""

    def __init__(self, fault, config, trial, limit, build):
        self.fault = fault
        self.config = config
        self.trial = trial
        self.limit = limit
        self.build = build

    def as_dict(self):
        return {"format": FORMAT, "fault": self.fault, "config": self.config, "trial": self.trial,
                "limit_s": self.limit, "build": self.build.as_dict()}

    @classmethod
    def from_dict(cls, d):
        return cls(d["fault"], d["config"], int(d["trial"]), int(d["limit_s"]), Build.from_dict(d["build"]))

    def differences(self, other):
        """What in OTHER (this run's trial) differs from this (the one in OUT),
        as phrases; empty when they are the same trial."""
        found = []
        if self.limit != other.limit:
            found.append("it ran for %d s, this run's trials for %d s" % (self.limit, other.limit))
        mine, theirs = self.build, other.build
        if mine.patch != theirs.patch:
            found.append("its %s.patch was another (sha256 %s, now %s)" % (self.fault, mine.patch[:12],
                                                                          theirs.patch[:12]))
        if mine.tree != theirs.tree:
            found.append("it ran on %s, this run on %s" % (mine.describe_tree(), theirs.describe_tree()))
        if (mine.kind, mine.target) != (theirs.kind, theirs.target):
            found.append("it fuzzed %s, this run %s" % (_build_name(mine), _build_name(theirs)))
        return found


def _build_name(build):
    return "%s of the %s build" % (build.target, build.kind) if build.kind else build.target


def _now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def start(directory, identity):
    """Makes the trial's directory, its started.json the first file in it."""
    record = identity.as_dict()
    record.update(started=_now(), host=socket.gethostname())
    parent = os.path.dirname(directory)
    os.makedirs(parent, exist_ok=True)
    # Made under another name and renamed, so that a failed write (a full
    # disk) leaves no trial directory without a record, which a later run
    # would refuse. (scan passes over the name: not a number.)
    new = os.path.join(parent, ".new-%s.%s" % (os.path.basename(directory), secrets.token_hex(4)))
    os.mkdir(new)
    try:
        atomic_file.write_atomically(os.path.join(new, STARTED), json.dumps(record, indent=1) + "\n")
        os.rename(new, directory)
    except BaseException:
        shutil.rmtree(new, ignore_errors=True)
        raise


def finish(directory, identity, result, **where):
    """Writes result.json, the trial's last file: RESULT is a dict of its
    results.tsv columns past the identity's; WHERE, where it ran, in place
    of this host's name (a Slurm task's node, job and CPUs)."""
    record = identity.as_dict()
    record.update(result=result, finished=_now(), host=socket.gethostname())
    record.update(where)
    atomic_file.write_atomically(os.path.join(directory, RESULT), json.dumps(record, indent=1) + "\n")


def read(path):
    """The record at PATH, as (Identity, result dict or None); RecordError
    when it is not one."""
    try:
        with open(path, encoding="utf-8") as f:
            d = json.load(f)
        if not isinstance(d, dict) or d.get("format") != FORMAT:
            raise ValueError("format %r" % (d.get("format") if isinstance(d, dict) else d))
        identity = Identity.from_dict(d)
        result = d.get("result")
        if os.path.basename(path) == RESULT:
            if not isinstance(result, dict) or not isinstance(result.get("found"), bool) or \
                    not _seconds(result.get("seconds")):
                raise ValueError("no result with found and seconds")
            for key in ("reached_s", "triggered_s"):
                if result.get(key) is not None and not _seconds(result[key]):
                    raise ValueError("%s is %r" % (key, result[key]))
        return identity, result
    except (OSError, ValueError, KeyError, TypeError) as e:
        raise RecordError("%s is not a trial's record (%s)" % (path, e)) from e


def _seconds(value):
    # (json reads NaN and Infinity, and a bool is an int to isinstance. A
    # time may be a little below 0: file times come from a coarse clock.)
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


class Existing:
    """What OUT/trials holds: finished trials {(fault, config, n): (Identity,
    result, directory)}, and the directories of trials stopped before they
    finished."""

    def __init__(self, finished, interrupted):
        self.finished = finished
        self.interrupted = interrupted


def scan(out):
    """The trials in OUT; RecordError for a trial directory that holds no
    record, or a record that does not say what its place says."""
    finished, interrupted = {}, []
    base = os.path.join(out, TRIALS)
    if not os.path.isdir(base):
        return Existing(finished, interrupted)
    for fault in sorted(os.listdir(base)):
        fault_dir = os.path.join(base, fault)
        if not os.path.isdir(fault_dir):
            continue
        for config in sorted(os.listdir(fault_dir)):
            config_dir = os.path.join(fault_dir, config)
            if not os.path.isdir(config_dir):
                continue
            for number in sorted(os.listdir(config_dir)):
                directory = os.path.join(config_dir, number)
                if not (number.isdigit() and os.path.isdir(directory)):
                    continue
                if os.path.exists(os.path.join(directory, RESULT)):
                    identity, result = read(os.path.join(directory, RESULT))
                    if (identity.fault, identity.config, identity.trial) != (fault, config, int(number)):
                        raise RecordError("%s records trial %d of %s on %s, not what its place says" % (
                            os.path.join(directory, RESULT), identity.trial, identity.config, identity.fault))
                    finished[fault, config, int(number)] = (identity, result, directory)
                elif os.path.exists(os.path.join(directory, STARTED)):
                    interrupted.append(directory)
                else:
                    raise RecordError("%s holds no record of a trial (neither %s nor %s): it is not this "
                                      "benchmark's, or an older one's; choose another --out" % (directory, STARTED,
                                                                                                RESULT))
    return Existing(finished, interrupted)


def set_aside(out, directory):
    """Moves the directory of a trial stopped before it finished out of
    OUT/trials, under OUT/work/interrupted, so that the trial can run again
    in its place; returns where it went."""
    rel = os.path.relpath(directory, os.path.join(out, TRIALS))
    dest_dir = os.path.join(out, INTERRUPTED)
    os.makedirs(dest_dir, exist_ok=True)
    stem = rel.replace(os.sep, "-")
    k = 1
    while os.path.lexists(os.path.join(dest_dir, "%s.%d" % (stem, k))):
        k += 1
    dest = os.path.join(dest_dir, "%s.%d" % (stem, k))
    os.rename(directory, dest)
    return dest
