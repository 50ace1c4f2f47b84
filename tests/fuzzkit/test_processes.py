"""The supervisor's own guarantees, beyond what the campaign, benchmark and
triage suites see through their fakes: a child deaf to its stop signal, a
grandchild in a session of its own, a signal or a stop_all during a wait,
the caller's own children left alone, and the shared memory a killed
descendant leaves removed."""
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

from fuzzkit import processes, shared_memory
from fuzzkit.engines import afl as afl_engine

# A grandchild in a session of its own, deaf to SIGTERM, that outlives its
# parent as afl-fuzz's fork server may; its pid in argv[1] once it runs.
GRANDCHILD = ("import os, signal, subprocess, sys, time\n"
              "subprocess.Popen([sys.executable, '-c', 'import os, signal, sys, time; "
              "signal.signal(signal.SIGTERM, signal.SIG_IGN); open(sys.argv[1], \"w\").write(str(os.getpid())); "
              "time.sleep(600)', sys.argv[1]], start_new_session=True)\n"
              "while not (os.path.exists(sys.argv[1]) and os.path.getsize(sys.argv[1])): time.sleep(0.01)\n"
              "time.sleep(float(sys.argv[2]))\n")
DEAF = "import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); signal.signal(signal.SIGABRT, " \
       "signal.SIG_IGN); time.sleep(600)"


def running(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


@pytest.mark.parametrize("code,timeout_signal,status", [
    (DEAF, signal.SIGABRT, -signal.SIGKILL),  # deaf to its signal: killed after the grace
    ("import time; time.sleep(600)", signal.SIGABRT, -signal.SIGABRT),
    ("import time; time.sleep(600)", signal.SIGKILL, -signal.SIGKILL),
], ids=["deaf", "abort", "kill"])
def test_a_timeout_ends_the_child_whatever_it_ignores(sup, code, timeout_signal, status):
    assert sup.run([sys.executable, "-c", code], timeout=0.3, timeout_signal=timeout_signal) == (status, True)


def test_reap_forgets_a_child_that_ended_and_leaves_one_that_runs(sup):
    ended = sup.spawn([sys.executable, "-c", "pass"])
    assert sup.reap(ended, 10) and ended.returncode == 0 and ended.pid not in sup._started
    running = sup.spawn([sys.executable, "-c", DEAF])
    assert not sup.reap(running, 0.2) and running.pid in sup._started
    sup.stop(running, grace=0)
    assert sup._running() == []


@pytest.mark.parametrize("parent_runs", [0, 600], ids=["parent exits", "parent times out"])
def test_a_grandchild_in_its_own_session_goes_with_its_run(sup, tmp_path, parent_runs):
    pidfile = tmp_path / "grandchild"
    sup.run([sys.executable, "-c", GRANDCHILD, str(pidfile), str(parent_runs)], timeout=1.5)
    grandchild = int(pidfile.read_text())
    assert not running(grandchild)


def test_stop_all_ends_a_grandchild_whose_parent_still_runs(sup, tmp_path):
    pidfile = tmp_path / "grandchild"
    parent = sup.spawn([sys.executable, "-c", GRANDCHILD, str(pidfile), "600"])
    deadline = time.monotonic() + 10
    while not (pidfile.exists() and pidfile.read_text()) and time.monotonic() < deadline:
        time.sleep(0.02)
    grandchild = int(pidfile.read_text())
    sup.stop_all()
    assert not running(grandchild) and parent.returncode is not None
    with pytest.raises(processes.Stopped):
        sup.spawn([sys.executable, "-c", "pass"])


def test_a_signal_during_a_run_interrupts_it_and_ends_the_child(sup):
    old = sup.catch_signals()
    try:
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGTERM)).start()
        with pytest.raises(processes.Interrupted) as raised:
            sup.run([sys.executable, "-c", DEAF])
    finally:
        for signum, handler in old.items():
            signal.signal(signum, handler)
    assert raised.value.status == 128 + signal.SIGTERM
    assert sup._running() == []


def test_a_run_ended_by_stop_all_is_stopped_not_a_result(sup):
    results = []

    def replay():
        try:
            results.append(sup.run([sys.executable, "-c", "import time; time.sleep(600)"]))
        except processes.Stopped as e:
            results.append(e)

    worker = threading.Thread(target=replay)
    worker.start()
    deadline = time.monotonic() + 10
    while not sup._running() and time.monotonic() < deadline:
        time.sleep(0.02)
    sup.stop_all(grace=0)
    worker.join(10)
    assert len(results) == 1 and isinstance(results[0], processes.Stopped)


def test_the_callers_own_children_are_left_alone(sup):
    # Started by the caller itself, in its session: neither killed nor reaped
    # from under its Popen, whose status stays its own.
    own = subprocess.Popen(["sh", "-c", "sleep 1; exit 3"])
    quick = subprocess.Popen(["sh", "-c", "exit 4"])
    time.sleep(0.2)
    sup.run(["sh", "-c", "sleep 0.3"])
    sup.stop_all()
    assert own.wait(5) == 3 and quick.wait(5) == 4


def test_a_long_run_ticks_while_it_waits_and_not_after(sup):
    # A progress line comes from on_tick every TICK seconds of the wait.
    ticks = []
    status, timed_out = sup.run([sys.executable, "-c", "import time; time.sleep(1.3)"],
                                on_tick=lambda: ticks.append(time.monotonic()))
    ended = time.monotonic()
    assert (status, timed_out) == (0, False)
    assert len(ticks) >= 2 and all(b - a >= processes.TICK * 0.9 for a, b in zip(ticks, ticks[1:]))
    time.sleep(2 * processes.TICK)
    assert ticks[-1] <= ended


# A process that takes a System V shared memory segment as afl-fuzz does
# (private, attached), writes its id to argv[1] and waits to be killed.
SEGMENT_TAKER = ("import ctypes, os, signal, sys, time\n"
                 "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                 "libc = ctypes.CDLL(None, use_errno=True)\n"
                 "libc.shmat.restype = ctypes.c_void_p\n"
                 "shmid = libc.shmget(0, 4096, 0o1600)\n"
                 "assert shmid >= 0 and libc.shmat(shmid, None, 0) not in (None, ctypes.c_void_p(-1).value)\n"
                 "open(sys.argv[1] + '.tmp', 'w').write(str(shmid)); os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n"
                 "time.sleep(600)\n")
TAKER_IN_OWN_SESSION = ("import subprocess, sys, time\n"
                        "subprocess.Popen([sys.executable, '-c', sys.argv[2], sys.argv[1]], start_new_session=True)\n"
                        "time.sleep(600)\n")


def live_segments():
    """The ids of the machine's segments, less those removed that a process
    still has attached (the kernel lists them until it lets go)."""
    return {s.shmid for s in shared_memory.segments() if not s.removed}


def read_id_when_written(path, seconds=10):
    deadline = time.monotonic() + seconds
    while not os.path.exists(path):
        assert time.monotonic() < deadline, "%s never appeared" % path
        time.sleep(0.02)
    with open(path) as f:
        return int(f.read())


@pytest.mark.parametrize("how", ["child killed after its grace", "grandchild swept"])
def test_a_killed_descendants_segment_is_removed(sup, tmp_path, how):
    id_file = str(tmp_path / "shmid")
    if how == "child killed after its grace":
        proc = sup.spawn([sys.executable, "-c", SEGMENT_TAKER, id_file])
    else:
        proc = sup.spawn([sys.executable, "-c", TAKER_IN_OWN_SESSION, id_file, SEGMENT_TAKER])
    shmid = read_id_when_written(id_file)
    try:
        assert shmid in live_segments()
        sup.stop(proc, grace=0.2)
        assert shmid not in live_segments()
    finally:
        ctypes.CDLL(None).shmctl(shmid, 0, None)


def test_a_grandchild_that_its_parent_reaps_leaves_no_segment(sup, tmp_path):
    # Killed with its group, the grandchild is reaped by its own parent, so
    # the supervisor never sees it end: only stop_all's look at every
    # descendant before it signals knows it made the segment.
    id_file = str(tmp_path / "shmid")
    parent = ("import os, signal, sys\n"
              "child = os.fork()\n"
              "if child == 0: os.execv(sys.executable, [sys.executable, '-c', sys.argv[2], sys.argv[1]])\n"
              "def reap_then_end(*_):\n"
              "    os.kill(child, signal.SIGKILL); os.waitpid(child, 0); os._exit(0)\n"
              "signal.signal(signal.SIGTERM, reap_then_end)\n"
              "while True: signal.pause()\n")
    sup.spawn([sys.executable, "-c", parent, id_file, SEGMENT_TAKER])
    shmid = read_id_when_written(id_file)
    try:
        sup.stop_all(grace=5)
        assert shmid not in live_segments()
    finally:
        ctypes.CDLL(None).shmctl(shmid, 0, None)


def test_segments_not_of_a_descendant_or_still_attached_stay(sup, tmp_path):
    # Left by a process the caller ran itself, in its own session: gone and
    # unattached, but not the supervisor's.
    own = int(subprocess.run([sys.executable, "-c", "import ctypes; print(ctypes.CDLL(None).shmget(0, 4096, 0o1600))"],
                             check=True, capture_output=True, text=True).stdout)
    assert own >= 0
    try:
        id_file = str(tmp_path / "shmid")
        running_one = sup.spawn([sys.executable, "-c", SEGMENT_TAKER, id_file])
        held = read_id_when_written(id_file)
        assert sup.release_segments() == []
        assert {own, held} <= live_segments()
        sup.stop(running_one, grace=0)
        assert own in live_segments() and held not in live_segments()
    finally:
        ctypes.CDLL(None).shmctl(own, 0, None)


@pytest.mark.skipif(shutil.which("afl-fuzz") is None or shutil.which("afl-cc") is None, reason="needs AFL++")
def test_a_killed_afl_fuzz_leaves_no_segment(sup, tmp_path):
    # AFL++ 4.04c killed mid-run leaves its coverage map and its test-case
    # segment behind; enough of them and no afl-fuzz starts on the machine.
    src = tmp_path / "target.c"
    src.write_text("#include <unistd.h>\nint main(void) { char b[64]; return read(0, b, sizeof b) < 0; }\n")
    subprocess.run(["afl-cc", "-o", str(tmp_path / "target"), str(src)], check=True, capture_output=True,
                   env=dict(os.environ, AFL_QUIET="1"))
    (tmp_path / "in").mkdir()
    (tmp_path / "in" / "seed").write_bytes(b"seed")
    # Bound to no core: on a small machine other tests' fuzzers may hold them all.
    env = dict(os.environ, **afl_engine.QUIET_ENV, AFL_NO_AFFINITY="1")
    log_path = tmp_path / "afl-fuzz.log"
    with open(log_path, "w") as log:
        proc = sup.spawn(["afl-fuzz", "-i", str(tmp_path / "in"), "-o", str(tmp_path / "out"), "--",
                          str(tmp_path / "target")], env=env, stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 60
    while not os.path.exists(tmp_path / "out" / "default" / "fuzzer_stats"):
        assert proc.poll() is None and time.monotonic() < deadline, \
            "afl-fuzz never started fuzzing: %s" % log_path.read_text(errors="replace")[-2000:]
        time.sleep(0.05)
    taken = {s.shmid for s in shared_memory.segments() if s.creator == proc.pid}
    assert taken
    sup.stop(proc, signal.SIGKILL)
    assert not taken & live_segments()


def test_a_creator_that_ends_during_a_look_is_judged_at_the_next(sup, tmp_path, monkeypatch):
    # Another thread's stop may kill and reap a creator between the look at
    # the table and the forgetting of pids that are gone.
    id_file = str(tmp_path / "shmid")
    proc = sup.spawn([sys.executable, "-c", SEGMENT_TAKER, id_file])
    shmid = read_id_when_written(id_file)
    look = shared_memory.release_abandoned

    def look_then_lose_it(creators, since):
        found = look(creators, since)  # attached still: kept
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()
        return found

    try:
        monkeypatch.setattr(shared_memory, "release_abandoned", look_then_lose_it)
        assert sup.release_segments() == []
        monkeypatch.undo()
        assert sup.release_segments() == [shmid]
    finally:
        ctypes.CDLL(None).shmctl(shmid, 0, None)


@pytest.mark.parametrize("case", [
    # It makes its segment and ends after the supervisor's last look at the
    # table: judged alive before that look, it is still known at the next.
    "ends after the last look",
    # Gone, but an heir (a fork server) still holds its segment: known until
    # the heir lets go and the segment can be taken back.
    "gone while an heir holds its segment",
])
def test_a_creator_is_forgotten_only_when_gone_with_nothing_of_it_left(sup, monkeypatch, case):
    # A table and processes of the test's own, so that each moment is exact.
    creator = 4_000_000  # above any pid_max: no real process
    sup._creators.add(creator)
    alive = {creator} if case == "ends after the last look" else set()
    table = [] if case == "ends after the last look" else [
        shared_memory.Segment(7, 0, creator, 1, os.geteuid(), os.geteuid(), 0o600, int(time.time()), False)]
    asked = []

    def release_abandoned(creators, since):
        asked.append(set(creators))
        taken = [s.shmid for s in table if s.creator in creators and not s.attached and s.creator not in alive]
        table[:] = [s for s in table if s.shmid not in taken]
        return taken, []

    def segments():
        listed = list(table)
        if case == "ends after the last look" and creator in alive:
            table.append(shared_memory.Segment(7, 0, creator, 0, os.geteuid(), os.geteuid(), 0o600,
                                               int(time.time()), False))
            alive.discard(creator)
        return listed

    monkeypatch.setattr(shared_memory, "release_abandoned", release_abandoned)
    monkeypatch.setattr(shared_memory, "segments", segments)
    monkeypatch.setattr(shared_memory, "exists", lambda pid: pid in alive)
    assert sup.release_segments() == []
    if case == "gone while an heir holds its segment":
        table[0] = shared_memory.Segment(7, 0, creator, 0, os.geteuid(), os.geteuid(), 0o600, int(time.time()),
                                         False)
    assert sup.release_segments() == [7]
    assert sup.release_segments() == [] and creator not in asked[-1]
