"""The differential check of the AFL++ instances' queues, as they grow.

Only the differential harness sees a wrong output, and the AFL++ instances
fuzz the one that checks nothing but the sanitizers: an instance that makes
a case the decoder prints wrongly keeps it in its queue (a wrong output
takes a path of its own), and nobody notices. The check runs every new
queue entry once through the differential harness's AFL++ build, whose
driver runs each file it is given, in turn: a batch of entries costs one
process, a few milliseconds. An entry on which the harness stops is a
finding, kept in AFL++'s layout (crashes/ and hangs/ of the check's own
directory) so that the triage and the benchmark read it as any instance's.
"""
import hashlib
import os
import signal
import threading
import time

from fuzzkit import atomic_file
from fuzzkit.engines import afl as afl_engine
from fuzzkit.processes import Stopped

# How often the queues are looked at: a look at a queue that has not
# changed is one stat().
POLL_S = 0.005
# Entries per process: the driver runs a case in microseconds, its start
# costs milliseconds.
BATCH = 256
# See _new_entries: a few ticks of the kernel's clock.
RELIST_NS = 50_000_000


class QueueCheck:
    """MEMBER of the mix (a fuzzkit.mix.Member): runs the new entries of
    QUEUES through BINARY (an AFL++ build of the differential harness)
    until finish() (or its supervisor stops), keeping each entry it stops on
    in DIRECTORY/crashes/ (a hang past TIMEOUT_S seconds in hangs/), with
    what the harness said in DIRECTORY/check.log. Its processes are
    GROUP's (a processes.Supervisor)."""

    def __init__(self, member, group, binary, queues, directory, timeout_s):
        self.member = member
        self.name = member.name
        self.group = group
        self.binary = binary
        self.queues = list(queues)
        self.directory = directory
        self.timeout_s = timeout_s
        self.checked = 0  # entries run through the harness
        self.found = 0
        self.error = None  # why the check stopped short, if it did
        self.started = None
        self._listed = {}  # queue -> (its mtime, when it was listed, the names in it)
        self._waiting = []  # paths the last look left for the next
        self._waited = set()
        self._done = set()  # SHA-1s of the contents checked
        self._finish = threading.Event()
        self._thread = None
        # The harness runs as a user would run it: the campaign's AFL++
        # variables (a coverage map's id among them) are not its.
        self._env = {k: v for k, v in os.environ.items() if not k.startswith(("AFL_", "__AFL"))}

    # ---- running

    def start(self):
        os.makedirs(self.directory, exist_ok=True)
        self.started = time.time()
        self._thread = threading.Thread(target=self._run, name=self.name, daemon=True)
        self._thread.start()

    @property
    def exit(self):
        """As a process's status: None while it runs, 0 once it has checked
        every entry it saw, 1 where it stopped short (error says why)."""
        if self._thread is None or self._thread.is_alive():
            return None
        return 0 if self.error is None else 1

    def finish(self):
        """Checks what the queues hold now and stops; returns when it has."""
        self._finish.set()
        if self._thread is not None:
            self._thread.join()

    def _run(self):
        # Until the fuzzers have ended, however long past their time that is
        # (afl-fuzz counts its -V from the end of its calibration).
        try:
            while not self.group.stopping.is_set():
                last = self._finish.is_set()
                self.look(take_all=last)
                if last:
                    return
                self._finish.wait(POLL_S)
        except Stopped:
            pass
        except Exception as e:  # noqa: BLE001 - said by the campaign, never lost in a thread
            self.error = "%r" % e

    def look(self, take_all=False):
        """One look at the queues: checks the entries that are new, and those
        the last look left for this one (TAKE_ALL: once the fuzzers have
        ended, every one as it is)."""
        ready, self._waiting = self._waiting, []
        for queue in self.queues:
            ready += self._new_entries(queue, every=take_all)
        batch = {}
        for path in ready:
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                continue  # trimmed away meanwhile: its new file is an entry of its own
            if not data and path not in self._waited and not take_all:
                # afl-fuzz creates an entry, then writes it: an empty one is
                # looked at again on the next look, and then taken as it is.
                self._waited.add(path)
                self._waiting.append(path)
                continue
            digest = hashlib.sha1(data).digest()
            if digest not in self._done:
                # Entries that other instances imported are checked once.
                self._done.add(digest)
                batch[path] = data
        paths = list(batch)
        while paths:
            paths = self._check(paths[:BATCH], batch) + paths[BATCH:]

    def _new_entries(self, queue, every=False):
        """The entries of QUEUE that no look has seen. A directory's time
        moves on with the kernel's tick, not with each change: one listed
        within RELIST_NS of its last change (or with EVERY) is listed again."""
        try:
            mtime = os.stat(queue).st_mtime_ns
        except OSError:
            return []  # not made yet
        seen_mtime, listed_at, names = self._listed.get(queue, (None, 0, set()))
        if not every and mtime == seen_mtime and listed_at - mtime > RELIST_NS:
            return []
        listed_at = time.time_ns()
        try:
            current = {e.name for e in os.scandir(queue) if e.name.startswith("id:")}
        except OSError:
            return []
        self._listed[queue] = (mtime, listed_at, current)
        return [os.path.join(queue, n) for n in sorted(current - names)]

    def _check(self, paths, contents):
        """Runs PATHS through the harness; returns those it did not get to.
        CONTENTS has each one's bytes as read."""
        out = os.path.join(self.directory, ".batch.out")
        err = os.path.join(self.directory, ".batch.err")
        with open(out, "wb") as stdout, open(err, "wb") as stderr:
            status, timed_out = self.group.run_quick(afl_engine.batch_argv(self.binary, paths), self.timeout_s,
                                                     stdout=stdout, stderr=stderr, env=self._env)
        with open(out, "rb") as f:
            stopped_at = afl_engine.batch_stopped_at(f.read().decode("utf-8", "replace"))
        if status == 0 and stopped_at is None:
            self.checked += len(paths)
            return []
        if stopped_at not in paths:
            raise CheckError("%s stopped (%s) before any of its %d inputs, or past the last: %s"
                             % (self.binary, describe(status), len(paths), tail(err)))
        k = paths.index(stopped_at)
        self.checked += k + 1
        self.keep(stopped_at, contents[stopped_at], hang=timed_out, status=status, said=tail(err))
        return paths[k + 1:]

    def keep(self, path, data, hang, status, said):
        """Keeps DATA, the entry at PATH, as a finding, named as afl-fuzz
        names one (id:N, then where it came from)."""
        sub = os.path.join(self.directory, "hangs" if hang else "crashes")
        os.makedirs(sub, exist_ok=True)
        queue = os.path.dirname(path)
        origin = "%s:%s" % (os.path.basename(os.path.dirname(queue)), os.path.basename(path).split(",", 1)[0][3:])
        name = "id:%06d,%ssrc:%s" % (self.found, "" if hang or status >= 0 else "sig:%02d," % -status, origin)
        atomic_file.write_atomically(os.path.join(sub, name), data)
        self.found += 1
        with open(os.path.join(self.directory, "check.log"), "a", encoding="utf-8") as log:
            log.write("== %s %s: %s\n%s\n" % (time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), path,
                                            "a hang (%d s)" % self.timeout_s if hang else describe(status), said))


class CheckError(Exception):
    pass


def describe(status):
    if status < 0:
        try:
            return "killed by %s" % signal.Signals(-status).name
        except ValueError:
            return "killed by signal %d" % -status
    return "status %d" % status


def tail(path, size=4096):
    try:
        with open(path, "rb") as f:
            f.seek(max(0, os.path.getsize(path) - size))
            return f.read().decode("utf-8", "replace").rstrip("\n")
    except OSError:
        return ""
