"""The campaign's check of the AFL++ queues, through the real driver
(fuzz/targets/check_main.cpp) built with AFL++'s compiler around the
recorded tiny target, whose input crashes when it begins with c, hangs with
h and exits with x."""
import os
import resource
import signal
import subprocess
import time

import pytest

from fuzzkit import builds, mix, processes, tree_layout
from fuzzkit.campaign.queue_check import ANSWER_GRACE_S, QueueCheck, keep_new

HERE = os.path.dirname(os.path.abspath(__file__))
RECORDED = os.path.join(HERE, "data", "engines")
DRIVER = os.path.join(HERE, "..", "..", "fuzz", "targets", "check_main.cpp")
MEMBER = mix.Member("h-check", "afl", "checker", tree_layout.DIFF_TARGET, builds.AFL_SANITIZE, cores=0)


def build_tiny(base, name, *flags):
    source = base / "tiny_target.cpp"
    # The recorded target, inputs that exit, as a harness may, and one that
    # reads past its bytes, copied as the differential target copies them.
    source.write_text(open(os.path.join(RECORDED, "tiny_target.cpp.txt")).read().replace(
        "  case 'c':", "  case 'x': exit(3);\n  case 'z': exit(0);\n  case 'p': printf(\"printed\\n\"); break;\n"
                       "  case 'r': { char *b = new char[n]; memcpy(b, d, n); volatile char past = b[n];"
                       " (void)past; delete[] b; break; }\n"
                       "  case 'R': { char *b = new char[n]; memcpy(b, d, n); volatile char past = b[n + 1];"
                       " (void)past; delete[] b; break; }\n"
                       "  case 'u': { char *b = new char[n]; delete[] b; volatile char gone = b[0]; (void)gone;"
                       " break; }\n"
                       "  case 'w': { char *volatile p = (char *)8; *p = 1; break; }\n"
                       "  case 'B': { sigset_t s; sigemptyset(&s); sigaddset(&s, SIGALRM);"
                       " sigprocmask(SIG_BLOCK, &s, nullptr); for (;;) pause(); }\n"
                       "  case 'c':").replace("#include <cstdint>", "#include <cstdint>\n#include <csignal>\n#include <cstdio>"))
    subprocess.run(["afl-clang-fast++", "-std=c++20", *flags, str(source), DRIVER, "-o", str(base / name)],
                   check=True, capture_output=True, env=dict(os.environ, AFL_QUIET="1"))
    return base / name


@pytest.fixture(scope="module")
def tiny(tmp_path_factory):
    return build_tiny(tmp_path_factory.mktemp("tiny-check"), "tiny_check")


@pytest.fixture(scope="module")
def tiny_sanitized(tmp_path_factory):
    return build_tiny(tmp_path_factory.mktemp("tiny-check-sanitized"), "tiny_check_sanitized",
                      "-fsanitize=address,undefined", "-fno-sanitize-recover=all")


def queue(root, instance, entries):
    q = root / instance / "queue"
    q.mkdir(parents=True, exist_ok=True)
    for name, data in entries.items():
        (q / name).write_bytes(data)
    return q


def found(directory):
    return {sub: sorted((f.name, f.read_bytes()) for f in (directory / sub).iterdir())
            for sub in ("crashes", "hangs") if (directory / sub).is_dir()}


def make(sup, binary, tmp_path, queues, timeout_s, key="key"):
    return QueueCheck(MEMBER, sup, binary, key, queues, tmp_path / "h-check", tmp_path / "scratch", timeout_s)


def until(what, seconds=10):
    deadline = time.monotonic() + seconds
    while not what():
        assert time.monotonic() < deadline
        time.sleep(0.01)


def checked(check):
    check.start()
    check.finish()
    return check


def left_running(binary):
    return subprocess.run(["pgrep", "-f", str(binary)], capture_output=True, text=True).stdout


def test_each_entry_is_checked_once_and_each_failing_one_kept(tiny, tmp_path, sup):
    # Two instances; the second imported the first's crash (same bytes):
    # one finding. The entries after a crash are checked by a new driver.
    main = queue(tmp_path, "main-h", {"id:000000,orig:seed": b"a", "id:000001,src:000000,op:havoc": b"c1",
                                      "id:000002,src:000001,op:havoc": b"b", "id:000003,src:000002": b"x"})
    other = queue(tmp_path, "h-asan", {"id:000000,sync:main-h,src:000001": b"c1"})
    late = tmp_path / "h-s3" / "queue"
    check = make(sup, tiny, tmp_path, [main, other, late], 3)
    check.start()
    until(lambda: check.found == 2)
    # Entries that come while it runs, and the queue of an instance that
    # starts late: each found before the last look.
    (main / "id:000004,src:000002,op:havoc").write_bytes(b"c2")
    until(lambda: check.found == 3)
    queue(tmp_path, "h-s3", {"id:000000,src:000000": b"c3"})
    (late / ".state").mkdir()
    until(lambda: check.found == 4)
    check.finish()
    assert check.error is None
    kept = found(tmp_path / "h-check")
    assert sorted(data for _, data in kept["crashes"]) == [b"c1", b"c2", b"c3", b"x"]
    assert kept["hangs"] == []
    names = {data: name for name, data in kept["crashes"]}
    assert names[b"c1"].startswith("id:") and ",sig:04,src:main-h:000001" in names[b"c1"]
    assert names[b"x"].endswith(",src:main-h:000003") and ",sig:" not in names[b"x"]
    assert names[b"c3"].endswith(",src:h-s3:000000")
    assert len({n.split(",")[0] for n in names.values()}) == 4
    assert check.found == 4 and check.checked == 6 and check.exit == 0
    with open(tmp_path / "h-check" / "check.log") as f:
        log = f.read()
    assert log.count(": killed by SIGILL") == 3 and log.count(": exit() in the entry point") == 1
    assert left_running(tiny) == ""


@pytest.mark.parametrize("data, sub, signalled, said", [
    (b"c", "crashes", True, "killed by SIGILL"),
    (b"x", "crashes", False, "exit() in the entry point"),
    (b"z", "crashes", False, "exit() in the entry point"),  # exit(0), which says nothing of the input
    (b"h", "hangs", False, "a hang (1 s)"),
], ids=["crash", "exit-3", "exit-0", "hang"])
def test_how_an_entry_ends_is_how_it_is_kept_and_the_next_runs(tiny, tmp_path, sup, data, sub, signalled, said):
    main = queue(tmp_path, "main-h", {"id:000000": b"p", "id:000001": data, "id:000002": b"a"})
    began = time.monotonic()
    check = checked(make(sup, tiny, tmp_path, [main], 1))
    # A hang is ended by the driver's own alarm, not by the thread's grace.
    assert time.monotonic() - began < 1 + ANSWER_GRACE_S / 2
    assert (check.error, check.checked, check.found) == (None, 3, 1)
    (name, kept), = found(tmp_path / "h-check")[sub]
    assert kept == data and (",sig:" in name) == signalled
    with open(tmp_path / "h-check" / "check.log") as f:
        log = f.read()
    # What the entry before it printed is not this one's.
    assert ": " + said in log and "printed" not in log
    assert left_running(tiny) == ""


def test_a_driver_left_waiting_past_its_timeout_is_no_hang(tiny, tmp_path, sup):
    main = queue(tmp_path, "main-h", {"id:000000": b"a"})
    check = make(sup, tiny, tmp_path, [main], 1)
    check.start()
    until(lambda: check.checked == 1)
    time.sleep(1.5)
    (main / "id:000001").write_bytes(b"b")
    until(lambda: check.checked == 2)
    check.finish()
    assert check.found == 0 and check.error is None


def test_a_hang_is_kept_as_one_and_nothing_is_left_running(tiny, tmp_path, sup):
    main = queue(tmp_path, "main-h", {"id:000000": b"a", "id:000001": b"h", "id:000002": b"c"})
    check = checked(make(sup, tiny, tmp_path, [main], 1))
    assert check.error is None
    kept = found(tmp_path / "h-check")
    assert [d for _, d in kept["hangs"]] == [b"h"] and [d for _, d in kept["crashes"]] == [b"c"]
    assert left_running(tiny) == ""


def test_the_target_runs_outside_the_fuzzers_coverage_map(tiny, tmp_path, sup, monkeypatch):
    # Under afl-fuzz's variables the instrumented target attaches to a
    # fuzzer's map (here one that does not exist, and it stops).
    monkeypatch.setenv("__AFL_SHM_ID", "123456789")
    main = queue(tmp_path, "main-h", {"id:000000": b"a", "id:000001": b"c"})
    check = checked(make(sup, tiny, tmp_path, [main], 3))
    assert check.error is None and check.checked == 2
    assert [d for _, d in found(tmp_path / "h-check")["crashes"]] == [b"c"]


def test_a_crash_leaves_no_core_file(tiny, tmp_path, sup, monkeypatch):
    with open("/proc/sys/kernel/core_pattern") as f:
        pattern = f.read().strip()
    soft, hard = resource.getrlimit(resource.RLIMIT_CORE)
    if pattern != "core" or hard == 0:
        pytest.skip("core files are not written to the working directory here (%r, limit %d)" % (pattern, hard))
    resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))
    try:
        monkeypatch.chdir(tmp_path)
        main = queue(tmp_path, "main-h", {"id:000000": b"c"})
        check = checked(make(sup, tiny, tmp_path, [main], 3))
    finally:
        resource.setrlimit(resource.RLIMIT_CORE, (soft, hard))
    assert check.found == 1
    assert list(tmp_path.rglob("core*")) == []


@pytest.mark.parametrize("script, said", [
    ("exit 0", "did not start (status 0)"),
    ("echo 'cannot start' >&2; exit 1", "did not start (status 1): cannot start"),
    ("echo ready; read line; echo maybe", "answered 'maybe'"),
    (None, "No such file"),
], ids=["ends-at-once", "fails-at-once", "unknown-answer", "missing"])
def test_a_driver_that_fails_is_an_error_not_a_finding(tmp_path, sup, script, said):
    # Whatever a driver does before it is ready, or says that is not an
    # answer, is no input's finding.
    driver = tmp_path / "driver"
    if script is not None:
        driver.write_text("#!/bin/sh\n" + script + "\n")
        driver.chmod(0o755)
    main = queue(tmp_path, "main-h", {"id:000000": b"a"})
    check = checked(make(sup, driver, tmp_path, [main], 3))
    assert check.error is not None and said in check.error, check.error
    assert check.exit == 1 and found(tmp_path / "h-check") == {"crashes": [], "hangs": []}
    assert left_running(driver) == ""


def test_it_stops_with_its_supervisor(tiny, tmp_path):
    sup = processes.Supervisor(grace=0.5)
    main = queue(tmp_path, "main-h", {"id:000000": b"h"})
    check = make(sup, tiny, tmp_path, [main], 60)
    check.start()
    time.sleep(0.5)
    began = time.monotonic()
    sup.stop_all(grace=0)
    check.finish()
    assert time.monotonic() - began < 5
    assert check.error is None and check.exit == -signal.SIGTERM
    assert found(tmp_path / "h-check") == {"crashes": [], "hangs": []}
    assert left_running(tiny) == ""


def test_an_entry_is_taken_once_whole_and_a_new_one_seen_on_a_coarse_clock(tiny, tmp_path, sup):
    # afl-fuzz creates an entry, then writes it; a queue's time may move by
    # whole seconds (NFS, Lustre), so that a new entry leaves it unchanged.
    main = queue(tmp_path, "main-h", {"id:000000": b"a"})
    check = make(sup, tiny, tmp_path, [main], 3)
    check.start()
    check.finish()  # the driver and its record of what it ran, as after a run
    check = make(sup, tiny, tmp_path, [main], 3, key="other")
    check._done_log = open(os.devnull, "w")
    os.makedirs(check.scratch, exist_ok=True)
    check.look()
    assert check.checked == 1
    (main / "id:000001").write_bytes(b"")
    check.look()
    assert check.checked == 1  # seen empty: left for the next look
    (main / "id:000001").write_bytes(b"c-written")
    check.look()
    assert (check.checked, check.found) == (2, 1)
    old = os.stat(main).st_mtime_ns - 10 ** 10
    os.utime(main, ns=(old, old))
    check.look()
    (main / "id:000002").write_bytes(b"c-late")
    os.utime(main, ns=(old, old))
    check.look()
    assert check.checked == 2  # listed within the second: not yet
    time.sleep(1.1)
    check.look()
    assert (check.checked, check.found) == (3, 2)
    assert sorted(d for _, d in found(tmp_path / "h-check")["crashes"]) == [b"c-late", b"c-written"]
    check._end_driver()


def test_a_resumed_check_keeps_the_earlier_findings_and_runs_nothing_twice(tiny, tmp_path, sup):
    main = queue(tmp_path, "main-h", {"id:000000": b"c-first", "id:000001": b"a"})
    first = checked(make(sup, tiny, tmp_path, [main], 3))
    assert (first.found, first.checked) == (1, 2)
    (kept,) = found(tmp_path / "h-check")["crashes"]
    # The same binaries: nothing runs again; the earlier finding moved aside.
    (main / "id:000002").write_bytes(b"c-second")
    again = checked(make(sup, tiny, tmp_path, [main], 3))
    assert (again.found, again.checked) == (1, 1)
    moved = [d for d in os.listdir(tmp_path / "h-check") if d.startswith("crashes.")]
    assert len(moved) == 1 and (tmp_path / "h-check" / moved[0] / kept[0]).read_bytes() == b"c-first"
    assert [d for _, d in found(tmp_path / "h-check")["crashes"]] == [b"c-second"]
    # Other binaries run every entry again; no finding takes another's place.
    time.sleep(1.1)
    other = checked(make(sup, tiny, tmp_path, [main], 3, key="other"))
    assert (other.found, other.checked) == (2, 3)
    names = [n for n, _ in found(tmp_path / "h-check")["crashes"]]
    assert len(set(n.split(",")[0] for n in names)) == 2


def test_only_a_few_findings_of_one_cause_are_kept(tiny, tmp_path, sup):
    main = queue(tmp_path, "main-h", {"id:%06d" % i: b"c%d" % i for i in range(8)})
    check = checked(make(sup, tiny, tmp_path, [main], 3))
    assert (check.found, check.passed_over, check.checked) == (5, 3, 8)
    with open(tmp_path / "h-check" / "check.log") as f:
        assert f.read().count("not kept") == 3


def test_a_finding_never_takes_another_s_place(tmp_path, monkeypatch):
    (tmp_path / "id:000000,src:main-h:000007").write_bytes(b"earlier")
    (tmp_path / "id:000003,src:main-h:000009").write_bytes(b"later")
    path = keep_new(str(tmp_path), "src:main-h:000007", b"new")
    assert os.path.basename(path) == "id:000004,src:main-h:000007"
    # One written by another meanwhile, under the name it would take.
    listdir = os.listdir
    monkeypatch.setattr(os, "listdir", lambda d: [n for n in listdir(d) if not n.startswith("id:")])
    path = keep_new(str(tmp_path), "src:main-h:000007", b"newer")
    monkeypatch.undo()
    assert os.path.basename(path) == "id:000001,src:main-h:000007"
    assert sorted(p.read_bytes() for p in tmp_path.iterdir()) == [b"earlier", b"later", b"new", b"newer"]


@pytest.mark.parametrize("callers, overread, wild", [
    # As afl-fuzz runs a sanitized target: a report aborts, a fatal signal is its own.
    ({}, "killed by SIGABRT", "killed by SIGSEGV"),
    # The caller's own, as they stand, though they name one sanitizer alone.
    ({"ASAN_OPTIONS": "exitcode=7:detect_leaks=0"}, "status 7", "status 7"),
], ids=["kit's-options", "caller's-options"])
def test_a_sanitized_driver_keeps_what_the_sanitizer_reports(tiny_sanitized, tmp_path, sup, monkeypatch, callers,
                                                              overread, wild):
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        monkeypatch.delenv(name, raising=False)
    for name, value in callers.items():
        monkeypatch.setenv(name, value)
    # A leak, which no AFL++ instance looks for, is no finding, and is not
    # reported when a later entry ends the driver through exit().
    main = queue(tmp_path, "main-h", {"id:000000": b"l", "id:000001": b"r", "id:000002": b"l2", "id:000003": b"x",
                                      "id:000004": b"w", "id:000005": b"a"})
    check = checked(make(sup, tiny_sanitized, tmp_path, [main], 3))
    assert (check.error, check.exit, check.checked, check.found) == (None, 0, 6, 3)
    kept = dict((data, name) for name, data in found(tmp_path / "h-check")["crashes"])
    assert sorted(kept) == [b"r", b"w", b"x"]
    assert kept[b"r"].endswith(",sig:06,src:main-h:000001" if overread == "killed by SIGABRT" else
                               ",src:main-h:000001")
    with open(tmp_path / "h-check" / "check.log") as f:
        log = f.read()
    assert ("%s: %s" % (kept[b"r"], overread)) in log and "heap-buffer-overflow" in log
    assert ("%s: %s" % (kept[b"w"], wild)) in log
    assert "LeakSanitizer" not in log
    assert left_running(tiny_sanitized) == ""


def test_a_sanitizer_s_findings_are_kept_by_what_it_reports(tiny_sanitized, tmp_path, sup, monkeypatch):
    # Its reports begin alike (a line of '='), and their numbers differ
    # from run to run: six overflows at one site are one cause, one at
    # another site a second, a use after free a third.
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        monkeypatch.delenv(name, raising=False)
    entries = {"id:%06d" % k: b"r%d" % k for k in range(6)}
    main = queue(tmp_path, "main-h", dict(entries, **{"id:000006": b"u", "id:000007": b"R"}))
    check = checked(make(sup, tiny_sanitized, tmp_path, [main], 3))
    assert (check.error, check.found, check.passed_over) == (None, 7, 1)
    kept = sorted(data for _, data in found(tmp_path / "h-check")["crashes"])
    assert len(kept) == 7 and b"u" in kept and b"R" in kept


def test_entries_of_any_size_are_handed_over_whole(tiny, tmp_path, sup, monkeypatch):
    # A batch far larger than a pipe holds, one entry larger than it alone,
    # and an empty one (which the recorded target crashes on when asked).
    monkeypatch.setenv("CRASH_EMPTY", "1")
    entries = {"id:%06d" % k: b"b%04d" % k + b"." * 4096 for k in range(50)}
    entries.update({"id:000050": b"a" * 300_000, "id:000051": b"", "id:000052": b"c" + b"." * 4096})
    main = queue(tmp_path, "main-h", entries)
    check = checked(make(sup, tiny, tmp_path, [main], 3))
    assert (check.error, check.checked, check.found) == (None, 53, 2)
    assert sorted(data for _, data in found(tmp_path / "h-check")["crashes"]) == [b"", b"c" + b"." * 4096]
    assert left_running(tiny) == ""


@pytest.mark.parametrize("given, answers", [
    (b"1\nc", [b"ready"]),  # died on it: no answer
    (b"0\n2\nab", [b"ready", b"ok", b"ok"]),
    (b"-1\n", [b"ready", b"error: not a size line"]),
    (b"1x\na", [b"ready", b"error: not a size line"]),
    (b"2000000000\n", [b"ready", b"error: not a size line"]),  # past the most one input may be
    (b"5\nab", [b"ready", b"error: an input cut short"]),
], ids=["crash", "empty-and-two", "negative", "not-digits", "too-large", "cut-short"])
def test_the_driver_reads_each_input_by_its_size(tiny, tmp_path, given, answers):
    done = subprocess.run([str(tiny), "3", str(tmp_path / "output")], input=given, capture_output=True, timeout=10)
    assert done.stdout.split(b"\n")[:-1] == answers
    assert (done.returncode == 0) == (answers[-1] == b"ok")


def test_a_driver_stuck_in_an_entry_does_not_stop_the_check_in_a_write(tiny, tmp_path, sup):
    # An entry that blocks the driver's alarm, then more than a pipe holds
    # behind it: the thread's own deadline ends it, and the rest run.
    main = queue(tmp_path, "main-h", {"id:000000": b"B", "id:000001": b"a" * 300_000, "id:000002": b"c"})
    check = make(sup, tiny, tmp_path, [main], 1)
    check.start()
    check._finish.set()
    check._thread.join(1 + ANSWER_GRACE_S + 3)
    alive = check._thread.is_alive()
    sup.stop_all(grace=0)  # a thread held in a write lets go once its driver is gone
    check.finish()
    assert not alive
    assert (check.error, check.checked, check.found) == (None, 3, 2)
    kept = found(tmp_path / "h-check")
    assert [data for _, data in kept["hangs"]] == [b"B"] and [data for _, data in kept["crashes"]] == [b"c"]
    assert left_running(tiny) == ""
