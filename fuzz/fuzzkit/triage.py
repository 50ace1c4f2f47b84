"""Findings of a campaign, from raw inputs to one minimised reproducer per
cause:

    python3 -m fuzzkit.triage [--keep] CAMPAIGN_DIR     (fuzz/triage.sh)
    python3 -m fuzzkit.triage check CAMPAIGN_DIR

Replays each raw input the findings database has not seen, with the pinned
binaries of the run that found it, plain and ASan+UBSan; buckets it by the
crash state of its report; minimises one input per new bucket with the
engine's own minimiser and then within its bucket; and writes the report.
--keep copies the last complete report's reproducers into
fuzz/data/regressions/ and checks them against today's tree; check does the
last alone. Exits 0, also with findings; 1 on an error; 2 on a usage error.
"""
from __future__ import annotations

import argparse
import os
import shutil
import signal
import sys
import tempfile
import threading
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

from fuzzkit import crash_report, findings_report, locks, replay
from fuzzkit.findings import Bucket, FindingsDB, Origin, sha256
from fuzzkit.raw_findings import Campaign, CampaignError, RawInput

ROOT = Path(__file__).resolve().parents[2]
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
    build: str        # the build that reproduces and minimises it: its cause_build
    cause_build: str  # the build whose report names the cause
    log: str


class Replayer:
    """Runs inputs through a campaign's pinned binaries."""

    def __init__(self, campaign: Campaign, timeout: float, logs: Path):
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
        # libFuzzer stops a slow input itself, with its own report.
        if engine == "libfuzzer":
            return [str(binary), f"-timeout={max(1, int(timeout or self.timeout))}", str(file)]
        return [str(binary), str(file)]

    def run(self, key: str, engine: str, target: str, build: str, file: Path, label: str,
            timeout: float | None = None) -> crash_report.CrashReport | None:
        """timeout: this replay's, where it is not the replayer's own."""
        return self.run_logged(key, engine, target, build, file, label, timeout)[0]

    def run_logged(self, key, engine, target, build, file, label, timeout=None):
        binary = self.campaign.binary(key, engine, target, build)
        replay.check_binary(binary)
        timeout = timeout or self.timeout
        grace = 5 if engine == "libfuzzer" else 0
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
            return Cause(s_report, crash_report.bucket_name(s_report), "sanitized", "sanitized", s_log)
        if p_report is not None:
            return Cause(p_report, crash_report.bucket_name(p_report), "plain", "plain", p_log)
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
                 out=sys.stdout):
        self.campaign = Campaign(campaign_dir)
        self.dir = self.campaign.dir
        self.timeout = default_timeout() if timeout is None else timeout
        self.jobs = jobs or cores()
        self.out = out

    def say(self, line: str) -> None:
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
        for raw in raws:
            data = raw.path.read_bytes()
            digest = sha256(data)
            sizes[digest] = len(data)
            groups.setdefault((digest, raw.target, raw.engine), []).append(raw)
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

        def replay_one(item):
            digest, target, engine, found = item
            first = min(found, key=lambda r: r.mtime)
            return item, replayer.cause(first.pinned, engine, target, first.path, digest[:16])

        results = parallel(replay_one, new, self.jobs)
        clean, by_bucket = [], {}
        for (digest, target, engine, found), cause in results:
            first = min(found, key=lambda r: r.mtime)
            row = (digest, target, engine, sizes[digest], first.pinned,
                   [Origin(r.rel, r.instance, r.host, r.mtime) for r in found])
            if cause is None:
                clean.append(row)
                self.say(f"{PROG}: {first.rel} does not reproduce")
            else:
                by_bucket.setdefault(cause.bucket, []).append((row, first, cause))
        db.record_clean(clean)

        parallel(lambda item: self._settle(db, replayer, work, *item), sorted(by_bucket.items()), self.jobs)

        buckets = db.buckets()
        counts = db.counts()
        total = counts.get("crash", 0) + counts.get("clean", 0)
        findings_report.write(work, self.campaign, db, buckets, total, counts.get("clean", 0), self.timeout)
        findings_report.swap_in(work, self.dir / "report")
        db.complete_report(report_id, buckets)
        for b in buckets:
            cmd = findings_report.reproduce_command(self.campaign, b, self.timeout)
            self.say(f"finding: {b.kind} in {b.location or 'unknown'}, {b.count} input(s), minimised to "
                     f"{len(db.reproducer(b.reproducer))} bytes: {cmd}")
        self.say(f"{PROG}: {total} raw finding(s) in {len(buckets)} bucket(s); "
                 f"{findings_report.shown(self.dir / 'report' / 'findings.tsv')}")
        return 0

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
            again, log = replayer.run_logged(key, engine, target, cause.cause_build, case, name + ".final")
            if again is None or crash_report.bucket_name(again) != name:
                # The minimised case must show its cause; failing that, the
                # input as it was found is the reproducer.
                minimised = data
                case.write_bytes(minimised)
                again, log = replayer.run_logged(key, engine, target, cause.cause_build, case, name + ".final")
            stack, report = log, again or report
        use_new = minimised is not None
        bucket = Bucket(name=name, kind=cause.report.kind, crash_state=cause.report.crash_state,
                        severity=cause.report.severity, location=report.where if use_new or old is None else old.location,
                        summary=report.summary if use_new or old is None else old.summary,
                        target=target if use_new or old is None else old.target,
                        engine=engine if use_new or old is None else old.engine,
                        pinned=key if use_new or old is None else old.pinned,
                        build=cause.build if use_new or old is None else old.build,
                        cause_build=cause.cause_build if old is None else old.cause_build,
                        first_seen=min(r[5][0].mtime for r in rows), count=0,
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
            f = scratch / f"try-{tries[0] % 2}"
            f.write_bytes(candidate)
            report = replayer.run(key, engine, target, cause.cause_build, f, name + ".try", timeout)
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


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    parser = argparse.ArgumentParser(prog=PROG, description="Triage of a campaign's findings.")
    if argv[:1] == ["check"]:
        parser.prog = "fuzz/triage.sh check"
        parser.add_argument("campaign")
        argv = argv[1:]
        mode = "check"
    else:
        parser.add_argument("--keep", action="store_true", help="keep the last complete report's reproducers")
        parser.add_argument("campaign")
        mode = None
    try:
        args = parser.parse_args(argv)
    except SystemExit as e:
        return 2 if e.code else 0
    mode = mode or ("keep" if args.keep else "triage")
    directory = Path(args.campaign)
    if not directory.is_dir():
        print(f"{PROG}: '{args.campaign}' is not a directory", file=sys.stderr)
        return 2
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, _interrupted)
    busy = f"{PROG}: waiting for another triage of {args.campaign} to end"
    try:
        # One triage, --keep or check of a campaign at a time: each replaces
        # the report's work directories and writes the database.
        with locks.Lock(directory / TRIAGE_LOCK, on_busy=lambda: print(busy, file=sys.stderr, flush=True)):
            if mode == "triage":
                return Triage(directory.resolve()).run()
            from fuzzkit import keep
            if mode == "keep":
                return keep.keep(directory.resolve(), ROOT, timeout=default_timeout())
            return keep.check_report(directory.resolve(), ROOT, timeout=default_timeout())
    except (CampaignError, TriageError, replay.ReplayError) as e:
        print(f"{PROG}: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt as e:
        signum = e.args[0] if e.args and isinstance(e.args[0], int) else signal.SIGINT
        print(f"{PROG}: interrupted; the last complete report is left as it was", file=sys.stderr)
        return 128 + signum
    finally:
        replay.kill_all()


if __name__ == "__main__":
    sys.exit(main())
