"""Running one input through a target binary, bounded in time, with nothing
left behind.

Each run is a child of processes.Supervisor, so that a timeout, an interrupt
or an error ends the target and whatever it started. A hang is stopped with
SIGABRT first, so that a sanitizer prints the stack of where it was.
"""
from __future__ import annotations

import os
import signal
import subprocess
import tempfile
import threading
from dataclasses import dataclass
from pathlib import Path

from fuzzkit import processes

# Sanitizers report an abort with its stack; leaks are findings.
SANITIZER_ENV = {
    "ASAN_OPTIONS": "handle_abort=1:detect_leaks=1:symbolize=1:allocator_may_return_null=0",
    "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
}
# What a stopped hang gets to print its stack before it is killed.
ABORT_GRACE = 5.0
# A log longer than this is cut: a report's head is what names its cause.
LOG_LIMIT = 1 << 20


class ReplayError(Exception):
    """A binary that cannot run: never a finding."""


@dataclass(frozen=True)
class Outcome:
    status: int        # as subprocess gives it: -N for signal N
    timed_out: bool
    log: str


_children: processes.Supervisor | None = None
_children_lock = threading.Lock()


def _supervisor() -> processes.Supervisor:
    # Made on first use: importing the module does not make this process a
    # subreaper.
    global _children
    with _children_lock:
        if _children is None:
            _children = processes.Supervisor(grace=ABORT_GRACE)
        return _children


def kill_all() -> None:
    """Ends every replay still running, and whatever it started, and refuses
    new ones (on an interrupt or an error): they raise processes.Stopped."""
    _supervisor().stop_all(grace=0)


def reset() -> None:
    """Replays allowed again, after a kill_all (one process may triage twice)."""
    _supervisor().stopping.clear()


def run_to_end(argv: list[str], **popen) -> int:
    """A command of the triage's own (a build) to its end, in a session of
    its own: an interrupt ends it and all it started (a build's compilers),
    which the caller's session would keep running. Its status."""
    return _supervisor().run(argv, **popen)[0]


def check_binary(path: Path) -> None:
    if not path.is_file():
        raise ReplayError(f"{path} is missing")
    if not os.access(path, os.X_OK):
        raise ReplayError(f"{path} is not executable")


def run(argv: list[str], *, timeout: float, env: dict[str, str] | None = None, cwd: Path | None = None,
        log_path: Path | None = None, stop_signal: int = signal.SIGABRT, sanitizer_env: bool = True) -> Outcome:
    """Runs argv with standard output and error together; after `timeout`
    seconds sends `stop_signal`, then SIGKILL. Raises ReplayError when the
    binary cannot be started or the loader cannot run it (status 126/127)."""
    full_env = dict(os.environ)
    if sanitizer_env:
        full_env.update(SANITIZER_ENV)
    else:
        for name in SANITIZER_ENV:
            full_env.pop(name, None)
    if env:
        full_env.update(env)
    out = open(log_path, "w+b") if log_path else tempfile.TemporaryFile()
    with out:
        try:
            status, timed_out = _supervisor().run(argv, timeout=timeout, timeout_signal=stop_signal,
                                                  stdout=out, stderr=subprocess.STDOUT, env=full_env, cwd=cwd)
        except OSError as e:
            raise ReplayError(f"cannot run {argv[0]}: {e.strerror}") from None
        out.seek(0)
        log = out.read(LOG_LIMIT).decode("utf-8", "replace")
    if status in (126, 127) and not timed_out:
        raise ReplayError(f"{argv[0]} could not run (status {status}): {log.strip()[-300:]}")
    return Outcome(status, timed_out, log)

