"""The runner end to end, on fake engines and builds: its outputs, and what
it must never do."""
import csv
import errno
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

import bench_fakes as fakes
from fuzzkit.bench import records as bench_records
from fuzzkit.bench import report as bench_report
from fuzzkit import cores
from fuzzkit.bench import run as bugbench

FUZZ = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fuzz")


@pytest.fixture
def bench(tmp_path, monkeypatch):
    base = str(tmp_path)
    repo, faults, tools, marker = fakes.make_tree(base)
    monkeypatch.setenv("PATH", tools + os.pathsep + os.environ["PATH"])
    monkeypatch.setenv("HOME", os.path.join(base, "home"))
    monkeypatch.delenv("FAKE_FINDING", raising=False)
    monkeypatch.delenv("FAKE_AFL_FAIL", raising=False)
    # The cores that running fuzzers hold are those of the whole machine:
    # another test's real fuzzer, bound to one of a 2-core machine's cores,
    # must not leave this benchmark of stand-ins none.
    monkeypatch.setattr(cores, "held", lambda: set())
    out = os.path.join(base, "out")

    def run(configs="afl", trials=1, seconds=3, builder=None, out=out, jobs=1, faults=faults, root=repo):
        argv = ["--faults", faults, "--trials", str(trials), "--seconds", str(seconds), "--configs", configs,
                "--out", out, "--jobs", str(jobs)]
        return bugbench.main(argv, builder=builder or fakes.FakeBuilder(marker), root=root)

    run.base, run.out, run.marker, run.repo, run.faults = base, out, marker, repo, faults
    yield run
    left = fakes.processes_with(marker)
    for pid in left:  # so that a failure here leaves nothing behind either
        os.kill(pid, signal.SIGKILL)
    assert left == [], "a process of the benchmark outlived it"


def rows(path):
    with open(path, newline="") as f:
        return list(csv.reader(f, delimiter="\t"))


def columns(path):
    """The lines of a TSV after its header, as {column: value}."""
    with open(path, newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def pick(row, *names):
    return [row[n] for n in names]


def test_found_findings_and_the_columns(bench, monkeypatch):
    monkeypatch.setenv("FAKE_FINDING", "BOOM")
    assert bench("afl,libfuzzer", trials=2) == 0
    results = rows(os.path.join(bench.out, "results.tsv"))
    assert results[0] == bench_report.RESULT_COLUMNS
    by = {(r[1], r[2]): r for r in results[1:]}
    assert sorted(by) == [("afl", "1"), ("afl", "2"), ("libfuzzer", "1"), ("libfuzzer", "2")]
    # Each from when its file appeared, since the engine was started: the
    # fake afl-fuzz writes its crash after 0.3 s (its name says 1.5 s, which
    # is afl-fuzz's own clock and not the trial's), libFuzzer after 0.9 s.
    assert by["afl", "1"][3] == "1" and 0.3 <= float(by["afl", "1"][4]) < 1.2
    assert 0.9 <= float(by["libfuzzer", "1"][4]) < 2.0
    summary = rows(os.path.join(bench.out, "summary.tsv"))
    assert summary[0] == bench_report.SUMMARY_COLUMNS
    afl, libfuzzer = columns(os.path.join(bench.out, "summary.tsv"))
    assert pick(afl, "fault", "config", "trials", "found") == ["boom", "afl", "2", "2"]
    assert 0.3 <= float(afl["median_s"]) < 1.2 and pick(afl, "p", "a12") == ["", ""]
    # libFuzzer's fake finds it later than afl-fuzz's, in every trial.
    assert pick(libfuzzer, "config", "trials", "found") == ["libfuzzer", "2", "2"] and float(libfuzzer["a12"]) == 0.0
    assert os.path.exists(os.path.join(bench.out, "survival-boom.png"))
    assert "survival-boom.png" in open(os.path.join(bench.out, "index.html")).read()


@pytest.mark.parametrize("finding, canary_at, reached, triggered, gap", [
    ("BOOM", "0.1,0.2", (0.1, 0.9), (0.2, 1.0), "0"),
    # Triggered and never found: a gap in the oracle, which the summary shows.
    ("harmless", "0.1,0.2", (0.1, 0.9), (0.2, 1.0), "1"),
    # Reached and never triggered: where the fuzzer could not solve the condition.
    ("harmless", "0.1,", (0.1, 0.9), None, "0"),
], ids=["found", "triggered-not-found", "reached-only"])
def test_the_canary_columns(bench, monkeypatch, finding, canary_at, reached, triggered, gap):
    monkeypatch.setenv("FAKE_FINDING", finding)
    monkeypatch.setenv("FAKE_CANARY", canary_at)
    assert bench("afl", trials=2) == 0
    for result in columns(os.path.join(bench.out, "results.tsv")):
        assert reached[0] <= float(result["reached_s"]) < reached[1]
        if triggered is None:
            assert result["triggered_s"] == ""
        else:
            assert triggered[0] <= float(result["triggered_s"]) < triggered[1]
    summary, = columns(os.path.join(bench.out, "summary.tsv"))
    assert pick(summary, "reached", "triggered", "oracle_gap") == ["2", "0" if triggered is None else "2",
                                                                    "0" if gap == "0" else "2"]
    assert reached[0] <= float(summary["median_reached_s"]) < reached[1]
    assert summary["median_triggered_s"] == "" if triggered is None else float(summary["median_triggered_s"]) > 0
    index = open(os.path.join(bench.out, "index.html")).read()
    assert ('class="gap"' in index) == (gap != "0")


@pytest.mark.parametrize("finding", ["ALWAYS", "harmless"], ids=["fails-on-clean-too", "passes-on-the-fault"])
@pytest.mark.parametrize("config", ["afl", "libfuzzer"])
def test_a_finding_that_does_not_validate_is_not_found(bench, monkeypatch, finding, config):
    monkeypatch.setenv("FAKE_FINDING", finding)
    # The seeds must not set off a fake "ALWAYS": the finding is the engine's.
    assert bench(config) == 0
    assert rows(os.path.join(bench.out, "results.tsv"))[1][3:5] == ["0", "3.000"]
    if config == "libfuzzer":
        # libFuzzer stops at a finding: it went on, again and again, until the limit.
        runs = os.listdir(os.path.join(bench.out, "trials", "boom", "libfuzzer", "1"))
        assert len([r for r in runs if r.startswith("run")]) >= 3


def test_nothing_found_is_censored_at_the_limit(bench):
    assert bench("afl,libfuzzer") == 0
    afl, libfuzzer = columns(os.path.join(bench.out, "summary.tsv"))
    assert pick(afl, "found", "median_s", "rmst_s") == ["0", "", "3.000"]
    assert pick(libfuzzer, "found", "median_s", "rmst_s", "p", "a12") == ["0", "", "3.000", "1", "0.500"]


@pytest.mark.parametrize("mode", ["all-die", "worker-dies"])
def test_a_campaign_whose_fuzzers_did_not_all_run_their_time_is_an_error_not_a_miss(bench, monkeypatch, capsys,
                                                                                    mode):
    monkeypatch.setenv("FAKE_KIT", mode)
    assert bench("kit-2", jobs=2) == 1
    assert "did not fuzz for the 3 s" in capsys.readouterr().err
    assert not os.path.exists(os.path.join(bench.out, "results.tsv"))


def test_a_campaign_that_ran_its_time_is_a_miss_censored_at_the_limit(bench, monkeypatch):
    monkeypatch.setenv("FAKE_KIT", "full")
    # The kit is measured as it ships, whatever the caller tunes its campaigns to.
    monkeypatch.setenv("WORKER_TIMEOUT", "10")
    monkeypatch.setenv("AFL_HANG_TMOUT", "1000")
    assert bench("kit-2", jobs=2) == 0
    assert rows(os.path.join(bench.out, "results.tsv"))[1][1:5] == ["kit-2", "1", "0", "3.000"]
    (tuned,) = glob.glob(os.path.join(bench.out, "trials", "*", "kit-2", "1", "campaign", "tuned.json"))
    with open(tuned) as f:
        assert json.load(f) == {"WORKER_TIMEOUT": None, "AFL_HANG_TMOUT": None}


def snapshot(base, *skip):
    files = {}
    for dirpath, dirnames, filenames in os.walk(base):
        dirnames[:] = [d for d in dirnames if os.path.join(dirpath, d) not in skip]
        for f in filenames:
            path = os.path.join(dirpath, f)
            st = os.lstat(path)
            files[path] = (st.st_size, st.st_mtime_ns)
    return files


def test_writes_nothing_outside_out(bench, monkeypatch):
    monkeypatch.setenv("FAKE_FINDING", "BOOM")
    monkeypatch.chdir(bench.base)
    # (The fake afl-fuzz notes its start in fake-state.)
    skip = (bench.out, os.path.join(bench.base, "fake-state"))
    before = snapshot(bench.base, *skip)
    assert bench("afl,libfuzzer") == 0
    assert snapshot(bench.base, *skip) == before


def test_a_failed_build_fails_the_benchmark(bench):
    assert bench(builder=fakes.FakeBuilder(bench.marker, fail=True)) == 1
    assert not os.path.exists(os.path.join(bench.out, "results.tsv"))


def test_an_engine_that_cannot_run_is_an_error_not_a_miss(bench, monkeypatch):
    monkeypatch.setenv("FAKE_AFL_FAIL", "1")
    assert bench() == 1
    assert not os.path.exists(os.path.join(bench.out, "results.tsv"))


def test_an_out_that_is_not_its_own_is_left_alone(bench):
    os.makedirs(bench.out)
    keep = os.path.join(bench.out, "results.tsv")
    with open(keep, "w") as f:
        f.write("someone's\n")
    assert bench() == 2
    assert open(keep).read() == "someone's\n"


def start_driver(bench, builder, trials=1):
    """The benchmark in a process of its own, its builds by fakes.BUILDER."""
    driver = ("import sys; sys.path[:0] = [%r, %r]; import bench_fakes as fakes; from fuzzkit.bench import run as bugbench; "
              "sys.exit(bugbench.main(sys.argv[1:], builder=fakes.%s(%r), root=%r))"
              % (os.path.abspath(FUZZ), os.path.dirname(os.path.abspath(__file__)), builder, bench.marker, bench.repo))
    return subprocess.Popen([sys.executable, "-c", driver, "--faults", os.path.join(bench.base, "faults"),
                             "--trials", str(trials), "--seconds", "60", "--configs", "afl", "--out", bench.out,
                             "--jobs", "1"])


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_a_signal_during_the_builds_stops_them(bench, sig):
    proc = start_driver(bench, "SlowBuilder")
    # (The driver's own command line names the marker too.)
    def building():
        return [p for p in fakes.processes_with(bench.marker) if p != proc.pid]

    deadline = time.monotonic() + 30
    while not building() and time.monotonic() < deadline and proc.poll() is None:
        time.sleep(0.05)
    assert building(), "the slow build never started"
    proc.send_signal(sig)
    assert proc.wait(timeout=15) == 128 + sig
    assert not os.path.exists(os.path.join(bench.out, "results.tsv"))


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_a_signal_stops_every_fuzzer(bench, sig):
    proc = start_driver(bench, "FakeBuilder")
    started = os.path.join(bench.base, "fake-state", "afl-started")
    deadline = time.monotonic() + 30
    while not os.path.exists(started) and time.monotonic() < deadline and proc.poll() is None:
        time.sleep(0.05)
    assert os.path.exists(started), "the fake afl-fuzz never started"
    time.sleep(0.3)
    assert [p for p in fakes.processes_with(bench.marker) if p != proc.pid], "the fake left no process to stop"
    proc.send_signal(sig)
    assert proc.wait(timeout=30) == 128 + sig
    assert not os.path.exists(os.path.join(bench.out, "results.tsv"))


class CountingBuilder(fakes.FakeBuilder):
    def __init__(self, marker):
        super().__init__(marker)
        self.builds = 0

    def build(self, *args):
        self.builds += 1
        return super().build(*args)


def test_a_second_run_reuses_current_builds_and_remakes_stale_ones(bench, monkeypatch):
    # (Found at once: a trial that finds nothing runs for its limit.)
    monkeypatch.setenv("FAKE_FINDING", "BOOM")
    first = CountingBuilder(bench.marker)
    assert bench("afl", trials=2, builder=first) == 0
    assert first.builds == 2  # the fault's AFL++ harness and the clean one
    # A run asking for one trial more: the builds and the two trials are kept.
    again = CountingBuilder(bench.marker)
    assert bench("afl", trials=3, builder=again) == 0
    assert again.builds == 0
    with open(os.path.join(bench.repo, "fuzz/data/records.dict"), "a") as f:
        f.write('type_char="\\x02"\n')
    # Trials of another tree are in OUT: refused (see below). Without them,
    # the builds of the old tree are stale.
    os.rename(os.path.join(bench.out, "trials"), os.path.join(bench.base, "old-trials"))
    stale = CountingBuilder(bench.marker)
    assert bench("afl", trials=3, builder=stale) == 0
    assert stale.builds == 2


def trial_files(out):
    """{path: (size, mtime, content)} of every file of the trials in OUT."""
    files = {}
    for dirpath, _, filenames in os.walk(os.path.join(out, "trials")):
        for f in filenames:
            path = os.path.join(dirpath, f)
            st = os.lstat(path)
            with open(path, "rb") as fh:
                files[path] = (st.st_size, st.st_mtime_ns, fh.read())
    return files


def test_a_second_run_keeps_every_finished_trial_and_runs_only_the_others(bench, monkeypatch, capsys):
    monkeypatch.setenv("FAKE_FINDING", "BOOM")
    assert bench("afl,libfuzzer", trials=1) == 0
    first = trial_files(bench.out)
    counting = CountingBuilder(bench.marker)
    assert bench("afl,libfuzzer", trials=2, builder=counting) == 0
    # Trial 1 of each is as it was, not run again; trial 2 of each ran.
    assert {p: v for p, v in trial_files(bench.out).items() if p in first} == first
    results = rows(os.path.join(bench.out, "results.tsv"))[1:]
    assert sorted((r[1], r[2]) for r in results) == [("afl", "1"), ("afl", "2"), ("libfuzzer", "1"),
                                                     ("libfuzzer", "2")]
    assert "2 of 4 trials are in" in capsys.readouterr().err
    # Everything there already: nothing built, nothing run, the reports made.
    nothing = CountingBuilder(bench.marker)
    before = trial_files(bench.out)
    assert bench("afl,libfuzzer", trials=2, builder=nothing) == 0
    assert nothing.builds == 0 and trial_files(bench.out) == before
    out, _ = capsys.readouterr()
    assert out.splitlines()[0].split("\t") == bench_report.SUMMARY_COLUMNS


def out_snapshot(out, results_only=False):
    """{path: (mtime, content)} of every file in OUT; RESULTS_ONLY leaves out
    the builds and their logs (OUT/work)."""
    files = {}
    for dirpath, dirnames, filenames in os.walk(out):
        if results_only and dirpath == out:
            dirnames.remove("work")
        for f in filenames:
            path = os.path.join(dirpath, f)
            with open(path, "rb") as fh:
                files[path] = (os.lstat(path).st_mtime_ns, fh.read())
    return files


def change_tree(bench):
    with open(os.path.join(bench.repo, "fuzz/data/records.dict"), "a") as f:
        f.write('type_char="\\x02"\n')


def change_patch(bench):
    with open(os.path.join(bench.faults, "boom.patch")) as f:
        text = f.read()
    with open(os.path.join(bench.faults, "boom.patch"), "w") as f:
        f.write(text.replace("Fault: BOOM crashes", "Fault: BOOM crashes it"))


def add_fault(bench):
    with open(os.path.join(bench.faults, "bang.patch"), "w") as f:
        f.write(fakes.make_patch(bench.repo, {"src/records.cpp": "faulty too\n"}, "Fault: another"))


@pytest.mark.parametrize("change, run, named", [
    (None, dict(seconds=4), "it ran for 3 s, this run's trials for 4 s"),
    (change_patch, {}, "its boom.patch was another"),
    (change_tree, {}, "it ran on tree "),
    (None, dict(configs="libfuzzer"), "no configuration afl in --configs"),
    (None, dict(trials=1), "trial 2, and --trials is 1"),
], ids=["seconds", "patch", "tree", "config-left-out", "fewer-trials"])
def test_a_run_that_differs_from_the_trials_in_out_is_refused_and_changes_nothing(bench, monkeypatch, capsys, change,
                                                                                   run, named):
    monkeypatch.setenv("FAKE_FINDING", "BOOM")
    assert bench("afl", trials=2) == 0
    before = out_snapshot(bench.out)
    capsys.readouterr()
    if change:
        change(bench)
    counting = CountingBuilder(bench.marker)
    assert bench(**dict(dict(configs="afl", trials=2), **run, builder=counting)) == 2
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and named in err[0] and "trials/boom/afl/" in err[0], err
    assert counting.builds == 0
    assert out_snapshot(bench.out) == before


def test_a_fault_left_out_is_refused_and_one_added_is_run(bench, monkeypatch, capsys):
    monkeypatch.setenv("FAKE_FINDING", "BOOM")
    add_fault(bench)
    assert bench("afl") == 0
    os.remove(os.path.join(bench.faults, "bang.patch"))
    before = out_snapshot(bench.out)
    assert bench("afl") == 2
    assert "no fault bang in --faults" in capsys.readouterr().err
    assert out_snapshot(bench.out) == before
    add_fault(bench)
    assert bench("afl", trials=2) == 0
    assert len(rows(os.path.join(bench.out, "results.tsv"))) == 5


@pytest.mark.parametrize("failure", ["cores", "build", "trial"])
def test_a_run_that_fails_loses_no_earlier_result(bench, monkeypatch, failure):
    monkeypatch.setenv("FAKE_FINDING", "BOOM")
    assert bench("afl,kit-2", jobs=2) == 0
    before = out_snapshot(bench.out, results_only=True)
    if failure == "cores":
        # kit-2 needs two cores: one is refused before anything is done.
        assert bench("afl,kit-2", trials=2, jobs=1) == 1
    elif failure == "build":
        # (Builds of the same tree are reused: these are made again.)
        shutil.rmtree(os.path.join(bench.out, "work", "builds"))
        before = out_snapshot(bench.out, results_only=True)
        assert bench("afl,kit-2", trials=2, jobs=2, builder=fakes.FakeBuilder(bench.marker, fail=True)) == 1
    else:
        monkeypatch.setenv("FAKE_AFL_FAIL", "1")
        assert bench("afl,kit-2", trials=2, jobs=2) == 1
    after = out_snapshot(bench.out, results_only=True)
    assert {p: v for p, v in after.items() if p in before} == before


def test_a_fault_the_seeds_set_off_is_an_error(bench, capsys):
    with open(os.path.join(bench.repo, "fuzz/data/corpus/seed"), "w") as f:
        f.write("BOOM\n")
    assert bench("afl,libfuzzer") == 1
    assert "the seed corpus fails" in capsys.readouterr().err
    assert not os.path.exists(os.path.join(bench.out, "results.tsv"))


def wait_for_afl(bench, proc):
    started = os.path.join(bench.base, "fake-state", "afl-started")
    deadline = time.monotonic() + 30
    while not os.path.exists(started) and time.monotonic() < deadline and proc.poll() is None:
        time.sleep(0.05)
    assert os.path.exists(started), "the fake afl-fuzz never started"


def test_a_stopped_run_writes_the_finished_trials_and_the_next_run_resumes(bench, monkeypatch):
    # Trial 1 finds the fault at once; trial 2, run without a finding, is stopped.
    monkeypatch.setenv("FAKE_FINDING", "BOOM")
    proc = start_driver(bench, "FakeBuilder", trials=1)
    assert proc.wait(timeout=60) == 0
    first = trial_files(bench.out)
    os.remove(os.path.join(bench.base, "fake-state", "afl-started"))
    monkeypatch.delenv("FAKE_FINDING")
    proc = start_driver(bench, "FakeBuilder", trials=2)
    wait_for_afl(bench, proc)
    proc.send_signal(signal.SIGINT)
    assert proc.wait(timeout=30) == 128 + signal.SIGINT
    results = rows(os.path.join(bench.out, "results.tsv"))
    assert [r[:4] for r in results[1:]] == [["boom", "afl", "1", "1"]]
    assert rows(os.path.join(bench.out, "summary.tsv"))[1][:4] == ["boom", "afl", "1", "1"]
    stopped = os.path.join(bench.out, "trials", "boom", "afl", "2")
    assert not os.path.exists(os.path.join(stopped, "result.json"))
    # Resumed: trial 1 as it was, trial 2 run again in its place, the
    # stopped one's files kept aside.
    monkeypatch.setenv("FAKE_FINDING", "BOOM")
    proc = start_driver(bench, "FakeBuilder", trials=2)
    assert proc.wait(timeout=60) == 0
    assert {p: v for p, v in trial_files(bench.out).items() if p in first} == first
    assert [r[:4] for r in rows(os.path.join(bench.out, "results.tsv"))[1:]] == [["boom", "afl", "1", "1"],
                                                                                 ["boom", "afl", "2", "1"]]
    aside = os.path.join(bench.out, "work", "interrupted", "boom-afl-2.1")
    assert os.path.exists(os.path.join(aside, "started.json")) and os.path.exists(os.path.join(aside, "trial.log"))


def not_a_checkout(bench):
    copy = os.path.join(bench.base, "tarball")
    shutil.copytree(bench.repo, copy, ignore=shutil.ignore_patterns(".git"))
    return dict(root=copy)


def faults_with(name, text):
    def make(bench):
        directory = os.path.join(bench.base, "other-faults")
        os.makedirs(directory, exist_ok=True)
        path = os.path.join(directory, name)
        if text is None:
            os.makedirs(path)
        else:
            with open(path, "w") as f:
                f.write(text(bench) if callable(text) else text)
        return dict(faults=directory)
    return make


def patch_of(rel):
    return lambda bench: fakes.make_patch(bench.repo, {"src/records.cpp": "faulty\n", rel: "changed\n"}, "Fault: x")


@pytest.mark.parametrize("setup, named", [
    (not_a_checkout, "is not a git checkout"),
    (lambda bench: dict(faults=os.path.join(bench.base, "missing")), "missing: not a directory"),
    (faults_with("notes.txt", "x"), "no NAME.patch in it"),
    (faults_with("dir.patch", None), "dir.patch: Is a directory"),
    (faults_with("junk.patch", "Fault: x\n\ndiff --git a/src/records.cpp b/src/records.cpp\n@@ junk\n"),
     "fault junk does not apply to the tree"),
    (faults_with("stale.patch", lambda bench: open(os.path.join(bench.faults, "boom.patch")).read().replace(
        "-ok", "-not what the tree holds")), "fault stale does not apply to the tree"),
    (faults_with("campaign.patch", patch_of("fuzz/run.sh")), "fault campaign changes fuzz/run.sh"),
    (faults_with("seeds.patch", patch_of("fuzz/data/corpus/seed")), "fault seeds changes fuzz/data/corpus/seed"),
    (faults_with("new-file.patch", lambda bench: open(os.path.join(bench.faults, "boom.patch")).read() + (
        "diff --git a/src/new.cpp b/src/new.cpp\nnew file mode 100644\n--- /dev/null\n+++ b/src/new.cpp\n"
        "@@ -0,0 +1 @@\n+x\n")), "fault new-file changes src/new.cpp"),
    (lambda bench: dict(out=os.path.join(bench.faults, "boom.patch", "out")), "cannot make "),
], ids=["tarball", "no-faults-dir", "no-patch", "patch-is-a-dir", "junk-patch", "patch-not-applying",
        "changes-the-campaign", "changes-the-seeds", "adds-a-file", "out-under-a-file"])
def test_bad_input_is_one_line_and_status_2_and_writes_nothing(bench, capsys, setup, named):
    kwargs = setup(bench)
    assert bench(**kwargs) == 2
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and named in err[0], err
    assert not os.path.exists(bench.out)


@pytest.mark.parametrize("argv, named", [
    (["--seconds", "abc"], "--seconds: 'abc' is not a whole number"),
    (["--seconds", "0"], "--seconds: '0' is below 1"),
    (["--trials", "-1"], "--trials: '-1' is below 1"),
    (["--jobs", "0"], "--jobs: '0' is below 1"),
    (["--configs", "afl,nope"], "no configuration 'nope'"),
    (["--configs", "afl,afl"], "--configs is a list of distinct names"),
], ids=["seconds-abc", "seconds-0", "trials-negative", "jobs-0", "unknown-config", "config-twice"])
def test_bad_arguments_are_a_usage_error(bench, capsys, argv, named):
    base = {"--faults": bench.faults, "--trials": "1", "--seconds": "3", "--configs": "afl", "--out": bench.out}
    base.update(dict(zip(argv[::2], argv[1::2])))
    with pytest.raises(SystemExit) as e:
        bugbench.main([x for kv in base.items() for x in kv], root=bench.repo)
    assert e.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith("usage: fuzz/bugbench") and named in err.strip().splitlines()[-1]
    assert not os.path.exists(bench.out)


def test_help_describes_every_option(capsys):
    with pytest.raises(SystemExit) as e:
        bugbench.main(["--help"])
    assert e.value.code == 0
    out = capsys.readouterr().out
    for option in ("--faults DIR", "--trials N", "--seconds T", "--configs LIST", "--out OUT", "--jobs K"):
        line = [l for l in out.splitlines() if l.strip().startswith(option)]
        assert line and len(line[0].strip()) > len(option) + 5, "%s has no description:\n%s" % (option, out)
    assert "exit status" in out


def test_a_full_disk_is_one_line_and_status_1(bench, monkeypatch, capsys):
    def full(*_args):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    monkeypatch.setattr(bench_records, "finish", full)
    monkeypatch.setenv("FAKE_FINDING", "BOOM")
    assert bench("afl") == 1
    assert capsys.readouterr().err.strip().splitlines()[-1] == "fuzz/bugbench: no space left on device in " + bench.out


def test_a_disk_full_as_a_trial_starts_leaves_an_out_that_resumes(bench, monkeypatch, capsys):
    monkeypatch.setenv("FAKE_FINDING", "BOOM")
    write = bench_records.atomic_file.write_atomically

    def full_for_started(path, data):
        if path.endswith(bench_records.STARTED):
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        write(path, data)

    monkeypatch.setattr(bench_records.atomic_file, "write_atomically", full_for_started)
    assert bench("afl") == 1
    assert capsys.readouterr().err.strip().splitlines()[-1] == "fuzz/bugbench: no space left on device in " + bench.out
    monkeypatch.setattr(bench_records.atomic_file, "write_atomically", write)
    assert bench("afl") == 0
    assert [r[:4] for r in rows(os.path.join(bench.out, "results.tsv"))[1:]] == [["boom", "afl", "1", "1"]]


def test_a_trial_without_a_record_is_refused_and_kept(bench, capsys):
    # As an older fuzz/bugbench left its trials: the results in results.tsv alone.
    old = os.path.join(bench.out, "trials", "boom", "afl", "1")
    os.makedirs(old)
    for name, text in ((".bugbench", "made by fuzz/bugbench\n"), ("results.tsv", "fault\tconfig\n")):
        with open(os.path.join(bench.out, name), "w") as f:
            f.write(text)
    with open(os.path.join(old, "trial.log"), "w") as f:
        f.write("result: found at 1.000 s\n")
    before = out_snapshot(bench.out)
    assert bench("afl") == 2
    assert "trials/boom/afl/1 holds no record of a trial" in capsys.readouterr().err
    assert out_snapshot(bench.out) == before


def test_a_second_run_into_an_out_in_use_is_refused(bench, capsys):
    proc = start_driver(bench, "SlowBuilder")
    try:
        deadline = time.monotonic() + 30
        while not [p for p in fakes.processes_with(bench.marker) if p != proc.pid] and time.monotonic() < deadline:
            time.sleep(0.05)
        assert bench("afl") == 1
        assert "another fuzz/bugbench is running into " + bench.out in capsys.readouterr().err
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=15)


@pytest.mark.parametrize("call, error, says", [
    ("flock", errno.ENOLCK, "cannot lock "),
    ("write", errno.ENOSPC, "no space left on device in "),
], ids=["no-locks-on-the-file-system", "disk-full"])
def test_an_out_that_cannot_be_taken_is_one_line_and_status_1(bench, monkeypatch, capsys, call, error, says):
    def fails(*_args):
        raise OSError(error, os.strerror(error))

    monkeypatch.setattr(bugbench.fcntl if call == "flock" else bugbench.os, call, fails)
    assert bench("afl") == 1
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and says in err[0], err


def test_a_ctrl_c_while_the_run_is_checked_writes_nothing(bench, monkeypatch, capsys):
    def interrupted(*_args):
        raise KeyboardInterrupt()

    monkeypatch.setattr(bugbench.bench_builds, "fault_changes", interrupted)
    assert bench("afl") == 128 + signal.SIGINT
    assert capsys.readouterr().err == "fuzz/bugbench: stopped\n"
    assert not os.path.exists(bench.out)


def without_seconds(d):
    del d["result"]["seconds"]


def result_set(key, value):
    return lambda d: d["result"].__setitem__(key, value)


@pytest.mark.parametrize("text", [
    "", "{", '{"format": "bugbench-trial 1"}', "[]", "null", without_seconds, result_set("seconds", True),
    result_set("seconds", float("nan")), result_set("reached_s", "soon"), result_set("triggered_s", float("inf")),
], ids=["empty", "not-json", "no-identity", "a-list", "null", "no-result", "seconds-a-bool", "seconds-nan",
        "reached-not-a-number", "triggered-infinite"])
def test_a_record_that_cannot_be_read_is_refused_and_kept(bench, monkeypatch, capsys, text):
    monkeypatch.setenv("FAKE_FINDING", "BOOM")
    assert bench("afl") == 0
    record = os.path.join(bench.out, "trials", "boom", "afl", "1", "result.json")
    if callable(text):
        with open(record) as f:
            d = json.load(f)
        text(d)
        text = json.dumps(d)
    with open(record, "w") as f:
        f.write(text)
    before = out_snapshot(bench.out)
    capsys.readouterr()
    assert bench("afl") == 2
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and "result.json is not a trial's record" in err[0], err
    assert out_snapshot(bench.out) == before
