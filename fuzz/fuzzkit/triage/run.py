"""Findings of a campaign, from raw inputs to one minimised reproducer per
cause:

    python3 -m fuzzkit.triage.run [--keep] CAMPAIGN_DIR     (fuzz/triage.sh)
    python3 -m fuzzkit.triage.run check CAMPAIGN_DIR

Replays each raw input the findings database has not seen, with the pinned
binaries of the run that found it, plain and ASan+UBSan; buckets it by the
crash state of its report; minimises one input per new bucket with the
engine's own minimiser and then within its bucket; and writes the report.
--keep copies the last complete report's reproducers into
fuzz/data/regressions/ and checks them against today's tree; check does the
last alone. Exit statuses: EXIT_STATUSES below (fuzz/triage.sh --help).
"""
from __future__ import annotations

import argparse
import os
import shutil
import signal
import sqlite3
import sys
import tempfile
import threading
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

from fuzzkit import atomic_file, engines, tree_layout
from fuzzkit.triage import crash_report, findings_report
from fuzzkit import locks
from fuzzkit.triage import replay
from fuzzkit.campaign.run import write_index_again
from fuzzkit.triage.findings import Bucket, FindingsDB, Origin, earliest, sha256
from fuzzkit.progress import Progress
from fuzzkit.triage.raw_findings import CampaignFindings, CampaignFindingsError, RawInput

ROOT = Path(tree_layout.ROOT)
PROG = "fuzz/triage.sh"
# Bounds on minimising one bucket: the engine's minimiser, and the tries of
# the shrinking within the bucket that follows it.
MINIMISER_SECONDS = 120
SHRINK_TRIES = 4000
# A hang's shrinking: each try that still hangs takes this long.
HANG_TRY_SECONDS = 1.0
HANG_SHRINK_TRIES = 300


class TriageError(Exception):
    pass


USAGE_STATUS = 2
EXIT_STATUSES = """exit status:
  0    triaged (findings or not); --keep, check: every case is fixed
  1    an error (a pinned binary missing, a build of today's tree failing, a
       full disk); --keep, check: a case still fails, or is not kept
  2    a usage error, or CAMPAIGN_DIR is not a campaign (not a directory, no
       manifest.json, a manifest that cannot be read)
  128+N  ended by signal N; the last complete report is left as it was"""


def default_timeout() -> float:
    value = os.environ.get("TRIAGE_TIMEOUT", "10")
    try:
        seconds = float(value)
    except ValueError:
        raise TriageError(f"TRIAGE_TIMEOUT={value!r} is not a number of seconds") from None
    if seconds <= 0:
        raise TriageError(f"TRIAGE_TIMEOUT={value!r} must be above 0")
    return seconds


def cores() -> int:
    return len(os.sched_getaffinity(0))


@dataclass(frozen=True)
class Cause:
    report: crash_report.CrashReport
    bucket: str
    build: str        # the build whose report names the cause, which reproduces and minimises it
    log: str


class Replayer:
    """Runs inputs through a campaign's pinned binaries."""

    def __init__(self, campaign: CampaignFindings, timeout: float, logs: Path):
        self.campaign = campaign
        self.timeout = timeout
        self.logs = logs
        self._n = 0
        self._lock = threading.Lock()

    def _log_path(self, label: str) -> Path:
        with self._lock:
            self._n += 1
            n = self._n
        return self.logs / f"{n:06d}-{label}.log"

    def argv(self, engine: str, binary: Path, file: Path, timeout: float | None = None) -> list[str]:
        return engines.module(engine).replay_argv(binary, file, timeout or self.timeout)

    def run(self, key: str, engine: str, target: str, build: str, file: Path, label: str,
            timeout: float | None = None) -> crash_report.CrashReport | None:
        """timeout: this replay's, where it is not the replayer's own."""
        return self.run_logged(key, engine, target, build, file, label, timeout)[0]

    def run_logged(self, key, engine, target, build, file, label, timeout=None):
        binary = self.campaign.binary(key, engine, target, build)
        replay.check_binary(binary)
        timeout = timeout or self.timeout
        grace = engines.module(engine).REPLAY_GRACE
        out = replay.run(self.argv(engine, binary, file, timeout), timeout=timeout + grace,
                         log_path=self._log_path(f"{label}.{build}"))
        report = crash_report.parse_report(out.log, status=out.status, timed_out=out.timed_out,
                                           project_roots=self.campaign.project_roots(key),
                                           read_line=self.campaign.read_line(key))
        return report, out.log

    def cause(self, key: str, engine: str, target: str, file: Path, label: str) -> Cause | None:
        """The cause of an input as a bucket sees it. The sanitized report
        names the cause; a fault it misses is the plain build's."""
        s_report, s_log = self.run_logged(key, engine, target, "sanitized", file, label)
        p_report, p_log = self.run_logged(key, engine, target, "plain", file, label)
        # The bucket's own build reproduces and minimises it: the plain
        # build may fail the same input otherwise (a read past the end that
        # it passes over shows there as a wrong value).
        if s_report is not None:
            return Cause(s_report, crash_report.bucket_name(s_report), "sanitized", s_log)
        if p_report is not None:
            return Cause(p_report, crash_report.bucket_name(p_report), "plain", p_log)
        return None


def parallel(fn, items, jobs: int) -> list:
    """fn over items, `jobs` at a time. On an error or an interrupt every
    replay still running is ended before it is passed on."""
    pool = ThreadPoolExecutor(max(1, jobs))
    try:
        return list(pool.map(fn, items))
    except BaseException:
        replay.kill_all()
        raise
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def shrink(data: bytes, still_fails, tries: int = SHRINK_TRIES) -> bytes:
    """Takes out ever smaller chunks while the input still shows its cause.
    Chunks of 4 to 1 bytes as well as halves: the targets pick their way of
    writing by the length mod 4, so a cut of one byte alone can change it."""
    cur = data
    before = -1
    while len(cur) != before and tries > 0:
        before = len(cur)
        for chunk in (before // 2, before // 4, before // 8, 4, 3, 2, 1):
            if chunk < 1:
                continue
            pos = 0
            while pos < len(cur) and tries > 0:
                cand = cur[:pos] + cur[pos + chunk:]
                tries -= 1
                if cand and still_fails(cand):
                    cur = cand
                else:
                    pos += chunk
    return cur


class Triage:
    def __init__(self, campaign_dir: Path, timeout: float | None = None, jobs: int | None = None,
                 out=sys.stdout, progress: Progress | None = None):
        self.campaign = CampaignFindings(campaign_dir)
        self.dir = self.campaign.dir
        self.timeout = default_timeout() if timeout is None else timeout
        self.jobs = jobs or cores()
        self.out = out
        self.progress = progress or Progress(PROG)
        self._tried = lambda: None

    def say(self, line: str) -> None:
        # On a terminal the progress line is in place on the standard error.
        self.progress.end_line()
        print(line, file=self.out, flush=True)

    def run(self) -> int:
        replay.reset()
        db = FindingsDB(self.dir / "findings.sqlite")
        try:
            return self._run(db)
        finally:
            db.close()

    def _run(self, db: FindingsDB) -> int:
        raws = self.campaign.raw_inputs()
        groups: dict[tuple[str, str, str], list[RawInput]] = {}
        sizes: dict[str, int] = {}
        empty = []
        for raw in raws:
            data = raw.path.read_bytes()
            if not data and engines.module(raw.engine).lost(raw.path):
                # An engine that found no room left writes its finding as an
                # empty file: nothing of the input is left to replay.
                empty.append(raw)
                continue
            digest = sha256(data)
            sizes[digest] = len(data)
            groups.setdefault((digest, raw.target, raw.engine), []).append(raw)
        if empty:
            self.say(f"{PROG}: {len(empty)} artifacts are empty (written when the disk was full?); "
                     "their inputs are lost")
        new = []
        for (digest, target, engine), found in groups.items():
            origins = [Origin(r.rel, r.instance, r.host, r.mtime) for r in found]
            if db.seen(digest, target, engine):
                db.add_origins(digest, target, engine, origins)
            else:
                new.append((digest, target, engine, found))
        # A binary missing is an error before anything is replayed, never a finding.
        for _, target, engine, found in new:
            for build in ("plain", "sanitized"):
                replay.check_binary(self.campaign.binary(found[0].pinned, engine, target, build))

        report_id = db.begin_report()
        findings_report.remove_stale(self.dir)
        work = Path(tempfile.mkdtemp(prefix=findings_report.NEW_PREFIX, dir=self.dir))
        work.chmod(0o755)
        (work / findings_report.PARTIAL).write_text(f"{report_id}\n")
        logs = work / "triage" / "logs"
        logs.mkdir(parents=True)
        replayer = Replayer(self.campaign, self.timeout, logs)

        with self.progress.step("replay", "replayed", len(new), "new input(s)") as step:
            def replay_one(item):
                digest, target, engine, found = item
                first = min(found, key=lambda r: r.mtime)
                cause = replayer.cause(first.pinned, engine, target, first.path, digest[:16])
                step.tick()
                return item, cause

            results = parallel(replay_one, new, self.jobs)
        clean, by_bucket = [], {}
        for (digest, target, engine, found), cause in results:
            first = min(found, key=lambda r: r.mtime)
            row = (digest, target, engine, sizes[digest], first.pinned,
                   [Origin(r.rel, r.instance, r.host, r.mtime) for r in found])
            if cause is None:
                clean.append(row)
                self.say(f"{PROG}: {findings_report.shown(first.path)} does not reproduce")
            else:
                by_bucket.setdefault(cause.bucket, []).append((row, first, cause))
        db.record_clean(clean)

        with self.progress.step("minimise", "minimised", len(by_bucket), "bucket(s) with new inputs") as step:
            # Minimising takes most of its time in few buckets at once: the
            # count of its tries shows it going on.
            tries, tries_lock = [0], threading.Lock()

            def tried():
                with tries_lock:
                    tries[0] += 1
                    step.noun = f"bucket(s) with new inputs, {tries[0]} tries"
                step.tick(0)

            self._tried = tried

            def settle(item):
                self._settle(db, replayer, work, *item)
                step.tick()

            parallel(settle, sorted(by_bucket.items()), self.jobs)

        buckets = db.buckets()
        counts = db.counts()
        total = counts.get("crash", 0) + counts.get("clean", 0)
        with self.progress.step("report", "reported", len(buckets), "bucket(s)") as step:
            findings_report.write(work, self.campaign, db, buckets, total, counts.get("clean", 0), self.timeout,
                                  empty=len(empty), new_since=self.campaign.runs[-1].started, tick=step.tick)
            section = self.dir / "report" / "findings-section.html"
            try:
                previous = section.read_text()
            except (FileNotFoundError, UnicodeDecodeError):
                previous = None
            findings_report.swap_in(work, self.dir / "report")
            self._campaign_page(section.read_text(), previous)
        db.complete_report(report_id, buckets)
        for b in buckets:
            cmd = findings_report.reproduce_command(self.campaign, b, self.timeout)
            self.say(f"finding: {b.kind} in {b.location or 'unknown'}, {b.count} input(s), minimised to "
                     f"{len(db.reproducer(b.reproducer))} bytes: {cmd}")
        self.say(f"{PROG}: {total} raw finding(s) in {len(buckets)} bucket(s); "
                 f"{findings_report.shown(self.dir / 'report' / 'findings.tsv')}")
        self.say(f"{PROG}: {self.progress.timings()}")
        return 0

    def _campaign_page(self, section: str, previous: str | None) -> None:
        """The campaign's front page with this report's findings: written
        again where it is missing or empty (a full disk can leave it so),
        else its findings section, `previous` as it was, replaced."""
        index = self.dir / "report" / "index.html"
        if not index.is_file() or index.stat().st_size == 0:
            self.say(f"{PROG}: {findings_report.shown(index)} was missing or empty: written again")
            write_index_again(str(self.dir))
        else:
            findings_report.splice_section(index, section, previous)

    def _settle(self, db: FindingsDB, replayer: Replayer, work: Path, name: str, members) -> None:
        """A bucket with its new inputs: a new one gets a minimised
        reproducer; one that exists keeps its own unless a smaller input
        came, which is minimised in turn and taken when it ends smaller."""
        db_lock = _DB_LOCK
        with db_lock:
            old = db.bucket(name)
            old_size = len(db.reproducer(old.reproducer)) if old else None
        row, first, cause = min(members, key=lambda m: m[0][3])
        rows = [m[0] for m in members]
        key, engine, target = first.pinned, first.engine, first.target
        minimised = None
        if old is None or row[3] < old_size:
            data = first.path.read_bytes()
            minimised = self._minimise(replayer, work, name, key, engine, target, cause, data)
            if old is not None and len(minimised) >= old_size:
                minimised = None
        stack, report = (old.stack if old else cause.log), cause.report
        if minimised is not None:
            case = work / "triage" / f"{name}.final"
            case.write_bytes(minimised)
            again, log = replayer.run_logged(key, engine, target, cause.build, case, name + ".final")
            if again is None or crash_report.bucket_name(again) != name:
                # The minimised case must show its cause; failing that, the
                # input as it was found is the reproducer.
                minimised = data
                case.write_bytes(minimised)
                again, log = replayer.run_logged(key, engine, target, cause.build, case, name + ".final")
            stack, report = log, again or report
        use_new = minimised is not None
        bucket = Bucket(name=name, kind=report.kind if use_new or old is None else old.kind,
                        crash_state=cause.report.crash_state,
                        severity=cause.report.severity, location=report.where if use_new or old is None else old.location,
                        summary=report.summary if use_new or old is None else old.summary,
                        target=target if use_new or old is None else old.target,
                        engine=engine if use_new or old is None else old.engine,
                        pinned=key if use_new or old is None else old.pinned,
                        build=cause.build if use_new or old is None else old.build,
                        first_seen=min(earliest(r[5]) for r in rows), count=0,
                        reproducer=sha256(minimised) if use_new else old.reproducer, stack=stack)
        with db_lock:
            db.record_bucket(bucket, minimised, rows)

    def _minimise(self, replayer: Replayer, work: Path, name: str, key: str, engine: str, target: str,
                  cause: Cause, data: bytes) -> bytes:
        scratch = work / "triage" / f"{name}.min"
        scratch.mkdir(parents=True, exist_ok=True)
        tries = [0]

        def same_cause(candidate: bytes, timeout: float | None = None) -> bool:
            tries[0] += 1
            self._tried()
            f = scratch / f"try-{tries[0] % 2}"
            f.write_bytes(candidate)
            report = replayer.run(key, engine, target, cause.build, f, name + ".try", timeout)
            return report is not None and crash_report.bucket_name(report) == name

        hang = cause.report.kind in crash_report.STOPPED_KINDS
        start = data
        engine_out = self._engine_minimiser(engine, self.campaign.binary(key, engine, target, cause.build), hang,
                                            data, scratch)
        # Kept only if it still shows the same cause: with several faults in
        # one target an engine's minimiser takes any crash.
        if engine_out and len(engine_out) < len(data) and same_cause(engine_out):
            start = engine_out
        if hang:
            # A try that still hangs runs to its timeout, and one that does
            # not ends in milliseconds: a short timeout and fewer tries.
            quick = min(self.timeout, HANG_TRY_SECONDS)
            return shrink(start, lambda candidate: same_cause(candidate, quick), tries=HANG_SHRINK_TRIES)
        return shrink(start, same_cause)

    def _engine_minimiser(self, engine: str, binary: Path, hang: bool, data: bytes, scratch: Path) -> bytes | None:
        src, dst = scratch / "engine.in", scratch / "engine.out"
        src.write_bytes(data)
        if engine == "afl":
            extra = ["-H", "-t", str(int(self.timeout * 1000 / 2))] if hang else []
            argv = ["afl-tmin", *extra, "-i", str(src), "-o", str(dst), "--", str(binary)]
            # afl-tmin sets the sanitizers' options it needs itself.
            env = {"AFL_QUIET": "1", "ASAN_OPTIONS": "", "UBSAN_OPTIONS": ""}
        elif hang:
            return None
        else:
            argv = [str(binary), "-minimize_crash=1", "-runs=20000", "-timeout=2", f"-exact_artifact_path={dst}",
                    str(src)]
            env = {}
        if shutil.which(argv[0]) is None and not Path(argv[0]).is_file():
            return None
        try:
            env_full = {k: v for k, v in env.items() if v}
            out = replay.run(argv, timeout=MINIMISER_SECONDS, env=env_full, log_path=scratch / "engine.log",
                             stop_signal=signal.SIGKILL, sanitizer_env=engine != "afl")
        except replay.ReplayError:
            return None
        if out.timed_out or not dst.is_file() or dst.stat().st_size == 0:
            return None
        return dst.read_bytes()


_DB_LOCK = threading.Lock()
TRIAGE_LOCK = ".triage.lock"


def _interrupted(signum, frame):
    raise KeyboardInterrupt(signum)


HELP = """Triage of a campaign's findings:
  fuzz/triage.sh CAMPAIGN_DIR          replay the raw findings that are new, bucket them by
                                       cause, minimise one reproducer per bucket, write
                                       CAMPAIGN_DIR/report/findings.tsv and findings.html
  fuzz/triage.sh --keep CAMPAIGN_DIR   keep the last complete report's reproducers in
                                       fuzz/data/regressions/TARGET/, then check them
  fuzz/triage.sh check CAMPAIGN_DIR    check the last complete report's reproducers against
                                       today's tree: "fixed" or "still fails"

environment:
  TRIAGE_TIMEOUT  seconds before a replay counts as a hang (10)

"""


def usage_parser(prog: str, keep_option: bool) -> argparse.ArgumentParser:
    usage = f"{PROG} [--keep] CAMPAIGN_DIR\n       {PROG} check CAMPAIGN_DIR"
    parser = argparse.ArgumentParser(prog=prog, usage=usage, description=HELP, epilog=EXIT_STATUSES,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    if keep_option:
        parser.add_argument("--keep", action="store_true", help="keep the last complete report's reproducers")
    parser.add_argument("campaign", metavar="CAMPAIGN_DIR")
    return parser


def open_campaign(path: str) -> Path:
    """The campaign directory, checked before anything is written into it:
    what is not a campaign is refused and left exactly as it was."""
    directory = Path(path)
    if not directory.is_dir():
        raise CampaignFindingsError(f"'{path}' is not a campaign directory (not a directory)")
    CampaignFindings(directory)
    return directory.resolve()


def disk_full(error: BaseException, directory: Path) -> bool:
    """Whether an error is a full disk's. SQLite's errors carry no errno, and
    on a full tmpfs it says "disk I/O error": there the room left decides."""
    if atomic_file.is_disk_full(error) or getattr(error, "sqlite_errorname", "") == "SQLITE_FULL":
        return True
    try:
        return os.statvfs(directory).f_bavail == 0
    except OSError:
        return False


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["check"]:
        parser, argv, mode = usage_parser(f"{PROG} check", keep_option=False), argv[1:], "check"
    else:
        parser, mode = usage_parser(PROG, keep_option=True), None
    try:
        args = parser.parse_args(argv)
    except SystemExit as e:
        return USAGE_STATUS if e.code else 0
    mode = mode or ("keep" if args.keep else "triage")
    try:
        directory = open_campaign(args.campaign)
        timeout = default_timeout()
    except (CampaignFindingsError, TriageError) as e:
        print(f"{PROG}: {e}", file=sys.stderr)
        return USAGE_STATUS
    if mode != "triage" and not (directory / "findings.sqlite").is_file():
        # Before the lock and the database, which would be written into a
        # campaign that this refuses.
        print(f"{PROG}: {args.campaign} has no complete triage report; run {PROG} on it first", file=sys.stderr)
        return 1
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, _interrupted)
    busy = f"{PROG}: waiting for another triage of {args.campaign} to end"
    try:
        # One triage, --keep or check of a campaign at a time: each replaces
        # the report's work directories and writes the database.
        with locks.Lock(directory / TRIAGE_LOCK, on_busy=lambda: print(busy, file=sys.stderr, flush=True)):
            if mode == "triage":
                return Triage(directory, timeout=timeout).run()
            from fuzzkit.triage import keep
            if mode == "keep":
                return keep.keep(directory, ROOT, timeout=timeout)
            return keep.check_report(directory, ROOT, timeout=timeout)
    except CampaignFindingsError as e:
        print(f"{PROG}: {e}", file=sys.stderr)
        return USAGE_STATUS
    except (TriageError, replay.ReplayError) as e:
        print(f"{PROG}: {e}", file=sys.stderr)
        return 1
    except (OSError, sqlite3.Error) as e:
        if disk_full(e, directory):
            where = getattr(e, "filename", None)
            where = args.campaign if not where or Path(where).resolve().is_relative_to(directory) else \
                os.path.dirname(where)
            print(f"{PROG}: no space left on device in {where}; the last complete report is left as it was",
                  file=sys.stderr)
        else:
            print(f"{PROG}: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt as e:
        signum = e.args[0] if e.args and isinstance(e.args[0], int) else signal.SIGINT
        print(f"{PROG}: interrupted; the last complete report is left as it was", file=sys.stderr)
        return 128 + signum
    finally:
        replay.kill_all()


if __name__ == "__main__":
    # As the module that keep imports: one TriageError, which main catches
    # from both (this copy's went up to a traceback).
    from fuzzkit.triage import run as triage
    sys.exit(triage.main())
