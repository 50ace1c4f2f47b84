"""The findings database: counts that always match the stored inputs, changes
that are all or nothing, first seen the earliest of every place, and reports
complete only when marked so."""
import json
import sqlite3

import pytest

from fuzzkit.triage.findings import Bucket, FindingsDB, Origin, sha256


def bucket(name="b", reproducer=b"rep", **kw):
    fields = dict(name=name, kind="SEGV WRITE", crash_state="SEGV WRITE\ndecode_records", severity="EXPLOITABLE",
                  location="decode_records src/records.cpp:41", summary="SEGV", target="recdump_fuzzer",
                  engine="afl", pinned="k", build="sanitized", first_seen=100.0, count=0,
                  reproducer=sha256(reproducer), stack="#0 decode_records")
    fields.update(kw)
    return Bucket(**fields)


def row(data, target="recdump_fuzzer", paths=("main-h/crashes/id:0",), mtime=50.0):
    return (sha256(data), target, "afl", len(data), "k", [Origin(p, "main-h", "h", mtime) for p in paths])


@pytest.fixture
def db(tmp_path):
    with FindingsDB(tmp_path / "findings.sqlite") as d:
        yield d


def test_counts_are_the_stored_inputs_and_first_seen_the_earliest(db):
    db.record_bucket(bucket(), b"rep", [row(b"a", mtime=70.0), row(b"b", mtime=60.0)])
    db.record_bucket(bucket(), None, [row(b"c", mtime=40.0)])
    b = db.bucket("b")
    assert b.count == 3
    assert b.first_seen == 40.0
    assert db.reproducer(b.reproducer) == b"rep"
    # The same bytes through another target are another finding.
    assert not db.seen(sha256(b"a"), "recdump_diff_fuzzer", "afl")
    assert db.seen(sha256(b"a"), "recdump_fuzzer", "afl")


def test_an_older_place_found_later_makes_the_input_and_its_bucket_first_seen_then(db):
    db.record_bucket(bucket(), b"rep", [row(b"a", mtime=70.0)])
    db.record_bucket(bucket(name="other"), b"rep", [row(b"x", mtime=80.0)])
    # The same bytes synced from another host, whose copy kept an older time.
    digest = sha256(b"a")
    assert db.add_origins(digest, "recdump_fuzzer", "afl", [Origin("main-g/crashes/id:3", "main-g", "g", 30.0)]) == 1
    assert db.bucket("b").first_seen == 30.0
    assert db.db.execute("SELECT first_seen FROM inputs WHERE sha256 = ?", (digest,)).fetchone()[0] == 30.0
    # A newer place, and another bucket, leave it as it is.
    db.add_origins(digest, "recdump_fuzzer", "afl", [Origin("main-f/crashes/id:1", "main-f", "f", 90.0)])
    assert db.bucket("b").first_seen == 30.0
    assert db.bucket("other").first_seen == 80.0


def test_a_place_already_known_adds_nothing_and_a_new_place_adds_an_origin(db):
    db.record_bucket(bucket(), b"rep", [row(b"a")])
    digest = sha256(b"a")
    assert db.add_origins(digest, "recdump_fuzzer", "afl", [Origin("main-h/crashes/id:0", "main-h", "h", 50)]) == 0
    assert db.add_origins(digest, "recdump_fuzzer", "afl", [Origin("main-g/crashes/id:9", "main-g", "g", 50)]) == 1
    assert db.bucket("b").count == 1
    assert db.inputs_of("b") == ["main-g/crashes/id:9", "main-h/crashes/id:0"]


def test_a_failed_change_leaves_nothing_of_itself(db):
    db.record_bucket(bucket(), b"rep", [row(b"a")])
    # The same input twice is refused: the bucket's new inputs go with it.
    with pytest.raises(sqlite3.IntegrityError):
        db.record_bucket(bucket(), b"smaller", [row(b"new"), row(b"a")])
    assert db.bucket("b").count == 1
    assert not db.seen(sha256(b"new"), "recdump_fuzzer", "afl")
    assert db.reproducer(db.bucket("b").reproducer) == b"rep"


def test_a_smaller_reproducer_replaces_the_bucket_s_and_the_old_one_is_kept(db):
    db.record_bucket(bucket(reproducer=b"longer"), b"longer", [row(b"a")])
    db.record_bucket(bucket(reproducer=b"s"), b"s", [row(b"b")])
    assert db.reproducer(db.bucket("b").reproducer) == b"s"
    assert db.reproducer(sha256(b"longer")) == b"longer"


def test_the_bucket_s_details_are_its_reproducer_s(db):
    # One over-read at two sizes, one difference in two ways of writing:
    # the kind shown is what the reproducer shows, the state stays.
    for first, smaller in (("heap-buffer-overflow READ 9", "heap-buffer-overflow READ 5"),
                           ("difference streams-apart char stdout", "difference one-place char stdout")):
        name = first.split()[0]
        db.record_bucket(bucket(name=name, kind=first, reproducer=b"longer"), b"longer", [row(first.encode())])
        db.record_bucket(bucket(name=name, kind=smaller, reproducer=b"s"), b"s", [row(smaller.encode())])
        assert db.bucket(name).kind == smaller
        # A bucket that keeps its reproducer keeps its kind.
        db.record_bucket(bucket(name=name, kind=first), None, [row(first.encode() + b"+")])
        assert db.bucket(name).kind == smaller


def test_only_a_report_marked_complete_counts(tmp_path):
    path = tmp_path / "findings.sqlite"
    with FindingsDB(path) as db:
        assert db.last_complete_report() is None
        first = db.begin_report()
        db.record_bucket(bucket(), b"rep", [row(b"a")])
        db.complete_report(first, db.buckets())
        db.begin_report()  # never completed: an interrupted triage
    with FindingsDB(path) as db:
        report_id, buckets = db.last_complete_report()
        assert report_id == first
        assert [b.name for b in buckets] == ["b"]
        assert buckets[0].count == 1


def test_a_database_of_before_one_build_per_bucket_is_read_and_written(tmp_path):
    # A bucket row and a report, as they were stored with a second build
    # column.
    path = tmp_path / "findings.sqlite"
    old = sqlite3.connect(path)
    old.executescript("""
        CREATE TABLE buckets (name TEXT PRIMARY KEY, kind TEXT NOT NULL, crash_state TEXT NOT NULL,
            severity TEXT NOT NULL, location TEXT NOT NULL, summary TEXT NOT NULL, target TEXT NOT NULL,
            engine TEXT NOT NULL, pinned TEXT NOT NULL, build TEXT NOT NULL, cause_build TEXT NOT NULL,
            first_seen REAL NOT NULL, count INTEGER NOT NULL, reproducer TEXT NOT NULL, stack TEXT NOT NULL);
        CREATE TABLE reports (id INTEGER PRIMARY KEY, started REAL NOT NULL, ended REAL,
            completed INTEGER NOT NULL DEFAULT 0, buckets TEXT);
    """)
    now = bucket().__dict__
    columns = [r[1] for r in old.execute("PRAGMA table_info(buckets)")]
    # The second build differs where a later reproducer came from another
    # build: the one that failed on the reproducer, `build`, is kept.
    was = {c: now.get(c, "plain") for c in columns}
    old.execute("INSERT INTO buckets VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", tuple(was.values()))
    old.execute("INSERT INTO reports VALUES (1, 1.0, 2.0, 1, ?)", (json.dumps([was]),))
    old.commit()
    old.close()
    with FindingsDB(path) as db:
        assert db.bucket("b") == bucket()
        assert db.last_complete_report() == (1, [bucket()])
        db.record_bucket(bucket(name="new"), b"rep", [row(b"a")])
        assert [b.name for b in db.buckets()] == ["new", "b"]
