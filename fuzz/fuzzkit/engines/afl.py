"""How the kit runs afl-fuzz, shared by the campaign and the benchmark's
trials, so that a benchmark measures AFL++ as the campaign runs it; and
where an instance's findings and figures are, for them and the triage."""
import os
import re
import time

from fuzzkit import builds
from fuzzkit.engines.finding import Finding, empty, timed

# No UI, and none of the start-up checks (CPU frequency scaling, core dump
# handling) that a container cannot satisfy.
QUIET_ENV = {
    "AFL_NO_UI": "1",
    "AFL_SKIP_CPUFREQ": "1",
    "AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES": "1",
    "AFL_QUIET": "1",
}

# AFL++ 4.04c runs the target, not the binary given to -c, for its CMPLOG
# runs (the -c binary is only their argv[0]): the CMPLOG build is the
# target, and -c 0 says so.
CMPLOG_TARGET = ("-c", "0")
# CMPLOG's options for a member that names none of its own (-l): AFL++'s
# guide's, with arithmetic and transforming solving.
CMPLOG_OPTIONS = ("-l", "2AT")


# ---- launch side: an instance's command line and environment


def argv(member, place):
    """The afl-fuzz command line of MEMBER (a fuzzkit.mix.Member) at PLACE:
    -M for the main instance, -S for the others, each named by -T too."""
    # Inputs of at most 4 KiB, as libFuzzer by default: every record kind fits
    # many times over, and larger cases only cost time per execution. The
    # harness bounds string copies itself (fuzz/targets/copy_limit.hpp), so no
    # instance needs a memory limit.
    (corpus,) = place.corpora
    cmd = ["afl-fuzz", "-M" if member.role == "main" else "-S", member.name, "-T", member.name]
    if place.core is not None:
        cmd += ["-b", str(place.core)]
    cmd += ["-i", corpus, "-o", place.output, "-x", place.dictionary, "-G", "4096", "-V", str(place.seconds)]
    for queue in place.imports:
        cmd += ["-F", queue]
    cmd += list(member.flags)
    if builds.get(member.build).cmplog:
        cmd += ([] if "-l" in member.flags else list(CMPLOG_OPTIONS)) + list(CMPLOG_TARGET)
    return cmd + ["--", place.binary]


def env(member, place):
    """The variables afl-fuzz runs MEMBER at PLACE with, beside the caller's."""
    variables = dict(QUIET_ENV, **dict(member.env))
    if member.mutator:
        variables["AFL_CUSTOM_MUTATOR_LIBRARY"] = place.mutator_library
    if place.resumed and builds.get(member.build).cmplog:
        # Resumed, its queue has had its CMPLOG runs: new entries only.
        variables["AFL_CMPLOG_ONLY_NEW"] = "1"
    return variables


# ---- read side: an instance's findings, their replay, its figures
NAME = "afl"
# What a message calls it.
SHOWN_AS = "afl-fuzz"

# An instance's findings: crashes/ and hangs/, and the crashes.DATE/ and
# hangs.DATE/ that afl-fuzz moves them to when a later run resumes it (DATE
# its local time of the move, to the second).
FINDING_DIRS = ("crashes", "hangs")
_MOVED = re.compile(r"^(crashes|hangs)\.(\d{4}-\d\d-\d\d-\d\d:\d\d:\d\d)$")
STATS = "fuzzer_stats"
# How long a replay runs past its timeout: the harness has no timeout of its
# own to report by.
REPLAY_GRACE = 0


def findings(directory):
    """The findings of the AFL++ instance whose output directory is
    DIRECTORY, by directory and name: its id:* files of crashes/ and
    hangs/, and of the directories a resume moved them to (moved then says
    when, in seconds since the epoch). A name's time:MS is afl-fuzz's own
    time of it, counted from that instance's start after its calibration of
    the seeds (which differs from instance to instance) and carried on by a
    resume: information for a reader, never what a finding is timed by."""
    found = []
    try:
        subs = sorted(os.scandir(directory), key=lambda e: e.name)
    except (FileNotFoundError, NotADirectoryError):
        # Not made yet: no findings. Any other error is the caller's, so that
        # no finding is passed over unsaid.
        return found
    for sub in subs:
        moved = _MOVED.match(sub.name)
        if sub.name not in FINDING_DIRS and not moved or not sub.is_dir(follow_symlinks=False):
            continue
        when = time.mktime(time.strptime(moved[2], "%Y-%m-%d-%H:%M:%S")) if moved else None
        try:
            files = sorted(os.scandir(sub.path), key=lambda e: e.name)
        except (FileNotFoundError, NotADirectoryError):
            continue
        for f in files:
            if f.name.startswith("id:") and f.is_file(follow_symlinks=False):
                found.append(Finding(f.path, hang=sub.name.startswith("hangs"), target=None, moved=when))
    return found


def new_findings(directory, started, seen, settle=0.0):
    """The findings of DIRECTORY (those a resume moved aside left out) whose
    paths are not in SEEN, as (seconds since STARTED, Finding) by time, each
    timed by when its file appeared, and then in SEEN (see finding.timed for
    SETTLE)."""
    return timed([f for f in findings(directory) if f.moved is None], started, seen, settle)


def lost(path):
    """Whether the finding at PATH has lost its input: an empty file, as an
    engine out of disk space leaves it."""
    return empty(path)


def replay_argv(binary, path, timeout=None):
    """The command that runs the input at PATH once through the AFL++ harness
    BINARY (its driver reads a file named on its command line). It stops on
    no timeout of its own: TIMEOUT is the caller's to enforce."""
    return [str(binary), str(path)]


def standalone_argv(binary, path, timeout):
    """replay_argv as a user runs it from a shell: stopped with SIGABRT after
    TIMEOUT seconds, so that a sanitizer prints where it hung."""
    return ["timeout", "-s", "ABRT", str(max(1, int(timeout))), str(binary), str(path)]


def figures(directory):
    """The fuzzer_stats of the AFL++ instance whose output directory is
    DIRECTORY ("key : value" lines) as a dict; empty where it has none."""
    return read_stats(os.path.join(directory, STATS))


def read_stats(path):
    """An afl-fuzz fuzzer_stats file as a dict; empty where it is missing."""
    stats = {}
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                key, sep, value = line.partition(":")
                if sep:
                    stats[key.strip()] = value.strip()
    except OSError:
        pass
    return stats


def number(figures, key):
    """A figure of fuzzer_stats or StatsD as a number (0 where missing or
    not a number; "100.00%" is 100)."""
    if not figures:
        return 0
    try:
        return float(str(figures.get(key, "0")).rstrip("%"))
    except ValueError:
        return 0


def exit_finding(status, log):
    """What afl-fuzz's exit status says it found: nothing, ever (None)."""
    return None


def instance_binary(directory):
    """The binary the AFL++ instance of DIRECTORY fuzzes, as its cmdline
    file's first line names it; "" where it has none."""
    try:
        with open(os.path.join(directory, "cmdline"), encoding="utf-8", errors="replace") as f:
            return f.readline().strip()
    except OSError:
        return ""
