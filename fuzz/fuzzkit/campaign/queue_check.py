"""The differential check of the AFL++ instances' queues, as they grow.

Only the differential harness sees a wrong output, and the AFL++ instances
fuzz the one that checks nothing but the sanitizers: an instance that makes
a case the decoder prints wrongly keeps it in its queue (a wrong output
takes a path of its own), and nobody notices. The check runs every new
queue entry once through the differential target's entry point, built
with the AFL++ instances' compiler and a driver of its own
(fuzz/targets/check_main.cpp): one process runs entry after entry, named
on its standard input, in microseconds each, and answers for each. An
entry on which it dies is a finding, kept in AFL++'s layout (crashes/ and
hangs/ of the check's own directory) so that the triage and the benchmark
read it as any instance's; the next entry goes to a new process.
"""
import hashlib
import os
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
# See _new_entries: a few ticks of the kernel's clock.
RELIST_NS = 50_000_000


class QueueCheck:
    """MEMBER of the mix (a fuzzkit.mix.Member): runs the new entries of
    QUEUES through BINARY (the differential target with the check's
    driver) until finish() (or its supervisor stops), keeping each entry it
    dies on in DIRECTORY/crashes/ (one past TIMEOUT_S seconds in hangs/),
    with what the target said in DIRECTORY/check.log. Its processes are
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
        self._driver = None
        self._answers = b""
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
            self.error = str(e) if isinstance(e, CheckError) else "%r" % e
        finally:
            self._end_driver()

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
        for path, data in batch.items():
            self._check(path, data)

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

    def _check(self, path, data):
        """Runs the entry at PATH (DATA, as read) through the driver."""
        if "\n" in path:
            return  # no name afl-fuzz gives an entry
        if self._driver is None:
            self._start_driver()
        said = self._ask(path)
        if said == b"ok":
            self.checked += 1
        elif said is None:
            # It died on this entry, or was killed past its time.
            status = self._driver.returncode
            hang = status in (-signal.SIGALRM, -signal.SIGKILL)
            self._end_driver()
            self.checked += 1
            self.keep(path, data, hang=hang, status=status, said=tail(self._output()))
        elif said != b"unreadable":  # trimmed away meanwhile: its new file is an entry of its own
            raise CheckError("%s answered %r for %s" % (self.binary, said, path))

    def _output(self):
        return os.path.join(self.directory, ".target-output")

    def argv(self):
        """The driver's command line."""
        return [str(self.binary), str(self.timeout_s), self._output()]

    def _start_driver(self):
        errors = os.path.join(self.directory, ".driver-errors")
        with open(errors, "wb") as err:
            self._driver = self.group.spawn(self.argv(),
                                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                                            env=self._env, cwd=self.directory)
        self._answers = b""
        self._errors = errors
        if self._answer(self.timeout_s + ANSWER_GRACE_S) != b"ready":
            status = self._driver.returncode
            self._end_driver()
            raise CheckError("%s did not start (%s): %s" % (self.binary, describe(status), tail(errors)))

    def _ask(self, path):
        """The driver's answer for PATH; None where it died first (then
        ended, its status in its returncode)."""
        try:
            self._driver.stdin.write(path.encode() + b"\n")
            self._driver.stdin.flush()
        except BrokenPipeError:
            pass  # gone already: its status says why
        said = self._answer(self.timeout_s + ANSWER_GRACE_S)
        if said is None and self._driver.returncode == 0:
            raise CheckError("%s ended before it ran %s: %s" % (self.binary, path, tail(self._errors)))
        return said

    def _answer(self, seconds):
        """The driver's next line; None where it ended first or gave none
        in SECONDS (then it is killed): its returncode says which."""
        driver = self._driver
        deadline = time.monotonic() + seconds
        fd = driver.stdout.fileno()
        while b"\n" not in self._answers:
            self.group.check()
            left = deadline - time.monotonic()
            if left <= 0:
                self.group.stop(driver, signal.SIGKILL, 0)
                return None
            if select.select([fd], [], [], min(left, 0.05))[0]:
                chunk = os.read(fd, 4096)
                if not chunk:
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
        if driver is None:
            return
        try:
            driver.stdin.close()
        except OSError:
            pass
        try:
            driver.wait(1.0)
        except subprocess.TimeoutExpired:
            pass
        finally:
            self.group.stop(driver, signal.SIGKILL, 0)
            driver.stdout.close()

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
