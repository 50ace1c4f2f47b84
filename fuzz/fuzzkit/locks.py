"""The per-user locks: an flock taken while watching for stop signals, in a
directory that only this user may write."""

import errno
import fcntl
import os
import stat
import time

POLL_SECONDS = 0.1


class Lock:
    """An exclusive flock on a file, taken while watching for stop signals:
    a blocking flock would sleep through SIGTERM. supervisor: whose check()
    stops the wait (none where a signal handler raises out of the sleep);
    on_busy: called once, when another holds the lock."""

    def __init__(self, path, supervisor=None, on_busy=None):
        self.path = path
        self.supervisor = supervisor
        self.on_busy = on_busy
        self.fd = None

    def __enter__(self):
        fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        try:
            busy = False
            while True:
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    break
                except OSError as e:
                    if e.errno not in (errno.EWOULDBLOCK, errno.EAGAIN):
                        raise
                if not busy and self.on_busy is not None:
                    self.on_busy()
                busy = True
                if self.supervisor is not None:
                    self.supervisor.check()
                time.sleep(POLL_SECONDS)
        except BaseException:
            os.close(fd)
            raise
        self.fd = fd
        return self

    def __exit__(self, *_exc):
        os.close(self.fd)
        self.fd = None


def user_lock_dir(environ=None):
    """A directory for this user's locks that no other user can write:
    $XDG_RUNTIME_DIR/recdump-fuzzkit, else TMPDIR (or /tmp)/recdump-fuzzkit-UID,
    made with mode 0700. One that exists already must be a directory (not a
    link) of this user's own that no one else may write, or it is refused."""
    environ = os.environ if environ is None else environ
    uid = os.getuid()
    runtime = environ.get("XDG_RUNTIME_DIR", "")
    if runtime and os.path.isabs(runtime) and _owned_private_dir(runtime, uid):
        path = os.path.join(runtime, "recdump-fuzzkit")
    else:
        path = os.path.join(environ.get("TMPDIR") or "/tmp", "recdump-fuzzkit-%d" % uid)
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        pass
    if not _owned_private_dir(path, uid):
        raise LockDirError("%s is not a directory of this user's own that only it may write; "
                           "remove it, or set TMPDIR to another place" % path)
    return path


class LockDirError(Exception):
    pass


def _owned_private_dir(path, uid):
    try:
        st = os.lstat(path)
    except OSError:
        return False
    return stat.S_ISDIR(st.st_mode) and st.st_uid == uid and not st.st_mode & 0o022
