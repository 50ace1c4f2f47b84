"""One trial: a configuration fuzzing a fault's tree on cores of its own
until the fault's first finding or the time limit.

Every finding is timed by what the engine wrote: when the file of it
appeared (its birth time; see file_times), less the time.time() at which
the trial's first process was started, one clock for every engine. So an
AFL++ instance's start-up (its calibration of the seeds) counts, as
libFuzzer's loading of its corpus does; a libFuzzer finding counts from its
artifact (written after its report, once the stack is symbolised), in fork
mode too, where the status lines that count a job's crashes come a job
late; the kit's findings count from the first process of its campaign, as
its manifest records it, not from its builds. Each trial first checks that
its directory's file times are on that clock. Building and replaying are
not counted.

A finding counts only when it replays as the fault: it fails on the fault's
build and passes on the clean build of the same kind, through the same
target, a hang being a replay that outlives REPLAY_TIMEOUT. A finding that
does not validate (a slow input taken for a hang, a fault of the tree
itself) does not end the trial: AFL++ goes on by itself, libFuzzer, which
stops at a finding, is started again for the time that is left with the
corpus it has grown. Either way the trial's time is that of its first
finding that validates.

Every configuration but the kit's is one loop over its plan's members,
each started through its engine's argv and env on cores of its own, their
findings read through their engines while they run: a trial ends at its
first finding that validates, also where libFuzzer's fork mode goes on past
a hang or a crash it ignores.
"""
import glob
import json
import os
import re
import subprocess
import time

from fuzzkit.bench import fault_builds as b
from fuzzkit import engines
from fuzzkit.engines import afl as afl_engine
from fuzzkit.engines import libfuzzer as lf_engine
from fuzzkit.engines.finding import SETTLE
from fuzzkit.bench import canary
from fuzzkit import builds, file_times, manifest, mix, tree_layout
from fuzzkit.processes import Stopped

REPLAY_TIMEOUT = 5
POLL = 0.2
# How long an engine may overrun its limit (start-up, a last hang being
# timed) before it is stopped.
OVERRUN = 30


class TrialError(Exception):
    pass


class _Process:
    """One member's engine process in a trial, started again where a
    libFuzzer run stops at a finding that does not show the fault: its
    findings' directory and log, and their clock, OFFSET seconds (the runs
    before it) plus the time since STARTED."""

    def __init__(self, member, cores):
        self.member, self.cores = member, cores
        self.engine = engines.module(member.engine)
        self.runs = 0
        self.proc = self.findings = self.log = self.started = self.run_started = None
        self.offset = 0.0
        self.found = None  # the time of the first finding of its current run


class Trial:
    def __init__(self, bench, plan, number, cores, trial_dir):
        self.bench = bench
        self.plan = plan
        self.fault = plan.fault
        self.number = number
        self.cores = cores
        self.dir = trial_dir
        self.limit = bench.limit
        self.log = open(os.path.join(trial_dir, "trial.log"), "a", encoding="utf-8")
        self.tmp = os.path.join(trial_dir, "tmp")
        os.makedirs(self.tmp, exist_ok=True)
        # Where every process of the trial records when it reached and
        # triggered the fault; the time.time() its findings count from.
        self.canary = os.path.join(trial_dir, canary.RECORD_NAME)
        canary.create(self.canary)
        self.started = None
        self.reached_s = self.triggered_s = None

    def note(self, text):
        self.log.write(text + "\n")
        self.log.flush()

    def pin(self):
        return ["taskset", "-c", ",".join(str(c) for c in self.cores)]

    def env(self, **extra):
        # The kit as it ships: a caller's tuning of its mix is not measured.
        env = mix.without_callers_settings(os.environ)
        env["TMPDIR"] = self.tmp
        env[canary.RECORD_ENV] = self.canary
        env.update(extra)
        return env

    def run(self):
        """(found, seconds) of the trial."""
        try:
            try:
                self.note("file times against time.time(): %+.3f s" % file_times.clock_check(self.dir))
            except file_times.ClockError as e:
                raise TrialError(str(e)) from e
            found, seconds = self.run_kit() if self.plan.kit else self.run_members()
            if found and seconds > self.limit:
                found, seconds = False, self.limit
            self.read_canary()
            self.note("result: %s at %.3f s" % ("found" if found else "not found", seconds if found else self.limit))
            return found, seconds
        finally:
            self.log.close()

    def read_canary(self):
        """reached_s and triggered_s from the record, once every process of
        the trial has stopped: on the clock of its findings, None for never
        or for after the limit."""
        if self.plan.engine == "kit":
            self.started = kit_start(os.path.join(self.dir, "campaign"))
        try:
            reached, triggered = canary.read(self.canary)
        except canary.CanaryError as e:
            raise TrialError(str(e)) from e
        if self.started is None:
            return
        times = []
        for ns in (reached, triggered):
            t = canary.seconds_since(ns, self.started)
            times.append(None if t is None or t > self.limit else max(0.0, t))
        self.reached_s, self.triggered_s = times
        self.note("canary: reached %s, triggered %s" % tuple("never" if t is None else "at %.3f s" % t for t in times))

    # ---- replaying a finding
    def binary(self, tree, kind, target):
        return b.harness(self.bench.workshop.build_dir(tree, kind), target)

    def replays_fail(self, engine, binary, path):
        """Whether BINARY, a build of ENGINE's, fails on the input at PATH (or
        hangs): a hang is a replay that outlives REPLAY_TIMEOUT, which the
        engine is not told of."""
        if not os.access(binary, os.X_OK):
            raise TrialError("no %s to replay with" % binary)
        argv = engine.replay_argv(binary, path)
        with open(os.path.join(self.dir, "replay.log"), "a") as f:
            f.write("$ %s\n" % " ".join(argv))
            f.flush()
            status, timed_out = self.bench.supervisor.run(
                self.pin() + argv, timeout=REPLAY_TIMEOUT, stdin=subprocess.DEVNULL, stdout=f,
                stderr=subprocess.STDOUT, env=self.replay_env())
            f.write("status %s%s\n" % (status, ", timed out" if timed_out else ""))
        return timed_out or status != 0

    def replay_env(self):
        """A replay's: it records nothing in the canary, not being the fuzzer's run."""
        env = self.env()
        del env[canary.RECORD_ENV]
        return env

    def validates(self, kind, target, path):
        """Whether the finding at PATH shows the fault: it fails on the
        fault's build and passes on the clean one."""
        engine = engines.module(builds.get(kind).engine)
        faulty = self.replays_fail(engine, self.binary(self.fault.name, kind, target), path)
        clean = self.replays_fail(engine, self.binary(b.CLEAN, kind, target), path) if faulty else None
        ok = faulty and not clean
        self.note("finding %s: %s" % (path, "shows the fault" if ok else
                                      "passes on the fault's build" if not faulty else "fails on the clean build too"))
        return ok

    def wait_or_stop(self, proc, seconds):
        """Sleeps SECONDS while PROC runs; Stopped when the benchmark stops."""
        if self.bench.stopping.wait(seconds):
            self.bench.supervisor.stop(proc)
            raise Stopped()

    # ---- the plan's members, one loop for every engine
    def run_members(self):
        """Each member of the plan on cores of its own (AFL++'s instances
        into one output directory, -M and -S as a user runs them), the
        findings of every one read through its engine while it runs, until
        one shows the fault, a member is done, or the benchmark stops."""
        tree = self.bench.workshop.tree(self.fault)
        library = None
        if any(m.mutator for m in self.plan.members):
            library = b.mutator_library(self.bench.workshop.build_dir(b.CLEAN, builds.AFL))
            if not os.path.exists(library):
                raise TrialError("%s: the build made no mutator library %s" % (self.plan.config, library))
        processes, ended, free = [], [], list(self.cores)
        try:
            for member in self.plan.members:
                cores, free = free[:member.cores], free[member.cores:]
                processes.append(_Process(member, cores))
                self.start(processes[-1], tree, library)
            seen = set()
            while True:
                # Which have ended before their findings are read: an ended
                # process's last finding is on disk by then.
                ended = [p for p in processes if p.proc.poll() is not None]
                for t, path, p in sorted((p.offset + t, f.path, p) for p in processes
                                         for t, f in p.engine.new_findings(p.findings, p.started, seen,
                                                                           0.0 if p in ended else SETTLE)):
                    if p.found is None:
                        p.found = t
                    if self.validates(builds.replayed_as(p.member.build), p.member.target, path):
                        return True, t
                # A libFuzzer process stops at a finding: one that did not
                # show the fault, with time left, starts again for that time.
                again = [p for p in ended if self.restarts(p)]
                for p in again:
                    self.start(p, tree, library)
                if len(again) < len(ended):
                    break
                late = [p for p in processes if time.time() - p.run_started > self.limit + OVERRUN]
                if late:
                    self.note("%s ran past its limit; stopped" % engines.module(late[0].member.engine).SHOWN_AS)
                    # A libFuzzer process stopped so failed, unless it found something.
                    ended = [p for p in late if p.member.engine == lf_engine.NAME]
                    break
                self.wait_or_stop(processes[0].proc, POLL)
        finally:
            for p in processes:
                if p.proc is not None:
                    self.bench.supervisor.stop(p.proc)
        for p in ended:
            self.check_end(p)
        return False, self.limit

    def start(self, p, tree, library):
        """Starts P's member, or again, after a libFuzzer finding that did
        not show the fault, for the time left: its place, command line and
        environment from its engine."""
        member = p.member
        binary = self.binary(self.fault.name, member.build, member.target)
        corpus = os.path.join(tree, tree_layout.CORPUS)
        dictionary = os.path.join(tree, tree_layout.RECORDS_DICT)
        p.runs += 1
        if member.engine == lf_engine.NAME:
            if not os.access(binary, os.X_OK):
                raise TrialError("%s: the libFuzzer build made no %s" % (self.plan.config, binary))
            # As fuzz/run.sh's workers, less their fork mode (fork mode as
            # the plan gives it) and with the benchmark's timeout of 10 s
            # (mix.LIBFUZZER_TIMEOUT; the workers' is 3 s): the final statistics;
            # new inputs into a corpus of the trial's own, the seeds read
            # from the tree; each run's artifacts apart. Without
            # -ignore_crashes it stops at a finding, in fork mode too.
            p.offset = p.found or 0.0
            p.found = None
            own = os.path.join(self.dir, "corpus")
            os.makedirs(own, exist_ok=True)
            p.findings = os.path.join(self.dir, "run%d" % p.runs)
            os.makedirs(p.findings)
            p.log = os.path.join(p.findings, "libfuzzer.log")
            place = mix.Place(binary=binary, seconds=int(self.limit - p.offset + 0.999), corpora=(own, corpus),
                              dictionary=dictionary, output=lf_engine.artifact_prefix(p.findings))
            shown = ""
        else:
            out = os.path.join(self.dir, "afl")
            p.findings = os.path.join(out, member.name)
            p.log = os.path.join(self.dir, "afl-%s.log" % member.name)
            place = mix.Place(binary=binary, seconds=self.limit, corpora=(corpus,), dictionary=dictionary,
                              output=out, core=p.cores[0], mutator_library=library)
            shown = "".join("%s=%s " % kv for kv in member.env)
        cmd = ["taskset", "-c", ",".join(str(c) for c in p.cores)] + p.engine.argv(member, place)
        env = self.env(**p.engine.env(member, place))
        self.note("$ %s%s" % (shown, " ".join(cmd)))
        with open(p.log, "wb") as log:
            p.run_started = time.time()
            if self.started is None:
                self.started = p.run_started  # the trial's clock starts with its first process
            # An AFL++ instance's findings count from the trial's start, a
            # libFuzzer run's from its own (after OFFSET, the runs before it).
            p.started = p.run_started if member.engine == lf_engine.NAME else self.started
            p.proc = self.bench.supervisor.spawn(cmd, cwd=self.dir, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                                 stderr=subprocess.STDOUT)

    def restarts(self, p):
        """Whether the ended process P is started again: a libFuzzer process
        that stopped at a finding, none of its findings showing the fault,
        with a second or more left after the first."""
        return p.member.engine == lf_engine.NAME and p.found is not None and self.limit - p.found >= 1

    def check_end(self, p):
        """TrialError where the ended process P failed rather than ran its time."""
        status = p.proc.returncode
        if p.member.engine == lf_engine.NAME:
            if status != 0 and p.found is None:
                raise TrialError("%s exited with status %s and no finding: %s" % (
                    p.member.target, status, b.log_tail(p.log)))
        elif status != 0 or not os.path.exists(os.path.join(p.findings, afl_engine.STATS)):
            raise TrialError("afl-fuzz %s exited with status %s: %s" % (p.member.name, status, b.log_tail(p.log)))

    # ---- the kit's campaign
    def run_kit(self):
        tree = self.bench.workshop.tree(self.fault)
        out = os.path.join(self.dir, "campaign")
        cmd = self.pin() + [os.path.join(tree, tree_layout.CAMPAIGN), str(self.limit), str(len(self.cores))]
        # Its builds, in the fault's tree, with the canary.
        env = self.env(AFL_OUT=out, AFL_HOST=mix.BENCH_HOST,
                       **{canary.BUILD_ENV: b.canary_runtime_path(self.bench.workshop.work)})
        self.note("$ AFL_OUT=%s AFL_HOST=bench %s" % (out, " ".join(cmd)))
        log_path = os.path.join(self.dir, "campaign.log")
        with open(log_path, "w") as log:
            proc = self.bench.supervisor.spawn(cmd, cwd=tree, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                               stderr=subprocess.STDOUT)
        seen, best = set(), None
        fuzzing_since = None
        stopped = False
        try:
            while True:
                ended = proc.poll() is not None
                for t, kind, target, path in kit_findings(out, seen, 0.0 if ended else SETTLE):
                    if (best is None or t < best) and self.validates(kind, target, path):
                        best = t
                if ended:
                    break
                if best is not None:
                    # Findings made before this one may not be seen yet.
                    self.bench.supervisor.stop(proc, grace=10)
                    stopped = True
                    for t, kind, target, path in kit_findings(out, seen):
                        if t < best and self.validates(kind, target, path):
                            best = t
                    break
                if fuzzing_since is None and glob.glob(os.path.join(out, "*", "fuzzer_setup")):
                    fuzzing_since = time.monotonic()
                # The fuzzers stop at the limit; the campaign's report after
                # them is of no use here, once every one of them has run its time.
                if fuzzing_since is not None:
                    overrun = time.monotonic() - fuzzing_since - self.limit
                    if overrun > 5 and (overrun > OVERRUN or not kit_unfinished(out, self.limit)):
                        stopped = True
                        break
                self.wait_or_stop(proc, POLL)
        finally:
            self.bench.supervisor.stop(proc, grace=10)
        if best is not None:
            return True, best
        broken = kit_broken_checks(out)
        if broken:
            # Its status 1 is also a finding's: without its check the
            # campaign could not have found a wrong output.
            raise TrialError("%s: the queue check failed: %s" % (tree_layout.CAMPAIGN, "; ".join(broken)))
        if not stopped and proc.returncode not in (0, 1):
            raise TrialError("%s exited with status %s: %s" % (tree_layout.CAMPAIGN, proc.returncode, b.log_tail(log_path)))
        # (A campaign that ended between two looks may have started.)
        if fuzzing_since is None and not glob.glob(os.path.join(out, "*", "fuzzer_setup")):
            raise TrialError("%s never started fuzzing (status %s): %s" % (
                tree_layout.CAMPAIGN, proc.returncode, b.log_tail(log_path)))
        # A campaign whose fuzzers did not all run their time found nothing
        # in a shorter trial than the others: an error, not a miss.
        unfinished = kit_unfinished(out, self.limit)
        if unfinished:
            raise TrialError("%s (status %s): %s did not fuzz for the %d s: %s" % (
                tree_layout.CAMPAIGN, proc.returncode, ", ".join(unfinished), self.limit, b.log_tail(log_path)))
        return False, self.limit


def kit_last_run(out):
    """The last run of the campaign in OUT as its manifest records it; {}
    until there is one."""
    try:
        with open(os.path.join(out, manifest.MANIFEST), encoding="utf-8") as f:
            recorded = json.load(f)
    except (OSError, ValueError):
        return {}
    runs = recorded.get("runs") if isinstance(recorded, dict) else None
    return runs[-1] if isinstance(runs, list) and runs and isinstance(runs[-1], dict) else {}


def kit_instances(run):
    """The instances of RUN (a kit_last_run)."""
    return [i for i in (run.get("instances") or []) if isinstance(i, dict)]


def kit_broken_checks(out):
    """The queue checks of the last run of the campaign in OUT that an error
    stopped, each with its log."""
    return ["%s (%s)" % (i.get("name"), os.path.join(out, str(i.get("log"))))
            for i in kit_instances(kit_last_run(out)) if i.get("role") == mix.CHECKER and i.get("exit") == 1]


def kit_start(out, run=None):
    """When the last run of the campaign in OUT started fuzzing: the
    time.time() its first process was started at, from its manifest (RUN,
    where the caller has read it); None until its processes are recorded."""
    run = kit_last_run(out) if run is None else run
    started = [i["started"] for i in kit_instances(run) if i.get("started")]
    return min(started) if started else None


def kit_findings(out, seen, settle=0.0):
    """New findings of a campaign of fuzz/run.sh, as (seconds, kind, target,
    path) by time, each from when its file appeared, since the campaign's
    first process started: AFL++ instances' crashes and hangs, replayed
    through the kind of harness the instance ran (its cmdline file names
    it), and the libFuzzer workers' artifacts. None are taken until the
    manifest says when the campaign started."""
    run = kit_last_run(out)
    started = kit_start(out, run)
    if started is None:
        return []
    instances = kit_instances(run)
    # The build each process ran, as the manifest records it.
    worker_builds = {i.get("target"): manifest.instance_build(i) or builds.LIBFUZZER
                     for i in instances if i.get("engine") == lf_engine.NAME}
    afl_builds = {i.get("name"): (manifest.instance_build(i), i.get("target"))
                  for i in instances if i.get("engine", afl_engine.NAME) == afl_engine.NAME}
    new = []
    for top in sorted(glob.glob(os.path.join(glob.escape(out), "*"))):
        if os.path.basename(top).startswith("libfuzzer-"):
            # The workers' artifacts, each named by its target, replayed
            # through the build its worker ran.
            new += [(t, builds.replayed_as(worker_builds.get(f.target, builds.LIBFUZZER)), f.target, f.path)
                    for t, f in lf_engine.new_findings(top, started, seen, settle) if f.target]
            continue
        found = afl_engine.new_findings(top, started, seen, settle)
        if found:
            # Replayed through the build the instance ran, as the manifest
            # records it; a guess from its binary's path where it does not.
            build, target = afl_builds.get(os.path.basename(top), (None, None))
            kind, target = (builds.replayed_as(build), target) if build and target else afl_instance_target(top)
            new += [(t, kind, target, f.path) for t, f in found]
    return sorted(new)


def afl_instance_target(instance):
    """(the build, the target) a finding of the AFL++ instance whose output
    directory is INSTANCE replays through: those of the binary it fuzzed."""
    binary = afl_engine.instance_binary(instance)
    target = os.path.basename(binary)
    # pinned/KEY/BUILD/TARGET: by the build's name, not anything else in the path.
    kind = builds.AFL_SANITIZE if os.path.basename(os.path.dirname(binary)).endswith("sanitize") else builds.AFL
    return kind, target


KIT_WORKER_LOG = re.compile(r"^lf\d+-.+\.log$")


def kit_unfinished(out, limit):
    """The processes of a campaign of fuzz/run.sh in OUT that have not run
    their LIMIT seconds (a second short allowed): its AFL++ instances by the
    run_time of their fuzzer_stats, its libFuzzer workers by the last time
    their logs give. An AFL++ instance logs to NAME.log at the top of OUT,
    a worker to NAME-HOST.log."""
    unfinished = []
    for log in sorted(glob.glob(os.path.join(out, "*.log"))):
        name = os.path.basename(log)
        if name == "build.log":
            continue
        ran = 0
        if KIT_WORKER_LOG.match(name):
            with open(log, encoding="utf-8", errors="replace") as f:
                ran = lf_engine.ran(f.read())
        else:
            ran = int(afl_engine.number(afl_engine.figures(os.path.join(out, name[:-len(".log")])), "run_time"))
        if ran < limit - 1:
            unfinished.append("%s (%d s)" % (name[:-len(".log")], ran))
    return unfinished
