"""libFuzzer as the kit runs it: where a process's findings are and when
each was found, how a finding replays, and its figures, for the campaign,
the benchmark's trials and the triage."""
import hashlib
import os
import re

from fuzzkit.engines.finding import Finding, empty, timed

NAME = "libfuzzer"
# What a message calls it.
SHOWN_AS = "libFuzzer"

# ---- launch side: a process's command line and environment


def argv(member, place):
    """The command line of the libFuzzer process MEMBER (a
    fuzzkit.mix.Member) at PLACE: new inputs go into its first corpus, the
    others are read; its artifacts are named from PLACE's output prefix."""
    return ([place.binary] + list(member.flags)
            + ["-max_total_time=%d" % place.seconds, "-dict=" + place.dictionary,
               "-artifact_prefix=" + place.output, "-print_final_stats=1"] + list(place.corpora))


def env(member, place):
    """The variables MEMBER runs with, beside the caller's: none of its own."""
    return dict(member.env)


def artifact_prefix(directory, target=None):
    """The -artifact_prefix (a Place's output) that puts a process's
    artifacts in DIRECTORY, each named KIND-SHA1, or TARGET-KIND-SHA1 where
    the processes of several targets share the directory (artifact() reads
    both)."""
    return os.path.join(directory, target + "-" if target else "")


# An artifact is named by its kind and the SHA-1 of its input, after the
# prefix it was given (-artifact_prefix): a directory, and for the kit's
# workers TARGET- in it. libFuzzer's other files there (slow-unit-*) are not
# findings.
ARTIFACT_KINDS = ("crash", "timeout", "oom", "leak")
_ARTIFACT = re.compile(r"^(?:(?P<target>[A-Za-z0-9_]+_fuzzer)-)?(?P<kind>%s)-(?P<sha1>[0-9a-f]+)$"
                       % "|".join(ARTIFACT_KINDS))
EMPTY_INPUT_SHA1 = hashlib.sha1(b"").hexdigest()
# libFuzzer stops a slow input itself, with its own report: a replay is given
# this long past its -timeout to write it.
REPLAY_GRACE = 5

# A fork-mode libFuzzer worker exits with its last job's status ("INFO:
# exiting: N time: Ns"), and with -ignore_crashes, -ignore_timeouts and
# -ignore_ooms a job that found something does not stop it: these statuses
# are its findings, kept as artifacts (recorded: tests/fuzzkit/data/campaign/libfuzzer/).
FINDINGS = {
    1: "its last job's input set off a sanitizer (libFuzzer's status 1, as ASan and UBSan exit)",
    70: "its last job's input timed out (libFuzzer's status 70, -timeout_exitcode)",
    71: "its last job's input ran out of memory (libFuzzer's status 71)",
    77: "libFuzzer itself caught its last job's input: a deadly signal such as an abort, a leak or "
        "an allocation over the limit (libFuzzer's status 77, -error_exitcode)",
}


def artifact(name):
    """(target or None, kind) of an artifact's file NAME; None for a file
    that is not one."""
    m = _ARTIFACT.match(name)
    return (m["target"], m["kind"]) if m else None


def findings(directory):
    """The artifacts in DIRECTORY, by name: crash-, timeout-, oom- and leak-,
    or those of the kit's workers, TARGET-crash- and so on (target then
    names it). An empty one is among them (see lost)."""
    found = []
    try:
        entries = sorted(os.scandir(directory), key=lambda e: e.name)
    except (FileNotFoundError, NotADirectoryError):
        # Not made yet: no findings. Any other error is the caller's, so that
        # no finding is passed over unsaid.
        return found
    for f in entries:
        named = artifact(f.name)
        if named and f.is_file(follow_symlinks=False):
            found.append(Finding(f.path, hang=named[1] == "timeout", target=named[0], moved=None))
    return found


def new_findings(directory, started, seen, settle=0.0):
    """The artifacts of DIRECTORY whose paths are not in SEEN, as (seconds
    since STARTED, Finding) by time, each timed by when its file appeared,
    and then in SEEN. In fork mode a job writes its artifact as it finds it,
    before the parent's status line that counts it (which comes after the
    next job), and a finding of the last job has no such line at all (see
    finding.timed for SETTLE)."""
    return timed(findings(directory), started, seen, settle)


def lost(path):
    """Whether the artifact at PATH has lost its input: an empty file that
    is not the empty input's (which libFuzzer runs first of all, and names
    by its SHA-1 as every artifact), as libFuzzer out of disk space leaves it."""
    return empty(path) and not os.path.basename(path).endswith(EMPTY_INPUT_SHA1)


def replay_argv(binary, path, timeout=None):
    """The command that runs the input at PATH once through the libFuzzer
    target BINARY; with TIMEOUT, libFuzzer stops it itself after that many
    seconds (at least 1) with its report of where it was."""
    argv = [str(binary), str(path)]
    if timeout is not None:
        argv.insert(1, "-timeout=%d" % max(1, int(timeout)))
    return argv


def standalone_argv(binary, path, timeout):
    """replay_argv as a user runs it from a shell: libFuzzer's -timeout bounds it."""
    return replay_argv(binary, path, timeout)


def figures(log):
    """The figures of the last status line of a libFuzzer log's text, e.g.
    "#5818069: cov: 5 ft: 5 corp: 2 exec/s 646051 oom/timeout/crash: 0/0/0
    time: 9s job: 3 dft_time: 0" as {"#": 5818069, "cov": 5, "corp": 2,
    "time": 9, ...}; {} before the first."""
    lines = re.findall(r"^#[0-9]+:? .*$", log, re.M)
    if not lines:
        return {}
    found = {"#": int(re.match(r"#([0-9]+)", lines[-1]).group(1))}
    for name, value in re.findall(r"([a-z/_]+):? ([0-9]+)", lines[-1]):
        found.setdefault(name, int(value))
    return found


def rate(figures, wall_seconds):
    """Executions a second over the run, from a status line's count and
    libFuzzer's own time on the same line (the wall time while that is still
    0 s). The exec/s of fork mode's line is its last job's, 0 for a job cut
    short."""
    if not figures:
        return 0.0
    seconds = figures.get("time", 0) if figures.get("time", 0) >= 1 else wall_seconds
    return figures["#"] / seconds if seconds > 0 else 0.0


# The seconds a log says libFuzzer had run: its status lines' "time: Ns",
# and fork mode's "INFO: fuzzed for N seconds, wrapping up soon".
_RAN = re.compile(r"(?:\btime: |fuzzed for )(\d+)s?")


def ran(log):
    """The most seconds that a libFuzzer log's text says it had run."""
    return max([int(m.group(1)) for m in _RAN.finditer(log)], default=0)


def exit_finding(status, log):
    """What a libFuzzer process's exit status says it found, from its log of
    this run; None when the status is a failure of the process (it could not
    run, or its status is not libFuzzer's own end)."""
    if status not in FINDINGS:
        return None
    ends = re.findall(r"^INFO: exiting: ([0-9]+) time:", log, re.M)
    if ends and int(ends[-1]) == status:
        return FINDINGS[status]
    return None
