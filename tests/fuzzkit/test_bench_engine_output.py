"""Reading what the engines leave, on the real engines, and the faults'
patch headers."""
import json
import os
import subprocess
import time
from types import SimpleNamespace

import pytest

import bench_fakes as fakes

from fuzzkit.bench import fault_builds as bench_builds
from fuzzkit.bench import configs as bench_configs
from fuzzkit.bench import trials as bench_trials
from fuzzkit.campaign import run as campaign
from fuzzkit.bench import faults
from fuzzkit import builds, file_times, processes, tree_layout

PATCH = "diff --git a/src/records.cpp b/src/records.cpp\n--- a/src/records.cpp\n+++ b/src/records.cpp\n"


def write(path, text=""):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


# A target that crashes on any input once TINY_CRASH_AT (seconds since the
# epoch) has passed. Each crash first appends the moment it happens to
# TINY_CRASHED, so that a finding's time is checked against when the engine
# really ran the crashing input, not when the test hoped it would: on a
# loaded machine the first run after TINY_CRASH_AT, and the trial's first
# process, can both come late. With TINY_CRASH_ONCE, a file that the first
# crash makes, it crashes only once in all its processes. Its clean build
# never crashes, so that a finding validates as the benchmark's do.
TINY = r"""
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *, size_t) {
#ifndef NEVER_CRASH
  static const double at = getenv("TINY_CRASH_AT") ? atof(getenv("TINY_CRASH_AT")) : 1e300;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec + now.tv_nsec / 1e9 < at) return 0;
  const char *once = getenv("TINY_CRASH_ONCE");
  if (once == nullptr || open(once, O_CREAT | O_EXCL | O_WRONLY, 0600) >= 0) {
    if (const char *log = getenv("TINY_CRASHED")) {
      char line[64];
      snprintf(line, sizeof line, "%lld.%09ld\n", (long long)now.tv_sec, now.tv_nsec);
      int fd = open(log, O_CREAT | O_APPEND | O_WRONLY, 0600);
      if (fd >= 0) (void)!write(fd, line, strlen(line));
    }
    if (getenv("TINY_HANG")) for (;;) pause();
    __builtin_trap();
  }
#endif
  return 0;
}
"""
# The engines as the benchmark runs them, and AFL++'s CMPLOG build.
TINY_BUILDS = {
    builds.LIBFUZZER: (["clang++-14", "-fsanitize=fuzzer"], {}),
    builds.AFL: (["afl-clang-fast++", "-fsanitize=fuzzer"], {}),
    builds.AFL_CMPLOG: (["afl-clang-fast++", "-fsanitize=fuzzer"], {"AFL_LLVM_CMPLOG": "1"}),
}
# How far a time may be from the known moment: the benchmark's resolution.
RESOLUTION = 0.1


@pytest.fixture(scope="module")
def tiny(tmp_path_factory):
    """A tree with seeds and a dictionary, and the tiny target's builds
    under builds/{fault,clean}/KIND/recdump_fuzzer."""
    base = tmp_path_factory.mktemp("tiny")
    source = base / "tiny.cpp"
    source.write_text(TINY)
    for kind, (cxx, env) in TINY_BUILDS.items():
        for tree, extra in (("fault", []), ("clean", ["-DNEVER_CRASH"])):
            dest = base / "builds" / tree / kind
            dest.mkdir(parents=True)
            subprocess.run(cxx + ["-O1"] + extra + [str(source), "-o", str(dest / "recdump_fuzzer")], check=True,
                           capture_output=True, env=dict(os.environ, AFL_QUIET="1", **env))
    write(str(base / "tree" / tree_layout.CORPUS / "seed"), "\x02a")
    write(str(base / "tree" / tree_layout.RECORDS_DICT), 'char="\\x02"\n')
    return base


class TinyWorkshop:
    def __init__(self, base):
        self.base = base

    def tree(self, fault):
        return str(self.base / "tree")

    def build_dir(self, name, kind):
        return str(self.base / "builds" / ("clean" if name == bench_builds.CLEAN else "fault") / kind)


def quick_reports(monkeypatch):
    """libFuzzer's reports unsymbolised: an artifact is written after the
    report, and a symbolised stack takes the symbolizer's time (about 0.1 s
    here), which is the engine's and not the clock's that is tested."""
    monkeypatch.setenv("ASAN_OPTIONS", "symbolize=0")
    monkeypatch.setenv("UBSAN_OPTIONS", "symbolize=0")


def crash_in(monkeypatch, tmp_path, seconds):
    """Sets the target to crash SECONDS from now; a function that gives the
    moment of its first crash, by its own clock."""
    monkeypatch.setenv("TINY_CRASH_AT", "%.6f" % (time.time() + seconds))
    log = tmp_path / "crash-times"
    monkeypatch.setenv("TINY_CRASHED", str(log))
    return lambda: min(float(line) for line in log.read_text().split())


def assert_timed(seconds, crashed, what):
    """SECONDS, the time given to a finding, is when the target crashed on
    the clock the trial's time counts from, to the benchmark's resolution:
    never before it (the file's time may lag by a clock tick), and later only
    by the engine's own report and writing of it."""
    assert crashed - file_times.CLOCK_SLACK <= seconds <= crashed + RESOLUTION, (seconds, crashed, what)


@pytest.mark.parametrize("config, crash_at, limit", [
    ("libfuzzer", 1.0, 4),
    # The first job of fork mode, and its last, which no status line follows.
    ("libfuzzer-fork-1", 1.0, 4),
    ("libfuzzer-fork-1", 2.5, 3),
    ("libfuzzer-fork-2", 1.0, 4),
    ("afl", 1.5, 4),
    ("afl-parallel-2", 1.5, 4),
], ids=["libfuzzer", "fork-first-job", "fork-last-job", "fork-2", "afl", "afl-parallel-2"])
def test_a_trial_times_the_real_engine_by_its_finding(tiny, tmp_path, monkeypatch, config, crash_at, limit):
    if config.startswith("libfuzzer"):
        quick_reports(monkeypatch)
    crashed = crash_in(monkeypatch, tmp_path, crash_at)
    trial, found, seconds, _ = run_trial(tiny, tmp_path, config, limit)
    assert found, trial.log_text()
    assert_timed(seconds, crashed() - trial.started, trial.log_text())


def run_trial(tiny, tmp_path, config, limit):
    """(the trial, found, seconds, the processes it left) of a trial of
    CONFIG on the tiny target."""
    supervisor = processes.Supervisor()
    bench = SimpleNamespace(supervisor=supervisor, workshop=TinyWorkshop(tiny), limit=limit,
                            stopping=supervisor.stopping)
    plan = bench_configs.plan(config, faults.Fault("fault", "fault.patch"), str(tiny / "tree"))
    trial_dir = tmp_path / "trial"
    trial_dir.mkdir()
    cores = sorted(os.sched_getaffinity(0))[:plan.cores]
    trial = bench_trials.Trial(bench, plan, 1, cores, str(trial_dir))
    trial.log_text = (trial_dir / "trial.log").read_text
    try:
        found, seconds = trial.run()
        left = fakes.processes_with(str(trial_dir))
    finally:
        supervisor.stop_all(grace=2)
    return trial, found, seconds, left


def test_a_fork_mode_trial_stops_at_a_hang_that_validates(tiny, tmp_path, monkeypatch):
    """libFuzzer's fork mode goes on past a job's timeout: the trial reads
    its artifacts while it runs and stops at the one that shows the fault,
    not at its limit, leaving none of its jobs behind."""
    quick_reports(monkeypatch)
    monkeypatch.setenv("TINY_HANG", "1")
    hung = crash_in(monkeypatch, tmp_path, 1.0)
    limit = 90
    trial, found, seconds, left = run_trial(tiny, tmp_path, "libfuzzer-fork-2", limit)
    ended = time.time() - trial.started
    assert found, trial.log_text()
    # Timed by its artifact, which the job writes at its timeout (-timeout=10).
    assert hung() - trial.started + 10 - file_times.CLOCK_SLACK <= seconds < limit, trial.log_text()
    # Ended once its finding had replayed (hung past REPLAY_TIMEOUT on the
    # fault's build, then passed on the clean one), far from its limit: the
    # margin is for a loaded machine, where that replay took 10 s.
    assert ended < seconds + 4 * bench_trials.REPLAY_TIMEOUT + 10 < limit, (ended, seconds, trial.log_text())
    assert left == []


@pytest.mark.parametrize("crash_at, limit", [(1.0, 4), (2.5, 3)], ids=["first-job", "last-job"])
def test_the_kits_libfuzzer_worker_is_timed_by_its_artifact(tiny, tmp_path, monkeypatch, crash_at, limit):
    quick_reports(monkeypatch)
    # One crash in all its jobs: none after it is counted in its place.
    monkeypatch.setenv("TINY_CRASH_ONCE", str(tmp_path / "crashed"))
    # The worker exactly as the campaign's plan runs it, on the tiny target.
    out = tmp_path / "campaign"
    opts = campaign.Options(seconds=limit, jobs=2, host="bench", interval=60.0, root=str(tiny / "tree"),
                            out=str(out), sync_time="1")
    worker = [i for i in campaign.plan(opts, "key", []) if i.engine == "libfuzzer"][0]
    os.makedirs(os.path.join(opts.lf_dir, "corpus"))
    write(str(out / "pinned" / "key" / "data" / "records.dict"), 'char="\\x02"\n')
    argv = [str(tiny / "builds" / "fault" / "libfuzzer" / "recdump_fuzzer")] + worker.argv[1:]
    crashed = crash_in(monkeypatch, tmp_path, crash_at)
    started = time.time()
    write(str(out / "manifest.json"), json.dumps({"runs": [{"instances": [{
        "name": worker.name, "engine": worker.engine, "target": worker.target, "build": worker.build,
        "started": started}]}]}))
    # Its log where the campaign keeps it, status lines and all.
    log = out / (worker.name + ".log")
    with open(log, "w") as f:
        subprocess.run(argv, cwd=worker.cwd, stdout=f, stderr=subprocess.STDOUT, timeout=limit + 20)
    found = bench_trials.kit_findings(str(out), set())
    assert found, log.read_text()[-2000:]
    t, kind, target, _ = found[0]
    # Replayed through the build the worker ran, as the manifest records it.
    assert (kind, target) == (builds.replayed_as(worker.build), worker.target)
    assert kind == builds.LIBFUZZER_PLAIN
    assert_timed(t, crashed() - started, log.read_text()[-2000:])
    # Each finding once.
    assert bench_trials.kit_findings(str(out), {p for _, _, _, p in found}) == []


def test_a_file_system_off_the_clock_is_refused(tmp_path, monkeypatch):
    assert abs(file_times.clock_check(str(tmp_path))) < file_times.CLOCK_SLACK
    # As NFS on a server whose clock is a second off.
    monkeypatch.setattr(file_times, "written", lambda path: time.time() + 1.0)
    with pytest.raises(file_times.ClockError, match="not this machine's clock"):
        file_times.clock_check(str(tmp_path))


def test_a_file_is_timed_by_when_it_appeared_not_when_last_written(tmp_path):
    # libFuzzer writes an artifact again each time its input crashes again.
    path = str(tmp_path / "crash-abc")
    before = time.time()
    write(path, "1")
    os.utime(path, (before + 50, before + 50))
    assert abs(file_times.written(path) - before) < file_times.CLOCK_SLACK


@pytest.mark.parametrize("cmdline, kind", [
    ("build-afl-sanitize/recdump_fuzzer", builds.AFL_SANITIZE),
    ("/runs/sanitize-runs/pinned/k/afl/recdump_fuzzer", builds.AFL),
    ("/runs/pinned/k/afl-cmplog/recdump_fuzzer", builds.AFL),
    ("/runs/pinned/k/afl-cmplog-sanitize/recdump_fuzzer", builds.AFL_SANITIZE),
], ids=["sanitized", "path-says-sanitize", "cmplog", "cmplog-sanitized"])
def test_a_kit_finding_is_replayed_through_its_instances_build(tmp_path, cmdline, kind):
    # The build is told by its directory's name, never by anything else in the path.
    write(str(tmp_path / "main-bench" / "cmdline"), cmdline + "\n")
    assert bench_trials.afl_instance_target(str(tmp_path / "main-bench")) == (kind, "recdump_fuzzer")


@pytest.mark.parametrize("header, target, sanitizer_only", [
    ("", "recdump_fuzzer", False),
    ("Fault: a wrong value\nTarget: recdump_diff_fuzzer\n", "recdump_diff_fuzzer", False),
    ("Sanitizer-only: yes\n", "recdump_fuzzer", True),
])
def test_fault_headers(tmp_path, header, target, sanitizer_only):
    path = os.path.join(str(tmp_path), "f.patch")
    write(path, header + PATCH)
    fault = faults.parse(path)
    assert (fault.name, fault.target, fault.sanitizer_only) == ("f", target, sanitizer_only)


@pytest.mark.parametrize("name, text, error", [
    ("bad-target.patch", "Target: recdump_nothing\n" + PATCH, "target"),
    ("bad-flag.patch", "Sanitizer-only: maybe\n" + PATCH, "yes or no"),
    ("not-a-diff.patch", "just text\n", "diff --git"),
    ("clean.patch", PATCH, "clean"),
    ("we ird.patch", PATCH, "letters"),
])
def test_bad_faults(tmp_path, name, text, error):
    path = os.path.join(str(tmp_path), name)
    write(path, text)
    with pytest.raises(faults.FaultError, match=error):
        faults.parse(path)


def test_the_shipped_faults_parse():
    shipped = faults.load(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fuzz", "faults"))
    assert len(shipped) >= 8
    assert {f.name for f in shipped if f.target == "recdump_diff_fuzzer"} == {"diff-only-int"}
    assert {f.name for f in shipped if f.sanitizer_only} == {"asan-overread"}


@pytest.mark.parametrize("name, build, replayed", [
    ("main-bench", builds.AFL_CMPLOG_SANITIZE, builds.AFL_SANITIZE),
    ("bench-asan", builds.AFL_SANITIZE, builds.AFL_SANITIZE),
    # A name that says nothing of the build: the manifest's word holds.
    ("bench-s3", builds.AFL_SANITIZE, builds.AFL_SANITIZE),
    ("bench-cmplog", builds.AFL_CMPLOG, builds.AFL),
])
def test_a_kit_instance_s_finding_replays_through_the_build_its_manifest_records(tmp_path, name, build, replayed):
    out = tmp_path / "campaign"
    started = time.time()
    # The binary's path would say the plain build.
    write(str(out / name / "cmdline"), str(out / "pinned" / "k" / "afl" / "recdump_fuzzer") + "\n")
    write(str(out / name / "crashes" / "id:000000,sig:06,time:1"), "x")
    write(str(out / "manifest.json"), json.dumps({"runs": [{"instances": [{
        "name": name, "engine": "afl", "target": "recdump_fuzzer", "build": build, "started": started}]}]}))
    found = bench_trials.kit_findings(str(out), set())
    assert [(kind, target) for _, kind, target, _ in found] == [(replayed, "recdump_fuzzer")]
