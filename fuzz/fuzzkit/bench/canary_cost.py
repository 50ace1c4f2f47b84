"""What the faults' canaries cost: each fault's AFL++ harness built with its
canary recording and with the bare condition, run side by side on the same
inputs.

    fuzz/tools/canary_cost --faults DIR --rounds R --out OUT

Both builds replay the fault tree's seeds, REPEAT times over in one process
(the harness runs each file it is given), on two cores of their own at
once, the build with the canary writing into a record as a trial's
processes do; each round swaps their cores. A build's rate is its
executions over the CPU time it took (user and system), which the other
processes on the machine change far less than its wall time. A fault passes
when the median over the rounds of the ratio of the two rates is within
TOLERANCE of 1. The same inputs run in both, since two afl-fuzz instances,
even with one seed, soon take paths of their own: fuzzing the two builds
side by side for 20 s, three rounds a fault, gave ratios from 0.58 to 1.26
on one fault and 0.71 to 1.10 on another that none of them found. Writes OUT/canary-cost.tsv and each round in
OUT/canary-cost-runs.tsv; exits 0 when every fault passes, 1 when one does
not or a build or a replay fails, 2 on a usage error.
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys

from fuzzkit.bench import fault_builds as b
from fuzzkit import atomic_file
from fuzzkit.bench import canary
from fuzzkit import cores
from fuzzkit.bench import faults
from fuzzkit import builds, processes, tree_layout

TOLERANCE = 0.05
# Files named to one process, and processes per build and round: about a second of CPU.
FILES_PER_PROCESS = 40000
PROCESSES = 4
COLUMNS = ["fault", "build", "round", "with_execs_s", "without_execs_s", "ratio"]
SUMMARY = ["fault", "build", "rounds", "with_execs_s", "without_execs_s", "median_ratio", "within_5pct"]


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="fuzz/tools/canary_cost", description=__doc__.split("\n\n")[0],
        epilog="exit status: 0 every fault within %d%%; 1 one is not, or a build or a replay failed, or fewer than "
        "two cores are free; 2 a usage error or bad input" % round(TOLERANCE * 100))
    parser.add_argument("--faults", required=True, metavar="DIR", help="a directory of faults, one NAME.patch each")
    parser.add_argument("--rounds", type=int, default=30, metavar="R",
                        help="rounds a fault, the builds' cores swapped each round; the median decides (default 30)")
    parser.add_argument("--out", required=True, metavar="OUT",
                        help="where the builds, each round and canary-cost.tsv are written")
    args = parser.parse_args(argv)
    if args.rounds < 1:
        parser.error("--rounds is at least 1")
    return args


def verdict(ratios):
    """(the median of RATIOS, whether it is within TOLERANCE of 1)."""
    median = statistics.median(ratios)
    return median, abs(median - 1) <= TOLERANCE


def replay_pair(binaries, corpus, pair_cores, record, work):
    """Runs each of BINARIES ({"with": path, "without": path}) over the files
    of CORPUS at once, on PAIR_CORES, PROCESSES times; their executions per
    second of CPU time."""
    names = sorted(os.listdir(corpus))
    files = (names * (FILES_PER_PROCESS // len(names) + 1))[:FILES_PER_PROCESS]
    cpu = {name: 0.0 for name in binaries}
    for _ in range(PROCESSES):
        procs = {}
        for (name, binary), core in zip(sorted(binaries.items()), pair_cores):
            env = {k: v for k, v in os.environ.items() if k != canary.RECORD_ENV}
            if name == "with":
                env[canary.RECORD_ENV] = record
            log = open(os.path.join(work, name + ".log"), "w")
            procs[name] = (subprocess.Popen(["taskset", "-c", str(core), binary] + files, cwd=corpus, env=env,
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log), log)
        for name, (proc, log) in procs.items():
            _, status, usage = os.wait4(proc.pid, 0)
            proc.returncode = os.waitstatus_to_exitcode(status)
            log.close()
            if proc.returncode != 0:
                raise b.BuildError("%s failed on the seeds (status %s): see %s" % (
                    binaries[name], proc.returncode, os.path.join(work, name + ".log")))
            cpu[name] += usage.ru_utime + usage.ru_stime
    return {name: PROCESSES * len(files) / max(seconds, 1e-9) for name, seconds in cpu.items()}


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    root = tree_layout.ROOT
    out = os.path.abspath(args.out)
    try:
        fault_list = faults.load(args.faults)
    except faults.FaultError as e:
        print("canary_cost: %s" % e, file=sys.stderr)
        return 2
    supervisor = processes.Supervisor()
    work = os.path.join(out, "work")
    try:
        workshop = b.Workshop(root, work, supervisor)
    except b.TreeError as e:
        print("canary_cost: %s" % e, file=sys.stderr)
        return 2
    free = cores.free()
    if len(free) < 2:
        print("canary_cost: two free cores are needed, %d are free" % len(free), file=sys.stderr)
        return 1
    old = supervisor.catch_signals()
    lines, summary, failed = [], [], False
    try:
        os.makedirs(work, exist_ok=True)
        for fault in fault_list:
            build = builds.AFL_SANITIZE if fault.sanitizer_only else builds.AFL
            binaries = {"with": b.harness(workshop.build(fault, build, len(free)), fault.target),
                        "without": b.harness(workshop.build(fault, build, len(free), canary_off=True), fault.target)}
            ratios, rates_with, rates_without = [], [], []
            corpus = os.path.join(workshop.tree(fault), tree_layout.CORPUS)
            for k in range(1, args.rounds + 1):
                supervisor.check()
                pair = free[:2] if k % 2 else free[1::-1]
                round_dir = os.path.join(out, "runs", fault.name, str(k))
                os.makedirs(round_dir, exist_ok=True)
                record = os.path.join(round_dir, canary.RECORD_NAME)
                canary.create(record)
                rates = replay_pair(binaries, corpus, pair, record, round_dir)
                if canary.read(record)[0] is None:
                    raise b.BuildError("the canary of %s recorded nothing on the seeds: it measures nothing"
                                       % fault.name)
                ratio = rates["with"] / rates["without"]
                ratios.append(ratio)
                rates_with.append(rates["with"])
                rates_without.append(rates["without"])
                lines.append([fault.name, build, str(k), "%.0f" % rates["with"], "%.0f" % rates["without"],
                              "%.4f" % ratio])
                print("\t".join(lines[-1]), file=sys.stderr, flush=True)
            median, ok = verdict(ratios)
            failed = failed or not ok
            summary.append([fault.name, build, str(args.rounds), "%.0f" % statistics.median(rates_with),
                            "%.0f" % statistics.median(rates_without), "%.4f" % median, "yes" if ok else "no"])
    except (b.BuildError, b.TreeError, canary.CanaryError, OSError) as e:
        print("canary_cost: %s" % e, file=sys.stderr)
        return 1
    except processes.Stopped:
        return 128 + (supervisor.stop_signal or signal.SIGTERM)
    finally:
        supervisor.stop_all(grace=5)
        for signum, handler in old.items():
            signal.signal(signum, handler)
    text = "\t".join(COLUMNS) + "\n" + "".join("\t".join(line) + "\n" for line in lines)
    atomic_file.write_atomically(os.path.join(out, "canary-cost-runs.tsv"), text)
    text = "\t".join(SUMMARY) + "\n" + "".join("\t".join(line) + "\n" for line in summary)
    atomic_file.write_atomically(os.path.join(out, "canary-cost.tsv"), text)
    sys.stdout.write(text)
    return 1 if failed else 0
