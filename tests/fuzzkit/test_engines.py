"""The engines' read side, one interface for AFL++ and libFuzzer: where an
engine's findings are and what each is, when it was found, how it replays,
and the engine's figures, on what the real engines wrote
(tests/fuzzkit/data/engines/, tests/fuzzkit/data/campaign/libfuzzer/)."""
import os
import signal
import subprocess
import time

import pytest

from fuzzkit import engines, file_times
from fuzzkit.engines import afl, libfuzzer
from fuzzkit.engines.finding import SETTLE, Finding

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
RECORDED = os.path.join(DATA, "engines")
WORKER_LOGS = os.path.join(DATA, "campaign", "libfuzzer")


def lay_out(listing, root):
    """The files of a recorded listing ("SIZE PATH" lines), each of its size, under ROOT."""
    with open(os.path.join(RECORDED, listing)) as f:
        for line in f:
            size, path = line.rstrip("\n").split(" ", 1)
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "wb") as out:
                out.write(b"x" * int(size))


# The interface every engine's module has, the campaign, the trials and the
# triage calling it by the engine's name.
INTERFACE = ("NAME", "SHOWN_AS", "argv", "env", "findings", "new_findings", "lost", "replay_argv", "standalone_argv",
             "REPLAY_GRACE", "figures", "exit_finding")


@pytest.mark.parametrize("module", [afl, libfuzzer], ids=lambda m: m.NAME)
def test_every_engine_has_the_one_interface(module):
    assert [name for name in INTERFACE if not hasattr(module, name)] == []
    assert engines.module(module.NAME) is module
    # An exit status alone is a finding only where the engine says so in its log.
    assert module.exit_finding(0, "") is None


# (engine, recorded listing, directory in it, its findings: (name, hang,
# target, moved aside)). AFL++'s instance after a crash, two hangs and a
# resume, which moved the first run's to crashes.DATE/ and hangs.DATE/;
# libFuzzer's artifacts with the kit's TARGET- prefix and without, its
# slow-unit file, which is no finding, and the empty input's artifact.
MOVED = "2026-12-21-07:38:57"
SHAPES = [
    ("afl", "afl-instance.txt", "", [
        ("crashes/id:000000,sig:04,src:000000,time:9415,execs:3140,op:havoc,rep:4", False, None, False),
        ("crashes." + MOVED + "/id:000000,sig:04,src:000000,time:8,execs:224,op:havoc,rep:8", False, None, True),
        ("hangs/id:000000,src:000000,time:9208,execs:3040,op:havoc,rep:2", True, None, False),
        ("hangs/id:000001,src:000000,time:11268,execs:3948,op:havoc,rep:8", True, None, False),
        ("hangs." + MOVED + "/id:000000,src:000000,time:1215,execs:252,op:havoc,rep:4", True, None, True),
        ("hangs." + MOVED + "/id:000001,src:000000,time:2423,execs:303,op:havoc,rep:8", True, None, True),
    ]),
    ("libfuzzer", "libfuzzer-artifacts.txt", "art", [
        ("recdump_fuzzer-crash-84a516841ba77a5b4648de2cd0dfcb30ea46dbb4", False, "recdump_fuzzer", False),
        ("recdump_fuzzer-leak-07c342be6e560e7f43842e2e21b774e61d85f047", False, "recdump_fuzzer", False),
        ("recdump_fuzzer-oom-7a81af3e591ac713f81ea1efe93dcf36157d8376", False, "recdump_fuzzer", False),
        ("recdump_fuzzer-timeout-27d5482eebd075de44389774fce28c69f45c8a75", True, "recdump_fuzzer", False),
    ]),
    ("libfuzzer", "libfuzzer-artifacts.txt", "plain", [
        ("crash-84a516841ba77a5b4648de2cd0dfcb30ea46dbb4", False, None, False)]),
    ("libfuzzer", "libfuzzer-artifacts.txt", "slow", []),
    ("libfuzzer", "libfuzzer-artifacts.txt", "empty", [
        ("recdump_fuzzer-crash-da39a3ee5e6b4b0d3255bfef95601890afd80709", False, "recdump_fuzzer", False)]),
]


@pytest.mark.parametrize("engine, listing, directory, expected", SHAPES,
                         ids=["afl-resumed", "libfuzzer-kit-worker", "libfuzzer-plain", "libfuzzer-slow-unit",
                              "libfuzzer-empty-input"])
def test_each_engine_s_findings_are_the_same_shape_and_counted_once(tmp_path, engine, listing, directory,
                                                                     expected):
    module = engines.module(engine)
    started = time.time()
    lay_out(listing, str(tmp_path))
    where = os.path.join(str(tmp_path), directory)
    found = module.findings(where)
    assert all(type(f) is Finding for f in found)
    assert [(os.path.relpath(f.path, where), f.hang, f.target, f.moved is not None) for f in found] == expected
    # A resume's move is dated, to the second, by the directory's name.
    assert {f.moved for f in found if f.moved is not None} <= {time.mktime(time.strptime(MOVED, "%Y-%m-%d-%H:%M:%S"))}
    # What is new since the start, each once, timed by when its file appeared:
    # never what a resume moved aside, which an earlier run found.
    seen = set()
    new = module.new_findings(where, started, seen)
    assert [f for _, f in new] == sorted((f for f in found if f.moved is None), key=lambda f: file_times.written(f.path))
    assert all(-file_times.CLOCK_SLACK <= t <= time.time() - started + file_times.CLOCK_SLACK for t, _ in new)
    assert module.new_findings(where, started, seen) == []


@pytest.mark.parametrize("engine, directory, name, later", [
    ("afl", "main/crashes", "id:000000,sig:06,time:5", "id:000001,sig:06,time:9"),
    ("libfuzzer", "", "crash-aa", "crash-bb"),
])
def test_a_finding_its_running_engine_may_still_write_is_left_for_a_later_look(tmp_path, engine, directory, name,
                                                                                later):
    module = engines.module(engine)
    started = time.time()
    where = tmp_path / directory
    where.mkdir(parents=True, exist_ok=True)
    # Written now, as an engine between its open and its close leaves it.
    (where / name).write_bytes(b"")
    top = str(tmp_path / directory.split("/")[0]) if directory else str(tmp_path)
    seen = set()
    assert module.new_findings(top, started, seen, SETTLE) == []
    assert seen == set()
    (where / name).write_bytes(b"whole input")
    time.sleep(SETTLE + 0.05)
    new = module.new_findings(top, started, seen, SETTLE)
    assert [os.path.basename(f.path) for _, f in new] == [name]
    # Timed still by when it first appeared.
    assert new[0][0] < 0.1
    # Once the engine has ended, a file is taken as it is.
    (where / later).write_bytes(b"x")
    assert len(module.new_findings(top, started, seen)) == 1


@pytest.mark.parametrize("engine, directory", [("afl", "main/crashes"), ("libfuzzer", "libfuzzer-h")])
def test_a_directory_of_findings_that_cannot_be_read_is_an_error_and_a_missing_one_none(tmp_path, monkeypatch,
                                                                                      engine, directory):
    module = engines.module(engine)
    top = tmp_path / directory.split("/")[0]
    assert module.findings(str(top)) == []  # not made yet
    (tmp_path / directory).mkdir(parents=True)
    unreadable = str(tmp_path / directory)
    real = os.scandir

    def scandir(path):
        if os.fspath(path) == unreadable:
            raise PermissionError(13, "Permission denied", path)
        return real(path)

    # (Root reads any directory: the refusal is simulated.)
    monkeypatch.setattr(os, "scandir", scandir)
    with pytest.raises(PermissionError):
        module.findings(str(top))


def test_findings_are_in_the_order_they_appeared_not_by_name_nor_last_write(tmp_path):
    started = time.time()
    for name in ("crash-bb", "crash-aa"):
        (tmp_path / name).write_bytes(b"x")
        time.sleep(0.05)
    # libFuzzer writes an artifact again when its input crashes again.
    os.utime(tmp_path / "crash-bb", (started + 50, started + 50))
    new = libfuzzer.new_findings(str(tmp_path), started, set())
    assert [os.path.basename(f.path) for _, f in new] == ["crash-bb", "crash-aa"]
    assert new[1][0] - new[0][0] == pytest.approx(0.05, abs=0.04)


@pytest.mark.parametrize("engine, name, data, lost", [
    # What a full disk leaves: an empty file, its input lost.
    ("afl", "id:000000,sig:06,src:000000,time:8,execs:224,op:havoc,rep:8", b"", True),
    ("afl", "id:000000,sig:06,src:000000,time:8,execs:224,op:havoc,rep:8", b"c", False),
    ("libfuzzer", "recdump_fuzzer-crash-84a516841ba77a5b4648de2cd0dfcb30ea46dbb4", b"", True),
    ("libfuzzer", "recdump_fuzzer-crash-84a516841ba77a5b4648de2cd0dfcb30ea46dbb4", b"c", False),
    # The empty input, named by its SHA-1 as every artifact: whole.
    ("libfuzzer", "recdump_fuzzer-crash-da39a3ee5e6b4b0d3255bfef95601890afd80709", b"", False),
])
def test_an_empty_finding_is_lost_unless_it_is_the_empty_input(tmp_path, engine, name, data, lost):
    (tmp_path / name).write_bytes(data)
    assert engines.module(engine).lost(str(tmp_path / name)) is lost


@pytest.mark.parametrize("engine, timeout, argv, standalone", [
    # The AFL++ harness's driver takes every argument for an input: a
    # timeout is the caller's, or timeout(1)'s with SIGABRT for a stack.
    ("afl", None, ["B", "IN"], ["timeout", "-s", "ABRT", "1", "B", "IN"]),
    ("afl", 7.9, ["B", "IN"], ["timeout", "-s", "ABRT", "7", "B", "IN"]),
    # libFuzzer stops a slow input itself, given at least a second.
    ("libfuzzer", None, ["B", "IN"], ["B", "-timeout=1", "IN"]),
    ("libfuzzer", 0.2, ["B", "-timeout=1", "IN"], ["B", "-timeout=1", "IN"]),
    ("libfuzzer", 7.9, ["B", "-timeout=7", "IN"], ["B", "-timeout=7", "IN"]),
])
def test_how_a_finding_replays(engine, timeout, argv, standalone):
    module = engines.module(engine)
    assert module.replay_argv("B", "IN", timeout) == argv
    assert module.standalone_argv("B", "IN", timeout or 1) == standalone


@pytest.mark.parametrize("log,status,found,count,seconds", [
    ("recdump_diff_fuzzer-planted-70.log", 70, "timed out", 14761, 15),
    ("abort-77.log", 77, "deadly signal", 8186, 4),
    ("segv-1.log", 1, "sanitizer", 13840, 8),
    ("oom-71.log", 71, "out of memory", 3448, 8),
    ("clean-0.log", 0, None, 5818069, 9),
    # Its status without libFuzzer's own end: the worker failed.
    ("segv-1.log", 77, None, 13840, 8),
], ids=lambda v: v if isinstance(v, str) and v.endswith(".log") else None)
def test_a_recorded_fork_mode_worker_s_status_and_rate(log, status, found, count, seconds):
    with open(os.path.join(WORKER_LOGS, log)) as f:
        text = f.read()
    said = libfuzzer.exit_finding(status, text)
    assert (said is None) if found is None else (found in said), said
    figures = libfuzzer.figures(text)
    assert (figures["#"], figures["time"]) == (count, seconds)
    # Fork mode's own exec/s is its last job's, 0 for the short jobs here.
    assert libfuzzer.rate(figures, 1000) == pytest.approx(count / seconds)
    assert libfuzzer.ran(text) == seconds


def test_figures_before_the_first_are_none():
    assert libfuzzer.figures("INFO: Seed: 1\n") == {}
    assert libfuzzer.rate({}, 10) == 0.0
    assert libfuzzer.ran("INFO: Seed: 1\n") == 0


def test_an_afl_instance_s_recorded_figures(tmp_path):
    os.symlink(os.path.join(RECORDED, "afl-fuzzer_stats"), str(tmp_path / afl.STATS))
    figures = afl.figures(str(tmp_path))
    assert [afl.number(figures, k) for k in ("run_time", "execs_done", "corpus_count", "edges_found", "stability")] \
        == [12, 4322, 2, 4, 100]
    assert figures["execs_per_sec"] == "357.07"
    # An instance that has written none yet.
    assert afl.figures(str(tmp_path / "none")) == {}
    assert afl.number({}, "run_time") == 0


@pytest.fixture(scope="module")
def tiny_builds(tmp_path_factory):
    """The recorded listings' target, built for each engine: {engine: binary}."""
    base = tmp_path_factory.mktemp("tiny-engines")
    source = base / "tiny_target.cpp"
    source.write_text(open(os.path.join(RECORDED, "tiny_target.cpp.txt")).read())
    built = {}
    for engine, cxx in (("libfuzzer", ["clang++-14", "-g", "-fsanitize=address,fuzzer"]),
                        ("afl", ["afl-clang-fast++", "-fsanitize=fuzzer"])):
        built[engine] = base / engine
        subprocess.run(cxx + [str(source), "-o", str(built[engine])], check=True, capture_output=True,
                       env=dict(os.environ, AFL_QUIET="1"))
    return built


@pytest.mark.parametrize("engine, data, status, said", [
    ("afl", b"c", -signal.SIGILL, None),
    ("afl", b"a", 0, None),
    # libFuzzer stops a hang itself, within its grace, with its own report.
    ("libfuzzer", b"h", 70, "ERROR: libFuzzer: timeout"),
    ("libfuzzer", b"c", 77, "ERROR: libFuzzer: deadly signal"),
    ("libfuzzer", b"a", 0, None),
], ids=["afl-crash", "afl-clean", "libfuzzer-hang", "libfuzzer-crash", "libfuzzer-clean"])
def test_a_finding_replays_through_the_real_engine_s_build(tiny_builds, tmp_path, engine, data, status, said):
    module = engines.module(engine)
    case = tmp_path / "case"
    case.write_bytes(data)
    timeout = 1
    started = time.monotonic()
    done = subprocess.run(module.replay_argv(tiny_builds[engine], case, timeout), capture_output=True,
                          timeout=timeout + module.REPLAY_GRACE)
    assert done.returncode == status, done.stderr[-2000:]
    assert said is None or said.encode() in done.stderr
    assert time.monotonic() - started < timeout + module.REPLAY_GRACE
