"""One task of fuzz/bugbench --slurm's job arrays: one trial, on a node.

The trial runs in the node's scratch directory ($SLURM_TMPDIR, else
$TMPDIR, else /tmp) exactly as a local trial runs, on the CPUs that Slurm
bound the task to, with the trees and builds in OUT/work. Then its
directory is copied into OUT/trials/FAULT/CONFIG/N/ and result.json is
written there last, whole, saying where it ran (node, job, array task,
CPUs). A trial that cannot run leaves its reason in OUT/work/slurm/errors
for the benchmark to report; one stopped by Slurm (scancel, its time limit,
a preemption) leaves nothing but what the benchmark sees as lost.
"""
import json
import os
import shutil
import signal
import socket
import stat
import sys
import tempfile
import traceback

from fuzzkit.slurm_node import scratch_base
from fuzzkit import atomic_file
from fuzzkit.bench import fault_builds as bench_builds
from fuzzkit.bench import configs as bench_configs
from fuzzkit.bench import records as bench_records
from fuzzkit.bench import trials as bench_trials
from fuzzkit.bench import run as bugbench
from fuzzkit.bench import faults
from fuzzkit import processes
from fuzzkit.bench import slurm as slurm_bench


class NodeWorkshop(bench_builds.Workshop):
    """The trees and builds that the benchmark made in OUT/work, as they
    are: a task never makes one."""

    def __init__(self, work, supervisor):  # noqa: super().__init__ would read the checkout
        self.work = work
        self.supervisor = supervisor

    def tree(self, fault):
        return self.tree_dir(bench_builds.CLEAN if fault is None else fault.name)

    def build(self, fault, kind, jobs=1):
        raise bench_builds.BuildError("a Slurm task makes no build")


def where(cores):
    env = os.environ
    task = env.get("SLURM_ARRAY_TASK_ID")
    return {"node": env.get("SLURMD_NODENAME") or socket.gethostname(),
            "job": env.get("SLURM_JOB_ID"), "array_job": env.get("SLURM_ARRAY_JOB_ID"),
            "array_task": None if task is None else int(task), "cpus": cores}


def copy_back(scratch_trial, final):
    """Copies the trial's directory to FINAL through a name beside it that
    no reader takes for a trial; an earlier try's leftovers there are set
    aside first."""
    parent = os.path.dirname(final)
    os.makedirs(parent, exist_ok=True)
    partial = os.path.join(parent, ".%s.%s.partial" % (os.path.basename(final), os.environ.get("SLURM_JOB_ID", "x")))
    shutil.rmtree(partial, ignore_errors=True)

    def special(directory, names):
        # A FIFO or socket a fuzzer left would block or fail the copy.
        return [n for n in names if not (os.path.islink(os.path.join(directory, n)) or
                                         stat.S_ISREG(os.lstat(os.path.join(directory, n)).st_mode) or
                                         stat.S_ISDIR(os.lstat(os.path.join(directory, n)).st_mode))]

    shutil.copytree(scratch_trial, partial, symlinks=True, ignore=special)
    if os.path.lexists(final):
        out = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(final))))
        bench_records.set_aside(out, final)
    os.rename(partial, final)


def main(manifest_path):
    with open(manifest_path, encoding="utf-8") as f:
        manifest = json.load(f)
    index = int(os.environ["SLURM_ARRAY_TASK_ID"])
    entry = manifest["trials"][index]
    out = manifest["out"]
    f = entry["fault"]
    fault = faults.Fault(f["name"], f["path"], f["target"], f["sanitizer_only"], f["summary"])
    config, n = entry["config"], entry["trial"]
    identity = bench_records.Identity.from_dict(entry["identity"])
    final = bench_records.trial_dir(out, fault.name, config, n)
    label = "%s on %s, trial %d" % (config, fault.name, n)

    def fail(text):
        atomic_file.write_atomically(slurm_bench.error_file(out, fault.name, config, n), text + "\n")
        print("bugbench task: %s: %s" % (label, text), file=sys.stderr, flush=True)
        return 1

    if os.path.exists(os.path.join(final, bench_records.RESULT)):
        return 0
    supervisor = processes.Supervisor()
    old = supervisor.catch_signals()
    scratch = tempfile.mkdtemp(prefix="bugbench-%s." % os.environ.get("SLURM_JOB_ID", "task"), dir=scratch_base())
    try:
        work = manifest["work"]
        plan = bench_configs.plan(config, fault, os.path.join(work, "trees", bench_builds.CLEAN))
        cores = sorted(os.sched_getaffinity(0))
        given = int(os.environ.get("SLURM_CPUS_PER_TASK") or os.environ.get("SLURM_CPUS_ON_NODE") or len(cores))
        if len(cores) > given:
            return fail("the task may run on %d CPUs but was given %d: Slurm does not bind its tasks "
                        "(TaskPlugin=task/affinity or task/cgroup), and the trial runs on none it picks itself"
                        % (len(cores), given))
        if len(cores) < plan.cores:
            return fail("%s needs %d CPUs and the task has %d" % (config, plan.cores, len(cores)))
        place = where(cores)
        bench = bugbench.Bench(supervisor, NodeWorkshop(work, supervisor), manifest["limit"])
        bench.tmp = os.path.join(scratch, "tmp")
        os.makedirs(bench.tmp)
        trial_dir = os.path.join(scratch, str(n))
        bench_records.start(trial_dir, identity)
        print("bugbench task: %s on %s, CPUs %s, in %s" % (label, place["node"], ",".join(map(str, cores)),
                                                           trial_dir), file=sys.stderr, flush=True)
        try:
            trial = bench_trials.Trial(bench, plan, n, cores, trial_dir)
            found, seconds = trial.run()
        except bench_trials.TrialError as e:
            if supervisor.stop_signal is not None:
                raise processes.Stopped() from e
            copy_back(trial_dir, final)
            return fail(str(e))
        supervisor.check()
        copy_back(trial_dir, final)
        bench_records.finish(final, identity, {"found": found, "seconds": seconds, "reached_s": trial.reached_s,
                                               "triggered_s": trial.triggered_s}, host=place["node"], slurm=place)
        print("bugbench task: %s: %s" % (label, "found in %.3f s" % seconds if found else "not found"),
              file=sys.stderr, flush=True)
        return 0
    except processes.Stopped:
        print("bugbench task: %s: stopped" % label, file=sys.stderr, flush=True)
        return 128 + (supervisor.stop_signal or signal.SIGTERM)
    except Exception as e:  # noqa: BLE001 - any failure is the trial's error, never a lost task run again
        if supervisor.stop_signal is not None:
            return 128 + supervisor.stop_signal
        traceback.print_exc()
        known = (bench_builds.BuildError, bench_configs.ConfigError, bench_records.RecordError, OSError)
        return fail(str(e) if isinstance(e, known) else "%s: %s (the traceback is in the task's output)"
                    % (type(e).__name__, e))
    finally:
        supervisor.stopping.set()
        # Slurm kills what is left of a cancelled task KillWait seconds after
        # its SIGTERM (30 by default): the scratch directory goes before that.
        supervisor.stop_all(grace=2)
        for s, h in old.items():
            signal.signal(s, h)
        shutil.rmtree(scratch, ignore_errors=True)
