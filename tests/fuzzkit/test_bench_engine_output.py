"""Reading what the engines leave, and the faults' patch headers."""
import os

import pytest

from fuzzkit import bench_builds, bench_trials, faults

PATCH = "diff --git a/src/records.cpp b/src/records.cpp\n--- a/src/records.cpp\n+++ b/src/records.cpp\n"


def write(path, text=""):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def test_afl_findings_by_their_own_clock(tmp_path):
    out = str(tmp_path)
    write(os.path.join(out, "main/crashes/id:000001,sig:06,src:000003,time:2500,execs:10,op:havoc,rep:4"))
    write(os.path.join(out, "main/hangs/id:000000,src:000002,time:700,execs:5,op:flip1,pos:0"))
    write(os.path.join(out, "main/crashes/README.txt"))
    seen = set()
    found = bench_trials.afl_findings(out, seen)
    assert [(t, os.path.basename(os.path.dirname(p))) for t, p in found] == [(0.7, "hangs"), (2.5, "crashes")]
    # Each finding once.
    assert bench_trials.afl_findings(out, seen) == []


def test_kit_findings_name_the_build_that_found_them(tmp_path):
    out = str(tmp_path)
    write(os.path.join(out, "main-bench/cmdline"), "build-afl-sanitize/recdump_fuzzer\n")
    write(os.path.join(out, "main-bench/crashes/id:000000,sig:11,src:000000,time:4200,op:havoc"))
    write(os.path.join(out, "libfuzzer-bench/recdump_diff_fuzzer-crash-abc"))
    write(os.path.join(out, "libfuzzer-bench/recdump_diff_fuzzer-slow-unit-abc"))
    log = os.path.join(out, "lf0-recdump_diff_fuzzer.log")
    write(log, "#5487: cov: 700 ft: 700 corp: 32 exec/s 0 oom/timeout/crash: 0/0/0 time: 0s job: 1 dft_time: 0\n")
    seen = set()
    # The libFuzzer worker's finding has no time yet: it waits for its line.
    assert [(t, k, target) for t, k, target, _ in bench_trials.kit_findings(out, seen)] == [
        (4.2, bench_builds.AFL_SANITIZE, "recdump_fuzzer")]
    with open(log, "a") as f:
        f.write("#9999: cov: 800 ft: 810 corp: 40 exec/s 10 oom/timeout/crash: 0/0/1 time: 3s job: 4 dft_time: 0\n")
    assert [(t, k, target) for t, k, target, _ in bench_trials.kit_findings(out, seen)] == [
        (3.0, bench_builds.LIBFUZZER, "recdump_diff_fuzzer")]


def test_kit_findings_take_the_build_from_its_name_and_each_artifact_its_own_status_line(tmp_path):
    # An --out whose path holds "sanitize" says nothing of the build.
    out = str(tmp_path / "sanitize-runs")
    write(os.path.join(out, "main-bench/cmdline"), out + "/pinned/k/afl/recdump_fuzzer\n")
    write(os.path.join(out, "main-bench/crashes/id:000000,sig:11,src:000000,time:900,op:havoc"))
    first = os.path.join(out, "libfuzzer-bench/recdump_diff_fuzzer-crash-aaa")
    second = os.path.join(out, "libfuzzer-bench/recdump_diff_fuzzer-timeout-bbb")
    write(first)
    write(second)
    os.utime(first, (1000, 1000))
    os.utime(second, (2000, 2000))
    write(os.path.join(out, "lf0-recdump_diff_fuzzer.log"),
          "#1: cov: 1 ft: 1 corp: 1 exec/s 1 oom/timeout/crash: 0/0/1 time: 2s job: 1 dft_time: 0\n"
          "#2: cov: 1 ft: 1 corp: 1 exec/s 1 oom/timeout/crash: 0/0/1 time: 5s job: 2 dft_time: 0\n"
          "#3: cov: 1 ft: 1 corp: 1 exec/s 1 oom/timeout/crash: 0/1/1 time: 9s job: 3 dft_time: 0\n")
    found = bench_trials.kit_findings(out, set())
    assert [(t, k, os.path.basename(p)) for t, k, _, p in found] == [
        (0.9, bench_builds.AFL, "id:000000,sig:11,src:000000,time:900,op:havoc"),
        (2.0, bench_builds.LIBFUZZER, "recdump_diff_fuzzer-crash-aaa"),
        (9.0, bench_builds.LIBFUZZER, "recdump_diff_fuzzer-timeout-bbb")]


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
