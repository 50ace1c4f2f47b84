"""Mixes: the processes that fuzz one target together, as data.

A mix is a list of members, each one engine's process with its role, its
target, its build (a name in fuzzkit.builds), its flags and environment,
whether it loads the record-aware mutator, and its cores. The campaign
fuzzes the mix of its JOBS (campaign()); the benchmark's configurations are
mixes too (configuration()), kit-N among them, whose members are the
campaign's of N jobs. Where a member runs (its binary, corpora, output) is
the caller's: fuzzkit.engines turns a member and its Place into the
engine's command line and environment.
"""
import re
from dataclasses import dataclass

from fuzzkit import builds, tree_layout

# afl-fuzz -M, afl-fuzz -S, a libFuzzer process, and the campaign's check of
# the AFL++ queues (fuzzkit.campaign.queue_check), a thread of its own.
CHECKER = "checker"
ROLES = ("main", "secondary", "worker", CHECKER)


class MixError(Exception):
    pass


@dataclass(frozen=True)
class Member:
    """One process of a mix."""
    name: str  # afl-fuzz's -M/-S name; the process's name otherwise
    engine: str  # "afl" | "libfuzzer"
    role: str  # one of ROLES
    target: str
    build: str  # the build it fuzzes, a name in fuzzkit.builds
    flags: tuple = ()  # its own, beside those every process of its engine takes
    env: tuple = ()  # (name, value) pairs
    mutator: bool = False  # loads the record-aware mutator (AFL++)
    cores: int = 1


@dataclass(frozen=True)
class Place:
    """Where and for how long one member runs: the caller's paths."""
    binary: str
    seconds: int
    corpora: tuple  # AFL++: its one -i directory; libFuzzer: the corpus it adds to, then the seeds
    dictionary: str
    output: str  # AFL++: the -o directory; libFuzzer: the artifact prefix
    core: int | None = None  # AFL++ binds itself to it (-b)
    imports: tuple = ()  # AFL++: foreign queues to import (-F)
    mutator_library: str | None = None
    resumed: bool = False  # an AFL++ instance whose output directory has run before


# ---- the campaign's mix

# AFL++'s power schedules of the campaign's further instances, in turn.
CAMPAIGN_SCHEDULES = ("explore", "coe", "fast", "rare", "exploit", "seek", "mmopt")
AFL_TARGET = tree_layout.DEFAULT_TARGET
# The libFuzzer workers' targets, in turn. The differential target comes
# first: it alone checks what the decoder prints, and with libFuzzer's own
# mutations it solves a 32-bit compare that the record-aware mutator makes
# rarer. recdump_fuzzer's entry point is fuzzed with the record-aware mutator
# (recdump_structured_fuzzer), which finds the faults that need structure
# (fuzz/doc/benchmark.md, "How fast it finds bugs").
LIBFUZZER_TARGETS = ("recdump_diff_fuzzer", "recdump_structured_fuzzer", "recasm_listing_fuzzer",
                     "recdump_round_trip_fuzzer")
# How long a case runs before the campaign's afl-fuzz instances keep it as a
# hang (AFL_HANG_TMOUT, in ms; AFL++'s own is 1 s). A case is at most 4 KiB
# and decodes in microseconds even under ASan+UBSan, so 200 ms is far past
# any case that ends. While afl-fuzz's calibrated timeout is below it,
# afl-fuzz keeps a case as a hang only once it has run past both, so a stall
# of the machine would have to last through two runs. At AFL++'s own, a hang
# took over a second to report (fuzz/doc/instance-mix.md, "When a case is a
# hang"). A caller's own AFL_HANG_TMOUT wins (CALLERS_OWN).
HANG_MS = 200
AFL_ENV = (("AFL_HANG_TMOUT", str(HANG_MS)),)
# The variables of a member's environment that the caller's environment
# overrides: settings a user may tune, not what the mix needs to work.
CALLERS_OWN = ("AFL_HANG_TMOUT",)
# All the settings of the campaign's mix that a caller's environment may
# change; the benchmark measures the kit as it ships, without them.
CALLERS_SETTINGS = CALLERS_OWN + ("WORKER_TIMEOUT",)


def without_callers_settings(environ):
    """ENVIRON (a mapping) as a dict, less the caller's tuning of the mix."""
    return {k: v for k, v in environ.items() if k not in CALLERS_SETTINGS}


# A libFuzzer process's timeout, as the benchmark's libFuzzer configurations
# run it.
LIBFUZZER_TIMEOUT = "-timeout=10"
# The campaign's workers' timeout, in seconds: a case decodes in
# microseconds, so 3 s is a hang beyond doubt, while at 10 s a hang that a
# worker ran first took 10 to 16 s more to report (fuzz/doc/instance-mix.md,
# "When a case is a hang"). libFuzzer keeps a case as a timeout after one
# run past it, on the wall clock, so a caller on a machine that may stall
# that long sets its own (WORKER_TIMEOUT, the campaign's).
WORKER_TIMEOUT_S = 3
# The most a caller may set: libFuzzer ends at -max_total_time only between
# cases, so a hanging case may hold a worker that long past the campaign's end.
WORKER_TIMEOUT_MAX_S = 3600


def worker_flags(timeout_s):
    """A campaign worker's: in fork mode it goes on after a crash, a timeout
    or running out of memory, each kept as an artifact."""
    return ("-fork=1", "-ignore_crashes=1", "-ignore_timeouts=1", "-timeout=%d" % timeout_s, "-ignore_ooms=1")


def job_split(jobs):
    """(AFL++ instances, libFuzzer workers) of JOBS: a quarter of it, at
    least one, are libFuzzer workers once JOBS is 2 or more."""
    lf = max(1, jobs // 4) if jobs >= 2 else 0
    return jobs - lf, lf


def main_name(host):
    return "main-" + host


def campaign(jobs, host, worker_timeout_s=WORKER_TIMEOUT_S):
    """The campaign's mix of JOBS processes on HOST, in start order, its
    libFuzzer workers' timeout WORKER_TIMEOUT_S, and last its check of the
    AFL++ queues, a thread of the campaign's own."""
    if jobs < 1:
        raise MixError("a mix has at least one process, not %d" % jobs)
    afl, lf = job_split(jobs)
    # On one core the only instance runs the ASan+UBSan build: under AFL++ it
    # runs at 0.9 and more of the plain one (the fork server's round trip per
    # case dominates both; fuzz/tools/throughput.sh), and the plain build
    # cannot see a read one past the end of the input. Until the mix has a
    # CMPLOG instance of its own (from three AFL++ instances on), the main one
    # fuzzes the CMPLOG build of its kind: without it, a 32-bit value that an
    # integer record deep in the case must hold was found by no process of the
    # kit on two cores in 120 s, and by afl-fuzz with CMPLOG on one core in 3.3 s.
    main_flags, main_env = (), AFL_ENV
    if afl == 1:
        main_build = builds.AFL_CMPLOG_SANITIZE
    elif afl < 3:
        main_build = builds.AFL_CMPLOG
    else:
        main_build = builds.AFL
    if jobs == 2:
        # Beside the mutator and the differential worker, a lighter CMPLOG:
        # input-to-state alone (-l 2, no arithmetic or transforming solving),
        # and on new queue entries alone, not first on every seed. Full
        # CMPLOG on every seed held back the mutator's first entries, where
        # the faults that need structure fall (fuzz/doc/instance-mix.md, "A
        # lighter CMPLOG beside the mutator"). Measured at 2 jobs alone: at 1
        # no worker shares the compares, at 3 the main instance is plain.
        main_flags = ("-l", "2")
        main_env = AFL_ENV + (("AFL_CMPLOG_ONLY_NEW", "1"),)
    # The record-aware mutator beside AFL++'s own mutations: on the faults
    # that need structure (a field equal to another record's, the 20th
    # record, a long value) it finds in well under a second what afl-fuzz
    # alone finds in minutes or not at all (fuzz/doc/benchmark.md, "How fast it
    # finds bugs"). The main instance and every other further instance but
    # those with MOpt take it; the ASan+UBSan and CMPLOG instances and the
    # rest keep AFL++'s mutations alone.
    members = [Member(main_name(host), "afl", "main", AFL_TARGET, main_build, main_flags, main_env, mutator=True)]
    for i in range(1, afl):
        if i == 1:
            members.append(Member(host + "-asan", "afl", "secondary", AFL_TARGET, builds.AFL_SANITIZE, env=AFL_ENV))
        elif i == 2:
            members.append(Member(host + "-cmplog", "afl", "secondary", AFL_TARGET, builds.AFL_CMPLOG, env=AFL_ENV))
        else:
            flags = ("-p", CAMPAIGN_SCHEDULES[i % len(CAMPAIGN_SCHEDULES)])
            if i % 3 == 0:
                flags += ("-L", "0")
            if i % 4 == 0:
                flags += ("-Z",)
            env = AFL_ENV + ((("AFL_DISABLE_TRIM", "1"),) if i % 5 == 0 else ())
            # AFL++ refuses a custom mutator beside MOpt.
            members.append(Member("%s-s%d" % (host, i), "afl", "secondary", AFL_TARGET, builds.AFL, flags, env,
                                  mutator=i % 2 == 1 and "-L" not in flags))
    # Only the differential harness sees a wrong output, and no AFL++
    # instance fuzzes it: the check runs each new entry of their queues
    # through it once, on no core of its own (one process, microseconds an
    # entry). Without it a wrong output that an instance made waited for a
    # libFuzzer worker to make it again, and on one core was never found
    # (fuzz/doc/instance-mix.md, "The queues checked for wrong output"). Its
    # build has ASan+UBSan: from 3 jobs on the main instance and the
    # mutator's further ones run the plain harness, and a read past the end
    # that they make waited for HOST-asan, which has no mutator, to make it
    # again.
    checker = Member(host + "-check", "afl", CHECKER, tree_layout.DIFF_TARGET, builds.AFL_SANITIZE, cores=0)
    for k in range(lf):
        target = LIBFUZZER_TARGETS[k % len(LIBFUZZER_TARGETS)]
        # The differential worker runs the build without sanitizers: its oracle
        # is the decoder's output, which needs none, and under ASan+UBSan it
        # runs at a third of its plain speed (fuzz/doc/throughput.md), which it
        # pays in time to the compares and values that it is the first to find.
        # Every mix that has it also has an AFL++ instance on the ASan+UBSan
        # harness (the main one at 2 jobs, HOST-asan from 3), which shows what
        # only a sanitizer sees. The other workers keep the sanitizers: no
        # AFL++ instance fuzzes their targets.
        build = builds.LIBFUZZER_PLAIN if target == "recdump_diff_fuzzer" else builds.LIBFUZZER
        members.append(Member("lf%d-%s" % (k, target), "libfuzzer", "worker", target, build,
                              worker_flags(worker_timeout_s)))
    return members + [checker]


def processes(members):
    """The MEMBERS that are processes: all but the queue checks, threads of
    the campaign's runner."""
    return [m for m in members if m.role != CHECKER]


def checks(members):
    """The MEMBERS that are checks of the AFL++ queues."""
    return [m for m in members if m.role == CHECKER]


def campaign_builds(members):
    """The names of the builds a campaign of MEMBERS makes and pins, in the
    table's order: each member's, the two of each engine that its findings
    replay through (plain and sanitized), and the standard build, which has
    the programs and the mutator's library."""
    wanted = {builds.AFL} | {m.build for m in members}
    for engine in {m.engine for m in members}:
        wanted |= set(builds.replay_pair(engine))
    return [name for name in builds.BUILDS if name in wanted]


# ---- the benchmark's configurations

SINGLE = ("afl", "afl-cmplog", "libfuzzer", "afl-records", "libfuzzer-records")
# Configurations of N cores, N a positive integer.
SIZED = ("afl-parallel", "libfuzzer-fork", "kit")
CONFIGS = SINGLE + tuple(s + "-N" for s in SIZED)
_SIZED = re.compile(r"(%s)-([1-9][0-9]{0,3})" % "|".join(SIZED))
# AFL++'s power schedules, one per instance in turn, as its guide to
# parallel fuzzing advises (fast is AFL++ 4.04c's default).
PARALLEL_SCHEDULES = ("explore", "fast", "coe", "exploit", "lin", "quad", "rare")
# AFL++ 4.04c's MOpt under these schedules skips every queue entry without
# running it and prints a line for each: beside a main instance, 4 million
# lines and 238 executions in 5 s, gigabytes of log a minute. MOpt goes only
# to an instance whose schedule is another.
MOPT_SPINS_UNDER = ("lin", "quad")
# The host name the benchmark runs the kit's campaign as.
BENCH_HOST = "bench"


def known(config):
    return config in SINGLE or _SIZED.fullmatch(config) is not None


def size(config):
    """N of a configuration of N cores; 1 for the others."""
    sized = _SIZED.fullmatch(config)
    return int(sized.group(2)) if sized else 1


def afl_parallel(n, target, sanitizer_only):
    """N afl-fuzz instances as AFL++'s guide to fuzzing in depth ("Using
    multiple cores") has a user run them: one -M and N-1 -S on the
    persistent harness with the seeds and the dictionary, CMPLOG on one
    (the main one when it is alone), the power schedules in turn, one on
    the ASan+UBSan build, and from the fourth on MOpt, the old queue order
    and no trimming on some."""
    base = builds.AFL_SANITIZE if sanitizer_only else builds.AFL
    cmplog = builds.AFL_CMPLOG_SANITIZE if sanitizer_only else builds.AFL_CMPLOG
    members = []
    for i in range(n):
        schedule = PARALLEL_SCHEDULES[i % len(PARALLEL_SCHEDULES)]
        build, flags, env = base, ("-p", schedule), ()
        if i == (1 if n > 1 else 0):
            build = cmplog
        elif i == 2:
            build = builds.AFL_SANITIZE
        elif i >= 3:
            if i % 4 == 3 and schedule not in MOPT_SPINS_UNDER:
                flags += ("-L", "0")
            if i % 4 == 0:
                flags += ("-Z",)
            if i % 2 == 1:
                env = (("AFL_DISABLE_TRIM", "1"),)
        members.append(Member("main" if i == 0 else "s%d" % i, "afl", "main" if i == 0 else "secondary", target,
                              build, flags, env))
    return members


def configuration(config, target, sanitizer_only):
    """The members of the benchmark's configuration CONFIG on a fault that
    TARGET shows (SANITIZER_ONLY: its ASan+UBSan builds alone show it)."""
    if not known(config):
        raise MixError("no configuration %r (there are %s)" % (config, ", ".join(CONFIGS)))
    n = size(config)
    afl_build = builds.AFL_SANITIZE if sanitizer_only else builds.AFL
    if config.startswith("afl-parallel-"):
        return afl_parallel(n, target, sanitizer_only)
    if config == "afl-cmplog":
        return [Member("main", "afl", "main", target,
                       builds.AFL_CMPLOG_SANITIZE if sanitizer_only else builds.AFL_CMPLOG)]
    if config in ("afl", "afl-records"):
        return [Member("main", "afl", "main", target, afl_build, mutator=config == "afl-records")]
    if config in ("libfuzzer", "libfuzzer-records") or config.startswith("libfuzzer-fork-"):
        if config == "libfuzzer-records":
            if target not in tree_layout.STRUCTURED_TARGETS:
                raise MixError("needs %s, of which there is no target with the record-aware mutator" % target)
            target = tree_layout.STRUCTURED_TARGETS[target]
        # libFuzzer's documentation: -fork=N runs N jobs at a time, on N cores.
        flags = ("-fork=%d" % n,) if config.startswith("libfuzzer-fork-") else ()
        return [Member(target, "libfuzzer", "worker", target, builds.LIBFUZZER, flags + (LIBFUZZER_TIMEOUT,),
                       cores=n)]
    return campaign(n, BENCH_HOST)  # kit-N
