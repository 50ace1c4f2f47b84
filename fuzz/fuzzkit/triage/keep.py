"""Findings kept as regression cases, and whether today's tree still fails
them.

keep(): each reproducer of the last complete report, checked to fail its
target with the campaign's pinned binaries, goes to
fuzz/data/regressions/TARGET/BUCKET with BUCKET.lst, the listing recasm -d
makes of it (a listing-parser case is itself a listing: BUCKET.lst alone).
Nothing is written over or through a link: a name another file holds gets a
-2, -3 suffix, and the same bytes already there are "already kept". It
triages nothing: what arrived since the last report waits for the next one.

check_today(): builds today's tree's targets and replays each case through
them, plain and ASan+UBSan: "fixed" when both run it cleanly, "still fails"
otherwise.
"""
from __future__ import annotations

import fcntl
import os
import stat
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

from fuzzkit import builds, engines
from fuzzkit.engines import afl as afl_engine
from fuzzkit.triage import crash_report, findings_report, replay
from fuzzkit.triage.findings import FindingsDB
from fuzzkit.triage.raw_findings import CampaignFindings
from fuzzkit.triage.run import PROG, Replayer, TriageError, cores

REGRESSIONS = ("fuzz", "data", "regressions")
LISTING_TARGET = findings_report.LISTING_TARGET


@dataclass(frozen=True)
class Case:
    target: str
    engine: str
    path: Path
    label: str


def _say(line: str) -> None:
    print(line, flush=True)


def open_dir(root: Path, parts: tuple[str, ...]) -> int:
    """A directory under root, made where missing, reached without following
    a link at any step."""
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for part in parts:
            try:
                os.mkdir(part, 0o755, dir_fd=fd)
            except FileExistsError:
                pass
            try:
                nfd = os.open(part, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
            except OSError as e:
                raise TriageError(f"{root}/{'/'.join(parts)}: {part} is not a directory of its own "
                                  f"({e.strerror}); nothing is written through it") from None
            os.close(fd)
            fd = nfd
        return fd
    except BaseException:
        os.close(fd)
        raise


def _read(dfd: int, name: str) -> bytes | None:
    """The bytes of a regular file in dfd, None where there is none; a link
    or another kind of file is _TAKEN, never read through."""
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=dfd)
    except FileNotFoundError:
        return None
    except OSError:
        return _TAKEN
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            return _TAKEN
        return f.read()


_TAKEN = object()


def _create(dfd: int, name: str, data: bytes) -> bool:
    """Writes a new file; False if the name is taken."""
    try:
        fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644, dir_fd=dfd)
    except FileExistsError:
        return False
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            os.fsync(f.fileno())
    except BaseException:
        # A case cut short (a full disk) is no case: it goes.
        os.unlink(name, dir_fd=dfd)
        raise
    return True


def place(dfd: int, base: str, files: dict[str, bytes]) -> tuple[str, str]:
    """Puts files (suffix -> bytes) under the first free name base, base-2,
    ...: returns the name and "kept" or "already kept"."""
    n = 1
    while True:
        name = base if n == 1 else f"{base}-{n}"
        n += 1
        there = {suffix: _read(dfd, name + suffix) for suffix in files}
        if all(there[s] == files[s] for s in files):
            return name, "already kept"
        if any(v is not None for v in there.values()):
            continue
        made = []
        try:
            for suffix, data in files.items():
                if not _create(dfd, name + suffix, data):
                    break
                made.append(suffix)
            else:
                return name, "kept"
        except BaseException:
            # A case without its listing, or the reverse, is not kept.
            for suffix in made:
                os.unlink(name + suffix, dir_fd=dfd)
            raise
        # Another writer took part of the name meanwhile: what this one
        # made a moment ago goes, the other's stays.
        for suffix in made:
            os.unlink(name + suffix, dir_fd=dfd)


def _listing(campaign: CampaignFindings, key: str, data: bytes) -> bytes:
    recasm = campaign.program(key, "recasm")
    replay.check_binary(recasm)
    try:
        return findings_report.listing(recasm, data)
    except findings_report.ListingError as e:
        raise TriageError(str(e)) from None


def last_report(campaign: CampaignFindings, db: FindingsDB) -> tuple[int, list]:
    last = db.last_complete_report()
    if last is None:
        raise TriageError(f"{campaign.dir} has no complete triage report; run {PROG} on it first")
    return last


def keep(campaign_dir: Path, root: Path, timeout: float) -> int:
    replay.reset()
    campaign = CampaignFindings(campaign_dir)
    with FindingsDB(campaign.dir / "findings.sqlite") as db, tempfile.TemporaryDirectory() as tmp:
        report_id, buckets = last_report(campaign, db)
        replayer = Replayer(campaign, timeout, Path(tmp))
        cases, failed = [], False
        for b in buckets:
            data = db.reproducer(b.reproducer)
            case = Path(tmp) / b.name
            case.write_bytes(data)
            shown = replayer.run(b.pinned, b.engine, b.target, b.build, case, b.name)
            if shown is None:
                print(f"{PROG}: {b.name} does not fail {b.target} with the campaign's pinned binaries; not kept",
                      file=sys.stderr)
                failed = True
                continue
            if b.target == LISTING_TARGET:
                files = {".lst": data}
            else:
                files = {"": data, ".lst": _listing(campaign, b.pinned, data)}
            dfd = open_dir(root, REGRESSIONS + (b.target,))
            try:
                name, state = place(dfd, b.name, files)
            finally:
                os.close(dfd)
            path = root.joinpath(*REGRESSIONS, b.target, name + (".lst" if b.target == LISTING_TARGET else ""))
            rel = findings_report.shown(path)
            _say(f"{PROG}: {rel} is already kept" if state == "already kept" else
                 f"{PROG}: kept {rel}" + ("" if b.target == LISTING_TARGET else f" and {name}.lst"))
            cases.append(Case(b.target, b.engine, path, rel))
        _say(f"{PROG}: {len(cases)} case(s) of report {report_id} kept; checking them against today's tree")
        verdicts = check_today(root, cases, timeout)
    return 1 if failed or "still fails" in verdicts.values() else 0


def check_report(campaign_dir: Path, root: Path, timeout: float) -> int:
    """Today's tree against every reproducer of the last complete report."""
    replay.reset()
    campaign = CampaignFindings(campaign_dir)
    with FindingsDB(campaign.dir / "findings.sqlite") as db, tempfile.TemporaryDirectory() as tmp:
        last = last_report(campaign, db)
        cases = []
        for b in last[1]:
            path = Path(tmp) / b.name
            path.write_bytes(db.reproducer(b.reproducer))
            cases.append(Case(b.target, b.engine, path, b.name))
        if not cases:
            _say(f"{PROG}: report {last[0]} has no cases to check")
        verdicts = check_today(root, cases, timeout)
    return 1 if "still fails" in verdicts.values() else 0


def _build(root: Path, argv: list[str], what: str, log: Path) -> None:
    _say(f"{PROG}: building {what} of today's tree (log: {findings_report.shown(log)})")
    started = time.monotonic()
    with open(log, "ab") as out:
        status = replay.run_to_end(argv, cwd=root, stdout=out, stderr=subprocess.STDOUT)
    if status != 0:
        tail = log.read_text(errors="replace").splitlines()[-20:]
        raise TriageError(f"building {what} of today's tree failed ({status}):\n" + "\n".join(tail))
    _say(f"{PROG}: built {what} in {time.monotonic() - started:.1f} s")


def today_binaries(root: Path, cases: list[Case]) -> dict[tuple[str, str], tuple[Path, Path]]:
    """Builds, in today's tree, each case's target, plain (the standard
    build) and ASan+UBSan (the AFL++ harness build, or the libFuzzer build
    for a libFuzzer finding): (engine, target) -> (plain, sanitized)."""
    targets = sorted({c.target for c in cases})
    afl = sorted({c.target for c in cases if c.engine == "afl"})
    jobs = str(cores())
    standard = root / builds.STANDARD
    sanitized_dir = {engine: root / builds.get(builds.replay_pair(engine)[1]).directory for engine in builds.ENGINES}
    standard.mkdir(exist_ok=True)
    log = standard / "triage-check.log"
    log.write_bytes(b"")
    with open(standard / ".fuzz-build.lock", "w") as lock:
        # Campaigns and triages of one tree build one at a time.
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (standard / "CMakeCache.txt").is_file():
            _build(root, ["cmake", "-S", ".", "-B", builds.STANDARD], "the standard build", log)
        _build(root, ["cmake", "--build", builds.STANDARD, "-j", jobs, "--target", *targets], "the targets", log)
        if afl:
            harness = builds.get(builds.AFL_SANITIZE).directory
            _build(root, ["bash", "-c", 'set -e; source fuzz/tools/harness_builds.sh; '
                          'cmake -S . -B "$1" "${sanitized_harness[@]}" >/dev/null; '
                          'cmake --build "$1" -j "$0" --target "${@:2}"', jobs, harness, *afl],
                   "the ASan+UBSan harnesses", log)
        if any(c.engine == "libfuzzer" for c in cases):
            _build(root, ["fuzz/tools/build.sh"], "the libFuzzer targets", log)
    found = {}
    for c in cases:
        found[(c.engine, c.target)] = (standard / c.target, sanitized_dir[c.engine] / c.target)
    return found


def check_today(root: Path, cases: list[Case], timeout: float) -> dict[str, str]:
    """Each case: "fixed" or "still fails" on today's tree."""
    if not cases:
        return {}
    binaries = today_binaries(root, cases)
    # Each binary replays as its build's engine runs an input: the standard
    # build's harnesses as AFL++'s, libFuzzer's own with its -timeout.
    engine_of = {root / b.directory: engines.module(b.engine) for b in builds.BUILDS.values()}
    verdicts = {}
    with tempfile.TemporaryDirectory() as tmp:
        for c in cases:
            fails = []
            for binary in binaries[(c.engine, c.target)]:
                replay.check_binary(binary)
                engine = engine_of.get(binary.parent, afl_engine)
                # As long as triage gave it: a case that hung there hangs here.
                out = replay.run(engine.replay_argv(binary, c.path, timeout), timeout=timeout + engine.REPLAY_GRACE,
                                 log_path=Path(tmp) / "replay.log")
                report = crash_report.parse_report(out.log, status=out.status, timed_out=out.timed_out,
                                                   project_roots=[str(root)])
                if report is not None:
                    fails.append(f"{report.kind} in {findings_report.shown(binary)}")
            verdicts[c.label] = "still fails" if fails else "fixed"
            _say(f"{PROG}: {verdicts[c.label]}: {c.label}" + (f" ({'; '.join(fails)})" if fails else ""))
    return verdicts
