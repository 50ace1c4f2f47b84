"""What counts as abandoned System V shared memory, and the command that
takes it back: only a private segment that nothing has attached, whose
creator is gone, of this user."""
import ctypes
import errno
import os
import shutil
import subprocess
import sys
import time

import pytest

from fuzzkit import shared_memory

FUZZ = os.path.join(os.path.dirname(shared_memory.__file__), "..")

# Takes a segment (key argv[1]) and prints its id: then exits ("gone"),
# waits unattached ("alive"), or leaves it attached to a child of its own as
# it exits ("heir", as a fork server outlives its afl-fuzz).
SEGMENT_MAKER = ("import ctypes, os, sys, time\n"
                 "libc = ctypes.CDLL(None)\n"
                 "libc.shmat.restype = ctypes.c_void_p\n"
                 "shmid = libc.shmget(int(sys.argv[1]), 4096, 0o1666)\n"
                 "assert shmid >= 0, 'shmget failed'\n"
                 "if sys.argv[2] == 'heir': libc.shmat(shmid, None, 0)\n"
                 "heir = sys.argv[2] == 'heir' and os.fork() == 0\n"
                 "if not heir: print(shmid, flush=True)\n"
                 "if heir or sys.argv[2] == 'alive': time.sleep(600)\n")
NOBODY = 65534


def live_segments():
    return {s.shmid for s in shared_memory.segments() if not s.removed}


# (A release-abandoned of another run on the machine at the same moment
# would take the abandoned ones of these cases first: the test command runs
# it before any test, never beside them.)
@pytest.mark.parametrize("key,how,user,since,removed", [
    ("0", "gone", None, 0, True),  # what a killed afl-fuzz left
    ("keyed", "gone", None, 0, False),  # any process may open it by its key
    ("0", "heir", None, 0, False),  # its creator is gone, but a process still uses it
    ("0", "alive", None, 0, False),  # its creator may still hand its id on
    ("0", "gone", NOBODY, 0, False),  # another user's
    ("0", "gone", None, 3600, False),  # made before the time asked for
], ids=["abandoned", "keyed", "attached-by-heir", "creator-alive", "another-user", "older"])
def test_only_an_abandoned_segment_is_removed(sup, key, how, user, since, removed):
    if user is not None and os.geteuid() != 0:
        pytest.skip("needs root to make another user's segment")
    key = str(0x5eed0000 + os.getpid() % 65536) if key == "keyed" else key
    maker = sup.spawn([sys.executable, "-c", SEGMENT_MAKER, key, how], stdout=subprocess.PIPE, text=True,
                      **({"user": user} if user is not None else {}))
    line = maker.stdout.readline()
    assert line, "the maker took no segment (are the machine's segment ids used up?)"
    shmid = int(line)
    try:
        if how != "alive":
            maker.wait(10)
        assert shmid in live_segments()
        got, failed = shared_memory.release_abandoned({maker.pid}, time.time() + since if since else 0)
        assert failed == []
        assert (shmid not in live_segments()) == removed and (got == [shmid]) == removed
    finally:
        sup.stop_all(grace=0)
        ctypes.CDLL(None).shmctl(shmid, 0, None)


def test_the_command_takes_back_what_earlier_runs_left():
    # In an IPC namespace of its own, so that it sees and removes only the
    # segment made for it, whatever else runs on the machine.
    if shutil.which("unshare") is None or subprocess.run(["unshare", "--ipc", "true"]).returncode != 0:
        pytest.skip("needs unshare --ipc (root)")
    script = ("import ctypes, subprocess, sys\n"
              "gone = int(subprocess.run([sys.executable, '-c', sys.argv[1], '0', 'gone'], check=True,\n"
              "                          capture_output=True, text=True).stdout)\n"
              "done = subprocess.run([sys.executable, '-m', 'fuzzkit.shared_memory', 'release-abandoned'],\n"
              "                      capture_output=True, text=True)\n"
              "print(done.returncode, done.stdout.strip(), sep='|')\n")
    out = subprocess.run(["unshare", "--ipc", sys.executable, "-c", script, SEGMENT_MAKER], capture_output=True,
                         text=True, cwd=FUZZ, check=True).stdout.strip()
    assert out == "0|shared memory: 1 abandoned segment removed, 0 left on the machine"


@pytest.mark.parametrize("argv", [[], ["release"], ["release-abandoned", "now"]])
def test_the_command_refuses_a_wrong_command_line(argv, capsys):
    assert shared_memory.main(argv) == 2
    assert "usage:" in capsys.readouterr().err


def test_a_machine_without_a_segment_table_has_nothing_to_take_back(monkeypatch, capsys, tmp_path):
    monkeypatch.setattr(shared_memory, "TABLE", str(tmp_path / "none"))
    assert shared_memory.release_abandoned() == ([], [])
    assert shared_memory.main(["release-abandoned"]) == 0
    assert "no segment table" in capsys.readouterr().out


def test_a_segment_that_cannot_be_removed_fails_the_command(monkeypatch, capsys):
    monkeypatch.setattr(shared_memory, "release_abandoned", lambda: ([7], [(9, errno.EPERM)]))
    assert shared_memory.main(["release-abandoned"]) == 1
    assert "segment 9 could not be removed: Operation not permitted" in capsys.readouterr().err


@pytest.mark.parametrize("code,failed", [
    (errno.EINVAL, False),  # another process removed it between the look and the removal
    (errno.EIDRM, False),
    (errno.EPERM, True),
])
def test_a_removal_that_fails_is_reported_unless_another_took_it(monkeypatch, code, failed):
    dead = subprocess.Popen(["true"])
    dead.wait()
    segment = shared_memory.Segment(shmid=123, key=0, creator=dead.pid, attached=0, uid=os.geteuid(),
                                    changed=int(time.time()), removed=False)
    monkeypatch.setattr(shared_memory, "segments", lambda: [segment])

    class Refusing:
        @staticmethod
        def shmctl(*_args):
            ctypes.set_errno(code)
            return -1

    monkeypatch.setattr(shared_memory, "_LIBC", Refusing)
    assert shared_memory.release_abandoned() == ([], [(123, code)] if failed else [])
