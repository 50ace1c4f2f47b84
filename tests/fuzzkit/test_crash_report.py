"""crash_report over stored replay logs of planted faults (tests/fuzzkit/data/README.md
says how they were made): each log's kind, severity, top frames, crash state
and bucket; that two faults in one function are two buckets while a fault
whose line only moved, or that was built from a path with a blank, is one;
that one fault reached at many access sizes or ways of writing is one bucket,
and two differences in different records are two."""

import json
import re
from pathlib import Path

import pytest

from fuzzkit.triage.crash_report import (
    EXPLOITABLE,
    NOT_EXPLOITABLE,
    PROBABLY_EXPLOITABLE,
    Frame,
    NotRun,
    bucket_name,
    parse_frame,
    parse_report,
    relative_path,
    severity_of,
)

DATA = Path(__file__).parent / "data"
TABLE = json.loads((DATA / "reports.json").read_text())
BY_LOG = {case["log"]: case for case in TABLE}


def source_reader(case):
    """read_line over the sources the case's binary was built from, as triage
    reads a campaign's pinned sources."""
    root = DATA / "sources" / case["sources"]

    def read_line(file, line):
        # Stored as .txt, so that the tree's linters take them for data.
        rel = relative_path(file, [case["root"]])
        if rel is None or not (root / (rel + ".txt")).is_file():
            return None
        lines = (root / (rel + ".txt")).read_text().splitlines()
        return lines[line - 1] if 0 < line <= len(lines) else None

    return read_line


def parse(case):
    log = (DATA / "reports" / case["log"]).read_text()
    return parse_report(log, status=case["status"], timed_out=case["timed_out"], project_roots=[case["root"]],
                        read_line=source_reader(case))


@pytest.mark.parametrize("case", TABLE, ids=[c["log"] for c in TABLE])
def test_stored_report(case):
    report = parse(case)
    if case["kind"] is None:
        assert report is None
        return
    assert report is not None
    assert report.kind == case["kind"]
    assert report.severity == case["severity"]
    assert [f.function for f in report.top_frames] == case["top"]
    assert report.crash_state == case["crash_state"]
    assert bucket_name(report) == case["bucket"]
    assert re.fullmatch(r"[A-Za-z0-9._-]{1,100}", bucket_name(report))
    # No line number enters the state: the site is the line's text.
    for frame in report.top_frames:
        assert f":{frame.line}" not in report.crash_state


def test_the_kinds_the_table_covers():
    kinds = {c["kind"] for c in TABLE}
    for kind in ("heap-buffer-overflow READ 1", "heap-buffer-overflow WRITE 1", "SEGV", "SEGV WRITE", "SEGV READ",
                 "abort", "ubsan signed-integer-overflow", "ubsan index-out-of-bounds", "leak", "oom", "timeout",
                 "hang", "round-trip listing-does-not-reassemble", "round-trip output-not-listing",
                 "round-trip dumps-differently", "round-trip not-clean", "listing error-outside-text",
                 "listing check-write-disagree", "listing dumps-differently"):
        assert kind in kinds
    ways = {k.split()[1] for k in kinds if k and k.startswith("difference ")}
    assert ways == {"streams-apart", "one-place", "stdout-failing"}
    # Every round-trip and listing failure is a bucket of its own.
    checks = [c for c in TABLE if c["kind"] and c["kind"].startswith(("round-trip", "listing"))]
    assert len({c["bucket"] for c in checks}) == len({c["kind"] for c in checks})
    # A difference is a bucket per record kind and stream, whatever the way
    # (a target that names no record gives the parts that differ instead).
    differences = [c for c in TABLE if c["kind"] and c["kind"].startswith("difference ")
                   and c["kind"].split()[2] not in ("stdout", "stderr", "status")]
    assert len({c["bucket"] for c in differences}) == len({tuple(c["kind"].split()[2:]) for c in differences}) == 5


# Each group: one planted difference, reached in several ways of writing
# (the case's length mod 4): one bucket, the way in the kind alone.
@pytest.mark.parametrize("logs", [
    ("diff-integer-stdout-one-place.log", "diff-integer-stdout-streams-apart.log"),
    ("diff-char-stdout-streams-apart.log", "diff-char-stdout-one-place.log"),
    ("diff-unknown-type-stderr-streams-apart.log", "diff-unknown-type-stderr-stdout-failing.log"),
    ("diff-text-status-streams-apart.log", "diff-text-status-one-place.log", "diff-text-status-stdout-failing.log"),
    # A diagnostic too many, past the end of the reference's standard error:
    # with both streams to one place it is still named by its own stream.
    ("diff-end-stderr-streams-apart.log", "diff-end-stderr-one-place.log", "diff-end-stderr-stdout-failing.log"),
])
def test_one_difference_in_any_way_of_writing_is_one_bucket(logs):
    reports = [parse(BY_LOG[log]) for log in logs]
    assert len({r.kind for r in reports}) == len(logs)
    assert len({r.crash_state for r in reports}) == 1
    assert len({bucket_name(r) for r in reports}) == 1
    assert len({len(bytes.fromhex(BY_LOG[log]["input"])) % 4 for log in logs}) == len(logs)


def test_differences_in_two_records_are_two_buckets():
    # One way of writing, one stream: an integer printed wrong and a char.
    integer = parse(BY_LOG["diff-integer-stdout-streams-apart.log"])
    char = parse(BY_LOG["diff-char-5a-stdout-streams-apart.log"])
    assert integer.crash_state.split("\n")[0] == "difference integer stdout"
    assert char.crash_state.split("\n")[0] == "difference char stdout"
    assert bucket_name(integer) != bucket_name(char)


@pytest.mark.parametrize("one,other", [
    ("diff-integer-stdout-streams-apart.log", "diff-char-5a-stdout-streams-apart.log"),
    ("round-trip-listing-does-not-reassemble-integer.log", "round-trip-listing-does-not-reassemble-char.log"),
])
def test_two_faults_that_fail_one_check_in_two_kinds_of_record_are_two_buckets(one, other):
    a, b = parse(BY_LOG[one]), parse(BY_LOG[other])
    assert a.kind.split()[:2] == b.kind.split()[:2]
    assert a.crash_state != b.crash_state
    assert bucket_name(a) != bucket_name(b)


def test_an_access_size_stays_in_the_kind_and_out_of_the_state():
    # One memcpy over-read, reached at three lengths.
    reports = [parse(BY_LOG[f"asan-heap-buffer-overflow-read-memcpy-{n}.log"]) for n in (5, 9, 300)]
    assert [r.kind for r in reports] == [f"heap-buffer-overflow READ {n}" for n in (5, 9, 300)]
    assert {r.crash_state.split("\n")[0] for r in reports} == {"heap-buffer-overflow READ {*}"}
    assert len({bucket_name(r) for r in reports}) == 1


def test_two_faults_in_one_function_are_two_buckets():
    one = parse(BY_LOG["asan-heap-buffer-overflow-read.log"])
    other = parse(BY_LOG["asan-heap-buffer-overflow-read-elsewhere.log"])
    assert one.kind == other.kind
    assert [f.function for f in one.top_frames] == [f.function for f in other.top_frames]
    assert one.crash_state != other.crash_state
    assert bucket_name(one) != bucket_name(other)


def test_a_fault_whose_line_moved_stays_one_bucket():
    before = parse(BY_LOG["asan-heap-buffer-overflow-read.log"])
    after = parse(BY_LOG["moved-heap-buffer-overflow-read.log"])
    assert before.top_frames[0].line != after.top_frames[0].line
    assert before.where != after.where
    assert before.crash_state == after.crash_state
    assert bucket_name(before) == bucket_name(after)


def test_a_hang_stopped_elsewhere_in_its_loop_stays_one_bucket():
    # A hang is stopped wherever its loop happens to be: the same replay's
    # stack, stopped at another place of the same line or at another line.
    case = BY_LOG["afl-sanitize-hang.log"]
    log = (DATA / "reports" / case["log"]).read_text()
    for where in ("records.cpp:117:45", "records.cpp:116:9"):
        elsewhere = parse_report(log.replace("records.cpp:117:17", where), status=case["status"],
                                 timed_out=case["timed_out"], project_roots=[case["root"]],
                                 read_line=source_reader(case))
        assert elsewhere.crash_state == parse(case).crash_state


@pytest.mark.parametrize("log", ["heap-buffer-overflow-read.log", "diff-streams-apart-stdout.log"])
def test_a_path_with_a_blank_gives_the_same_bucket(log):
    plain = parse(BY_LOG["asan-" + log if log.startswith("heap") else log])
    blank_case = BY_LOG["blank-path-" + log]
    blank = parse(blank_case)
    assert " " in blank_case["root"]
    assert blank.top_frames[0].file.startswith(blank_case["root"] + "/")
    assert blank.crash_state == plain.crash_state
    assert bucket_name(blank) == bucket_name(plain)
    assert blank.where == plain.where


def test_one_fault_through_two_engines_is_one_bucket():
    for libfuzzer, afl in (("asan-heap-buffer-overflow-read.log", "afl-sanitize-heap-buffer-overflow-read.log"),
                           ("asan-segv-write.log", "afl-sanitize-segv-write.log"),
                           ("asan-abort.log", "plain-libfuzzer-abort.log"),
                           ("libfuzzer-timeout.log", "afl-sanitize-hang.log")):
        assert BY_LOG[libfuzzer]["bucket"] == BY_LOG[afl]["bucket"]


# CASR's classes: DestAv, DestAvNearNull, SourceAv, SourceAvNearNull,
# AccessViolation and the read and write variants of an overflow.
@pytest.mark.parametrize("log,severity", [
    ("asan-segv-write-wild.log", EXPLOITABLE),
    ("asan-segv-write.log", PROBABLY_EXPLOITABLE),
    ("plain-libfuzzer-segv.log", PROBABLY_EXPLOITABLE),
    ("asan-segv-read-wild.log", NOT_EXPLOITABLE),
    ("asan-segv-read-null.log", NOT_EXPLOITABLE),
    ("afl-plain-segv.log", NOT_EXPLOITABLE),
    ("asan-heap-buffer-overflow-write.log", EXPLOITABLE),
    ("asan-heap-buffer-overflow-read.log", NOT_EXPLOITABLE),
])
def test_severity_is_casr_s_class(log, severity):
    assert parse(BY_LOG[log]).severity == severity


# The classes no stored log shows.
@pytest.mark.parametrize("kind,severity", [
    ("heap-use-after-free WRITE 8", EXPLOITABLE),
    ("heap-use-after-free READ 8", NOT_EXPLOITABLE),
    ("heap-buffer-overflow", PROBABLY_EXPLOITABLE),
    ("use-after-poison WRITE 1", PROBABLY_EXPLOITABLE),
    ("memcpy-param-overlap", EXPLOITABLE),
    ("negative-size-param", PROBABLY_EXPLOITABLE),
    ("calloc-overflow", PROBABLY_EXPLOITABLE),
    ("SIGILL", PROBABLY_EXPLOITABLE),
    ("double-free", NOT_EXPLOITABLE),
    ("bad-free", NOT_EXPLOITABLE),
    ("SIGBUS", NOT_EXPLOITABLE),
    ("deadly-signal", NOT_EXPLOITABLE),
    ("stack-overflow", NOT_EXPLOITABLE),
    ("SIGFPE", NOT_EXPLOITABLE),
])
def test_severity_of_kinds_without_a_log(kind, severity):
    assert severity_of(kind) == severity


def test_a_write_ranks_above_a_read():
    rank = [NOT_EXPLOITABLE, PROBABLY_EXPLOITABLE, EXPLOITABLE]
    write = parse(BY_LOG["asan-heap-buffer-overflow-write.log"]).severity
    read = parse(BY_LOG["asan-heap-buffer-overflow-read.log"]).severity
    assert rank.index(write) > rank.index(read)


@pytest.mark.parametrize("status,timed_out,kind", [
    (-11, False, "SEGV"),
    (139, False, "SEGV"),
    (-6, False, "abort"),
    (134, False, "abort"),
    (-7, False, "SIGBUS"),
    (136, False, "SIGFPE"),
    (124, True, "hang"),
    (1, False, "exit-1"),
    (0, False, None),
    (None, False, None),
])
def test_status_alone(status, timed_out, kind):
    report = parse_report("", status=status, timed_out=timed_out, project_roots=["/tree"])
    assert (report.kind if report else None) == kind


@pytest.mark.parametrize("status", [126, 127])
def test_a_binary_that_did_not_run_is_no_finding(status):
    with pytest.raises(NotRun):
        parse_report("sh: 1: /x/recdump_fuzzer: not found\n", status=status, timed_out=False, project_roots=["/x"])


@pytest.mark.parametrize("text,frame", [
    ("    #0 0x55 in decode_records(unsigned char const*, unsigned int) /tmp/a b/tree/src/records.cpp:41:52",
     Frame("decode_records", "/tmp/a b/tree/src/records.cpp", 41, 52, None)),
    ("    #3 0x7f in (anonymous namespace)::disagree(char const*, std::string const&) /t/fuzz/targets/d.cpp:9:5",
     Frame("disagree", "/t/fuzz/targets/d.cpp", 9, 5, None)),
    ("    #2 0x55 in fuzzer::RunOneTest(fuzzer::Fuzzer*, char const*) (/tmp/a b/bin+0x333df) (BuildId: c972ad)",
     Frame("fuzzer::RunOneTest", None, None, None, "/tmp/a b/bin+0x333df")),
    ("    #3 0x7f98cf85a04f  (/lib/x86_64-linux-gnu/libc.so.6+0x3c04f) (BuildId: 93ac61)",
     Frame("", None, None, None, "/lib/x86_64-linux-gnu/libc.so.6+0x3c04f")),
    ("    #6 0x7f in __libc_start_main csu/../csu/libc-start.c:360:3",
     Frame("__libc_start_main", "csu/../csu/libc-start.c", 360, 3, None)),
    ("    #2 0x55 in ExecuteFilesOnyByOne aflpp_driver.o",
     Frame("ExecuteFilesOnyByOne", "aflpp_driver.o", None, None, None)),
    ("    #1 0x55 in f(int)::$_0::operator()(char) const /r/src/x.cpp:3",
     Frame("f::$_0::operator()", "/r/src/x.cpp", 3, None, None)),
])
def test_frame_lines(text, frame):
    assert parse_frame(text, ["/tmp/a b/tree"])[1] == frame


def test_no_sources_keeps_places_apart():
    # Without read_line the line number stands in for the site's text.
    logs = [(DATA / "reports" / name).read_text() for name in
            ("asan-heap-buffer-overflow-read.log", "asan-heap-buffer-overflow-read-elsewhere.log")]
    states = {parse_report(log, status=1, timed_out=False, project_roots=["/tmp/rep/tree"]).crash_state
              for log in logs}
    assert len(states) == 2


@pytest.mark.parametrize("log", ["asan-heap-buffer-overflow-read.log", "diff-one-place-stdout.log", "lsan-leak.log"])
def test_any_root_gives_the_same_bucket(log):
    # The same log as if built from a root whose path holds blanks and the
    # names of runtime directories.
    case = BY_LOG[log]
    root = "/srv/c++/compiler-rt/a b/tree"
    text = (DATA / "reports" / log).read_text().replace(case["root"] + "/", root + "/")
    moved = dict(case, root=root)
    report = parse_report(text, status=case["status"], timed_out=False, project_roots=[root],
                          read_line=source_reader(moved))
    assert report.crash_state == case["crash_state"]
    assert bucket_name(report) == case["bucket"]
