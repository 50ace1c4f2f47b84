"""The runner end to end, on fake engines and builds: its outputs, and what
it must never do."""
import csv
import os
import signal
import subprocess
import sys
import time

import pytest

import bench_fakes as fakes
from fuzzkit import bench_report, bugbench

FUZZ = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fuzz")


@pytest.fixture
def bench(tmp_path, monkeypatch):
    base = str(tmp_path)
    repo, faults, tools, marker = fakes.make_tree(base)
    monkeypatch.setenv("PATH", tools + os.pathsep + os.environ["PATH"])
    monkeypatch.setenv("HOME", os.path.join(base, "home"))
    monkeypatch.delenv("FAKE_FINDING", raising=False)
    monkeypatch.delenv("FAKE_AFL_FAIL", raising=False)
    out = os.path.join(base, "out")

    def run(configs="afl", trials=1, seconds=3, builder=None, out=out, jobs=1):
        argv = ["--faults", faults, "--trials", str(trials), "--seconds", str(seconds), "--configs", configs,
                "--out", out, "--jobs", str(jobs)]
        return bugbench.main(argv, builder=builder or fakes.FakeBuilder(marker), root=repo)

    run.base, run.out, run.marker, run.repo = base, out, marker, repo
    yield run
    left = fakes.processes_with(marker)
    for pid in left:  # so that a failure here leaves nothing behind either
        os.kill(pid, signal.SIGKILL)
    assert left == [], "a process of the benchmark outlived it"


def rows(path):
    with open(path, newline="") as f:
        return list(csv.reader(f, delimiter="\t"))


def test_found_findings_and_the_columns(bench, monkeypatch):
    monkeypatch.setenv("FAKE_FINDING", "BOOM")
    assert bench("afl,libfuzzer", trials=2) == 0
    results = rows(os.path.join(bench.out, "results.tsv"))
    assert results[0] == bench_report.RESULT_COLUMNS
    by = {(r[1], r[2]): r for r in results[1:]}
    assert sorted(by) == [("afl", "1"), ("afl", "2"), ("libfuzzer", "1"), ("libfuzzer", "2")]
    # AFL++'s own clock, from the crash's name.
    assert by["afl", "1"][3:] == ["1", "1.500"]
    # libFuzzer's: from its first line to its report, half a second apart.
    assert 0.3 < float(by["libfuzzer", "1"][4]) < 2.5
    summary = rows(os.path.join(bench.out, "summary.tsv"))
    assert summary[0] == bench_report.SUMMARY_COLUMNS
    afl, libfuzzer = summary[1], summary[2]
    assert afl[:6] == ["boom", "afl", "2", "2", "1.500", "1.500"] and afl[6:] == ["", ""]
    assert libfuzzer[1:4] == ["libfuzzer", "2", "2"] and float(libfuzzer[7]) == 1.0
    assert os.path.exists(os.path.join(bench.out, "survival-boom.png"))
    assert "survival-boom.png" in open(os.path.join(bench.out, "index.html")).read()


@pytest.mark.parametrize("finding", ["ALWAYS", "harmless"], ids=["fails-on-clean-too", "passes-on-the-fault"])
@pytest.mark.parametrize("config", ["afl", "libfuzzer"])
def test_a_finding_that_does_not_validate_is_not_found(bench, monkeypatch, finding, config):
    monkeypatch.setenv("FAKE_FINDING", finding)
    # The seeds must not set off a fake "ALWAYS": the finding is the engine's.
    assert bench(config) == 0
    assert rows(os.path.join(bench.out, "results.tsv"))[1][3:] == ["0", "3.000"]
    if config == "libfuzzer":
        # libFuzzer stops at a finding: it went on, again and again, until the limit.
        runs = os.listdir(os.path.join(bench.out, "trials", "boom", "libfuzzer", "1"))
        assert len([r for r in runs if r.startswith("run")]) >= 3


def test_nothing_found_is_censored_at_the_limit(bench):
    assert bench("afl,libfuzzer") == 0
    summary = rows(os.path.join(bench.out, "summary.tsv"))
    assert summary[1][3:6] == ["0", "", "3.000"]
    assert summary[2][3:] == ["0", "", "3.000", "1", "0.500"]


@pytest.mark.parametrize("mode", ["all-die", "worker-dies"])
def test_a_campaign_whose_fuzzers_did_not_all_run_their_time_is_an_error_not_a_miss(bench, monkeypatch, capsys,
                                                                                    mode):
    monkeypatch.setenv("FAKE_KIT", mode)
    assert bench("kit-2", jobs=2) == 1
    assert "did not fuzz for the 3 s" in capsys.readouterr().err
    assert not os.path.exists(os.path.join(bench.out, "results.tsv"))


def test_a_campaign_that_ran_its_time_is_a_miss_censored_at_the_limit(bench, monkeypatch):
    monkeypatch.setenv("FAKE_KIT", "full")
    assert bench("kit-2", jobs=2) == 0
    assert rows(os.path.join(bench.out, "results.tsv"))[1][1:] == ["kit-2", "1", "0", "3.000"]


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


def start_driver(bench, builder):
    """The benchmark in a process of its own, its builds by fakes.BUILDER."""
    driver = ("import sys; sys.path[:0] = [%r, %r]; import bench_fakes as fakes; from fuzzkit import bugbench; "
              "sys.exit(bugbench.main(sys.argv[1:], builder=fakes.%s(%r), root=%r))"
              % (os.path.abspath(FUZZ), os.path.dirname(os.path.abspath(__file__)), builder, bench.marker, bench.repo))
    return subprocess.Popen([sys.executable, "-c", driver, "--faults", os.path.join(bench.base, "faults"),
                             "--trials", "1", "--seconds", "60", "--configs", "afl", "--out", bench.out,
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


def test_a_second_run_reuses_current_builds_and_remakes_stale_ones(bench):
    first = CountingBuilder(bench.marker)
    assert bench(builder=first) == 0
    assert first.builds == 2  # the fault's AFL++ harness and the clean one
    again = CountingBuilder(bench.marker)
    assert bench(builder=again) == 0
    assert again.builds == 0
    with open(os.path.join(bench.repo, "fuzz/data/records.dict"), "a") as f:
        f.write('type_char="\\x02"\n')
    stale = CountingBuilder(bench.marker)
    assert bench(builder=stale) == 0
    assert stale.builds == 2


def test_a_fault_the_seeds_set_off_is_an_error(bench, capsys):
    with open(os.path.join(bench.repo, "fuzz/data/corpus/seed"), "w") as f:
        f.write("BOOM\n")
    assert bench("afl,libfuzzer") == 1
    assert "the seed corpus fails" in capsys.readouterr().err
    assert not os.path.exists(os.path.join(bench.out, "results.tsv"))
