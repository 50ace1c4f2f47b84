"""fuzz/run.sh (fuzzkit.campaign.run) on stand-in engines and builds (fake_engines.py),
in a copy of the kit in a directory whose path holds blanks: what it must never
do (leave a process behind, lose the record of a run, overwrite a campaign or
a pinned binary, report success on failure)."""

import fcntl
import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "fuzz"))

from fuzzkit.campaign import run as campaign
from fuzzkit import locks, manifest, progress
from fuzzkit import statsd  # noqa: E402
from fuzzkit.engines import afl as afl_engine

FAKES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_engines.py")
HOST = "fakehost"


def shim(path, role):
    with open(path, "w") as f:
        f.write('#!/bin/sh\nexec "$FAKE_PY" "$FAKE_ENGINES" %s "$@"\n' % role)
    os.chmod(path, 0o755)


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def wait_for(predicate, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


class Kit:
    """A tree with the real run.sh, fuzzkit and cores.sh, and stand-ins for the
    builds, coverage and triage; fake engines first in PATH."""

    def __init__(self, base):
        self.base = base
        self.tree = os.path.join(base, "tree with blank")
        self.out = os.path.join(base, "campaign with blank")
        self.state = os.path.join(base, "state")
        self.bin = os.path.join(base, "bin")
        self.tmp = os.path.join(base, "tmp")
        for d in (self.state, self.bin, self.tmp):
            os.makedirs(d)
        fuzz = os.path.join(self.tree, "fuzz")
        shutil.copytree(os.path.join(ROOT, "fuzz", "fuzzkit"), os.path.join(fuzz, "fuzzkit"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        os.makedirs(os.path.join(fuzz, "tools"))
        shutil.copy(os.path.join(ROOT, "fuzz", "run.sh"), os.path.join(fuzz, "run.sh"))
        shutil.copy(os.path.join(ROOT, "fuzz", "tools", "cores.sh"), os.path.join(fuzz, "tools", "cores.sh"))
        with open(os.path.join(fuzz, "tools", "harness_builds.sh"), "w") as f:
            f.write('sanitized_harness=(-DRECDUMP_SANITIZE=ON)\n'
                    'build_harness() { "$FAKE_PY" "$FAKE_ENGINES" build harness "$@"; }\n'
                    'build_harness_target() { "$FAKE_PY" "$FAKE_ENGINES" build harness-target "$@"; }\n')
        shim(os.path.join(fuzz, "tools", "build.sh"), 'build libfuzzer "$OUT"')
        shim(os.path.join(fuzz, "tools", "coverage.sh"), "coverage")
        shim(os.path.join(fuzz, "triage.sh"), "triage")
        for role in ("afl-fuzz", "cmake", "afl-plot"):
            shim(os.path.join(self.bin, role), role)
        for d, name, data in (("fuzz/data/corpus", "seed", b"\x01"), ("fuzz/data/seeds", "seed.lst", b"end\n"),
                              ("fuzz/data/listing-errors", "bad.lst", b"x\n"), ("examples", "a.lst", b"end\n"),
                              ("fuzz/data", "records.dict", b'"\\x01"\n'), ("fuzz/data", "listing.dict", b'"end"\n'),
                              ("src", "records.cpp", b"int f();\n"), ("fuzz/targets", "recdump_fuzzer.cpp", b"//\n"),
                              ("fuzz/oracles", "reference_decoder.cpp", b"//\n")):
            os.makedirs(os.path.join(self.tree, d), exist_ok=True)
            with open(os.path.join(self.tree, d, name), "wb") as f:
                f.write(data)

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("FAKE_", "AFL_", "XDG_RUNTIME"))}
        env.update(PATH=self.bin + os.pathsep + env["PATH"], FAKE_PY=sys.executable, FAKE_ENGINES=FAKES,
                   FAKE_STATE=self.state, AFL_HOST=HOST, AFL_OUT=self.out, TMPDIR=self.tmp, STATUS_INTERVAL="3600")
        env.pop("PYTHONPATH", None)
        env.update(extra)
        return env

    def start(self, *args, cwd=None, **extra):
        # A session of its own, as a shell gives a job: a Ctrl-C reaches that
        # whole group (runner and pipe), never the campaign's own group.
        return subprocess.Popen(["bash", os.path.join(self.tree, "fuzz", "run.sh"), *args], env=self.env(**extra),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
                                cwd=cwd or self.base)

    def run(self, *args, timeout=60, cwd=None, **extra):
        proc = self.start(*args, cwd=cwd, **extra)
        stdout, stderr = proc.communicate(timeout=timeout)
        return proc.returncode, stdout, stderr

    def pids(self):
        d = os.path.join(self.state, "pids")
        if not os.path.isdir(d):
            return {}
        return {int(n.split(".", 1)[0]): n.split(".", 1)[1] for n in os.listdir(d)}

    def roles(self):
        return sorted(set(self.pids().values()))

    def leftovers(self, within=10):
        """The stand-ins still running after `within` seconds."""
        wait_for(lambda: not any(alive(p) for p in self.pids()), within)
        return {p: r for p, r in self.pids().items() if alive(p)}

    def manifest(self):
        with open(os.path.join(self.out, "manifest.json")) as f:
            return json.load(f)

    def builds(self):
        try:
            with open(os.path.join(self.state, "builds.log")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []


@pytest.fixture
def kit(tmp_path):
    k = Kit(str(tmp_path))
    yield k
    for pid in k.pids():
        if alive(pid):
            os.kill(pid, signal.SIGKILL)


def send(proc, signum):
    if signum == signal.SIGINT:
        os.killpg(proc.pid, signum)  # as a Ctrl-C reaches the foreground job
    else:
        os.kill(proc.pid, signum)


def pinned_dir(kit):
    d = os.path.join(kit.out, "pinned")
    keys = [k for k in os.listdir(d) if not k.startswith(".")] if os.path.isdir(d) else []
    return keys


# ---- signals and errors: every process ends, and what ran is recorded

MOMENTS = {
    # moment: (extra environment, what shows the runner got there)
    "building": ({"FAKE_BUILD_SLEEP": "60"}, lambda k: "build" in k.roles()),
    "waiting for the cores lock": ({}, lambda k: pinned_dir(k)),
    "fuzzing": ({}, lambda k: list(k.pids().values()).count("forkserver") == 3 and "lf-worker-child" in k.roles()),
    "triaging": ({"FAKE_LF_CRASH": "1", "FAKE_TRIAGE_SLEEP": "60"}, lambda k: "triage" in k.roles()),
}


@pytest.mark.parametrize("signum,moment", [
    (signal.SIGTERM, "building"),
    (signal.SIGINT, "building"),
    (signal.SIGTERM, "waiting for the cores lock"),
    (signal.SIGINT, "fuzzing"),
    (signal.SIGTERM, "fuzzing"),
    (signal.SIGHUP, "fuzzing"),
    (signal.SIGTERM, "triaging"),
], ids=lambda v: v.name if isinstance(v, signal.Signals) else v)
def test_a_signal_ends_every_process_and_records_what_ran(kit, signum, moment):
    extra, reached = MOMENTS[moment]
    seconds = "2" if moment == "triaging" else "120"
    lock = None
    if moment == "waiting for the cores lock":
        # Another campaign of this user holds the cores.
        lock_dir = locks.user_lock_dir({"TMPDIR": kit.tmp})
        lock = os.open(os.path.join(lock_dir, "cores.lock"), os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.flock(lock, fcntl.LOCK_EX)
    try:
        proc = kit.start(seconds, "4", **extra)
        assert wait_for(lambda: reached(kit), 30), "the campaign never got to %s" % moment
        time.sleep(0.3)
        sent = time.monotonic()
        send(proc, signum)
        # The pipes close with the runner: nothing of the campaign holds them.
        stdout, stderr = proc.communicate(timeout=15)
        took = time.monotonic() - sent
    finally:
        if lock is not None:
            os.close(lock)
    assert proc.returncode == 128 + signum, stderr
    assert took < 10, "the runner took %.1fs to end" % took
    assert kit.leftovers(within=10 - took) == {}
    assert "ended by %s" % signal.Signals(signum).name in stderr
    ran = moment in ("fuzzing", "triaging")
    runs = kit.manifest()["runs"] if os.path.exists(os.path.join(kit.out, "manifest.json")) else []
    if ran:
        run = runs[-1]
        assert run["status"] == 128 + signum and run["ended"] is not None
        assert [i["name"] for i in run["instances"]] == [
            "main-" + HOST, HOST + "-asan", HOST + "-cmplog", "lf0-recdump_diff_fuzzer", HOST + "-check"]
        with open(os.path.join(kit.out, "summary.txt")) as f:
            summary = f.read()
        assert "main-" + HOST in summary and "total: " in summary
        # Said once, also where the run was cut short after it was made.
        assert stdout.count("total: ") == 1, stdout
        with open(os.path.join(kit.out, "report", "index.html")) as f:
            assert "Ended by %s" % signal.Signals(signum).name in f.read()
        # The engines were asked to stop before anything was killed: afl-fuzz
        # wrote its statistics.
        assert afl_engine.number(afl_engine.figures(os.path.join(kit.out, "main-" + HOST)), "execs_done") > 0
    else:
        assert runs == [], "a run that never started a fuzzer is recorded"
        assert "afl-fuzz" not in kit.roles()


def test_afl_fuzz_that_ignores_sigterm_is_killed(kit):
    proc = kit.start("120", "1", FAKE_AFL_IGNORE_TERM="1")
    assert wait_for(lambda: "forkserver" in kit.roles(), 30)
    os.kill(proc.pid, signal.SIGTERM)
    proc.communicate(timeout=15)
    assert proc.returncode == 128 + signal.SIGTERM
    assert kit.leftovers(within=1) == {}


def test_a_normal_end_leaves_no_process_and_the_pipe_closes(kit):
    # The stand-ins leave their children behind when they end, as a crashed
    # engine would; the runner, their subreaper, ends them.
    status, stdout, stderr = kit.run("1", "2", timeout=30)
    assert status == 0, stderr
    assert {"afl-child", "forkserver", "lf-worker", "lf-worker-child"} <= set(kit.roles())
    assert kit.leftovers(within=1) == {}


@pytest.mark.parametrize("how,extra,message", [
    ("a fuzzer that cannot be started", {"FAKE_LF_BROKEN": "1"}, "lf0-recdump_diff_fuzzer could not be started"),
    ("an exception", {}, "IsADirectoryError"),
])
def test_an_error_while_starting_ends_every_process(kit, how, extra, message):
    if how == "an exception":
        # The last process's log cannot be opened: the first three run by then.
        os.makedirs(os.path.join(kit.out, "lf0-recdump_diff_fuzzer-%s.log" % HOST))
        open(os.path.join(kit.out, ".recdump-campaign"), "w").close()
    status, _stdout, stderr = kit.run("120", "4", timeout=30, **extra)
    assert status == 1
    assert message in stderr
    assert kit.leftovers() == {}
    run = kit.manifest()["runs"][-1]
    assert run["status"] == 1 and run["ended"] is not None
    assert [i["name"] for i in run["instances"]] == ["main-" + HOST, HOST + "-asan", HOST + "-cmplog"]


def test_a_failed_build_is_an_error_with_its_log(kit):
    status, _stdout, stderr = kit.run("120", "4", FAKE_BUILD_FAIL="build-afl-sanitize")
    assert status == 1
    assert "the build of build-afl-sanitize failed" in stderr
    assert "fake-compiler: error: cannot build build-afl-sanitize" in stderr
    assert "afl-fuzz" not in kit.roles()
    assert not os.path.exists(os.path.join(kit.out, "manifest.json"))


def test_a_process_that_fails_fails_the_campaign(kit):
    status, _stdout, stderr = kit.run("1", "4", FAKE_AFL_FAIL=HOST + "-asan")
    assert status == 1
    assert "%s-asan exited with status 1" % HOST in stderr
    # Why, in afl-fuzz's words without its colours (recorded: data/campaign/afl-fuzz/).
    assert ("%s-asan: [-] PROGRAM ABORT : Program '/tmp/review3/nonexistent' not found or not executable\n"
            % HOST) in stderr
    assert "\x1b" not in stderr
    assert kit.manifest()["runs"][-1]["status"] == 1


def test_findings_are_triaged_and_fail_the_campaign(kit):
    status, _stdout, stderr = kit.run("1", "2", FAKE_LF_CRASH="1")
    assert status == 1
    assert "finding: fake-bucket crash in fake.cpp:1" in stderr
    with open(os.path.join(kit.state, "triage.log")) as f:
        assert f.read().splitlines() == [kit.out]
    # From the caller's directory, so that the paths it prints, passed on, work from there.
    with open(os.path.join(kit.state, "triage-cwd.log")) as f:
        assert f.read().splitlines() == [kit.base]
    with open(os.path.join(kit.out, "report", "index.html")) as f:
        assert "<h2>Findings</h2>" in f.read()


# ---- what runs, and what is kept of it

@pytest.mark.parametrize("jobs", [2, 8, 16])
def test_hosts_of_one_campaign_directory_never_share_a_log(tmp_path, jobs):
    # A Slurm campaign's nodes run in one directory, each with its own host.
    logs = {}
    for host in ("node1", "node2"):
        opts = campaign.Options(seconds=60, jobs=jobs, host=host, interval=60.0, root=str(tmp_path / "tree"),
                                out=str(tmp_path / "campaign"), sync_time="1")
        logs[host] = {i.log for i in campaign.plan(opts, "key", [])}
        assert len(logs[host]) == jobs
    assert not logs["node1"] & logs["node2"]


def test_the_fuzzers_run_the_pinned_copies(kit):
    status, _stdout, stderr = kit.run("1", "4")
    assert status == 0, stderr
    run = kit.manifest()["runs"][-1]
    pinned = os.path.join(kit.out, "pinned", run["pinned"])
    with open(os.path.join(kit.state, "argv-%s-cmplog.json" % HOST)) as f:
        cmplog = json.load(f)
    # AFL++ 4.04c would run the target for the CMPLOG runs, whatever -c names.
    assert cmplog[cmplog.index("-c") + 1] == "0"
    assert cmplog[-1] == os.path.join(pinned, "afl-cmplog", "recdump_fuzzer")
    assert cmplog[cmplog.index("-o") + 1] == kit.out
    by_name = {i["name"]: i for i in run["instances"]}
    # libFuzzer runs in the campaign directory, by paths without a blank:
    # its fork mode runs jobs through the shell.
    worker = by_name["lf0-recdump_diff_fuzzer"]
    assert worker["cwd"] == kit.out and by_name["main-" + HOST]["cwd"] == kit.tree
    # The differential worker fuzzes the build without sanitizers, as the
    # manifest records it.
    assert os.path.join(worker["cwd"], worker["argv"][0]) == os.path.join(pinned, "libfuzzer-plain",
                                                                          "recdump_diff_fuzzer")
    assert worker["build"] == "libfuzzer-plain"
    assert "lf-worker" in kit.roles()
    assert by_name["main-" + HOST]["env"]["AFL_AUTORESUME"] == "1"
    for inst in run["instances"]:
        assert inst["host"] == HOST and inst["started"] >= run["started"] and inst["exit"] == 0
    kept = sorted(os.path.relpath(os.path.join(d, n), pinned) for d, _, ns in os.walk(pinned) for n in ns)
    # The record-aware mutator goes with the main instance, not with the
    # ASan+UBSan or the CMPLOG one.
    mutator = os.path.join(pinned, "mutator", "record_mutator.so")
    assert by_name["main-" + HOST]["env"]["AFL_CUSTOM_MUTATOR_LIBRARY"] == mutator
    assert all("AFL_CUSTOM_MUTATOR_LIBRARY" not in by_name[HOST + s]["env"] for s in ("-asan", "-cmplog"))
    # The queue check's harness, and its findings' replays.
    check = by_name[HOST + "-check"]
    assert (check["engine"], check["role"], check["target"], check["build"]) == (
        "afl", "checker", "recdump_diff_fuzzer", "afl-sanitize")
    assert check["argv"][0] == os.path.join(pinned, "afl-sanitize", "recdump_diff_check")
    assert kept == sorted(["afl/recdump_fuzzer", "afl-sanitize/recdump_fuzzer", "afl-cmplog/recdump_fuzzer",
                           "afl/recdump_diff_fuzzer", "afl-sanitize/recdump_diff_fuzzer", "afl-sanitize/recdump_diff_check",
                           "mutator/record_mutator.so", "program/recdump", "program/recasm", "build.json", "source/src/records.cpp",
                           "data/records.dict", "data/listing.dict",
                           "source/fuzz/targets/recdump_fuzzer.cpp", "source/fuzz/oracles/reference_decoder.cpp"]
                          + ["%s/%s" % (b, t) for b in ("libfuzzer", "libfuzzer-plain")
                             for t in ("recdump_diff_fuzzer", "recasm_listing_fuzzer",
                                       "recdump_round_trip_fuzzer", "recdump_structured_fuzzer")])
    with open(os.path.join(pinned, "build.json")) as f:
        assert json.load(f) == {"tree": kit.tree, "commit": None, "dirty": False}


def test_a_resumed_campaign_records_each_run_and_reuses_identical_binaries(kit):
    assert kit.run("1", "2")[0] == 0
    first = kit.manifest()["runs"][0]["pinned"]
    binary = os.path.join(kit.out, "pinned", first, "afl", "recdump_fuzzer")
    before = os.stat(binary)
    status, _stdout, stderr = kit.run("1", "2")
    assert status == 0
    assert "resuming the campaign" in stderr
    runs = kit.manifest()["runs"]
    assert [r["run"] for r in runs] == [1, 2] and runs[1]["pinned"] == first
    after = os.stat(binary)
    assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
    # Every build is made again each run; the plain libFuzzer build for replay too.
    builds = kit.builds()
    assert sum(1 for b in builds if b.startswith("harness build ")) == 2
    plain = [b for b in builds if "fuzz-libfuzzer-plain" in b]
    assert len(plain) == 2 and all("-fsanitize=fuzzer-no-link" in b and "address" not in b for b in plain)

    # Other bytes: a key of their own, the first left as it was.
    assert kit.run("1", "2", FAKE_VARIANT="2")[0] == 0
    runs = kit.manifest()["runs"]
    assert runs[2]["pinned"] != first
    assert manifest.directory_key(os.path.join(kit.out, "pinned", first)) == first
    assert os.stat(binary).st_mtime_ns == before.st_mtime_ns


def test_a_pinned_binary_that_changed_is_refused_not_overwritten(kit):
    assert kit.run("1", "2")[0] == 0
    key = kit.manifest()["runs"][0]["pinned"]
    binary = os.path.join(kit.out, "pinned", key, "program", "recdump")
    os.chmod(binary, 0o755)
    with open(binary, "a") as f:
        f.write("# changed\n")
    with open(binary) as f:
        changed = f.read()
    status, _stdout, stderr = kit.run("1", "2")
    assert status == 1
    assert "no longer holds the files its name stands for" in stderr
    with open(binary) as f:
        assert f.read() == changed
    assert len(kit.manifest()["runs"]) == 1


def test_a_report_without_this_run_s_summary_never_shows_an_earlier_one(tmp_path):
    # The summary failed before it was written: summary.txt is still the last run's.
    opts = campaign.parse_options(["5", "1"], {"AFL_OUT": str(tmp_path / "camp"), "AFL_HOST": "h"}, str(tmp_path))
    os.makedirs(opts.out)
    with open(os.path.join(opts.out, "summary.txt"), "w") as f:
        f.write("total: 999 execs/s of an earlier run\n")
    camp = campaign.Campaign(opts, group=None)
    camp.report(0, "Ended by SIGTERM after 1s of fuzzing")
    with open(os.path.join(opts.out, "report", "index.html")) as f:
        page = f.read()
    assert "earlier run" not in page and "no summary of this run" in page


def test_the_key_names_the_content():
    pairs = [("afl/recdump_fuzzer", "a" * 64), ("program/recdump", "b" * 64)]
    key = manifest.content_key(pairs)
    assert re.fullmatch("[0-9a-f]{16}", key)
    assert manifest.content_key(list(reversed(pairs))) == key
    assert manifest.content_key([pairs[0], ("program/recdump", "c" * 64)]) != key
    assert manifest.content_key([pairs[0], ("program/recasm", "b" * 64)]) != key


@pytest.mark.parametrize("what", ["a directory with files", "a file"])
def test_an_afl_out_that_is_not_a_campaign_is_refused_and_left_as_it_was(kit, what):
    if what == "a file":
        with open(kit.out, "w") as f:
            f.write("mine\n")
    else:
        os.makedirs(os.path.join(kit.out, "queue"))
        with open(os.path.join(kit.out, "queue", "id:000000"), "w") as f:
            f.write("mine\n")

    def snapshot():
        if os.path.isfile(kit.out):
            return [(kit.out, open(kit.out).read(), os.stat(kit.out).st_mtime_ns)]
        return sorted((os.path.join(d, n), open(os.path.join(d, n)).read(), os.stat(os.path.join(d, n)).st_mtime_ns)
                      for d, _, ns in os.walk(kit.out) for n in ns) + sorted(d for d, _, _ in os.walk(kit.out))

    before = snapshot()
    status, _stdout, stderr = kit.run("1", "1")
    assert status == 2
    assert kit.out in stderr
    assert snapshot() == before
    assert kit.builds() == []


def test_a_manifest_that_cannot_be_read_stops_the_run_before_anything(kit):
    os.makedirs(kit.out)
    open(os.path.join(kit.out, ".recdump-campaign"), "w").close()
    with open(os.path.join(kit.out, "manifest.json"), "w") as f:
        f.write('{"runs": [')
    status, _stdout, stderr = kit.run("1", "1")
    assert status == 1 and "manifest.json cannot be read" in stderr
    with open(os.path.join(kit.out, "manifest.json")) as f:
        assert f.read() == '{"runs": ['
    assert kit.builds() == []


@pytest.mark.parametrize("args,env", [
    ((), {}), (("1", "2", "3"), {}), (("ten",), {}), (("10", "2x"), {}), (("10",), {"AFL_HOST": "a b"}),
    (("10",), {"STATUS_INTERVAL": "often"}),
    *[(("10",), {"WORKER_TIMEOUT": v}) for v in ("0", "3s", "", "1.5", "-3", "3601", "99999999999")],
    # No job at all, and no time at all, are not a run of one job, or a clean one.
    (("60", "0"), {}), (("0", "1"), {}), (("0",), {}), (("-5",), {}), (("--jobs", "2"), {}),
])
def test_usage_errors_exit_2_before_anything(kit, args, env):
    status, _stdout, stderr = kit.run(*args, **env)
    assert status == 2 and stderr
    if not env:
        assert campaign.USAGE in stderr
    for name in env:
        assert name in stderr
    assert not os.path.exists(kit.out) and kit.builds() == []


@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_help_prints_the_usage_and_exits_0(kit, flag):
    status, stdout, stderr = kit.run(flag)
    assert (status, stderr) == (0, "")
    assert stdout.startswith(campaign.USAGE) and "AFL_OUT" in stdout and "Exit status" in stdout
    assert not os.path.exists(kit.out) and kit.builds() == []


@pytest.mark.parametrize("afl_out,where", [
    ("relcamp", "the caller's directory"),
    ("", "the tree's build/afl-campaign"),
])
def test_a_relative_campaign_directory_is_the_callers(kit, afl_out, where):
    caller = os.path.join(kit.base, "elsewhere")
    os.makedirs(caller)
    status, stdout, stderr = kit.run("1", "1", cwd=caller, AFL_OUT=afl_out)
    assert status == 0, stderr
    expected = os.path.join(caller, "relcamp") if afl_out else os.path.join(kit.tree, "build", "afl-campaign")
    assert os.path.isfile(os.path.join(expected, "manifest.json")), where
    assert not os.path.exists(os.path.join(kit.tree, "relcamp"))
    # What it prints of it works from the caller's directory.
    report = re.search(r"report in (.*)$", stderr, re.M).group(1)
    assert os.path.isfile(os.path.join(caller, report))


# ---- figures

def test_status_lines_and_summary_count_this_run(kit):
    # A resumed instance's count carries its earlier runs: the fake's starts at
    # 5000 and grows by 1000 a second; the libFuzzer worker says 500 execs/s.
    status, stdout, stderr = kit.run("3", "2", STATUS_INTERVAL="1")
    assert status == 0, stderr
    rates = [int(line.split()[2]) for line in stderr.splitlines() if line.startswith("fuzz/run.sh: ")
             and line.split()[1].endswith("s:") and line.split()[3] == "execs/s,"]
    assert rates and all(800 <= r <= 2200 for r in rates), stderr
    rows = {line.split()[0]: line.split() for line in stdout.splitlines()}
    assert rows["main-" + HOST][3:6] == ["7", "42", "0"]
    assert 800 < float(rows["main-" + HOST][1]) < 1200
    # Its rate over the run, from its count and time: fork mode's own exec/s
    # is the last job's, 0 for a job cut short.
    assert rows["lf0-recdump_diff_fuzzer"][1] == "500.00"
    assert stdout.splitlines()[-1].startswith("total: ") and "corpus 7, edges 42, crashes 0, hangs 0" in stdout


def test_statsd_figures_of_the_named_instances_only():
    listener = statsd.Listener(["main-h"])
    try:
        listener.feed("fuzzing.execs_done:100|g|#banner:main-h,afl_version:++4.04c\n"
                      "fuzzing.execs_done:7|g|#banner:someone-else\n"
                      "not a metric\nfuzzing.edges_found:|g|#banner:main-h", now=10.0)
        listener.feed("fuzzing.execs_done:250|g|#banner:main-h\nfuzzing.edges_found:42|g|#banner:main-h", now=12.0)
        figures = listener.figures("main-h")
        assert figures == {"execs_done": "250", "first_execs_done": "100", "first_time": 10.0, "time": 12.0,
                           "edges_found": "42"}
        assert listener.figures("someone-else") is None
    finally:
        listener.close()


RECORDED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "campaign")


def test_statsd_figures_of_a_recorded_afl_fuzz_datagram():
    with open(os.path.join(RECORDED, "afl-fuzz", "statsd-dogstatsd.txt")) as f:
        datagram = f.read()
    listener = statsd.Listener(["main-rec"])
    try:
        listener.feed(datagram, now=1.0)
        figures = listener.figures("main-rec")
    finally:
        listener.close()
    assert (figures["execs_done"], figures["corpus_count"], figures["edges_found"], figures["saved_crashes"]) == \
        ("153024", "121", "155", "0")


# ---- locks

def test_the_lock_directory_is_the_users_own(tmp_path):
    uid = os.getuid()
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    assert locks.user_lock_dir({"XDG_RUNTIME_DIR": str(runtime), "TMPDIR": str(tmp_path)}) == \
        str(runtime / "recdump-fuzzkit")
    # Without a runtime directory of the user's own: one of its own in TMPDIR.
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o777)
    made = locks.user_lock_dir({"XDG_RUNTIME_DIR": str(shared), "TMPDIR": str(tmp_path)})
    assert made == str(tmp_path / ("recdump-fuzzkit-%d" % uid))
    assert os.stat(made).st_mode & 0o777 == 0o700


@pytest.mark.parametrize("squatter", ["another user's", "writable by all", "a link"])
def test_a_lock_directory_someone_else_could_write_is_refused(tmp_path, squatter):
    path = tmp_path / ("recdump-fuzzkit-%d" % os.getuid())
    if squatter == "a link":
        (tmp_path / "elsewhere").mkdir(mode=0o700)
        path.symlink_to(tmp_path / "elsewhere")
    else:
        path.mkdir(mode=0o700)
        if squatter == "writable by all":
            path.chmod(0o777)
        else:
            if os.getuid() != 0:
                pytest.skip("only root can make a directory of another user's")
            os.chown(path, 65534, 65534)
    with pytest.raises(locks.LockDirError):
        locks.user_lock_dir({"TMPDIR": str(tmp_path)})


# ---- this run's findings

def status_lines(stderr):
    return [line for line in stderr.splitlines() if re.match(r"fuzz/run\.sh: [0-9]+s: ", line)]


def test_a_resumed_campaign_counts_this_run_s_findings_only(kit):
    # The first run finds a crash with AFL++ and one with libFuzzer.
    status, stdout, _stderr = kit.run("1", "2", FAKE_AFL_CRASH="main-" + HOST, FAKE_LF_CRASH="1")
    assert status == 1
    assert "crashes 2, hangs 0" in stdout.splitlines()[-1]
    # One job on the same campaign finds nothing: afl-fuzz's own count goes
    # on from the earlier run's, and the earlier findings are all still there.
    status, stdout, stderr = kit.run("2", "1", STATUS_INTERVAL="1")
    assert status == 0, stderr
    assert status_lines(stderr) and all(line.endswith("crashes 0, hangs 0") for line in status_lines(stderr))
    assert stdout.splitlines()[-1].endswith("crashes 0, hangs 0")
    rows = {line.split()[0]: line.split() for line in stdout.splitlines()}
    assert rows["main-" + HOST][5] == "0"
    assert "finding: " not in stderr and "findings, one line per cause" not in stderr
    # The report still lists every bucket: the triage ran on the campaign,
    # which tells this run by its start in the manifest.
    with open(os.path.join(kit.state, "triage.log")) as f:
        assert f.read().splitlines() == [kit.out, kit.out]
    run = kit.manifest()["runs"][-1]
    assert run["started"] <= min(i["started"] for i in run["instances"])
    # libFuzzer names an artifact by its content: the same input found again
    # is written again, and is this run's.
    status, stdout, stderr = kit.run("1", "2", FAKE_LF_CRASH="1")
    assert status == 1
    assert "libFuzzer findings: 1" in stdout and stdout.splitlines()[-1].endswith("crashes 1, hangs 0")


def test_a_wrong_output_in_a_queue_is_this_run_s_finding_once(kit):
    status, stdout, stderr = kit.run("1", "2", FAKE_AFL_WRONG_OUTPUT="main-" + HOST)
    assert status == 1, stderr
    rows = {line.split()[0]: line.split() for line in stdout.splitlines()}
    assert rows[HOST + "-check"][5] == "1" and stdout.splitlines()[-1].endswith("crashes 1, hangs 0")
    check = os.path.join(kit.out, HOST + "-check")
    (finding,) = os.listdir(os.path.join(check, "crashes"))
    assert finding.startswith("id:000000,sig:06,src:main-%s:000001" % HOST)
    with open(os.path.join(check, "crashes", finding), "rb") as f:
        assert f.read() == b"wrong output"
    with open(os.path.join(kit.state, "triage.log")) as f:
        assert f.read().splitlines() == [kit.out]
    # Resumed with the same binaries, the entry is not run again: nothing
    # new, and the finding kept aside as the earlier run's.
    status, stdout, stderr = kit.run("1", "2", FAKE_AFL_WRONG_OUTPUT="main-" + HOST)
    assert status == 0, stderr
    assert stdout.splitlines()[-1].endswith("crashes 0, hangs 0")
    assert os.listdir(os.path.join(check, "crashes")) == []
    (moved,) = [d for d in os.listdir(check) if d.startswith("crashes.")]
    assert os.listdir(os.path.join(check, moved)) == [finding]
    assert not os.path.exists(os.path.join(kit.out, "tmp"))


def test_a_queue_check_that_fails_fails_the_run(kit):
    status, _stdout, stderr = kit.run("1", "2", FAKE_AFL_WRONG_OUTPUT="main-" + HOST, FAKE_CHECK_BROKEN="1")
    assert status == 1, stderr
    assert "%s-check stopped checking the queues:" % HOST in stderr and "cannot start" in stderr
    (check,) = [i for i in kit.manifest()["runs"][-1]["instances"] if i["role"] == "checker"]
    assert check["exit"] == 1


def test_a_triage_that_fails_fails_the_run_that_found_nothing(kit):
    # The run triages the campaign's earlier findings too: a triage that
    # failed on them was a clean run, status 0.
    assert kit.run("1", "2", FAKE_LF_CRASH="1")[0] == 1
    status, _stdout, stderr = kit.run("1", "1", FAKE_TRIAGE_EXIT="1")
    assert "fuzz/triage.sh failed" in stderr
    assert status == 1, stderr


def test_another_host_s_findings_brought_in_are_not_this_run_s(kit):
    status, stdout, stderr = kit.run("1", "1", FAKE_SYNCED_CRASH="1")
    assert status == 0, stderr
    assert stdout.splitlines()[-1].endswith("crashes 0, hangs 0")
    assert os.path.exists(os.path.join(kit.out, "main-otherhost", "crashes"))


@pytest.mark.parametrize("exit_status,found", [(77, True), (71, True), (1, True), (0, False)])
def test_a_libfuzzer_worker_s_status_of_a_finding_is_said_as_such(kit, exit_status, found):
    status, _stdout, stderr = kit.run("1", "2", FAKE_LF_EXIT=str(exit_status))
    assert "exited with status" not in stderr
    assert ("lf0-recdump_diff_fuzzer found something: " in stderr) == found
    if exit_status == 77:
        assert "libFuzzer's status 77" in stderr
    # A finding, never a clean run.
    assert status == (1 if found else 0), stderr


def test_a_libfuzzer_worker_that_fails_before_its_end_is_a_failure(kit):
    # Status 1 without libFuzzer's "INFO: exiting: 1" is not its last job's.
    status, _stdout, stderr = kit.run("1", "2", FAKE_LF_BROKEN_DICT="1")
    assert status == 1
    assert "lf0-recdump_diff_fuzzer exited with status 1" in stderr


# ---- files where they belong

@pytest.mark.parametrize("end", ["stopped", "ran its time"])
def test_the_engines_scratch_is_in_the_campaign_and_goes_with_the_run(kit, end):
    if end == "stopped":
        proc = kit.start("120", "2")
        assert wait_for(lambda: "lf-worker-child" in kit.roles(), 30)
        os.kill(proc.pid, signal.SIGTERM)
        _stdout, stderr = proc.communicate(timeout=15)
        assert proc.returncode == 128 + signal.SIGTERM, stderr
    else:
        status, _stdout, stderr = kit.run("1", "2")
        assert status == 0, stderr
    # libFuzzer's fork mode leaves its jobs' corpora in TMPDIR when stopped:
    # never in the caller's.
    assert os.listdir(kit.tmp) == [] or all(not n.startswith("libFuzzerTemp.") for n in os.listdir(kit.tmp))
    for inst in kit.manifest()["runs"][-1]["instances"]:
        if inst["role"] == "checker":
            continue  # a thread of the runner's, which runs nothing with a TMPDIR
        scratch = os.path.join(inst["cwd"], inst["env"]["TMPDIR"])
        assert os.path.dirname(scratch) == os.path.join(kit.out, "tmp", HOST), inst["name"]
    assert not os.path.exists(os.path.join(kit.out, "tmp"))
    # Fork mode names its jobs' files in TMPDIR unquoted, through the shell:
    # a campaign whose path holds a blank split them, and a job's log went to
    # a file named by the path's first word, beside the campaign.
    assert sorted(os.listdir(kit.base)) == ["bin", "campaign with blank", "state", "tmp", "tree with blank"]
    assert kit.leftovers() == {}


def test_a_run_that_ends_leaves_another_host_s_scratch_in_the_campaign_alone(kit):
    # Two hosts in one campaign directory, as the tasks of a Slurm job: their
    # libFuzzer workers have the same names, and the first to end removed
    # the other's TMPDIR while it fuzzed.
    other = kit.start("6", "2", AFL_HOST="otherhost")
    assert wait_for(lambda: list(kit.pids().values()).count("lf-worker-child") == 1, 30)
    status, _stdout, stderr = kit.run("1", "2")
    assert status == 0, stderr
    _stdout, stderr = other.communicate(timeout=30)
    assert other.returncode == 0, stderr
    assert not os.path.exists(os.path.join(kit.out, "tmp"))
    assert kit.leftovers() == {}


# ---- the report

def test_the_report_says_why_there_are_no_graphs_and_tabulates_coverage(kit):
    status, _stdout, stderr = kit.run("1", "1")
    assert status == 0, stderr
    with open(os.path.join(kit.out, "report", "index.html")) as f:
        page = f.read()
    over_time = page.split("<h2>The main instance over time</h2>", 1)[1]
    assert re.match(r"\s*<p>No graphs: the campaign was too short for afl-plot", over_time)
    coverage = page.split("<h2>Coverage of the merged corpus</h2>", 1)[1].split("<h2>", 1)[0]
    rows = re.findall(r"<tr><td><code>(.*?)</code></td><td[^>]*>(.*?)</td><td[^>]*>(.*?)</td></tr>", coverage)
    # coverage.sh's four lines, as the real one printed them.
    assert rows == [("records.cpp", "100.00%", "98.44%"), ("record_writer.hpp", "100.00%", "100.00%"),
                    ("record_writer.cpp", "100.00%", "100.00%"), ("byte_scan.hpp", "100.00%", "100.00%")]


def test_long_steps_say_how_far_they_are_and_how_long_each_took(kit):
    status, _stdout, stderr = kit.run("1", "4", FAKE_BUILD_SLEEP="1.2")
    assert status == 0, stderr
    lines = stderr.splitlines()
    assert "fuzz/run.sh: building build (1 of 6)" in lines
    assert "fuzz/run.sh: building build/fuzz-libfuzzer-plain (6 of 6) in 1 s" in lines
    assert any(re.fullmatch(r"fuzz/run\.sh: measuring the coverage of [0-9]+ inputs \(fuzz/tools/coverage\.sh\) "
                            r"in [0-9]+ s", line) for line in lines)
    took = lines[-1]
    assert re.fullmatch(r"fuzz/run\.sh: took: building [0-9]+ s, fuzzing [0-9]+ s, afl-plot 0 s, coverage 0 s; "
                        r"in all [0-9]+ s", took), took


class Clock:
    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


class Stream(io.StringIO):
    def __init__(self, terminal):
        super().__init__()
        self.terminal = terminal

    def isatty(self):
        return self.terminal


@pytest.mark.parametrize("terminal", [False, True], ids=["log", "terminal"])
def test_progress_is_a_line_every_few_seconds_in_a_log_and_one_line_on_a_terminal(terminal):
    clock, stream = Clock(), Stream(terminal)
    steps = progress.Progress("prog", stream=stream, every=5, clock=clock)
    with steps.step("replay", "replayed", 378, "new input(s)") as step:
        for _ in range(378):
            clock.now += 0.1
            step.tick()
    steps.add("fuzzing", 60)
    with steps.step("coverage", "measuring the coverage") as step:
        clock.now += 87
        step.show("replayed 5 of 9 inputs")
    text = stream.getvalue()
    if terminal:
        # Rewritten in place, each step's last line ended.
        assert "\rprog: replayed 120 of 378 new input(s)\x1b[K" in text
        assert text.count("\n") == 4
    else:
        lines = text.splitlines()
        ticks = [line for line in lines if re.fullmatch(r"prog: replayed [0-9]+ of 378 new input\(s\)", line)]
        # 37.8 s of work: the first line, then one every 5 s.
        assert len(ticks) == 8 and ticks[0] == "prog: replayed 0 of 378 new input(s)"
        assert "\r" not in text
    assert text.splitlines()[-1].endswith("prog: measuring the coverage in 1 min 27 s")
    assert "prog: replayed 378 of 378 new input(s) in 38 s" in text.replace("\r", "\n").splitlines()
    assert steps.timings(200) == "took: replay 38 s, fuzzing 1 min, coverage 1 min 27 s; in all 3 min 20 s"


@pytest.mark.parametrize("terminal", [False, True], ids=["log", "terminal"])
def test_a_step_cut_short_says_so_not_that_it_was_done(terminal):
    # A Ctrl-C in the triage: its step's last line read "triaging ... in 3 s".
    clock, stream = Clock(), Stream(terminal)
    steps = progress.Progress("prog", stream=stream, every=5, clock=clock)
    with pytest.raises(KeyboardInterrupt):
        with steps.step("triage", "triaging the findings"):
            clock.now += 3
            raise KeyboardInterrupt
    assert stream.getvalue().replace("\r", "\n").splitlines()[-1] == "prog: triaging the findings: stopped after 3 s"
    assert steps.timings() == "took: triage 3 s"


# ---- a full disk

FILL_AND_RUN = r"""
set -u
disk=$1 copy=$2 run=$3
mount -t tmpfs -o size=3m tmpfs "$disk" || exit 99
bash "$run" 1 1 > "$copy.first.out" 2> "$copy.first.err"; echo $? > "$copy.first.status"
FAKE_AFL_FILL=main-fakehost bash "$run" 30 1 > "$copy.out" 2> "$copy.err"; echo $? > "$copy.status"
cp -a "$disk/camp" "$copy"
"""


def test_a_full_disk_is_one_line_a_failure_and_leaves_the_last_good_files(kit):
    # A small file system of the test's own, filled by afl-fuzz while it
    # fuzzes: a tmpfs in a mount namespace of its own, which ends with it
    # (a user namespace where the test is not root).
    unshare = ["unshare", "-m"] if os.getuid() == 0 else ["unshare", "-rm"]
    if subprocess.run(unshare + ["true"], capture_output=True).returncode != 0:
        pytest.skip("no mount namespace here (%s): cannot mount a small file system" % " ".join(unshare))
    disk, copy = os.path.join(kit.base, "disk"), os.path.join(kit.base, "copy")
    os.makedirs(disk)
    done = subprocess.run(unshare + ["bash", "-c", FILL_AND_RUN, "fill", disk, copy,
                                     os.path.join(kit.tree, "fuzz", "run.sh")],
                          env=kit.env(AFL_OUT=os.path.join(disk, "camp")), timeout=120, cwd=kit.base)
    if done.returncode == 99:
        pytest.skip("cannot mount a tmpfs in a mount namespace here")

    def read(suffix):
        with open(copy + suffix) as f:
            return f.read()

    assert read(".first.status") == "0\n", read(".first.err")
    camp = os.path.join(disk, "camp")
    stderr = read(".err")
    assert read(".status") == "1\n", stderr
    told = [line for line in stderr.splitlines() if re.search(r"space|error|Error|Traceback|could not|exited", line)]
    assert told == ["fuzz/run.sh: no space left on device in %s" % camp], stderr
    # What the run could not write is the last good copy, never an empty one.
    for name in ("summary.txt", os.path.join("report", "index.html"), "manifest.json"):
        assert os.path.getsize(os.path.join(copy, name)) > 0, name
    with open(os.path.join(copy, "summary.txt")) as f:
        assert f.read().startswith("instance ")
    assert not [n for d, _, ns in os.walk(copy) for n in ns if n.endswith(".tmp")]
    assert kit.leftovers() == {}
