"""The differential check of the AFL++ instances' queues, as they grow.

Only the differential harness sees a wrong output, and the AFL++ instances
fuzz the one that checks nothing but the sanitizers: an instance that makes
a case the decoder prints wrongly keeps it in its queue (a wrong output
takes a path of its own), and nobody notices. The check runs every new
queue entry once through the differential target's entry point, built
with the AFL++ instances' compiler, ASan and UBSan, and a driver of its own
(fuzz/targets/check_main.cpp): one process runs entry after entry, their
bytes given on its standard input, in microseconds each, and answers for each. An
entry on which it dies is a finding, kept in AFL++'s layout (crashes/ and
hangs/ of the check's own directory, moved aside as afl-fuzz moves its own
when a later run resumes) so that the triage and the benchmark read it as
any instance's; the next entry goes to a new process.
"""
import hashlib
import os
import re
import select
import signal
import subprocess
import threading
import time

from fuzzkit import atomic_file
from fuzzkit.processes import Stopped

# How often the queues are looked at: a look at a queue that has not
# changed is one stat().
POLL_S = 0.005
# How long past its own timeout (SIGALRM) the driver may take to answer
# before it is taken as stuck and killed.
ANSWER_GRACE_S = 5.0
# Entries handed to the driver at once, and the most written to it at a time.
BATCH = 256
PIPE_CHUNK = 65536
# A directory's time moves on with the kernel's tick, and on some file
# systems (NFS, Lustre) by whole seconds, not with each change: a queue
# changed this recently is listed on every look, and any queue once a
# second whatever its time says.
RECENT_NS = 2_000_000_000
RELIST_NS = 1_000_000_000
# How many times an entry that cannot be read (afl-fuzz trims an entry by
# writing it anew) is looked for again.
READ_TRIES = 3
# Findings kept of one cause: a wrong output on a common path would make
# most new entries findings. The cause is how it ended and what the target
# printed first (cause_of); the rest are counted in check.log.
KEEP_PER_CAUSE = 5
# What it prints of an entry it died on, in check.log: its first lines say
# what differed.
SAID_BYTES = 8192


# A sanitized driver runs as afl-fuzz 4.04c runs a sanitized target (its
# defaults, as it sets them) unless the caller set either variable, which
# then stand as they are: the two share their common flags, so that a default
# of one would override the caller's other. A report ends the driver with
# SIGABRT at once, unsymbolized (the triage replays each finding), a fatal
# signal is the signal's own, and a leak, which no AFL++ instance looks
# for, is not reported.
SANITIZER_OPTIONS = {
    "ASAN_OPTIONS": "abort_on_error=1:detect_leaks=0:malloc_context_size=0:symbolize=0:allocator_may_return_null=1"
                    ":detect_odr_violation=0:handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigfpe=0"
                    ":handle_sigill=0",
    "UBSAN_OPTIONS": "halt_on_error=1:abort_on_error=1:malloc_context_size=0:allocator_may_return_null=1:symbolize=0"
                     ":handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigfpe=0:handle_sigill=0",
}
# Lines of a sanitizer's report that say nothing of its cause; UBSan's
# first line, whose place (FILE:LINE:COLUMN) is the cause's; the frame
# where a report's stack begins, its place in the binary (module+offset,
# or a function and a line) after its address.
_BANNER = re.compile(r"=+|[A-Za-z]+Sanitizer:DEADLYSIGNAL")
_UBSAN_PLACE = re.compile(r"(.*?:[0-9]+:[0-9]+: runtime error: )(.*)")
_FIRST_FRAME = re.compile(r"\s*#0 0x[0-9a-fA-F]+ (.*)")
_NUMBERS = re.compile(r"0x[0-9a-fA-F]+|[0-9]+")


def cause_of(how, printed):
    """The cause of a finding that ended HOW, having printed PRINTED: its
    first line but a sanitizer's banners, its numbers aside (they differ
    from run to run) but where a report says the fault is, and the frame
    its stack begins with, so that two sites of one kind of error are two
    causes."""
    lines = printed.split("\n")
    first = next((line for line in lines if not _BANNER.fullmatch(line.strip())), "")
    place = _UBSAN_PLACE.match(first)
    text = place.group(1) + _NUMBERS.sub("N", place.group(2)) if place else _NUMBERS.sub("N", first)
    frame = next((m.group(1) for m in map(_FIRST_FRAME.match, lines) if m), None)
    return "%s: %s" % (how, text[:200] + ("; at " + frame[:200] if frame else ""))


# How an entry ended that made the entry point call exit().
EXITED = "exited"


class CheckError(Exception):
    pass


class QueueCheck:
    """MEMBER of the mix (a fuzzkit.mix.Member): runs the new entries of
    QUEUES through BINARY (the differential target with the check's
    driver, pinned under KEY) until finish() or its supervisor stops,
    keeping each entry it dies on in DIRECTORY/crashes/ (one past TIMEOUT_S
    seconds in hangs/), with what the target printed in DIRECTORY/check.log.
    The driver runs in SCRATCH; its processes are GROUP's (a
    processes.Supervisor). REPORT(message), if given, hears of an error
    when it happens."""

    def __init__(self, member, group, binary, key, queues, directory, scratch, timeout_s, report=None):
        self.member = member
        self.name = member.name
        self.group = group
        self.binary = binary
        self.key = key
        self.queues = list(queues)
        self.directory = directory
        self.scratch = scratch
        self.timeout_s = timeout_s
        self.report = report
        self.checked = 0  # entries run through the target
        self.found = 0  # findings kept
        self.passed_over = 0  # findings of a cause kept often enough
        self.error = None  # why the check stopped short, if it did
        self.failure = None  # and the exception that stopped it
        self.stopped = False  # by its supervisor
        self.started = None
        self._listed = {}  # queue -> (its mtime, when it was listed, the names in it)
        self._waiting = {}  # path -> looks left: paths a look left for the next
        self._done = set()  # SHA-1s of the contents checked with these binaries
        self._done_log = None
        self._causes = {}
        self._unlisted = set()
        self._finish = threading.Event()
        self._thread = None
        self._driver = None
        self._answers = b""
        self._unsent = b""  # of the inputs handed to the driver, what it has not read
        self._last_status = None
        self._timed_out = False
        self._errors = os.path.join(self.scratch, "driver-errors")  # what the driver wrote to its stderr
        # The target runs as a user would run it: the campaign's AFL++
        # variables (a coverage map's id among them) are not its.
        self._env = {k: v for k, v in os.environ.items() if not k.startswith(("AFL_", "__AFL"))}
        if not any(name in self._env for name in SANITIZER_OPTIONS):
            self._env.update(SANITIZER_OPTIONS)

    # ---- running

    def start(self):
        os.makedirs(self.scratch, exist_ok=True)
        self._move_earlier_findings()
        # What earlier runs with the same binaries checked is not run again.
        done = os.path.join(self.directory, "checked-%s" % self.key)
        try:
            with open(done, encoding="ascii", errors="replace") as f:
                self._done = {bytes.fromhex(line) for line in f.read().split() if re.fullmatch(r"[0-9a-f]{40}", line)}
        except FileNotFoundError:
            pass
        self._done_log = open(done, "a", encoding="ascii")
        self.started = time.time()
        self._thread = threading.Thread(target=self._run, name=self.name, daemon=True)
        self._thread.start()

    def _move_earlier_findings(self):
        """An earlier run's findings go aside, as afl-fuzz moves its own when
        it resumes, so that they are counted and replayed as that run's."""
        stamp = time.strftime("%Y-%m-%d-%H:%M:%S")
        for sub in ("crashes", "hangs"):
            d = os.path.join(self.directory, sub)
            if os.path.isdir(d) and os.listdir(d):
                # Two starts in one second: the later one's waits it out.
                while os.path.exists("%s.%s" % (d, stamp)):
                    time.sleep(0.2)
                    stamp = time.strftime("%Y-%m-%d-%H:%M:%S")
                os.rename(d, "%s.%s" % (d, stamp))
            os.makedirs(d, exist_ok=True)

    @property
    def exit(self):
        """As a process's status: None while it runs, 0 once it has checked
        every entry it saw, 1 where an error stopped it, -SIGTERM where its
        supervisor did."""
        if self._thread is None or self._thread.is_alive():
            return None
        if self.error is not None:
            return 1
        return -signal.SIGTERM if self.stopped else 0

    def finish(self):
        """Checks what the queues hold now and stops; returns when it has."""
        self._finish.set()
        if self._thread is not None:
            self._thread.join()

    def _run(self):
        # Until the fuzzers have ended, however long past their time that is
        # (afl-fuzz counts its -V from the end of its calibration).
        try:
            while True:
                self.group.check()
                last = self._finish.is_set()
                self.look(take_all=last)
                if last:
                    return
                self._finish.wait(POLL_S)
        except Stopped:
            self.stopped = True
        except Exception as e:  # noqa: BLE001 - said by the campaign, never lost in a thread
            self.failure = e
            self.error = str(e) if isinstance(e, CheckError) else "%r" % e
            if not atomic_file.is_disk_full(e):  # the campaign says that once, for all that failed of it
                self._log("stopped: %s" % self.error)
                if self.report is not None:
                    self.report("%s stopped checking the queues: %s" % (self.name, self.error))
        finally:
            try:
                self._end_driver()
            except Exception as e:  # noqa: BLE001 - a check that could not end its driver did not succeed
                if self.error is None:
                    self.failure, self.error = e, "%r" % e
            if self._done_log is not None:
                try:
                    self._done_log.close()
                except OSError:
                    pass  # a full disk: those entries run again next time, nothing is lost

    def look(self, take_all=False):
        """One look at the queues: checks the entries that are new, and those
        the last look left for this one (TAKE_ALL: once the fuzzers have
        ended, every one as it is)."""
        ready, self._waiting = self._waiting, {}
        for queue in self.queues:
            for path in self._new_entries(queue, every=take_all):
                ready.setdefault(path, READ_TRIES)
        todo, digests = [], set()
        for path, tries in ready.items():
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                data = None
            # Being written or written anew (created, then written): looked
            # at again on the next looks, and then taken as it is.
            if (data is None or not data) and tries > 1 and not take_all:
                self._waiting[path] = tries - 1
                continue
            if data is None:
                self._log("%s cannot be read; not checked" % path)
                continue
            digest = hashlib.sha1(data).digest()
            # Entries that other instances imported are checked once.
            if digest not in self._done and digest not in digests:
                digests.add(digest)
                todo.append((path, data, digest))
        while todo:
            todo = self._check(todo[:BATCH]) + todo[BATCH:]
        self._done_log.flush()

    def _new_entries(self, queue, every=False):
        """The entries of QUEUE that no look has seen (see RECENT_NS)."""
        try:
            mtime = os.stat(queue).st_mtime_ns
        except OSError:
            return []  # not made yet
        now = time.time_ns()
        seen_mtime, listed_at, took, names = self._listed.get(queue, (None, 0, 0, set()))
        if not every:
            if mtime == seen_mtime and now - mtime > RECENT_NS and now - listed_at < RELIST_NS:
                return []
            # A long queue that changes all the time is listed less often:
            # its listing takes at most a tenth of a core.
            if now - listed_at < 10 * took:
                return []
        try:
            current = {e.name for e in os.scandir(queue) if e.name.startswith("id:")}
        except OSError as e:
            if queue not in self._unlisted:
                self._unlisted.add(queue)
                self._log("%s cannot be listed: %s" % (queue, e))
            return []
        self._listed[queue] = (mtime, now, time.time_ns() - now, current | names)
        return [os.path.join(queue, n) for n in sorted(current - names)]

    def _check(self, entries):
        """Runs ENTRIES, (path, bytes as read, their SHA-1), through the
        driver, all handed over at once, so that it runs them without
        waiting for this thread between two (on busy cores each wait is a
        wakeup of milliseconds): the bytes read, so that what ran is what
        is kept. Returns those after one it died on, for a new driver."""
        if self._driver is None:
            self._start_driver()
        self._unsent = memoryview(b"".join(b"%d\n%s" % (len(data), data) for _path, data, _digest in entries))
        for k, (path, data, digest) in enumerate(entries):
            self._timed_out = False
            said = self._answer(self.timeout_s + ANSWER_GRACE_S)
            if said not in (None, b"ok", b"exited"):
                raise CheckError("%s answered %r for %s" % (self.binary, said.decode("utf-8", "replace"), path))
            self.checked += 1
            self._done.add(digest)
            self._done_log.write(digest.hex() + "\n")
            if said != b"ok":
                # It died on this entry, exited in it, or was killed past its time.
                self._end_driver()
                status = EXITED if said == b"exited" else self._last_status
                self.keep(path, data, hang=status == -signal.SIGALRM or self._timed_out, status=status)
                return entries[k + 1:]
        return []

    def argv(self):
        """The driver's command line."""
        return [str(self.binary), str(self.timeout_s), os.path.join(self.scratch, "output")]

    def _start_driver(self):
        with open(self._errors, "wb") as err:
            self._driver = self.group.spawn(self.argv(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                            stderr=err, env=self._env, cwd=self.scratch)
        # Written as the driver reads, between its answers: a batch may
        # outgrow the pipe, and a driver stuck in an input must not stop
        # this thread in a write.
        os.set_blocking(self._driver.stdin.fileno(), False)
        self._answers, self._unsent = b"", b""
        if self._answer(self.timeout_s + ANSWER_GRACE_S) != b"ready":
            status = self._driver.returncode
            self._end_driver()
            raise CheckError("%s did not start (%s): %s" % (self.binary, describe(status), said_of(self._errors)))

    def _answer(self, seconds):
        """The driver's next line, writing meanwhile what it has not read
        of the inputs handed to it; None where it ended first or gave none
        in SECONDS (then it is killed): its returncode says which."""
        driver = self._driver
        deadline = time.monotonic() + seconds
        fd, to = driver.stdout.fileno(), driver.stdin.fileno()
        while b"\n" not in self._answers:
            self.group.check()
            left = deadline - time.monotonic()
            if left <= 0:
                self._timed_out = True
                self.group.stop(driver, signal.SIGKILL, 0)
                return None
            readable, writable, _ = select.select([fd], [to] if self._unsent else [], [], min(left, 0.05))
            if writable:
                try:
                    self._unsent = self._unsent[os.write(to, self._unsent[:PIPE_CHUNK]):]
                except BlockingIOError:
                    pass
                except BrokenPipeError:
                    self._unsent = b""  # gone already: its status says why
            if readable:
                chunk = os.read(fd, 4096)
                if not chunk:
                    # It is ending, and the driver starts no process.
                    if not self.group.reap(driver, 1.0):
                        self.group.stop(driver, signal.SIGKILL, 0)
                    self.group.check()
                    return None
                self._answers += chunk
        line, self._answers = self._answers.split(b"\n", 1)
        return line

    def _end_driver(self):
        """Its standard input closed, the driver ends of itself (a killed
        one is only reaped); its pipes are closed."""
        driver, self._driver = self._driver, None
        self._unsent = b""
        if driver is None:
            return
        try:
            driver.stdin.close()
        except OSError:
            pass
        try:
            if not self.group.reap(driver, 1.0):
                self.group.stop(driver, signal.SIGKILL, 0)
        finally:
            driver.stdout.close()
        self._last_status = driver.returncode

    # ---- findings

    def keep(self, path, data, hang, status):
        """Keeps DATA, the entry at PATH, as a finding, named as afl-fuzz
        names one (id:N, then where it came from), and never in place of
        another; only KEEP_PER_CAUSE of one cause."""
        printed = said_of(os.path.join(self.scratch, "output"))
        how = "a hang (%d s)" % self.timeout_s if hang else describe(status)
        cause = cause_of(how, printed)
        self._causes[cause] = self._causes.get(cause, 0) + 1
        if self._causes[cause] > KEEP_PER_CAUSE:
            self.passed_over += 1
            self._log("%s: %s, as %d kept before it; not kept" % (path, how, KEEP_PER_CAUSE))
            return
        sub = os.path.join(self.directory, "hangs" if hang else "crashes")
        queue = os.path.dirname(path)
        origin = "%s:%s" % (os.path.basename(os.path.dirname(queue)), os.path.basename(path).split(",", 1)[0][3:])
        signalled = isinstance(status, int) and status < 0 and not hang
        kept = keep_new(sub, "%ssrc:%s" % ("sig:%02d," % -status if signalled else "", origin), data)
        self.found += 1
        self._log("%s, kept as %s: %s\n%s" % (path, os.path.relpath(kept, self.directory), how, printed))

    def _log(self, text):
        with open(os.path.join(self.directory, "check.log"), "a", encoding="utf-8") as log:
            log.write("== %s %s\n" % (time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), text))


def keep_new(directory, rest, data):
    """DATA in DIRECTORY as id:N,REST for the first N free: written whole
    beside it, then linked in, which never replaces a file."""
    os.makedirs(directory, exist_ok=True)
    taken = [int(m.group(1)) for m in (re.match(r"id:([0-9]+)", n) for n in os.listdir(directory)) if m]
    n = max(taken, default=-1) + 1
    tmp = os.path.join(directory, ".new")
    atomic_file.write_atomically(tmp, data)
    try:
        while True:
            path = os.path.join(directory, "id:%06d,%s" % (n, rest))
            try:
                os.link(tmp, path)
                return path
            except FileExistsError:
                n += 1
    finally:
        os.unlink(tmp)


def describe(status):
    if status == EXITED:
        return "exit() in the entry point"
    if status is None:
        return "no status"
    if status < 0:
        try:
            return "killed by %s" % signal.Signals(-status).name
        except ValueError:
            return "killed by signal %d" % -status
    return "status %d" % status


def said_of(path, size=SAID_BYTES):
    """The first SIZE bytes of the file at PATH, as text."""
    try:
        with open(path, "rb") as f:
            return f.read(size).decode("utf-8", "replace").rstrip("\n")
    except OSError:
        return ""
