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

# Makes a new segment (key argv[1], mode argv[3], afl-fuzz's 0600 unless
# given) and prints its id: then exits ("gone"), waits unattached ("alive"),
# or leaves it attached to a child of its own as it exits ("heir", as a fork
# server outlives its afl-fuzz).
SEGMENT_MAKER = ("import ctypes, os, sys, time\n"
                 "libc = ctypes.CDLL(None)\n"
                 "libc.shmat.restype = ctypes.c_void_p\n"
                 "mode = int(sys.argv[3], 8) if len(sys.argv) > 3 else 0o600\n"
                 "shmid = libc.shmget(int(sys.argv[1]), 4096, 0o3000 | mode)  # IPC_CREAT | IPC_EXCL\n"
                 "assert shmid >= 0, 'shmget failed'\n"
                 "if sys.argv[2] == 'heir': libc.shmat(shmid, None, 0)\n"
                 "heir = sys.argv[2] == 'heir' and os.fork() == 0\n"
                 "if not heir: print(shmid, flush=True)\n"
                 "if heir or sys.argv[2] == 'alive': time.sleep(600)\n")
NOBODY = 65534


def live_segments():
    return {s.shmid for s in shared_memory.segments() if not s.removed}


# (A release-abandoned of another test run in this IPC namespace at the
# same moment would take the abandoned ones of these cases first: one test
# command runs it before its tests, never beside them.)
@pytest.mark.parametrize("key,how,mode,user,since,removed", [
    ("0", "gone", "600", None, 0, True),  # what a killed afl-fuzz left
    ("keyed", "gone", "600", None, 0, False),  # any process may open it by its key
    ("0", "heir", "600", None, 0, False),  # its creator is gone, but a process still uses it
    ("0", "alive", "600", None, 0, False),  # its creator may still hand its id on
    ("0", "gone", "644", None, 0, False),  # opened to others by its mode
    ("0", "gone", "600", NOBODY, 0, False),  # another user's
    ("0", "gone", "600", None, 3600, False),  # made before the time asked for
], ids=["abandoned", "keyed", "attached-by-heir", "creator-alive", "shared-by-mode", "another-user", "older"])
def test_only_an_abandoned_segment_is_removed(sup, key, how, mode, user, since, removed):
    if user is not None and os.geteuid() != 0:
        pytest.skip("needs root to make another user's segment")
    key = str(0x5eed0000 + os.getpid() % 65536) if key == "keyed" else key
    maker = sup.spawn([sys.executable, "-c", SEGMENT_MAKER, key, how, mode], stdout=subprocess.PIPE, text=True,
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
    # Beside the abandoned one, one of each kind it must leave: keyed, held
    # by an heir, its creator alive, opened to others.
    script = ("import ctypes, subprocess, sys\n"
              "from fuzzkit import shared_memory\n"
              "def make(key, how, mode='600'):\n"
              "    p = subprocess.Popen([sys.executable, '-c', sys.argv[1], key, how, mode], stdout=subprocess.PIPE,\n"
              "                         text=True)\n"
              "    shmid = int(p.stdout.readline())\n"
              "    if how != 'alive': p.wait()\n"
              "    return shmid\n"
              "gone = make('0', 'gone')\n"
              "kept = {make('4242', 'gone'), make('0', 'heir'), make('0', 'alive'), make('0', 'gone', '644')}\n"
              "done = subprocess.run([sys.executable, '-m', 'fuzzkit.shared_memory', 'release-abandoned'],\n"
              "                      capture_output=True, text=True)\n"
              "left = {s.shmid for s in shared_memory.segments()}\n"
              "print(done.returncode, done.stdout.strip(), gone in left, kept <= left, sep='|')\n")
    # Every process of the namespace's segments is ended with it: the
    # namespace's last process ends and takes them along.
    out = subprocess.run(["unshare", "--ipc", "--fork", "--pid", "--mount-proc", "--kill-child", sys.executable, "-c",
                          script, SEGMENT_MAKER], capture_output=True, text=True, cwd=FUZZ, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == \
        "0|shared memory: 1 abandoned segment removed, 4 left in this IPC namespace|False|True"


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


def test_a_segment_handed_to_another_owner_stays(monkeypatch):
    # Made by this user, then given to another with IPC_SET: shared on purpose.
    dead = subprocess.Popen(["true"])
    dead.wait()
    me = os.geteuid()
    segments = [shared_memory.Segment(shmid=i, key=0, creator=dead.pid, attached=0, uid=me, owner=owner, mode=0o600,
                                      changed=int(time.time()), removed=False)
                for i, owner in ((1, me), (2, NOBODY if me != NOBODY else 0))]
    monkeypatch.setattr(shared_memory, "segments", lambda: segments)

    class Removing:
        @staticmethod
        def shmctl(*_args):
            return 0

    monkeypatch.setattr(shared_memory, "_LIBC", Removing)
    assert shared_memory.release_abandoned() == ([1], [])


@pytest.mark.parametrize("code,failed", [
    (errno.EINVAL, False),  # another process removed it between the look and the removal
    (errno.EIDRM, False),
    (errno.EPERM, True),
])
def test_a_removal_that_fails_is_reported_unless_another_took_it(monkeypatch, code, failed):
    dead = subprocess.Popen(["true"])
    dead.wait()
    segment = shared_memory.Segment(shmid=123, key=0, creator=dead.pid, attached=0, uid=os.geteuid(),
                                    owner=os.geteuid(), mode=0o600, changed=int(time.time()), removed=False)
    monkeypatch.setattr(shared_memory, "segments", lambda: [segment])

    class Refusing:
        @staticmethod
        def shmctl(*_args):
            ctypes.set_errno(code)
            return -1

    monkeypatch.setattr(shared_memory, "_LIBC", Refusing)
    assert shared_memory.release_abandoned() == ([], [(123, code)] if failed else [])
