"""fuzz/bugbench --slurm's dealings with Slurm's commands that the one-node
cluster cannot make happen on demand: a queue that does not answer, a
cancel that fails. The cluster tests (tests/slurm) run the rest for real."""
import os
import stat

import pytest

from fuzzkit.bench import slurm as slurm_bench


class Queue:
    """Slurm's queue as slurm_bench.Slurm shows it: the reads numbered in
    FAILING_READS fail (squeue unreachable); a cancelled job stays LINGER
    answered reads (completing) before it leaves; the first CANCEL_FAILURES
    scancels fail."""

    def __init__(self, jobs, failing_reads=(), linger=0, cancel_failures=0):
        self.queued = {j: None for j in jobs}  # job: answered reads left once cancelled
        self.failing_reads = set(failing_reads)
        self.linger = linger
        self.cancel_failures = cancel_failures
        self.reads = 0
        self.cancels = []

    def queue(self):
        self.reads += 1
        if self.reads in self.failing_reads:
            raise slurm_bench.SlurmError("squeue did not answer within 60 s")
        shown = {"%s_0" % j: ("RUNNING" if left is None else "COMPLETING", "node1") for j, left in self.queued.items()}
        for j, left in list(self.queued.items()):
            if left is not None:
                if left == 0:
                    del self.queued[j]
                else:
                    self.queued[j] = left - 1
        return shown

    def cancel(self, jobs):
        self.cancels.append(sorted(jobs))
        if len(self.cancels) <= self.cancel_failures:
            raise slurm_bench.SlurmError("scancel failed (status 1): Unable to contact slurm controller")
        for j in jobs:
            if j in self.queued and self.queued[j] is None:
                self.queued[j] = self.linger


@pytest.fixture(autouse=True)
def no_waiting(monkeypatch):
    monkeypatch.setattr(slurm_bench.time, "sleep", lambda s: None)


@pytest.mark.parametrize("failing_reads, linger, cancel_failures", [
    pytest.param((), 0, 0, id="queue-answers"),
    pytest.param((1,), 0, 0, id="queue-unreadable-before-the-cancel"),
    pytest.param((2, 3), 2, 0, id="queue-unreadable-while-the-jobs-complete"),
    pytest.param((), 3, 2, id="cancel-fails-twice"),
])
def test_every_job_of_the_run_is_cancelled_and_gone_from_the_queue(failing_reads, linger, cancel_failures):
    q = Queue({"101", "102"}, failing_reads, linger, cancel_failures)
    said = []
    slurm_bench.cancel_jobs(q, {"101", "102", "99"}, said.append, timeout=5)
    assert q.queued == {}, "jobs left in the queue: %s (%s)" % (q.queued, said)


def test_jobs_that_never_leave_the_queue_are_named_with_how_to_cancel_them():
    q = Queue({"101"}, failing_reads=range(1, 10 ** 6))
    said = []
    slurm_bench.cancel_jobs(q, {"101"}, said.append, timeout=0)
    assert said and "scancel 101" in said[-1], said


def test_slurms_commands_do_not_take_the_terminals_ctrl_c(tmp_path):
    # Ctrl-C reaches the whole foreground process group: an sbatch that got it
    # could submit a job and die before printing its id, a job that nothing
    # would cancel. A command of their own session is out of that group.
    sbatch = tmp_path / "sbatch"
    sbatch.write_text("#!/bin/sh\nps -o sid= -p $$\n")
    sbatch.chmod(sbatch.stat().st_mode | stat.S_IXUSR)
    slurm = slurm_bench.Slurm([], env=dict(os.environ, PATH="%s:%s" % (tmp_path, os.environ["PATH"])))
    session = slurm.submit(str(tmp_path / "job.py"), "probe", 1, "5", "/dev/null")
    assert int(session) != os.getsid(0)


def parse(*argv):
    import argparse
    parser = argparse.ArgumentParser()
    slurm_bench.add_arguments(parser)
    args = parser.parse_args(list(argv))
    slurm_bench.check_arguments(parser, args)
    return slurm_bench.site_options(args)


@pytest.mark.parametrize("argv, expected", [
    pytest.param(["--slurm", "--partition", "short", "--slurm-arg=--qos=short", "--slurm-arg=-N1"],
                 ["--partition=short", "--qos=short", "-N1"], id="options"),
    pytest.param(["--slurm", "--slurm-arg=--time=90"], ["--time=90"], id="time-replaced"),
    pytest.param(["--slurm", "--slurm-arg=short"], "not an sbatch option", id="a-word-sbatch-takes-for-the-script"),
    pytest.param(["--slurm", "--slurm-arg=/tmp/other.sh"], "not an sbatch option", id="another-script"),
    pytest.param(["--slurm", "--slurm-arg=--array=0-99"], "sets --array itself", id="array"),
    pytest.param(["--slurm", "--slurm-arg=-o/tmp/x"], "sets -o itself", id="short-output"),
    pytest.param(["--slurm", "--slurm-arg=--wrap=sleep 1"], "sets --wrap itself", id="wrap"),
    pytest.param(["--slurm-arg=--qos=short"], "go with --slurm", id="without-slurm"),
])
def test_slurm_arguments(argv, expected, capsys):
    if isinstance(expected, list):
        assert parse(*argv) == expected
        return
    with pytest.raises(SystemExit) as e:
        parse(*argv)
    assert e.value.code == 2 and expected in capsys.readouterr().err


def test_the_campaigns_builds_are_made_for_every_size_of_kit_on_a_fault(tmp_path, monkeypatch):
    # kit-1 fuzzes the ASan+UBSan CMPLOG build, kit-4 the plain CMPLOG one:
    # what one size builds is not what another runs, and a build left out
    # here is made on the nodes, in the one tree, by every task at once.
    from types import SimpleNamespace

    from fuzzkit.bench import configs
    from fuzzkit.bench import faults
    from fuzzkit.campaign import run as campaign

    made = []
    monkeypatch.setattr(campaign.Campaign, "prepare", lambda self: made.append((self.opts.out, self.opts.jobs)))
    fault = faults.Fault("f1", "f1.patch")
    trials = [("f1", c, n) for c in ("kit-1", "kit-4", "afl") for n in (1, 2)]
    checked = SimpleNamespace(out=str(tmp_path / "out"),
                              plans={("f1", c): configs.plan(c, fault, str(tmp_path)) for c in ("kit-1", "kit-4", "afl")})
    bench = SimpleNamespace(workshop=SimpleNamespace(tree=lambda f: str(tmp_path / "tree")), supervisor=None)
    slurm_bench.build_campaigns(SimpleNamespace(seconds=60), bench, checked, trials)
    assert sorted(jobs for _, jobs in made) == [1, 4]
    assert {out for out, _ in made} == {os.path.join(checked.out, slurm_bench.SLURM_DIR, "builds", "f1")}
