"""The time-to-bug benchmark: configurations of the kit against faults
planted in copies of the tree.

    fuzz/bugbench --faults DIR --trials N --seconds T --configs LIST --out OUT [--jobs K]
    fuzz/bugbench combine --configs LIST --out OUT RUN [RUN ...]    (bench/combine.py)

Everything it writes is under OUT: the trees and builds in OUT/work (kept for
the next run into the same OUT while they are current), each trial in
OUT/trials/FAULT/CONFIG/N with its record (bench_records), and results.tsv,
summary.tsv and index.html with a survival curve per fault, made from the
records of every trial in OUT. A trial already in OUT with the same fault,
configuration, number, limit and build is kept and not run again, so that
a stopped run resumes; one that differs, or that this run does not ask for,
makes the run refuse before it changes anything.

A run goes in three steps, each its own function: check (everything that can
refuse the run, before anything is written), take_out (OUT made or taken
over, under its lock), and run_trials (the builds and the trials that are not
in OUT yet; the one step that another way of running trials replaces).
"""
import argparse
import errno
import fcntl
import hashlib
import itertools
import os
import random
import shlex
import shutil
import signal
import sys
import threading
import time

from fuzzkit import atomic_file
from fuzzkit.bench import combine
from fuzzkit.bench import fault_builds as bench_builds
from fuzzkit.bench import configs as bench_configs
from fuzzkit.bench import records as bench_records
from fuzzkit.bench import report as bench_report
from fuzzkit.bench import trials as bench_trials
from fuzzkit import cores
from fuzzkit.bench import faults
from fuzzkit import processes, tree_layout
from fuzzkit.bench import slurm as slurm_bench

MARK = ".bugbench"

USAGE_ERROR = 2
FAILED = 1

EPILOG = """fuzz/bugbench combine --configs LIST --out OUT RUN...: one report of the
finished trials of earlier runs (fuzz/bugbench combine --help).

A trial already in OUT with the same fault, configuration, number, seconds
and build (the tree's files, the fault's patch, the target fuzzed) is kept
and not run again: a stopped run resumes where it was. One that differs, or
that this run does not ask for, is refused by name before anything is
written; no trial in OUT is ever deleted (one stopped midway is moved to
OUT/work/interrupted and run again).

exit status: 0 every trial has its result; 1 a build, a trial, or the
machine failed (too few free cores, a tool missing), or OUT is in use;
2 a usage error or bad input (an option, a fault, the tree, OUT);
128+N stopped by signal N (results.tsv and summary.tsv then hold the trials
that finished)."""


class Failure(Exception):
    """The benchmark cannot go on (exit status 1)."""


class Refused(Exception):
    """The run cannot start: nothing has been written."""

    def __init__(self, message, status=USAGE_ERROR):
        super().__init__(message)
        self.status = status


def positive(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a whole number" % text) from None
    if value < 1:
        raise argparse.ArgumentTypeError("%r is below 1" % text)
    return value


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="fuzz/bugbench", formatter_class=argparse.RawDescriptionHelpFormatter, epilog=EPILOG,
        description="How soon each configuration of the kit finds known faults planted in copies of this tree.")
    parser.add_argument("--faults", required=True, metavar="DIR",
                        help="a directory of faults, one NAME.patch each (git diff of %s alone)"
                        % tree_layout.DECODER)
    parser.add_argument("--trials", required=True, type=positive, metavar="N",
                        help="trials of each fault and configuration, numbered 1 to N")
    parser.add_argument("--seconds", required=True, type=positive, metavar="T",
                        help="each trial's limit: it ends at its fault's first finding or after T seconds")
    parser.add_argument("--configs", required=True, metavar="LIST",
                        help="comma-separated configurations, the first the baseline of p and a12: "
                        + ", ".join(bench_configs.CONFIGS))
    parser.add_argument("--out", required=True, metavar="OUT",
                        help="where everything is written: a new or empty directory, or one of an earlier run")
    parser.add_argument("--jobs", type=positive, metavar="K",
                        help="cores to fuzz on at once (default: every core no running fuzzer holds)")
    slurm_bench.add_arguments(parser)
    args = parser.parse_args(argv)
    slurm_bench.check_arguments(parser, args)
    args.configs = [c for c in args.configs.split(",") if c]
    if not args.configs or len(set(args.configs)) != len(args.configs):
        parser.error("--configs is a list of distinct names")
    for c in args.configs:
        if not bench_configs.known(c):
            parser.error("no configuration %r (there are %s)" % (c, ", ".join(bench_configs.CONFIGS)))
    return args


def patch_hash(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Checked:
    """Everything a run needs, found before it writes anything."""

    def __init__(self, **fields):
        self.__dict__.update(fields)


def check(args, root, builder):
    """Refused (its status, a one-line message) for whatever stops this run:
    a bad fault or tree, a missing tool, too few cores, an OUT that is not
    the benchmark's or holds other trials. Writes nothing."""
    out = os.path.abspath(args.out)
    try:
        fault_list = faults.load(args.faults)
    except faults.FaultError as e:
        raise Refused(str(e)) from e
    plans = {}
    try:
        for fault in fault_list:
            for config in args.configs:
                plans[fault.name, config] = bench_configs.plan(config, fault, root)
    except bench_configs.ConfigError as e:
        raise Refused(str(e), FAILED) from e
    for tool in ("taskset", "git"):
        if shutil.which(tool) is None:
            raise Refused("%s is missing" % tool, FAILED)
    if any(p.engine == "afl" for p in plans.values()) and shutil.which("afl-fuzz") is None:
        raise Refused("afl-fuzz is missing (Debian's afl++)", FAILED)

    supervisor = processes.Supervisor()
    try:
        workshop = bench_builds.Workshop(root, os.path.join(out, "work"), supervisor, builder)
        commit, changed = bench_builds.checkout_commit(root)
        for fault in fault_list:
            bench_builds.fault_changes(root, fault)
    except bench_builds.TreeError as e:
        raise Refused(str(e)) from e
    identities = {}
    for fault in fault_list:
        digest = patch_hash(fault.path)
        for config in args.configs:
            plan = plans[fault.name, config]
            build = bench_records.Build(workshop.stamp, digest, plan.build, plan.target, commit, changed)
            for n in range(1, args.trials + 1):
                identities[fault.name, config, n] = bench_records.Identity(fault.name, config, n, args.seconds,
                                                                           build)

    free = cores.free()
    jobs = args.jobs or len(free)
    if len(free) < jobs:
        say("%d cores asked for and %d free (running fuzzers hold the others): using %d" % (jobs, len(free), len(free)))
        jobs = len(free)
    needed = max(p.cores for p in plans.values())
    if jobs < needed and not args.slurm:
        raise Refused("a trial needs %d cores and only %d can be had" % (needed, jobs), FAILED)

    check_out_dir(out)
    return Checked(out=out, fault_list=fault_list, plans=plans, identities=identities, cores=free[:jobs],
                   supervisor=supervisor, workshop=workshop)


def check_out_dir(out):
    if os.path.lexists(out) and not os.path.isdir(out):
        raise Refused("%s exists and is not a directory" % out)
    if os.path.isdir(out) and os.listdir(out) and not os.path.exists(os.path.join(out, MARK)):
        raise Refused("%s is not empty and is not the benchmark's; choose another --out" % out)


def existing_trials(out, identities):
    """The trials in OUT, every finished one of them one of this run's
    (IDENTITIES) and the same; Refused naming the first that is not."""
    try:
        existing = bench_records.scan(out)
    except bench_records.RecordError as e:
        raise Refused(str(e)) from e
    refusals = []
    for key, (identity, _, directory) in sorted(existing.finished.items()):
        wanted = identities.get(key)
        if wanted is None:
            refusals.append("%s is a trial that this run does not ask for (%s)" % (directory, not_asked(key, identities)))
            continue
        differences = identity.differences(wanted)
        if differences:
            refusals.append("%s differs from this run's: %s" % (directory, "; ".join(differences)))
    if refusals:
        more = " (and %d more trials)" % (len(refusals) - 1) if len(refusals) > 1 else ""
        raise Refused("%s%s; its results are kept: run as it was run, or choose another --out" % (refusals[0], more))
    return existing


def not_asked(key, identities):
    fault, config, n = key
    if not any(k[0] == fault for k in identities):
        return "no fault %s in --faults" % fault
    if not any(k[1] == config for k in identities):
        return "no configuration %s in --configs" % config
    return "trial %d, and --trials is %d" % (n, max(k[2] for k in identities))


def take_out(out):
    """OUT made, or taken over from an earlier run; returns the open file of
    its mark, locked for this run. Refused while another run holds it."""
    mark = os.path.join(out, MARK)
    try:
        os.makedirs(out, exist_ok=True)
        fd = os.open(mark, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
    except OSError as e:
        raise Refused("cannot make %s: %s" % (mark, e.strerror)) from e
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as e:
        os.close(fd)
        if e.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
            raise Refused("another fuzz/bugbench is running into %s" % out, FAILED) from e
        # (An NFS mount without its lock daemon: ENOLCK.)
        raise Refused("cannot lock %s: %s" % (mark, e.strerror), FAILED) from e
    if os.fstat(fd).st_size == 0:
        try:
            os.write(fd, b"made by fuzz/bugbench\n")
        except OSError as e:
            os.close(fd)
            raise Refused("no space left on device in %s" % out if atomic_file.is_disk_full(e) else
                          "cannot write %s: %s" % (mark, e.strerror), FAILED) from e
    return fd


class CorePool:
    def __init__(self, cores):
        self.free = list(cores)
        self.size = len(cores)
        self.cond = threading.Condition()

    def take(self, n, stopping):
        with self.cond:
            while len(self.free) < n:
                if stopping.is_set():
                    return None
                self.cond.wait(0.5)
            taken, self.free = self.free[:n], self.free[n:]
            return taken

    def give(self, cores):
        with self.cond:
            self.free.extend(cores)
            self.free.sort()
            self.cond.notify_all()


class Bench:
    def __init__(self, supervisor, workshop, limit):
        self.supervisor = supervisor
        self.workshop = workshop
        self.limit = limit
        self.stopping = supervisor.stopping


def say(text):
    print("fuzz/bugbench: " + text, file=sys.stderr, flush=True)


def run_pool(items, workers, work, stopping):
    """work(item) for each item, WORKERS at a time. The first exception
    stops the others (STOPPING is set) and is raised once they have ended."""
    errors = []
    lock = threading.Lock()
    queue = list(items)

    def worker():
        while True:
            with lock:
                if not queue or errors or stopping.is_set():
                    return
                item = queue.pop(0)
            try:
                work(item)
            except BaseException as e:  # noqa: B902 - handed to the main thread
                with lock:
                    errors.append(e)
                # The trials that run stop too: the benchmark has failed.
                stopping.set()

    threads = [threading.Thread(target=worker, daemon=True) for _ in range(max(1, workers))]
    for t in threads:
        t.start()
    for t in threads:
        while t.is_alive():
            t.join(0.5)
    if errors:
        raise errors[0]


def check_corpus(bench, plans):
    """Each fault's seeds pass on its builds: a fault the seed corpus sets
    off measures nothing."""
    corpus_dir = os.path.join(bench.workshop.tree(None), tree_layout.CORPUS)
    seeds = sorted(os.path.join(corpus_dir, f) for f in os.listdir(corpus_dir))
    checked = set()
    for plan in plans:
        # The campaign's processes run the kit's own builds: the same ones
        # as these.
        uses = plan.replays()
        for (build, target), tree in itertools.product(uses, (plan.fault.name, bench_builds.CLEAN)):
            if (tree, build, target) in checked:
                continue
            checked.add((tree, build, target))
            binary = bench_builds.harness(bench.workshop.build_dir(tree, build), target)
            log = os.path.join(bench.workshop.build_dir(tree, build), "seeds-%s.log" % target)
            with open(log, "w") as f:
                status, timed_out = bench.supervisor.run([binary] + seeds, timeout=60, stdout=f, stderr=f,
                                                         env=dict(os.environ, TMPDIR=bench.tmp))
            if status != 0 or timed_out:
                raise Failure("the seed corpus fails %s of the %s tree (see %s): a fault the seeds set off "
                              "measures nothing" % (binary, tree, log))


def main(argv=None, builder=None, root=None):
    """The benchmark of the tree at ROOT (default: the one this file is in),
    its builds made by BUILDER (default: bench_builds.Builder)."""
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["combine"]:
        return combine.main(argv[1:])
    args = parse_args(argv)
    root = root or tree_layout.ROOT
    command = "fuzz/bugbench " + " ".join(shlex.quote(a) for a in argv)
    try:
        checked = check(args, root, builder)
        mark = take_out(checked.out)
    except Refused as e:
        say(str(e))
        return e.status
    except KeyboardInterrupt:
        # Before the signals are caught: nothing has been written yet.
        say("stopped")
        return 128 + signal.SIGINT
    try:
        try:
            checked.existing = existing_trials(checked.out, checked.identities)
        except Refused as e:
            say(str(e))
            return e.status
        return run(args, checked, command)
    except OSError as e:
        # Whatever was running has been ended (run's finally).
        say("no space left on device in %s" % checked.out if atomic_file.is_disk_full(e) else
            "%s%s" % (e.strerror or e, ": %s" % e.filename if e.filename else ""))
        return FAILED
    finally:
        os.close(mark)


def run(args, checked, command):
    """The trials of this run that OUT does not hold yet, then the reports
    of every trial in it."""
    out, supervisor = checked.out, checked.supervisor
    for directory in checked.existing.interrupted:
        say("%s was stopped before it finished: moved to %s, and run again"
            % (directory, bench_records.set_aside(out, directory)))
    work = checked.workshop.work
    os.makedirs(os.path.join(work, "tmp"), exist_ok=True)
    os.environ["MPLCONFIGDIR"] = os.path.join(work, "matplotlib")
    bench = Bench(supervisor, checked.workshop, args.seconds)
    bench.tmp = os.path.join(work, "tmp")

    old = supervisor.catch_signals()
    try:
        try:
            (slurm_bench.run_trials if args.slurm else run_trials)(args, bench, checked)
        except (Failure, bench_builds.BuildError, bench_trials.TrialError) as e:
            if supervisor.stop_signal is None:
                say(str(e))
                return FAILED
            # What failed was stopped by the signal.
        except processes.Stopped:
            pass
        if supervisor.stop_signal is not None or bench.stopping.is_set():
            bench.stopping.set()
            supervisor.stop_all(grace=5)
            signum = supervisor.stop_signal or signal.SIGTERM
            finished = write_reports(args, checked, command)
            say("stopped by %s; %d of %d trials have their results%s" % (
                signal.Signals(signum).name, finished, len(checked.identities),
                " in %s and summary.tsv" % os.path.join(out, "results.tsv") if finished else ""))
            return 128 + signum
        write_reports(args, checked, command, show=True)
        say("results in %s" % os.path.join(out, "index.html"))
        return 0
    finally:
        bench.stopping.set()
        supervisor.stop_all(grace=5)
        for s, h in old.items():
            signal.signal(s, h)


def pending_trials(args, checked):
    """This run's trials that OUT does not hold, each round of every fault and
    configuration in an order shuffled with a fixed seed: configurations
    that run side by side share the machine's load alike."""
    rounds = []
    for n in range(1, args.trials + 1):
        one = [(f.name, c, n) for f in checked.fault_list for c in args.configs]
        random.Random(n).shuffle(one)
        rounds += [key for key in one if key not in checked.existing.finished]
    return rounds


def build_pending(bench, checked, rounds, workers):
    """Makes the builds that ROUNDS need, WORKERS at a time, and checks the
    seeds on them."""
    workshop = bench.workshop
    plans = {(f, c): checked.plans[f, c] for f, c, _ in rounds}
    builds = sorted({(bench_builds.CLEAN if f is None else f.name, k) for p in plans.values() for f, k in p.builds})
    by_name = {f.name: f for f in checked.fault_list}
    say("%d builds of %d trees in %s" % (len(builds), len({t for t, _ in builds}), workshop.work))
    started = time.monotonic()
    run_pool(builds, workers, lambda bk: workshop.build(by_name.get(bk[0]), bk[1]), bench.stopping)
    if bench.stopping.is_set():
        raise processes.Stopped()
    say("built in %.0f s" % (time.monotonic() - started))
    check_corpus(bench, plans.values())


def run_trials(args, bench, checked):
    """Builds what the pending trials need and runs them on this machine,
    each one's record written as it finishes."""
    out, cores_ = checked.out, checked.cores
    rounds = pending_trials(args, checked)
    kept = len(checked.identities) - len(rounds)
    if kept:
        say("%d of %d trials are in %s already and kept" % (kept, len(checked.identities), out))
    if not rounds:
        return
    build_pending(bench, checked, rounds, len(cores_))

    pool = CorePool(cores_)
    say("%d trials of %d s on cores %s" % (len(rounds), args.seconds, ",".join(map(str, cores_))))

    def one_trial(key):
        fault, config, n = key
        plan = checked.plans[fault, config]
        identity = checked.identities[key]
        taken = pool.take(plan.cores, bench.stopping)
        if taken is None:
            raise processes.Stopped()
        try:
            trial_dir = bench_records.trial_dir(out, fault, config, n)
            bench_records.start(trial_dir, identity)
            trial = bench_trials.Trial(bench, plan, n, taken, trial_dir)
            found, seconds = trial.run()
        except bench_trials.TrialError as e:
            raise bench_trials.TrialError("%s on %s, trial %d: %s" % (config, fault, n, e)) from e
        finally:
            pool.give(taken)
        bench_records.finish(trial_dir, identity, {"found": found, "seconds": seconds if found else args.seconds,
                                                   "reached_s": trial.reached_s, "triggered_s": trial.triggered_s})
        say("%s %s %d: %s" % (fault, config, n, "found in %.1f s" % seconds if found else "not found"))

    # As many trials at once as the cores allow; one that needs two waits for two.
    run_pool(rounds, len(cores_), one_trial, bench.stopping)
    if bench.stopping.is_set():
        raise processes.Stopped()


def finished_results(args, checked):
    """The results of every finished trial in OUT, by fault, configuration
    and number, as this run lists them."""
    finished = bench_records.scan(checked.out).finished
    results = []
    for f in checked.fault_list:
        for c in args.configs:
            for n in range(1, args.trials + 1):
                if (f.name, c, n) in finished:
                    _, result, _ = finished[f.name, c, n]
                    results.append(bench_report.Result.from_record(f.name, c, n, result))
    return results


def write_reports(args, checked, command, show=False):
    """results.tsv, summary.tsv and index.html of the finished trials in OUT,
    when there are any; SHOW prints the summary. Returns how many there are."""
    results = finished_results(args, checked)
    if not results:
        return 0
    rows = bench_report.write_all(checked.out, results, args.configs, args.seconds, command)
    if show:
        print("\t".join(bench_report.SUMMARY_COLUMNS))
        for row in rows:
            print("\t".join(row[c] for c in bench_report.SUMMARY_COLUMNS))
        sys.stdout.flush()
    return len(results)
