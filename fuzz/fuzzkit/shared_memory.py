"""The System V shared memory that killed fuzzers leave behind.

afl-fuzz and afl-tmin take private segments (the coverage map, the test
case) and remove them as they exit, but not when they are killed: each one
left holds one of the machine's few thousand segment ids (kernel.shmmni)
until it restarts, and once they are all taken no afl-fuzz starts
("shmget() failed, try running afl-system-config", with the OS message "No
space left on device"). A segment is abandoned when it is private (reached
only through the id its creator handed on), of this user alone (made by
and owned by it, with afl-fuzz's mode 0600), nothing has it attached, and
its creator is gone.

The supervisor (fuzzkit.processes) removes what its own descendants
abandon. `PYTHONPATH=fuzz python3 -m fuzzkit.shared_memory release-abandoned`
removes every abandoned segment of the calling user in this IPC namespace,
whoever made it: the test command runs it first.
"""
import ctypes
import errno
import os
import sys
from dataclasses import dataclass

TABLE = "/proc/sysvipc/shm"
_IPC_RMID = 0
_SHM_DEST = 0o1000  # removed, waiting for the last process to let go
_AFL_MODE = 0o600  # what afl-fuzz and the other AFL++ tools make theirs with
_LIBC = ctypes.CDLL(None, use_errno=True)


class TableUnreadable(Exception):
    pass


@dataclass(frozen=True)
class Segment:
    shmid: int
    key: int
    creator: int  # pid; 0 for one in another pid namespace
    attached: int
    uid: int  # its creator's
    owner: int  # uid of its owner, which IPC_SET may have changed from uid
    mode: int  # its permission bits
    changed: int  # seconds since the epoch: made, for one nobody has changed
    removed: bool  # removed already, still attached (and so listed)


def segments():
    """Every segment of the machine; TableUnreadable where the kernel has
    no table to read (no System V IPC)."""
    found = []
    try:
        with open(TABLE, encoding="ascii", errors="replace") as f:
            header = f.readline().split()
            col = {name: i for i, name in enumerate(header)}
            for line in f:
                fields = line.split()
                try:
                    perms = int(fields[col["perms"]], 8)
                    found.append(Segment(
                        int(fields[col["shmid"]]), int(fields[col["key"]]), int(fields[col["cpid"]]),
                        int(fields[col["nattch"]]), int(fields[col["cuid"]]), int(fields[col["uid"]]),
                        perms & 0o777, int(fields[col["ctime"]]), bool(perms & _SHM_DEST)))
                except (KeyError, IndexError, ValueError):
                    continue
    except OSError as e:
        raise TableUnreadable("%s: %s" % (TABLE, e.strerror)) from None
    return found


def release_abandoned(creators=None, since=0):
    """Removes the abandoned segments of this user made by one of CREATORS
    (pids; any for None) from SINCE on (seconds since the epoch): ([ids
    removed], [(id, errno) of those that could not be]). Nothing where the
    machine has no table."""
    removed, failed = [], []
    try:
        table = segments()
    except TableUnreadable:
        return removed, failed
    me = os.geteuid()
    for s in table:
        # A creator in another pid namespace shows as 0: not ours to judge.
        # One handed to another owner, or opened to others by its mode, is
        # shared on purpose.
        if (s.key != 0 or s.attached or s.uid != me or s.owner != me or s.mode != _AFL_MODE
                or s.changed < int(since) or s.creator <= 0 or (creators is not None and s.creator not in creators)
                or exists(s.creator)):
            continue
        # A process that attaches between the look and this keeps it until it
        # lets go: the removal only takes the id back then.
        if _LIBC.shmctl(s.shmid, _IPC_RMID, None) == 0:
            removed.append(s.shmid)
        elif ctypes.get_errno() not in (errno.EINVAL, errno.EIDRM):
            # (Those two: another process removed it first.)
            failed.append((s.shmid, ctypes.get_errno()))
    return removed, failed


def exists(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


USAGE = "usage: python3 -m fuzzkit.shared_memory release-abandoned\n"


def main(argv):
    if argv != ["release-abandoned"]:
        sys.stderr.write(USAGE)
        return 2
    try:
        segments()
    except TableUnreadable as e:
        print("shared memory: no segment table to read (%s); nothing to take back" % e)
        return 0
    removed, failed = release_abandoned()
    for shmid, code in failed:
        sys.stderr.write("shared memory: segment %d could not be removed: %s\n" % (shmid, os.strerror(code)))
    try:
        left = "%d left" % len(segments())
    except TableUnreadable:
        left = "the table could no longer be read"
    print("shared memory: %d abandoned segment%s removed, %s in this IPC namespace"
          % (len(removed), "" if len(removed) == 1 else "s", left))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
