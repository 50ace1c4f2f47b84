"""Child processes that can every one be ended, whatever they do.

Each child starts in a session of its own, so that it and whatever it starts
can be signalled as one group, and a terminal's Ctrl-C reaches the parent
alone, which then ends its children in order (afl-fuzz writes its statistics
when it gets SIGTERM) instead of every one dying at once. Some descendants
leave their group (afl-fuzz starts its fork server in a session of its own),
so the parent is also the child subreaper of everything below it: an orphan
is adopted by it rather than by init, and is still found, as a descendant,
and ended.

A killed afl-fuzz leaves its System V shared memory behind, and enough of
it keeps any afl-fuzz from starting (fuzzkit.shared_memory): each time the
supervisor has ended processes, it removes what its descendants abandoned.

What is ended is only what came of the children: never a process of the
parent's own session, such as a command it ran with subprocess.run itself.

Stop signals (catch_signals) only set a flag, read where the caller may stop
(check, and every wait here), so that a signal never lands inside the start
of a process, half recorded.
"""
import ctypes
import os
import signal
import subprocess
import sys
import threading
import time

from fuzzkit import shared_memory

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# How long a process may take to end by itself before it is killed.
GRACE = 5.0
POLL = 0.05
# How often a wait calls its on_tick.
TICK = 0.5
_PR_SET_CHILD_SUBREAPER = 36


class Stopped(Exception):
    """The supervisor is stopping: nothing more is started or waited for."""


class Interrupted(Stopped):
    """A stop signal arrived; the caller ends with status 128 + its number."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum

    @property
    def status(self):
        return 128 + self.signum


class Supervisor:
    def __init__(self, grace=GRACE):
        self.grace = grace
        self.stop_signal = None
        # Set by a stop signal, by stop_all, or by the caller (the first error).
        self.stopping = threading.Event()
        self._lock = threading.Lock()
        self._started = {}  # pid -> Popen
        # The descendants known to this supervisor, whose abandoned segments
        # are its to remove; each is forgotten once it is gone and looked at.
        self._creators = set()
        self._since = time.time()
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")

    # ---- signals

    def catch_signals(self, signums=STOP_SIGNALS):
        """From now on these signals only stop the supervisor; returns the
        handlers they had."""
        return {s: signal.signal(s, self._on_signal) for s in signums}

    def _on_signal(self, signum, _frame):
        # Safe in a handler: the main thread never blocks on the Event itself
        # (is_set takes no lock), other threads may.
        if self.stop_signal is None:
            self.stop_signal = signum
        self.stopping.set()

    def check(self):
        """Interrupted once a stop signal has arrived, Stopped once stopping."""
        if self.stop_signal is not None:
            raise Interrupted(self.stop_signal)
        if self.stopping.is_set():
            raise Stopped()

    # ---- starting and waiting

    def spawn(self, argv, **popen):
        """Popen(argv, **popen) in a session of its own, its standard input
        empty unless given. An argv that cannot be executed raises OSError."""
        popen.setdefault("stdin", subprocess.DEVNULL)
        with self._lock:
            # Under the lock: stop_all either sees the process or refuses it.
            self.check()
            proc = subprocess.Popen(argv, start_new_session=True, **popen)
            self._started[proc.pid] = proc
            self._creators.add(proc.pid)
        return proc

    def wait(self, procs, timeout=None, on_tick=None):
        """Until every one of procs has exited (True) or timeout seconds have
        passed (False); Stopped or Interrupted first once stopping. on_tick,
        if given, is called about every TICK seconds meanwhile (a progress
        line)."""
        deadline = None if timeout is None else time.monotonic() + timeout
        next_tick = time.monotonic() + TICK
        while True:
            self.check()
            running = [p for p in procs if p.poll() is None]
            if not running:
                return True
            if on_tick is not None and time.monotonic() >= next_tick:
                on_tick()
                next_tick = time.monotonic() + TICK
            self._reap()
            left = POLL if deadline is None else min(POLL, deadline - time.monotonic())
            if left <= 0:
                return False
            try:
                running[0].wait(left)  # returns the moment it exits
            except subprocess.TimeoutExpired:
                pass

    def run(self, argv, *, timeout=None, timeout_signal=signal.SIGKILL, grace=None, on_tick=None, **popen):
        """Runs argv to its end and ends what is left of its group: (status,
        timed_out), a status of -N for signal N. At `timeout` seconds it gets
        timeout_signal, and SIGKILL `grace` seconds later. Stopped or
        Interrupted once stopping, the process ended first. on_tick as for
        wait."""
        proc = self.spawn(argv, **popen)
        signum = signal.SIGTERM
        try:
            timed_out = not self.wait([proc], timeout, on_tick)
            if timed_out:
                signum = timeout_signal
            else:
                # One ended by stop_all meanwhile is no result.
                self.check()
        finally:
            self.stop(proc, signum, grace)
        return proc.returncode, timed_out

    def reap(self, proc, timeout):
        """For a child that is ending by itself and that the caller knows
        starts no process of its own: waits up to TIMEOUT seconds for it and
        forgets it, without stop()'s looks at /proc for what it left (each
        costs milliseconds on a busy machine). True once it has ended; one
        that has not is left to stop()."""
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return False
        with self._lock:
            self._started.pop(proc.pid, None)
        return True

    # ---- ending

    def stop(self, proc, signum=signal.SIGTERM, grace=None):
        """Ends proc's group: signum, then SIGKILL to what is left of it after
        `grace` seconds (at once for a grace of 0), then every orphan."""
        grace = self.grace if grace is None else grace
        try:
            if grace > 0 and signum != signal.SIGKILL and self._group_alive(proc):
                self._signal_group(proc, signum)
                deadline = time.monotonic() + grace
                while self._group_alive(proc) and time.monotonic() < deadline:
                    time.sleep(POLL)
            for _ in range(100):
                if not self._group_alive(proc):
                    break
                self._signal_group(proc, signal.SIGKILL)
                time.sleep(POLL / 2)
            proc.wait()
        finally:
            with self._lock:
                self._started.pop(proc.pid, None)
            self.sweep()

    def stop_all(self, grace=None):
        """Ends every child and whatever came of it, and starts none from now
        on: SIGTERM to every group, then to what left the groups (a fork
        server whose afl-fuzz is gone), SIGKILL to all that is left after
        `grace` seconds (at once for 0). Returns when none is left."""
        grace = self.grace if grace is None else grace
        # Once, at the end: a descendant whose parent reaps it when it is
        # killed would go unseen.
        descendants = _descendants()
        with self._lock:
            self._creators.update(descendants)
            self.stopping.set()
            procs = list(self._started.values())
        if grace > 0:
            for proc in procs:
                self._signal_group(proc, signal.SIGTERM)
            deadline = time.monotonic() + grace
            while any(self._group_alive(p) for p in procs) and time.monotonic() < deadline:
                time.sleep(POLL)
            for pid in self._running():
                _kill(pid, signal.SIGTERM)
            deadline = min(deadline, time.monotonic() + 1)
            while self._running() and time.monotonic() < deadline:
                time.sleep(POLL)
        for _ in range(100):
            left = self._running()
            if not left:
                break
            for proc in procs:
                self._signal_group(proc, signal.SIGKILL)
            for pid in left:
                _kill(pid, signal.SIGKILL)
            time.sleep(POLL / 2)
        for proc in procs:
            proc.wait()
            with self._lock:
                self._started.pop(proc.pid, None)
        self.sweep()

    def sweep(self):
        """Ends every orphan: a child that this process did not start, left
        behind by one that has ended. Repeated until none is left, since each
        one's own children come to this process when it dies."""
        while True:
            with self._lock:
                strays = self._orphans()
                self._creators.update(strays)
                for pid in strays:
                    _kill(pid, signal.SIGKILL)
            if not strays:
                self.release_segments()
                return
            for pid in strays:
                try:
                    os.waitpid(pid, 0)
                except ChildProcessError:
                    pass

    def release_segments(self):
        """Removes the System V shared memory segments that a descendant of
        this supervisor made since it began and abandoned. Returns their
        ids."""
        with self._lock:
            creators = set(self._creators)
        # Judged gone before the look, so that one that ends during it (in
        # another thread's stop) stays known until a look that sees it gone.
        gone = {pid for pid in creators if not shared_memory.exists(pid)}
        removed, failed = shared_memory.release_abandoned(creators, self._since)
        for shmid, code in failed:
            # Left holding one of the machine's few thousand ids: say so.
            sys.stderr.write("shared memory: segment %d of a descendant could not be removed: %s\n"
                             % (shmid, os.strerror(code)))
        # A pid whose segment is left (attached by an heir) stays known too.
        try:
            holding = {s.creator for s in shared_memory.segments()}
        except shared_memory.TableUnreadable:
            holding = set()
        with self._lock:
            # Forgotten once judged: a later segment of a reused pid is
            # another process's.
            self._creators -= gone - holding
        return removed

    def _reap(self):
        """Reaps the orphans that have exited."""
        # A look at /proc costs milliseconds on a busy machine, and this runs
        # on every tick of a wait: only when some child has exited.
        try:
            if os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None:
                return
        except ChildProcessError:
            return
        with self._lock:
            for pid in self._orphans(zombies_only=True):
                self._creators.add(pid)
                try:
                    os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    pass

    def _orphans(self, zombies_only=False):
        # A child started here and not yet reaped is its Popen's to wait for.
        mine = {pid for pid, p in self._started.items() if p.returncode is None}
        me = os.getpid()
        return [pid for pid, (ppid, _pgrp, state) in _descendants().items()
                if ppid == me and pid not in mine and (state == "Z" or not zombies_only)]

    @staticmethod
    def _running():
        return [pid for pid, (_ppid, _pgrp, state) in _descendants().items() if state != "Z"]

    @staticmethod
    def _group_alive(proc):
        """Whether a process of proc's group still runs: zombies only wait to
        be reaped."""
        try:
            os.killpg(proc.pid, 0)
        except (ProcessLookupError, PermissionError):
            return False
        return any(pgrp == proc.pid and state != "Z" for _ppid, pgrp, state in _descendants().values())

    @staticmethod
    def _signal_group(proc, signum):
        if proc.returncode is None:
            # Its leader, running or a zombie, holds the group's id: no other
            # group can have it.
            _killpg(proc.pid, signum)
        else:
            for pid, (_ppid, pgrp, _state) in _descendants().items():
                if pgrp == proc.pid:
                    _kill(pid, signum)


def _descendants():
    """{pid: (ppid, pgrp, state)} of every descendant of this process outside
    its session: all that came of the children, nothing of the caller's own."""
    table = {}
    session = os.getsid(0)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                line = f.read().decode("ascii", "replace")
        except OSError:
            continue
        # The command name, in parentheses, may itself hold blanks and ")".
        fields = line[line.rfind(")") + 2:].split()
        if len(fields) >= 4 and int(fields[3]) != session:
            table[int(entry)] = (int(fields[1]), int(fields[2]), fields[0])
    children = {}
    for pid, (ppid, _pgrp, _state) in table.items():
        children.setdefault(ppid, []).append(pid)
    found, todo = {}, list(children.get(os.getpid(), []))
    while todo:
        pid = todo.pop()
        if pid not in found:
            found[pid] = table[pid]
            todo.extend(children.get(pid, []))
    return found


def _kill(pid, signum):
    try:
        os.kill(pid, signum)
    except (ProcessLookupError, PermissionError):
        pass


def _killpg(pgid, signum):
    try:
        os.killpg(pgid, signum)
    except (ProcessLookupError, PermissionError):
        pass
