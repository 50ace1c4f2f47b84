"""The findings database of a campaign (CAMPAIGN/findings.sqlite).

Every raw input is stored once per content hash and target, with every place
it was found (two hosts holding the same bytes count once), what its replay
gave and the bucket it went to. An input and a bucket were first seen at the
earliest time of any of their places, a place added later included. Buckets keep their minimised reproducer;
every reproducer a report showed is kept by its hash, so that the last
complete report can be copied from exactly even after a later triage found a
smaller one. A report run is marked complete only at its very end.
"""
from __future__ import annotations

import hashlib
import json
import sqlite3
import time
from dataclasses import dataclass, fields
from pathlib import Path
from typing import Iterable

SCHEMA = """
CREATE TABLE IF NOT EXISTS inputs (
    sha256      TEXT NOT NULL,
    target      TEXT NOT NULL,
    engine      TEXT NOT NULL,
    size        INTEGER NOT NULL,
    pinned      TEXT NOT NULL,
    first_seen  REAL NOT NULL,
    triaged     REAL NOT NULL,
    outcome     TEXT NOT NULL CHECK (outcome IN ('crash', 'clean')),
    crash_state TEXT,
    bucket      TEXT REFERENCES buckets(name),
    PRIMARY KEY (sha256, target, engine)
);
CREATE TABLE IF NOT EXISTS origins (
    sha256   TEXT NOT NULL,
    target   TEXT NOT NULL,
    engine   TEXT NOT NULL,
    path     TEXT NOT NULL,
    instance TEXT NOT NULL,
    host     TEXT NOT NULL,
    mtime    REAL NOT NULL,
    PRIMARY KEY (sha256, target, engine, path),
    FOREIGN KEY (sha256, target, engine) REFERENCES inputs(sha256, target, engine)
);
CREATE TABLE IF NOT EXISTS reproducers (
    sha256 TEXT PRIMARY KEY,
    bytes  BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS buckets (
    name        TEXT PRIMARY KEY,
    kind        TEXT NOT NULL,
    crash_state TEXT NOT NULL,
    severity    TEXT NOT NULL,
    location    TEXT NOT NULL,
    summary     TEXT NOT NULL,
    target      TEXT NOT NULL,
    engine      TEXT NOT NULL,
    pinned      TEXT NOT NULL,
    build       TEXT NOT NULL,
    first_seen  REAL NOT NULL,
    count       INTEGER NOT NULL,
    reproducer  TEXT NOT NULL REFERENCES reproducers(sha256),
    stack       TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS reports (
    id        INTEGER PRIMARY KEY,
    started   REAL NOT NULL,
    ended     REAL,
    completed INTEGER NOT NULL DEFAULT 0,
    buckets   TEXT
);
"""


@dataclass(frozen=True)
class Origin:
    path: str       # relative to the campaign directory
    instance: str
    host: str
    mtime: float


@dataclass(frozen=True)
class Bucket:
    name: str
    kind: str
    crash_state: str
    severity: str
    location: str   # "function file:line" of its first project frame, or ""
    summary: str
    target: str
    engine: str
    pinned: str
    build: str        # the build whose report named it, which reproduces and minimises it
    first_seen: float
    count: int
    reproducer: str   # sha256 of the minimised reproducer
    stack: str        # the report of the minimised reproducer's replay


_BUCKET_FIELDS = {f.name for f in fields(Bucket)}


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def earliest(origins: Iterable[Origin]) -> float:
    """When an input was first seen: the earliest of its places, whichever is
    listed first (a copy synced from another host keeps its older time)."""
    return min(o.mtime for o in origins)


class FindingsDB:
    def __init__(self, path: Path):
        self.path = Path(path)
        # Autocommit off through explicit transactions: each change of the
        # database is one `with self.db:` block, all or nothing.
        self.db = sqlite3.connect(self.path, timeout=60, check_same_thread=False)
        self.db.execute("PRAGMA foreign_keys = ON")
        self.db.execute("PRAGMA journal_mode = WAL")
        with self.db:
            self.db.executescript(SCHEMA)
            # A campaign's database from before a bucket had one build. The
            # two differ only where a later reproducer came from another build
            # (or, before builds were chosen by the report, where the plain
            # build showed a fault too): `build` failed on the reproducer or
            # on the input it came from, where cause_build may show nothing.
            columns = {r[1] for r in self.db.execute("PRAGMA table_info(buckets)")}
            if "cause_build" in columns:
                self.db.execute("ALTER TABLE buckets DROP COLUMN cause_build")

    def close(self) -> None:
        self.db.close()

    def __enter__(self) -> "FindingsDB":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    # ---- inputs
    def seen(self, digest: str, target: str, engine: str) -> bool:
        return self.db.execute("SELECT 1 FROM inputs WHERE sha256 = ? AND target = ? AND engine = ?",
                               (digest, target, engine)).fetchone() is not None

    def add_origins(self, digest: str, target: str, engine: str, origins: list[Origin]) -> int:
        """Places of an input already stored; returns how many were new. An
        older place makes the input, and its bucket, first seen then."""
        with self.db:
            added = self._insert_origins(digest, target, engine, origins)
            if added:
                when = earliest(origins)
                key = (digest, target, engine)
                self.db.execute("UPDATE inputs SET first_seen = MIN(first_seen, ?)"
                                " WHERE sha256 = ? AND target = ? AND engine = ?", (when, *key))
                self.db.execute("UPDATE buckets SET first_seen = MIN(first_seen, ?) WHERE name = (SELECT bucket"
                                " FROM inputs WHERE sha256 = ? AND target = ? AND engine = ?)", (when, *key))
            return added

    def _insert_origins(self, digest, target, engine, origins) -> int:
        added = 0
        for o in origins:
            cur = self.db.execute("INSERT OR IGNORE INTO origins VALUES (?, ?, ?, ?, ?, ?, ?)",
                                  (digest, target, engine, o.path, o.instance, o.host, o.mtime))
            added += cur.rowcount
        return added

    def _insert_input(self, digest, target, engine, size, pinned, origins, outcome, crash_state, bucket) -> None:
        first_seen = earliest(origins)
        self.db.execute("INSERT INTO inputs VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        (digest, target, engine, size, pinned, first_seen, time.time(), outcome, crash_state, bucket))
        self._insert_origins(digest, target, engine, origins)

    def record_clean(self, inputs: list[tuple[str, str, str, int, str, list[Origin]]]) -> None:
        """Inputs that ran cleanly on both builds: seen, in no bucket."""
        with self.db:
            for digest, target, engine, size, pinned, origins in inputs:
                self._insert_input(digest, target, engine, size, pinned, origins, "clean", None, None)

    def record_bucket(self, bucket: Bucket, reproducer: bytes | None,
                      inputs: list[tuple[str, str, str, int, str, list[Origin]]]) -> None:
        """A bucket, new or updated, with the new inputs that fell into it, in
        one transaction: its count is always that of its stored inputs.
        `reproducer` replaces the stored one when given."""
        with self.db:
            if reproducer is not None:
                self.db.execute("INSERT OR IGNORE INTO reproducers VALUES (?, ?)", (sha256(reproducer), reproducer))
            old = self.bucket(bucket.name)
            first_seen = min([bucket.first_seen] + [earliest(i[5]) for i in inputs])
            if old is None:
                self.db.execute("INSERT INTO buckets VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?)",
                                (bucket.name, bucket.kind, bucket.crash_state, bucket.severity, bucket.location,
                                 bucket.summary, bucket.target, bucket.engine, bucket.pinned, bucket.build,
                                 first_seen, bucket.reproducer, bucket.stack))
            else:
                first_seen = min(first_seen, old.first_seen)
                self.db.execute("UPDATE buckets SET first_seen = ? WHERE name = ?", (first_seen, bucket.name))
                if reproducer is not None:
                    # What the reproducer shows, which may differ in its details
                    # (an access's size, a way of writing) from what came first.
                    self.db.execute("UPDATE buckets SET reproducer = ?, stack = ?, build = ?, pinned = ?, target = ?,"
                                    " engine = ?, location = ?, summary = ?, kind = ? WHERE name = ?",
                                    (bucket.reproducer, bucket.stack, bucket.build, bucket.pinned, bucket.target,
                                     bucket.engine, bucket.location, bucket.summary, bucket.kind, bucket.name))
            for digest, target, engine, size, pinned, origins in inputs:
                self._insert_input(digest, target, engine, size, pinned, origins, "crash", bucket.crash_state,
                                   bucket.name)
            self.db.execute("UPDATE buckets SET count = (SELECT COUNT(*) FROM inputs WHERE bucket = ?) WHERE name = ?",
                            (bucket.name, bucket.name))

    def counts(self) -> dict[str, int]:
        """Stored inputs by outcome."""
        return dict(self.db.execute("SELECT outcome, COUNT(*) FROM inputs GROUP BY outcome").fetchall())

    def inputs_of(self, bucket: str) -> list[str]:
        """Where a bucket's inputs were found, by first seen."""
        rows = self.db.execute("SELECT o.path FROM origins o JOIN inputs i USING (sha256, target, engine)"
                               " WHERE i.bucket = ? ORDER BY i.first_seen, o.path", (bucket,))
        return [r[0] for r in rows]

    # ---- buckets and reproducers
    def bucket(self, name: str) -> Bucket | None:
        row = self.db.execute("SELECT * FROM buckets WHERE name = ?", (name,)).fetchone()
        return Bucket(*row) if row else None

    def buckets(self) -> list[Bucket]:
        return [Bucket(*r) for r in self.db.execute("SELECT * FROM buckets ORDER BY first_seen, name")]

    def reproducer(self, digest: str) -> bytes:
        row = self.db.execute("SELECT bytes FROM reproducers WHERE sha256 = ?", (digest,)).fetchone()
        if row is None:
            raise KeyError(f"no reproducer {digest}")
        return bytes(row[0])

    # ---- report runs
    def begin_report(self) -> int:
        with self.db:
            return self.db.execute("INSERT INTO reports (started) VALUES (?)", (time.time(),)).lastrowid

    def complete_report(self, report_id: int, buckets: list[Bucket]) -> None:
        """The report's end: what it showed, bucket by bucket."""
        snapshot = json.dumps([b.__dict__ for b in buckets])
        with self.db:
            self.db.execute("UPDATE reports SET ended = ?, completed = 1, buckets = ? WHERE id = ?",
                            (time.time(), snapshot, report_id))

    def last_complete_report(self) -> tuple[int, list[Bucket]] | None:
        row = self.db.execute("SELECT id, buckets FROM reports WHERE completed = 1 ORDER BY id DESC LIMIT 1").fetchone()
        if row is None:
            return None
        # A report of before a bucket had one build holds a second, the same.
        return row[0], [Bucket(**{k: v for k, v in b.items() if k in _BUCKET_FIELDS}) for b in json.loads(row[1])]
