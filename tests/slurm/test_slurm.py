"""The kit on a real Slurm cluster of one node (one_node_cluster.py): the
benchmark through --slurm against the same run made here, a killed task,
a stopped benchmark, a campaign of two tasks. Run as root; skipped, saying
why, otherwise. A cluster that does not come up fails.

    /usr/bin/python3 -m pytest -rs tests/slurm -q

Everything goes under SLURM_TEST_DIR, by default a fresh directory in /tmp
that is removed at the end when every test passed (two runs at once, as
root, must not remove each other's clusters and trials).
"""
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True

import one_node_cluster  # noqa: E402

MADE_BASE = not os.environ.get("SLURM_TEST_DIR") and one_node_cluster.why_not_here() is None
BASE = tempfile.mkdtemp(prefix="recdump-slurm-test.", dir="/tmp") if MADE_BASE else \
    os.environ.get("SLURM_TEST_DIR", "")
FAULTS = ("shallow-char", "int32-compare")
SECONDS = 20
WAIT = 600

pytestmark = pytest.mark.skipif(one_node_cluster.why_not_here() is not None,
                                reason=one_node_cluster.why_not_here() or "")


@pytest.fixture(scope="module", autouse=True)
def base(request):
    yield BASE
    if MADE_BASE and request.session.testsfailed == 0:
        shutil.rmtree(BASE, ignore_errors=True)
    elif MADE_BASE:
        print("\nthe Slurm tests' files are in %s" % BASE)


@pytest.fixture(scope="module")
def cluster(base):
    # Asks for base so that it is stopped before base is removed, which
    # pytest does not order by itself for an autouse fixture.
    with one_node_cluster.OneNodeCluster(os.path.join(base, "clusters")) as c:
        yield c
        # No test leaves a job behind for the next.
        assert c.jobs() == []


@pytest.fixture(scope="module")
def faults_dir():
    path = os.path.join(BASE, "faults")
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    for name in FAULTS:
        shutil.copy(os.path.join(ROOT, "fuzz", "faults", name + ".patch"), path)
    return path


def bench_argv(out, faults_dir, *extra, trials=2, configs="afl"):
    return [os.path.join(ROOT, "fuzz", "bugbench"), "--faults", faults_dir, "--trials", str(trials), "--seconds",
            str(SECONDS), "--configs", configs, "--out", out] + list(extra)


def fresh(name):
    path = os.path.join(BASE, name)
    shutil.rmtree(path, ignore_errors=True)
    return path


def rows(path, columns):
    with open(path, encoding="utf-8") as f:
        lines = [line.rstrip("\n").split("\t") for line in f]
    return lines[0], [tuple(r[:columns]) for r in lines[1:]]


def wait_until(what, check, timeout, proc=None):
    deadline = time.monotonic() + timeout
    while not check():
        if proc is not None and proc.poll() is not None:
            raise AssertionError("the benchmark ended (status %s) before %s" % (proc.returncode, what))
        if time.monotonic() > deadline:
            raise AssertionError("no %s within %d s" % (what, timeout))
        time.sleep(0.5)


def queue(cluster):
    out = subprocess.run(["squeue", "--noheader", "--array", "--format=%i %T %j"], capture_output=True, text=True,
                         env=cluster.env(), timeout=30, check=True)
    return [line.split() for line in out.stdout.splitlines() if line.strip()]


def fuzzing(task):
    """Whether an afl-fuzz of the Slurm task TASK (ARRAYJOB_INDEX) runs."""
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                if os.path.basename(f.read().split(b"\0")[0]) != b"afl-fuzz":
                    continue
            with open("/proc/%s/environ" % entry, "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        job, index = task.split("_")
        if b"SLURM_ARRAY_JOB_ID=" + job.encode() in env and b"SLURM_ARRAY_TASK_ID=" + index.encode() in env:
            return True
    return False


class Bench:
    """A benchmark run in the background, its output kept, ended at the end
    whatever happened."""

    def __init__(self, argv, env, log):
        self.log_path = log
        self.log = open(log, "w")
        self.proc = subprocess.Popen(argv, env=env, stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, start_new_session=True)

    def wait(self, timeout=WAIT):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the benchmark did not end within %d s: %s" % (timeout, self.text()[-2000:]))

    def text(self):
        self.log.flush()
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.log.close()


def scratch():
    """The node's scratch directory of the tests' tasks (TMPDIR, which sbatch
    passes on to them)."""
    path = os.path.join(BASE, "scratch")
    os.makedirs(path, exist_ok=True)
    return path


@pytest.fixture
def bench_run(cluster):
    runs = []

    def start(argv, log):
        b = Bench(argv, cluster.env(TMPDIR=scratch()), log)
        runs.append(b)
        return b

    yield start
    for b in runs:
        b.close()
    # Whatever a test did, its jobs are gone before the next starts.
    subprocess.run(["scancel", "--user=%d" % os.getuid()], env=cluster.env(), timeout=30)
    wait_until("empty queue", lambda: not queue(cluster), 120)


@pytest.fixture(scope="module")
def local_run(faults_dir):
    """The benchmark run here: what --slurm must match, and the builds that
    the other runs take over rather than make again."""
    out = fresh("local")
    done = subprocess.run(bench_argv(out, faults_dir), capture_output=True, text=True, timeout=WAIT)
    assert done.returncode == 0, done.stdout + done.stderr
    return out


def with_builds_of(local, name):
    """A new OUT holding the local run's trees and builds (current, so not
    made again) and nothing else of it."""
    out = fresh(name)
    os.makedirs(os.path.join(out, "work"))
    for sub in ("trees", "builds"):
        shutil.copytree(os.path.join(local, "work", sub), os.path.join(out, "work", sub), symlinks=True)
    with open(os.path.join(out, ".bugbench"), "w") as f:
        f.write("made by fuzz/bugbench\n")
    return out


def test_slurm_run_has_the_rows_and_columns_of_a_local_run(cluster, faults_dir, local_run, bench_run):
    out = with_builds_of(local_run, "slurm")
    b = bench_run(bench_argv(out, faults_dir, "--slurm", "--partition", one_node_cluster.PARTITION,
                             "--account", "recdump", "--slurm-arg=--comment=bugbench test"),
                  os.path.join(BASE, "slurm.log"))
    assert b.wait() == 0, b.text()
    text = b.text()
    assert "must be on a file system that the nodes share" in text
    assert "built in" in text and "builds of" in text
    for name, columns in (("results.tsv", 3), ("summary.tsv", 3)):
        assert rows(os.path.join(out, name), columns) == rows(os.path.join(local_run, name), columns), name
    assert os.path.getsize(os.path.join(out, "index.html")) > 0
    # Progress while the array ran, and at its end.
    assert re.search(r"slurm: \d+ pending, [1-9]\d* running, \d+ done of 4", text), text
    assert "slurm: 0 pending, 0 running, 4 done of 4" in text, text
    # Each trial says where it ran, on CPUs Slurm gave its task, and none is
    # left in the scratch directory.
    for path in glob.glob(os.path.join(out, "trials", "*", "*", "*", "result.json")):
        with open(path) as f:
            record = json.load(f)
        where = record["slurm"]
        assert where["node"] == cluster.node and where["job"] and where["array_task"] is not None, record
        assert len(where["cpus"]) == 1, record
    assert len(glob.glob(os.path.join(out, "trials", "*", "*", "*", "result.json"))) == 2 * len(FAULTS)
    for log in glob.glob(os.path.join(out, "trials", "*", "*", "*", "trial.log")):
        with open(log) as f:
            assert "-o %s/bugbench-" % scratch() in f.read(), "%s: the trial did not run in the scratch directory" % log
    assert os.listdir(scratch()) == [], "the trials left something in the scratch directory"
    assert glob.glob(os.path.join(out, "trials", "*", "*", "*", "afl", "main", "fuzzer_stats")), \
        "each trial's findings and output are copied back"
    # Run again into the same OUT: nothing to submit.
    again = subprocess.run(bench_argv(out, faults_dir, "--slurm"), capture_output=True, text=True, env=cluster.env(),
                           timeout=WAIT)
    assert again.returncode == 0, again.stderr
    assert "already and kept" in again.stderr and "slurm: job" not in again.stderr, again.stderr


def running_task(cluster, index):
    """The task id of the running task of array index INDEX of a bugbench-afl
    job, or None."""
    for task, state, job_name in queue(cluster):
        if job_name == "bugbench-afl" and state == "RUNNING" and task.endswith("_%d" % index):
            return task
    return None


def kill_in_the_middle(cluster, index, proc):
    """scancel of the task of array index INDEX once its afl-fuzz runs;
    returns its id."""
    task = []
    wait_until("running task %d" % index, lambda: task.append(running_task(cluster, index)) or task[-1], 180, proc)
    wait_until("fuzzing in task %s" % task[-1], lambda: fuzzing(task[-1]), 60, proc)
    subprocess.run(["scancel", task[-1]], env=cluster.env(), timeout=30, check=True)
    return task[-1]


def test_a_killed_task_is_submitted_again_and_a_second_kill_is_an_error(cluster, faults_dir, local_run, bench_run):
    # Two trials of a fault that afl does not find in T, so that both run
    # their whole time: trial 1 (array index 0) is killed twice, trial 2
    # (index 1) once.
    out = with_builds_of(local_run, "killed")
    one = os.path.join(BASE, "one-fault")
    shutil.rmtree(one, ignore_errors=True)
    os.makedirs(one)
    shutil.copy(os.path.join(faults_dir, "int32-compare.patch"), one)
    b = bench_run(bench_argv(out, one, "--slurm", trials=2), os.path.join(BASE, "killed.log"))
    first = {index: kill_in_the_middle(cluster, index, b.proc) for index in (0, 1)}
    wait_until("both submitted again", lambda: b.text().count("submitted again") == 2, 120, b.proc)
    second = kill_in_the_middle(cluster, 0, b.proc)
    assert second.split("_")[0] != first[0].split("_")[0]
    assert b.wait() == 1, b.text()
    text = b.text()
    assert "afl on int32-compare, trial 1: lost 2 times with no result: task %s CANCELLED" % first[0] in text, text
    assert "task %s CANCELLED" % second in text, text
    assert not os.path.exists(os.path.join(out, "results.tsv")), "an error is never a result"
    # The trial killed once has its result, from the task it was submitted again as.
    with open(os.path.join(out, "trials", "int32-compare", "afl", "2", "result.json")) as f:
        record = json.load(f)
    assert record["result"]["found"] is False and record["slurm"]["array_task"] == 1, record
    assert record["slurm"]["array_job"] not in (first[0].split("_")[0], first[1].split("_")[0]), record
    assert not os.path.exists(os.path.join(out, "trials", "int32-compare", "afl", "1", "result.json"))
    assert not queue(cluster)
    # Each task, killed or not, removed its scratch directory.
    assert os.listdir(scratch()) == []


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_a_stopped_benchmark_leaves_no_job(cluster, faults_dir, local_run, bench_run, signum):
    out = with_builds_of(local_run, "stopped-%d" % signum)
    b = bench_run(bench_argv(out, faults_dir, "--slurm"), os.path.join(BASE, "stopped.log"))
    wait_until("running task", lambda: running_task(cluster, 0), 180, b.proc)
    # To its process group, as a Ctrl-C in the terminal sends it: Slurm's
    # commands that the benchmark runs at that moment must not get it.
    os.killpg(b.proc.pid, signum)
    assert b.wait(120) == 128 + signum, b.text()
    assert "cancelling" in b.text()
    assert not queue(cluster)


def test_an_out_the_nodes_cannot_see_is_refused(cluster, faults_dir, local_run):
    if subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode != 0:
        pytest.skip("unshare --mount cannot run here (no CAP_SYS_ADMIN): no OUT of this host's own to refuse")
    # OUT on a file system of the submitting host's own: a tmpfs mounted in
    # a mount namespace that the node (slurmd, outside it) does not share.
    out = fresh("unshared")
    os.makedirs(out)
    script = 'mount -t tmpfs unshared "$1" && cp -a "$2/work" "$1/work" && touch "$1/.bugbench" && shift 2 && exec "$@"'
    done = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", out, local_run]
                          + bench_argv(out, faults_dir, "--slurm"), capture_output=True, text=True, env=cluster.env(),
                          timeout=WAIT)
    assert done.returncode == 1, done.stderr
    assert "could not see %s" % out in done.stderr and "share" in done.stderr, done.stderr
    assert "slurm: job" in done.stderr and "min each" not in done.stderr, done.stderr
    assert not queue(cluster)


def test_a_campaign_of_two_tasks_syncs_between_them(cluster):
    campaign = fresh("campaign")
    log = os.path.join(BASE, "campaign.out")
    # Two CPUs a task where the node has them: with one, srun's own default
    # would give each task its own CPU whatever the job script passed on.
    per_task = 2 if len(os.sched_getaffinity(0)) >= 4 else 1
    job = subprocess.run(["sbatch", "--parsable", "--ntasks=2", "--cpus-per-task=%d" % per_task, "--time=20",
                          "--output=" + log, os.path.join("fuzz", "slurm", "campaign.sbatch"), campaign, "30"],
                         cwd=ROOT, env=cluster.env(), capture_output=True, text=True, timeout=60)
    assert job.returncode == 0, job.stderr
    wait_until("end of the campaign job", lambda: not queue(cluster), WAIT)
    with open(log, errors="replace") as f:
        text = f.read()
    assert "srun: error" not in text, text[-3000:]
    hosts = ("task0", "task1")
    # Each task on the CPUs it was given, not both on all the job's.
    cpus = {host: set(c.split(",")) for host, c in
            re.findall(r"slurm_campaign: (task\d) on \S+, CPUs ([0-9,]+), into", text)}
    assert sorted(cpus) == list(hosts) and all(len(c) == per_task for c in cpus.values()) and \
        not cpus["task0"] & cpus["task1"], cpus
    for me, other in (hosts, hosts[::-1]):
        synced = os.path.join(campaign, "main-" + me, ".synced", "main-" + other)
        assert os.path.exists(synced), "main-%s never looked at main-%s's queue: %s" % (me, other, text[-3000:])
        with open(synced, "rb") as f:
            seen = int.from_bytes(f.read(4), "little")
        assert seen > 0, "main-%s examined none of main-%s's queue" % (me, other)
    with open(os.path.join(campaign, "manifest.json")) as f:
        runs = json.load(f)["runs"]
    assert sorted(r["host"] for r in runs) == list(hosts), runs
    assert all(r["instances"] and r["status"] is not None for r in runs), runs
    assert "fuzz/triage.sh" in text, text[-3000:]


def test_the_cluster_leaves_nothing_behind_even_when_its_body_raises():
    base = os.path.join(BASE, "leftovers")
    with pytest.raises(RuntimeError):
        with one_node_cluster.OneNodeCluster(base) as c:
            directory = c.dir
            pids = [p.pid for p in c.procs.values()]
            job = subprocess.run(["sbatch", "--parsable", "--wrap", "sleep 600", "--output=/dev/null"],
                                 env=c.env(), capture_output=True, text=True, timeout=60, check=True).stdout.strip()
            wait_until("running job", lambda: any(t == job and s == "RUNNING" for t, s, _ in queue(c)), 60)
            assert one_node_cluster.leftovers(directory)
            raise RuntimeError("the body failed")
    assert one_node_cluster.leftovers(directory) == []
    for pid in pids:
        assert not os.path.exists("/proc/%d" % pid) or open("/proc/%d/stat" % pid).read().split()[2] == "Z"


def test_the_cluster_comes_up_under_a_directory_closed_to_others():
    # As a checkout or SLURM_TEST_DIR under /root is.
    closed = os.path.join(BASE, "closed")
    shutil.rmtree(closed, ignore_errors=True)
    os.makedirs(closed)
    os.chmod(closed, 0o700)
    with one_node_cluster.OneNodeCluster(os.path.join(closed, "clusters")) as c:
        done = subprocess.run(["srun", "--time=1", "true"], env=c.env(), capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
    assert one_node_cluster.leftovers(c.dir) == []
    assert not os.path.exists(c.socket_dir), "munged's socket outlived the cluster"


CLUSTER_UNTIL_SIGNALLED = """
import signal, subprocess, sys, time
# A Ctrl-C as a terminal's: a shell's background job starts with SIGINT
# ignored, which its children inherit, the test's among them.
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.path.insert(0, %r)
import one_node_cluster
with one_node_cluster.OneNodeCluster(sys.argv[1]) as c:
    job = subprocess.run(["sbatch", "--parsable", "--wrap", "sleep 600", "--output=/dev/null"], env=c.env(),
                         capture_output=True, text=True, timeout=60, check=True).stdout.strip()
    deadline = time.monotonic() + 60
    while "RUNNING" not in subprocess.run(["squeue", "-h", "-j", job, "-o", "%%T"], env=c.env(), capture_output=True,
                                          text=True, timeout=30).stdout:
        assert time.monotonic() < deadline, "job %%s never ran" %% job
        time.sleep(0.2)
    print(c.dir, flush=True)
    time.sleep(600)
""" % HERE


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_the_cluster_leaves_nothing_behind_when_its_process_is_signalled(signum):
    # What a Ctrl-C, a CI job's timeout or a closed terminal does to the tests.
    proc = subprocess.Popen([sys.executable, "-c", CLUSTER_UNTIL_SIGNALLED, os.path.join(BASE, "signalled")],
                            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True, start_new_session=True)
    directory = proc.stdout.readline().strip()
    try:
        assert directory and one_node_cluster.leftovers(directory), "the cluster did not come up with its job"
        proc.send_signal(signum)
        proc.wait(180)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        left = one_node_cluster.leftovers(directory) if directory else []
        for pid in left:
            os.kill(pid, signal.SIGKILL)
    assert left == [], "the cluster's processes outlived it after signal %d" % signum
