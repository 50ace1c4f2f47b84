"""Triage on fixture campaigns (tests/fuzzkit/campaign_fixture.py): resumed
campaigns, hosts that share findings, second triages, interruptions, --keep
and the reproduce commands; and what it must never do: lose or delete a
finding, write over or through a kept case, report success on a failure,
leave a process behind."""
import errno
import hashlib
import io
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from campaign_fixture import FixtureCampaign, digest
from fuzzkit.triage import findings_report, keep
from fuzzkit import progress
from fuzzkit.triage import run as triage
from fuzzkit.triage.findings import FindingsDB

ROOT = Path(__file__).resolve().parents[2]
WRAPPER = ROOT / "fuzz" / "triage.sh"
AFL = (("main-h", "afl", "recdump_fuzzer", "afl-sanitize"),)


@pytest.fixture
def camp(tmp_path):
    return FixtureCampaign(tmp_path)


def run_triage(camp, timeout=1.0):
    out = io.StringIO()
    assert triage.Triage(camp.dir, timeout=timeout, jobs=4, out=out).run() == 0
    return out.getvalue()


def tsv(camp):
    lines = (camp.dir / "report" / "findings.tsv").read_text().splitlines()
    head = lines[0].split("\t")
    return [dict(zip(head, line.split("\t"))) for line in lines[1:]]


def stored(camp):
    with FindingsDB(camp.dir / "findings.sqlite") as db:
        inputs = db.db.execute("SELECT sha256, outcome, bucket FROM inputs").fetchall()
        buckets = {b.name: b for b in db.buckets()}
        return inputs, buckets


@pytest.mark.parametrize("middle_ended", [True, False], ids=["ended", "killed"])
def test_a_campaign_resumed_twice_has_every_finding_of_every_run_triaged(camp, middle_ended):
    run1 = camp.add_run("1111111111111111")
    camp.add_finding("main-h/crashes", "id:000000,sig:11", b"..SEGV..")
    camp.add_finding("main-h/crashes", "id:000001,sig:06", b"HBO.....")
    camp.add_finding("main-h/hangs", "id:000000", b"clean, once slow")
    # Run 2, from a tree edited above the faults (its lines moved), resumes
    # the instance: AFL++ moves run 1's findings aside.
    run2 = camp.add_run("2222222222222222", shift=4)
    camp.resume("main-h", run2)
    camp.add_finding("main-h/crashes", "id:000000,sig:11", b"...SEGV")
    camp.add_finding("main-h/crashes", "id:000001,sig:06", b"WRITE")
    if not middle_ended:
        # Killed before it could record its end: its findings are still its own.
        run2["ended"] = None
    run3 = camp.add_run("3333333333333333", shift=9)
    camp.resume("main-h", run3)
    camp.add_finding("main-h/crashes", "id:000000,sig:11", b"SEGV, third run")
    moved = sorted(p.name for p in (camp.dir / "main-h").iterdir())
    assert len([m for m in moved if m.startswith("crashes.")]) == 2
    assert run1 and moved

    run_triage(camp)
    inputs, buckets = stored(camp)
    raw = [p for p in (camp.dir / "main-h").rglob("id:*")]
    assert len(raw) == 6
    assert {i[0] for i in inputs} == {digest(p.read_bytes()) for p in raw}
    clean = [i for i in inputs if i[1] == "clean"]
    assert len(clean) == 1
    assert sum(b.count for b in buckets.values()) + len(clean) == len(raw)
    # One cause found in three runs, its line moved twice: one bucket.
    segv = [b for b in buckets.values() if b.kind == "SEGV WRITE"]
    assert len(segv) == 1 and segv[0].count == 3
    assert {b.kind for b in buckets.values()} == {"SEGV WRITE", "heap-buffer-overflow READ 1",
                                                   "heap-buffer-overflow WRITE 1"}
    # Each finding was replayed by the binaries of the run that found it.
    by_input = {}
    for binary, h in camp.replays():
        by_input.setdefault(h, set()).add(Path(binary).parts[-3])
    assert by_input[digest(b"..SEGV..")] == {"1111111111111111"}
    assert by_input[digest(b"WRITE")] == {"2222222222222222"}
    assert by_input[digest(b"SEGV, third run")] == {"3333333333333333"}
    assert sum(int(r["count"]) for r in tsv(camp)) == 5


def test_an_input_two_hosts_hold_counts_once_and_foreign_findings_use_the_newest_binaries(camp):
    camp.add_run("1111111111111111")
    camp.add_run("2222222222222222")
    camp.add_finding("main-h/crashes", "id:000000,sig:11", b"SEGV here")
    # Synced from host g (rsync -t keeps its times): the same bytes, and one of its own.
    camp.add_finding("main-g/crashes", "id:000004,sig:11", b"SEGV here", when=time.time() - 5000)
    camp.add_finding("main-g/crashes", "id:000005,sig:06", b"HBO of g")
    run_triage(camp)
    inputs, buckets = stored(camp)
    assert len(inputs) == 2
    segv = next(b for b in buckets.values() if b.kind == "SEGV WRITE")
    assert segv.count == 1
    with FindingsDB(camp.dir / "findings.sqlite") as db:
        assert sorted(db.inputs_of(segv.name)) == ["main-g/crashes/id:000004,sig:11", "main-h/crashes/id:000000,sig:11"]
    hbo = [b for b in camp.replays() if b[1] == digest(b"HBO of g")]
    assert hbo and all("2222222222222222" in binary for binary, _ in hbo)


def test_a_second_triage_replays_nothing_it_has_seen(camp):
    camp.add_run("1111111111111111")
    camp.add_finding("main-h/crashes", "id:000000,sig:11", b"SEGV")
    camp.add_finding("main-h/crashes", "id:000001,sig:11", b"nothing wrong")
    run_triage(camp)
    before = len(camp.replays())
    first_report = (camp.dir / "report" / "findings.tsv").read_text()
    run_triage(camp)
    assert len(camp.replays()) == before
    assert (camp.dir / "report" / "findings.tsv").read_text() == first_report
    # A new input of a known bucket: replayed alone, and counted.
    camp.add_finding("main-h/crashes", "id:000002,sig:11", b"longer SEGV input")
    run_triage(camp)
    new = {h for _, h in camp.replays()[before:]}
    assert digest(b"longer SEGV input") in new and digest(b"SEGV") not in new
    (row,) = tsv(camp)
    assert row["count"] == "2"
    # The bucket keeps its reproducer: the new input is larger.
    assert (camp.dir / "report" / "findings" / row["bucket"]).read_bytes() == b"SEGV"


def test_a_smaller_input_of_a_bucket_becomes_its_reproducer(camp):
    camp.add_run("1111111111111111")
    camp.add_finding("main-h/hangs", "id:000000", b"a long HANG input")
    run_triage(camp, timeout=0.5)
    camp.add_finding("main-h/hangs", "id:000001", b"HANG")
    run_triage(camp, timeout=0.5)
    (row,) = tsv(camp)
    assert row["count"] == "2" and row["bytes"] == "4"


def test_a_hang_is_shrunk_too(camp):
    camp.add_run("1111111111111111")
    camp.add_finding("main-h/hangs", "id:000000", b"some bytes around a HANG and after it")
    run_triage(camp, timeout=0.5)
    (row,) = tsv(camp)
    assert row["kind"] == "hang"
    assert (camp.dir / "report" / "findings" / row["bucket"]).read_bytes() == b"HANG"


def test_an_interrupted_triage_leaves_the_last_report_and_a_consistent_database(camp, monkeypatch):
    camp.add_run("1111111111111111")
    camp.add_finding("main-h/crashes", "id:000000,sig:11", b"SEGV")
    run_triage(camp)
    report = camp.dir / "report"
    (report / "index.html").write_text("the campaign's own page")
    before = {p.relative_to(report): p.read_bytes() for p in report.rglob("*") if p.is_file()
              and "triage" not in p.parts}
    camp.add_finding("main-h/crashes", "id:000001,sig:06", b"HBO")
    camp.add_finding("main-h/crashes", "id:000002,sig:06", b"WRITE")

    def fail(*args):
        raise RuntimeError("interrupted while writing the report")

    monkeypatch.setattr(findings_report, "swap_in", fail)
    with pytest.raises(RuntimeError):
        triage.Triage(camp.dir, timeout=1, jobs=2, out=io.StringIO()).run()
    after = {p.relative_to(report): p.read_bytes() for p in report.rglob("*") if p.is_file()
             and "triage" not in p.parts}
    assert after == before
    inputs, buckets = stored(camp)
    for name, b in buckets.items():
        assert b.count == len([i for i in inputs if i[2] == name])
    with FindingsDB(camp.dir / "findings.sqlite") as db:
        assert [b.kind for b in db.last_complete_report()[1]] == ["SEGV WRITE"]
    # The next triage completes it, the campaign's own files kept.
    monkeypatch.undo()
    run_triage(camp)
    assert len(tsv(camp)) == 3
    assert (report / "index.html").read_text() == "the campaign's own page"
    assert not [p for p in camp.dir.iterdir() if p.name.startswith(".report-")]


@pytest.mark.parametrize("stop", ["before-the-exchange", "after-the-exchange", "between-the-fallback-renames"])
def test_a_swap_cut_short_is_cleared_by_the_next_triage_and_loses_nothing(camp, monkeypatch, stop):
    camp.add_run("1111111111111111")
    camp.add_finding("main-h/crashes", "id:000000,sig:11", b"SEGV")
    run_triage(camp)
    report = camp.dir / "report"
    (report / "index.html").write_text("the campaign's own page")
    camp.add_finding("main-h/crashes", "id:000001,sig:06", b"HBO")

    def cut(*args, **kwargs):
        raise RuntimeError("interrupted in the swap")

    if stop == "before-the-exchange":
        monkeypatch.setattr(findings_report, "_exchange", cut)
    elif stop == "after-the-exchange":
        real = findings_report.shutil.rmtree
        monkeypatch.setattr(findings_report.shutil, "rmtree",
                            lambda p, *a, **k: cut() if Path(p).name.startswith(findings_report.NEW_PREFIX)
                            else real(p, *a, **k))
    else:
        real_rename = os.rename
        monkeypatch.setattr(findings_report, "_exchange", lambda a, b: False)
        monkeypatch.setattr(findings_report.os, "rename",
                            lambda a, b: cut() if Path(b) == report else real_rename(a, b))
    with pytest.raises(RuntimeError):
        triage.Triage(camp.dir, timeout=1, jobs=2, out=io.StringIO()).run()
    monkeypatch.undo()
    assert [p for p in camp.dir.iterdir() if p.name.startswith(".report-")]
    mine = camp.dir / ".report-new-mine"
    mine.mkdir()
    (mine / "notes").write_text("a user's own")

    run_triage(camp)
    assert len(tsv(camp)) == 2
    assert (report / "index.html").read_text() == "the campaign's own page"
    assert [p.name for p in camp.dir.iterdir() if p.name.startswith(".report-")] == [mine.name]
    assert (mine / "notes").read_text() == "a user's own"


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP])
def test_a_killed_triage_leaves_no_process_and_the_last_report(camp, signum):
    camp.add_run("1111111111111111")
    camp.add_finding("main-h/crashes", "id:000000,sig:11", b"SEGV")
    run_triage(camp)
    before = (camp.dir / "report" / "findings.tsv").read_bytes()
    camp.add_finding("main-h/hangs", "id:000000", b"HANG")
    proc = subprocess.Popen([str(WRAPPER), str(camp.dir)], env=dict(os.environ, TRIAGE_TIMEOUT="60"),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    for _ in range(100):
        if any(h == digest(b"HANG") for _, h in camp.replays()):
            break
        time.sleep(0.1)
    time.sleep(0.3)
    proc.send_signal(signum)
    out = proc.communicate(timeout=20)[0].decode()
    assert proc.returncode == 128 + signum, out
    assert "interrupted" in out
    time.sleep(0.5)
    left = []
    for pid in os.listdir("/proc"):
        try:
            if pid.isdigit() and str(camp.dir).encode() in Path(f"/proc/{pid}/cmdline").read_bytes():
                left.append(pid)
        except OSError:
            pass
    assert not left
    assert (camp.dir / "report" / "findings.tsv").read_bytes() == before
    assert not stored(camp)[0] or all(i[0] != digest(b"HANG") for i in stored(camp)[0])


def test_a_missing_pinned_binary_is_an_error_never_a_bucket(camp):
    camp.add_run("1111111111111111")
    camp.add_finding("main-h/crashes", "id:000000,sig:11", b"SEGV")
    binary = camp.dir / "pinned" / "1111111111111111" / "afl" / "recdump_fuzzer"
    binary.rename(binary.with_name("away"))
    r = subprocess.run([str(WRAPPER), str(camp.dir)], capture_output=True, text=True)
    assert r.returncode == 1
    assert "afl/recdump_fuzzer is missing" in r.stderr
    assert not (camp.dir / "report").exists()
    assert stored(camp)[0] == []
    # Put back, the finding is triaged: nothing was marked seen.
    binary.with_name("away").rename(binary)
    run_triage(camp)
    assert [r["kind"] for r in tsv(camp)] == ["SEGV WRITE"]


@pytest.mark.parametrize("fake", ["#!/nonexistent/interpreter\n",
                                  "#!/bin/sh\necho 'error while loading shared libraries' >&2\nexit 127\n"])
def test_a_pinned_binary_that_cannot_run_is_an_error(camp, fake):
    camp.add_run("1111111111111111")
    camp.add_finding("main-h/crashes", "id:000000,sig:11", b"SEGV")
    (camp.dir / "pinned" / "1111111111111111" / "afl-sanitize" / "recdump_fuzzer").write_text(fake)
    r = subprocess.run([str(WRAPPER), str(camp.dir)], capture_output=True, text=True)
    assert r.returncode == 1, r.stdout
    assert "exit-127" not in r.stdout and stored(camp)[0] == []


def tree_of(path):
    """Every name under path with its bytes (None for a directory)."""
    return {p.relative_to(path): None if p.is_dir() else p.read_bytes() for p in sorted(path.rglob("*"))}


def manifest_without(key):
    def edit(camp):
        data = json.loads((camp.dir / "manifest.json").read_text())
        del data["runs"][0]["instances"][0][key]
        (camp.dir / "manifest.json").write_text(json.dumps(data))
    return edit


def manifest_setting(key, value):
    def edit(camp):
        data = json.loads((camp.dir / "manifest.json").read_text())
        data["runs"][0]["instances"][0][key] = value
        (camp.dir / "manifest.json").write_text(json.dumps(data))
    return edit


REFUSED = {
    "a file": lambda camp: (shutil.rmtree(camp.dir), camp.dir.write_text("a file")),
    "nothing there": lambda camp: shutil.rmtree(camp.dir),
    "no manifest": lambda camp: (camp.dir / "manifest.json").unlink(),
    "a manifest that is not json": lambda camp: (camp.dir / "manifest.json").write_text("{runs"),
    "an instance without a target": manifest_without("target"),
    "an unknown engine": manifest_setting("engine", "honggfuzz"),
    "an unknown build": manifest_setting("build", "afl-msan"),
    "a build that is no name": manifest_setting("build", ["afl"]),
    "a target that is a path": manifest_setting("target", "../../../bin/true"),
}


@pytest.mark.parametrize("mode", [[], ["--keep"], ["check"]], ids=["triage", "keep", "check"])
@pytest.mark.parametrize("what", sorted(REFUSED))
def test_what_is_not_a_campaign_is_refused_with_one_line_and_left_as_it_was(camp, what, mode):
    camp.add_run("1111111111111111")
    camp.add_finding("main-h/crashes", "id:000000,sig:11", b"SEGV")
    REFUSED[what](camp)
    before = tree_of(camp.dir.parent)
    r = subprocess.run([str(WRAPPER), *mode, str(camp.dir)], capture_output=True, text=True)
    assert r.returncode == 2, r.stderr
    assert len(r.stderr.splitlines()) == 1 and "Traceback" not in r.stderr, r.stderr
    assert r.stderr.startswith("fuzz/triage.sh: ") and r.stdout == ""
    assert tree_of(camp.dir.parent) == before
    assert camp.replays() == []


@pytest.mark.parametrize("mode", ["--keep", "check"])
def test_keep_and_check_of_a_campaign_never_triaged_fail_and_write_nothing_into_it(camp, mode):
    camp.add_run("1111111111111111")
    camp.add_finding("main-h/crashes", "id:000000,sig:11", b"SEGV")
    before = tree_of(camp.dir)
    r = subprocess.run([str(WRAPPER), mode, str(camp.dir)], capture_output=True, text=True)
    assert r.returncode == 1 and "no complete triage report" in r.stderr, r.stderr
    assert len(r.stderr.splitlines()) == 1
    assert tree_of(camp.dir) == before


def test_usage_errors_and_help():
    for args in ([], ["--keep"], ["check"], ["--frob", "x"], ["check", "--keep", "x"]):
        r = subprocess.run([str(WRAPPER), *args], capture_output=True, text=True)
        assert r.returncode == 2 and "usage:" in r.stderr, args
    for args in (["--help"], ["-h"], ["check", "--help"]):
        r = subprocess.run([str(WRAPPER), *args], capture_output=True, text=True)
        assert r.returncode == 0 and r.stderr == "", args
        for word in ("check", "--keep", "TRIAGE_TIMEOUT", "exit status", "128+N"):
            assert word in r.stdout, (args, word)


def test_a_timeout_that_is_not_a_number_is_a_usage_error(camp):
    camp.add_run("1111111111111111")
    r = subprocess.run([str(WRAPPER), str(camp.dir)], capture_output=True, text=True,
                       env=dict(os.environ, TRIAGE_TIMEOUT="ten"))
    assert r.returncode == 2 and "TRIAGE_TIMEOUT" in r.stderr and len(r.stderr.splitlines()) == 1
    assert not (camp.dir / triage.TRIAGE_LOCK).exists()


def test_libfuzzer_artifacts_are_triaged_with_the_target_that_found_them(camp):
    camp.add_run("1111111111111111", instances=(("lf0-recdump_diff_fuzzer", "libfuzzer", "recdump_diff_fuzzer",
                                                  "libfuzzer"),))
    camp.add_finding("libfuzzer-h", "recdump_diff_fuzzer-crash-0123abcd", b"xxDIFFxx")
    camp.add_finding("libfuzzer-h", "recdump_diff_fuzzer-slow-unit-0123", b"DIFF")
    run_triage(camp)
    (row,) = tsv(camp)
    assert row["target"] == "recdump_diff_fuzzer"
    assert row["kind"].startswith("difference streams-apart")
    assert "/libfuzzer/recdump_diff_fuzzer" in row["reproduce"]


def test_reproduce_commands_run_from_a_path_with_a_blank_and_show_their_fault(camp, tmp_path):
    camp.add_run("1111111111111111")
    camp.add_finding("main-h/crashes", "id:000000,sig:11", b"SEGV")
    # A read past the end that the plain build shows as another fault: the
    # command is the sanitized build's, which shows this one.
    camp.add_finding("main-h/crashes", "id:000001,sig:06", b"HBO+")
    camp.add_finding("main-h/hangs", "id:000000", b"HANG")
    run_triage(camp, timeout=0.5)
    elsewhere = tmp_path / "some where"
    elsewhere.mkdir()
    want = {"SEGV WRITE": (1, "SEGV"), "heap-buffer-overflow READ 1": (1, "heap-buffer-overflow"),
            "hang": (124, "")}
    rows = tsv(camp)
    assert {r["kind"] for r in rows} == set(want)
    for r in rows:
        status, text = want[r["kind"]]
        done = subprocess.run(shlex.split(r["reproduce"]), cwd=elsewhere, capture_output=True, text=True,
                              timeout=30)
        assert done.returncode == status, r["reproduce"]
        assert text in done.stderr
        assert " / " in r["crash_state"] or r["kind"] == "hang"


def test_the_report_shows_each_bucket(camp):
    camp.add_run("1111111111111111")
    # A name with what HTML must escape (the raw inputs are listed by name).
    camp.add_finding("main-h/crashes", "id:000000,sig:06,src:<&>", b"HBO<&>")
    run_triage(camp)
    html = (camp.dir / "report" / "findings.html").read_text()
    (row,) = tsv(camp)
    assert list(tsv(camp)[0])[:7] == ["bucket", "kind", "where", "count", "reproducer", "bytes", "reproduce"]
    assert "48 42 4f" in html              # its bytes in hex
    assert "raw: 48 42 4f" in html         # recasm -d of the pinned program
    assert "LLVMFuzzerTestOneInput" in html  # the minimised case's stack
    assert "Shadow bytes" not in html
    assert row["severity"].endswith("EXPLOITABLE") and row["severity"] in html and row["first_seen"] in html
    assert "src:&lt;&amp;&gt;</a>" in html and "<&>" not in html
    section = (camp.dir / "report" / "findings-section.html").read_text()
    assert section in html


# ---- --keep

def kept_tree(tmp_path):
    root = tmp_path / "the tree"
    (root / "fuzz" / "data").mkdir(parents=True, exist_ok=True)
    return root


@pytest.fixture
def today(monkeypatch, tmp_path):
    """Today's binaries: ones that run every case cleanly (the fault mended)."""
    clean = tmp_path / "clean"
    clean.write_text(f"#!{sys.executable}\nimport sys\nsys.exit(0)\n")
    clean.chmod(0o755)
    monkeypatch.setattr(keep, "today_binaries", lambda root, cases: {(c.engine, c.target): (clean, clean)
                                                                      for c in cases})
    return clean


def test_keep_copies_the_last_complete_report_and_never_overwrites(camp, tmp_path, today, capsys, monkeypatch):
    camp.add_run("1111111111111111")
    camp.add_finding("main-h/crashes", "id:000000,sig:11", b"SEGV")
    camp.add_finding("main-h/crashes", "id:000001,sig:06", b"HBO")
    run_triage(camp)
    rows = {r["kind"]: r for r in tsv(camp)}
    root = kept_tree(tmp_path)
    cases = root / "fuzz" / "data" / "regressions" / "recdump_fuzzer"
    cases.mkdir(parents=True)
    segv, hbo = rows["SEGV WRITE"]["bucket"], rows["heap-buffer-overflow READ 1"]["bucket"]
    (cases / segv).write_bytes(b"\xff")                    # another case of that name
    outside = tmp_path / "outside"
    outside.write_bytes(b"not a case")
    (cases / hbo).symlink_to(outside)                      # a link in the way
    # A finding that came after the last report: not triaged, not kept.
    camp.add_finding("main-h/crashes", "id:000002,sig:06", b"WRITE")
    replays = len(camp.replays())

    # The paths it prints are the caller's: from the tree's top, as a user
    # in it runs it.
    monkeypatch.chdir(root)
    assert keep.keep(camp.dir, root, timeout=1) == 0
    out = capsys.readouterr().out
    assert (cases / segv).read_bytes() == b"\xff"
    assert (cases / f"{segv}-2").read_bytes() == b"SEGV"
    assert (cases / f"{segv}-2.lst").read_text() == "raw: 53 45 47 56\n"
    assert outside.read_bytes() == b"not a case" and (cases / hbo).is_symlink()
    assert (cases / f"{hbo}-2").read_bytes() == b"HBO"
    assert sorted(p.name for p in cases.iterdir()) == sorted([segv, f"{segv}-2", f"{segv}-2.lst", hbo, f"{hbo}-2",
                                                              f"{hbo}-2.lst"])
    assert f"fixed: fuzz/data/regressions/recdump_fuzzer/{segv}-2" in out
    # Each case was checked on the pinned binaries, and nothing triaged.
    assert {h for _, h in camp.replays()[replays:]} == {digest(b"SEGV"), digest(b"HBO")}
    assert len(stored(camp)[0]) == 2

    # Again: the same bytes are already kept, nothing new is written.
    assert keep.keep(camp.dir, root, timeout=1) == 0
    assert f"recdump_fuzzer/{segv}-2 is already kept" in capsys.readouterr().out
    assert len(list(cases.iterdir())) == 6


def test_keep_never_writes_through_a_linked_directory(camp, tmp_path, today):
    camp.add_run("1111111111111111")
    camp.add_finding("main-h/crashes", "id:000000,sig:11", b"SEGV")
    run_triage(camp)
    root = kept_tree(tmp_path)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (root / "fuzz" / "data" / "regressions").mkdir()
    (root / "fuzz" / "data" / "regressions" / "recdump_fuzzer").symlink_to(elsewhere)
    with pytest.raises(triage.TriageError, match="not a directory of its own"):
        keep.keep(camp.dir, root, timeout=1)
    assert list(elsewhere.iterdir()) == []


def test_keep_needs_a_complete_report_and_a_case_that_fails(camp, tmp_path, today):
    camp.add_run("1111111111111111")
    camp.add_finding("main-h/crashes", "id:000000,sig:11", b"SEGV")
    root = kept_tree(tmp_path)
    with pytest.raises(triage.TriageError, match="no complete triage report"):
        keep.keep(camp.dir, root, timeout=1)
    run_triage(camp)
    # Pinned binaries that no longer fail the case: it is not kept.
    for build in ("afl", "afl-sanitize"):
        (camp.dir / "pinned" / "1111111111111111" / build / "recdump_fuzzer").write_text(today.read_text())
    assert keep.keep(camp.dir, root, timeout=1) == 1
    assert not (root / "fuzz" / "data" / "regressions" / "recdump_fuzzer").exists()


def test_a_listing_parser_case_is_kept_as_a_listing(camp, tmp_path, today):
    camp.add_run("1111111111111111", instances=(("lf0-recasm_listing_fuzzer", "libfuzzer", "recasm_listing_fuzzer",
                                                  "libfuzzer"),))
    camp.add_finding("libfuzzer-h", "recasm_listing_fuzzer-crash-00ff", b"c: 0x41\nHBO\n")
    run_triage(camp)
    root = kept_tree(tmp_path)
    assert keep.keep(camp.dir, root, timeout=1) == 0
    (case,) = (root / "fuzz" / "data" / "regressions" / "recasm_listing_fuzzer").iterdir()
    assert case.suffix == ".lst"
    assert b"HBO" in case.read_bytes()


def test_the_check_against_today_s_tree(camp, tmp_path, capsys):
    camp.add_run("1111111111111111")
    camp.add_finding("main-h/crashes", "id:000000,sig:11", b"SEGV")
    run_triage(camp)
    b = tsv(camp)[0]["bucket"]
    pinned = camp.dir / "pinned" / "1111111111111111"
    # Today's tree still fails it: its binaries are the campaign's.
    case = keep.Case("recdump_fuzzer", "afl", Path(tsv(camp)[0]["reproducer"]), b)
    binaries = {("afl", "recdump_fuzzer"): (pinned / "afl" / "recdump_fuzzer", pinned / "afl-sanitize" /
                                             "recdump_fuzzer")}
    keep.today_binaries, saved = (lambda root, cases: binaries), keep.today_binaries
    try:
        assert keep.check_today(tmp_path, [case], timeout=1) == {b: "still fails"}
    finally:
        keep.today_binaries = saved
    # A tree that does not build is an error, never "fixed".
    broken = tmp_path / "broken tree"
    broken.mkdir()
    with pytest.raises(triage.TriageError, match="failed"):
        keep.check_today(broken, [case], timeout=1)
    assert "fixed" not in capsys.readouterr().out


def test_a_case_that_outlives_its_timeout_on_today_s_tree_still_fails(camp, tmp_path):
    camp.add_run("1111111111111111")
    camp.add_finding("main-h/crashes", "id:000000,sig:11", b"SEGV")
    run_triage(camp)
    b = tsv(camp)[0]["bucket"]
    # Today's harness runs the case for twice the timeout, then exits cleanly:
    # triage gives an AFL++ harness no grace past it, and neither does check.
    slow = tmp_path / "slow"
    slow.write_text(f"#!{sys.executable}\nimport sys, time\ntime.sleep(2)\nsys.exit(0)\n")
    slow.chmod(0o755)
    case = keep.Case("recdump_fuzzer", "afl", Path(tsv(camp)[0]["reproducer"]), b)
    keep.today_binaries, saved = (lambda root, cases: {("afl", "recdump_fuzzer"): (slow,)}), keep.today_binaries
    try:
        assert keep.check_today(tmp_path, [case], timeout=1) == {b: "still fails"}
    finally:
        keep.today_binaries = saved


def alive(pid: int) -> bool:
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


@pytest.mark.parametrize("mode", ["check", "--keep"])
def test_a_check_stopped_while_it_builds_leaves_no_process_of_the_build(camp, tmp_path, mode):
    camp.add_run("1111111111111111")
    camp.add_finding("main-h/crashes", "id:000000,sig:11", b"SEGV")
    run_triage(camp)
    root = kept_tree(tmp_path)
    # A build tool that starts a compiler of its own, as make does.
    tools = tmp_path / "tools"
    tools.mkdir()
    mark = tmp_path / "compiler.pid"
    (tools / "cmake").write_text(f"#!/bin/sh\nsleep 300 &\necho $! > {shlex.quote(str(mark))}\nwait\n")
    (tools / "cmake").chmod(0o755)
    code = ("import sys; from pathlib import Path; from fuzzkit.triage import run as triage; "
            f"triage.ROOT = Path({str(root)!r}); sys.exit(triage.main({[mode, str(camp.dir)]!r}))")
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=dict(os.environ, PATH=f"{tools}:{os.environ['PATH']}",
                                     PYTHONPATH=str(ROOT / "fuzz")))
    compiler = None
    try:
        for _ in range(200):
            if mark.is_file() and mark.read_text().strip():
                compiler = int(mark.read_text())
                break
            time.sleep(0.05)
        assert compiler is not None, proc.stdout.read1().decode() if proc.poll() is not None else "no build"
        proc.send_signal(signal.SIGTERM)
        out = proc.communicate(timeout=30)[0].decode()
        assert proc.returncode == 128 + signal.SIGTERM, out
        time.sleep(0.3)
        assert not alive(compiler), "the build's compiler is still running"
    finally:
        if proc.poll() is None:
            proc.kill()
        if compiler is not None and alive(compiler):
            os.kill(compiler, signal.SIGKILL)


def test_a_second_triage_waits_for_the_first(camp):
    camp.add_run("1111111111111111")
    camp.add_finding("main-h/hangs", "id:000000", b"HANG")
    first = subprocess.Popen([str(WRAPPER), str(camp.dir)], env=dict(os.environ, TRIAGE_TIMEOUT="60"),
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    second = None
    try:
        for _ in range(100):
            if camp.replays():
                break
            time.sleep(0.1)
        work = sorted(p.name for p in camp.dir.iterdir() if p.name.startswith(".report-new"))
        assert work
        second = subprocess.Popen([str(WRAPPER), str(camp.dir)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        time.sleep(1)
        # The first's work is still there, and no other: the second has touched nothing.
        assert second.poll() is None
        assert sorted(p.name for p in camp.dir.iterdir() if p.name.startswith(".report-new")) == work
        first.send_signal(signal.SIGTERM)
        first.communicate(timeout=20)
        out = second.communicate(timeout=60)[0].decode()
        assert "waiting for another triage" in out
        assert second.returncode == 0, out
    finally:
        for proc in (first, second):
            if proc is not None and proc.poll() is None:
                proc.kill()


@pytest.mark.parametrize("mend", ["none", "one", "both"])
@pytest.mark.parametrize("mode", ["check", "keep"])
def test_check_and_keep_fail_while_any_case_still_fails(camp, tmp_path, monkeypatch, mode, mend, capsys):
    camp.add_run("1111111111111111")
    camp.add_finding("main-h/crashes", "id:000000,sig:11", b"SEGV")
    camp.add_finding("main-h/crashes", "id:000001,sig:06", b"HBO")
    run_triage(camp)
    pinned = camp.dir / "pinned" / "1111111111111111"
    clean = tmp_path / "clean"
    clean.write_text(f"#!{sys.executable}\nimport sys\nsys.exit(0)\n")
    clean.chmod(0o755)
    # Today's tree: the campaign's binaries (nothing mended), binaries that
    # run SEGV cleanly but still overflow (one mended), or clean ones.
    one = tmp_path / "one mended"
    one.write_text(f"#!/bin/sh\ngrep -q SEGV \"$1\" && exit 0\n"
                   f"exec {shlex.quote(str(pinned / 'afl-sanitize' / 'recdump_fuzzer'))} \"$1\"\n")
    one.chmod(0o755)
    today = {"none": (pinned / "afl" / "recdump_fuzzer", pinned / "afl-sanitize" / "recdump_fuzzer"),
             "one": (one, one), "both": (clean, clean)}[mend]
    monkeypatch.setattr(keep, "today_binaries", lambda root, cases: {(c.engine, c.target): today for c in cases})
    root = kept_tree(tmp_path)
    fn = keep.check_report if mode == "check" else keep.keep
    status = fn(camp.dir, root, timeout=1)
    out = capsys.readouterr().out
    assert out.count("still fails: ") == {"none": 2, "one": 1, "both": 0}[mend], out
    assert out.count("fixed: ") == {"none": 0, "one": 1, "both": 2}[mend], out
    assert status == (0 if mend == "both" else 1)


def test_the_check_of_a_report_with_no_buckets_passes(camp, tmp_path, today, capsys):
    camp.add_run("1111111111111111")
    camp.add_finding("main-h/crashes", "id:000000,sig:11", b"runs cleanly")
    run_triage(camp)
    assert keep.check_report(camp.dir, kept_tree(tmp_path), timeout=1) == 0
    assert "no cases to check" in capsys.readouterr().out


def test_empty_artifacts_are_said_to_be_lost_and_make_no_bucket(camp):
    camp.add_run("1111111111111111", instances=(("lf0-recdump_diff_fuzzer", "libfuzzer", "recdump_diff_fuzzer",
                                                  "libfuzzer"),))
    # What a full disk leaves of libFuzzer's artifacts: empty files.
    for n in range(3):
        camp.add_finding("libfuzzer-h", f"recdump_diff_fuzzer-crash-{n:040x}", b"")
    camp.add_finding("libfuzzer-h", "recdump_diff_fuzzer-crash-ff", b"DIFF")
    out = run_triage(camp)
    assert "3 artifacts are empty (written when the disk was full?); their inputs are lost" in out
    assert "does not reproduce" not in out
    assert digest(b"") not in {h for _, h in camp.replays()}
    inputs, buckets = stored(camp)
    assert [i[0] for i in inputs] == [digest(b"DIFF")] and len(buckets) == 1
    assert "3 artifacts are empty" in (camp.dir / "report" / "findings.html").read_text()
    # Lost or not, an engine's artifact is never the triage's to remove.
    assert len([p for p in (camp.dir / "libfuzzer-h").iterdir() if p.stat().st_size == 0]) == 3


def test_an_empty_artifact_named_by_the_empty_input_s_hash_is_that_input_and_is_replayed(camp):
    camp.add_run("1111111111111111", instances=(("lf0-recdump_diff_fuzzer", "libfuzzer", "recdump_diff_fuzzer",
                                                  "libfuzzer"),))
    # libFuzzer runs the empty input first of all, and names an artifact by
    # the SHA-1 of its bytes: this one is whole.
    camp.add_finding("libfuzzer-h", "recdump_diff_fuzzer-crash-" + hashlib.sha1(b"").hexdigest(), b"")
    camp.add_finding("libfuzzer-h", "recdump_diff_fuzzer-crash-" + hashlib.sha1(b"DIFF").hexdigest(), b"")
    out = run_triage(camp)
    assert "1 artifacts are empty" in out
    assert digest(b"") in {h for _, h in camp.replays()}
    assert [i[0] for i in stored(camp)[0]] == [digest(b"")]


@pytest.mark.parametrize("name", ["camp aign", "camp  aign "], ids=["a blank", "two blanks and one at the end"])
def test_every_path_of_the_report_works_from_anywhere(tmp_path, name):
    camp = FixtureCampaign(tmp_path, name)
    camp.add_run("1111111111111111", instances=(("lf0-recdump_diff_fuzzer", "libfuzzer", "recdump_diff_fuzzer",
                                                  "libfuzzer"),))
    camp.add_finding("libfuzzer-h", "recdump_diff_fuzzer-crash-00", b"xxxxDIFF")
    camp.add_finding("libfuzzer-h", "recdump_diff_fuzzer-crash-01", b"runs cleanly")
    # Given as a relative path, from the directory above the campaign.
    r = subprocess.run([str(WRAPPER), camp.dir.name], cwd=camp.dir.parent, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    for line in r.stdout.splitlines():
        if line.endswith(" does not reproduce"):
            assert (camp.dir.parent / line.split(": ", 1)[1].rsplit(" does", 1)[0]).is_file(), line
        if line.endswith("findings.tsv"):
            assert (camp.dir.parent / line.rsplit("; ", 1)[1]).is_file(), line
    (row,) = tsv(camp)
    assert Path(row["reproducer"]).is_absolute() and Path(row["reproducer"]).read_bytes() == b"DIFF"
    assert all(Path(a).is_absolute() for a in shlex.split(row["reproduce"]) if "/" in a)
    assert Path(shlex.split(row["reproduce"])[-1]).read_bytes() == b"DIFF"
    # The replay shows the case that the reproduce command runs, not the
    # work directory it was replayed in, which is gone.
    html = (camp.dir / "report" / "findings.html").read_text()
    assert f"Running: {row['reproducer']}" in html
    assert findings_report.NEW_PREFIX not in html


def test_the_report_lists_every_bucket_and_marks_those_new_in_this_run(camp):
    camp.add_run("1111111111111111")
    camp.add_finding("main-h/crashes", "id:000000,sig:11", b"SEGV", when=camp.clock - 100)
    run_triage(camp)
    run2 = camp.add_run("2222222222222222")
    camp.resume("main-h", run2)
    camp.add_finding("main-h/crashes", "id:000000,sig:06", b"HBO", when=run2["started"] + 10)
    # Found again in this run, but first in the last: not new.
    camp.add_finding("main-h/crashes", "id:000001,sig:11", b"SEGV again", when=run2["started"] + 20)
    run_triage(camp)
    rows = {r["kind"].split()[0]: r for r in tsv(camp)}
    assert {k: r["new"] for k, r in rows.items()} == {"SEGV": "no", "heap-buffer-overflow": "yes"}
    assert rows["SEGV"]["count"] == "2"
    html = (camp.dir / "report" / "findings.html").read_text()
    assert html.count("<span class=\"new\"") == 2  # its row and its section
    assert "1 of them new in this run" in html


class Tty(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("terminal", [False, True], ids=["log", "terminal"])
def test_long_steps_say_how_far_they_are_and_how_long_each_took(camp, terminal):
    camp.add_run("1111111111111111")
    for n in range(6):
        camp.add_finding("main-h/crashes", f"id:{n:06d},sig:11", b"SEGV" + bytes([65 + n]) * n)
    camp.add_finding("main-h/crashes", "id:000009,sig:06", b"HBO")
    shown = Tty() if terminal else io.StringIO()
    out = io.StringIO()
    p = progress.Progress(triage.PROG, stream=shown, every=3600)
    assert triage.Triage(camp.dir, timeout=1, jobs=2, out=out, progress=p).run() == 0
    text = shown.getvalue()
    assert "replayed 0 of 7 new input(s)" in text and "replayed 7 of 7 new input(s) in " in text
    assert re.search(r"minimised 2 of 2 bucket\(s\) with new inputs, [0-9]+ tries in ", text)
    assert "reported 2 of 2 bucket(s)" in text
    if terminal:
        # Minimising shows its tries as they go, the buckets being few.
        assert re.search(r"\rfuzz/triage.sh: minimised [01] of 2 bucket\(s\) with new inputs, [0-9]+ tries", text)
    if terminal:
        assert "\rfuzz/triage.sh: replayed 3 of 7" in text
    else:
        # In a log: where it starts and ends, not a line per input.
        assert "replayed 3 of 7" not in text and len(text.splitlines()) == 6
    assert re.search(r"took: replay [0-9]+ s, minimise [0-9]+ s, report [0-9]+ s", out.getvalue())


def test_on_a_terminal_a_line_of_the_triage_never_runs_into_its_progress_line(camp):
    camp.add_run("1111111111111111")
    camp.add_finding("main-h/crashes", "id:000000,sig:11", b"SEGV")
    # Standard output and error on one terminal; the campaign's page is
    # missing, which the triage says while it reports.
    terminal = Tty()
    p = progress.Progress(triage.PROG, stream=terminal)
    assert triage.Triage(camp.dir, timeout=1, jobs=2, out=terminal, progress=p).run() == 0
    text = terminal.getvalue()
    assert "index.html was missing or empty" in text
    assert not re.search(r"[^\n\r]fuzz/triage\.sh: ", text), text


def test_a_progress_line_in_place_is_cut_to_the_terminal_s_width(monkeypatch):
    # A longer line wraps, and each rewrite in place leaves a row behind.
    monkeypatch.setenv("COLUMNS", "40")
    terminal = Tty()
    p = progress.Progress(triage.PROG, stream=terminal)
    with p.step("minimise", "minimised", 5, "bucket(s) with new inputs, 1234 tries") as step:
        step.tick()
    text = terminal.getvalue()
    in_place = re.findall(r"\r([^\r\n]*)\x1b\[K", text)
    assert len(in_place) == 2 and all(len(line) < 40 for line in in_place), in_place
    # The step's last line is one of its own, whole.
    assert "\nfuzz/triage.sh: minimised 1 of 5 bucket(s) with new inputs, 1234 tries in " in text


def test_in_a_log_a_progress_line_that_says_nothing_new_is_not_written_again():
    # What the campaign shows of its triage while afl-tmin works on one
    # bucket for minutes: its last line, the same every time.
    now = [0.0]
    log = io.StringIO()
    p = progress.Progress("fuzz/run.sh", stream=log, clock=lambda: now[0])
    with p.step("triage", "triaging the findings") as step:
        for n in range(120):
            now[0] += 1
            step.show("minimised 4 of 5 bucket(s) with new inputs, 64 tries" if n < 100 else "minimised 5 of 5")
    lines = log.getvalue().splitlines()
    assert lines == ["fuzz/run.sh: triaging the findings",
                     "fuzz/run.sh: triaging the findings: minimised 4 of 5 bucket(s) with new inputs, 64 tries",
                     "fuzz/run.sh: triaging the findings: minimised 5 of 5",
                     "fuzz/run.sh: triaging the findings in 2 min"], lines


@pytest.fixture
def small_fs(tmp_path):
    """A file system of 4 MiB of its own, which a test may fill."""
    mount = tmp_path / "small fs"
    mount.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(mount)], capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here ({r.stderr.strip()}): a full disk needs one, or root")
    try:
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], check=True)


def fill(directory: Path) -> Path:
    """Takes every byte left on directory's file system."""
    filler = directory / "filler"
    with open(filler, "wb", buffering=0) as f:
        for chunk in (1 << 16, 1 << 12, 1):
            try:
                while True:
                    f.write(b"\0" * chunk)
            except OSError as e:
                assert e.errno == errno.ENOSPC
    return filler


def test_a_full_disk_is_one_line_and_a_failure_and_leaves_the_last_report(small_fs):
    camp = FixtureCampaign(small_fs)
    camp.add_run("1111111111111111")
    camp.add_finding("main-h/crashes", "id:000000,sig:11", b"SEGV")
    run_triage(camp)
    report = camp.dir / "report"
    (report / "index.html").write_text("the campaign's own page")
    before = {p.name: p.read_bytes() for p in report.iterdir() if p.is_file()}
    camp.add_finding("main-h/crashes", "id:000001,sig:06", b"HBO")
    filler = fill(small_fs)
    r = subprocess.run([str(WRAPPER), str(camp.dir)], capture_output=True, text=True)
    assert r.returncode == 1, r.stderr
    assert r.stderr.splitlines()[-1].startswith("fuzz/triage.sh: no space left on device in ")
    assert len(r.stderr.splitlines()) == 1 and "Traceback" not in r.stderr, r.stderr
    assert {p.name: p.read_bytes() for p in report.iterdir() if p.is_file()} == before
    # With room again, the next triage does what this one could not.
    filler.unlink()
    run_triage(camp)
    assert len(tsv(camp)) == 2
    assert (report / "index.html").read_text() == "the campaign's own page"


@pytest.mark.parametrize("where", ["work", "report"])
def test_a_disk_that_fills_while_the_report_is_written_leaves_the_last_one(camp, monkeypatch, where):
    camp.add_run("1111111111111111")
    camp.add_finding("main-h/crashes", "id:000000,sig:11", b"SEGV")
    run_triage(camp)
    report = camp.dir / "report"
    before = {p.name: p.read_bytes() for p in report.iterdir() if p.is_file()}
    camp.add_finding("main-h/crashes", "id:000001,sig:06", b"HBO")
    real = findings_report.atomic_file.write_atomically

    def full(path, data):
        if Path(path).name == ("findings.html" if where == "report" else "findings.tsv"):
            real(path, data[:10])  # a write cut short is never seen: it goes to a temporary name
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), str(path))
        real(path, data)

    monkeypatch.setattr(findings_report.atomic_file, "write_atomically", full)
    assert triage.main([str(camp.dir)]) == 1
    assert {p.name: p.read_bytes() for p in report.iterdir() if p.is_file()} == before


def test_keep_on_a_full_disk_keeps_no_part_of_a_case(small_fs, tmp_path, today):
    camp = FixtureCampaign(tmp_path)
    camp.add_run("1111111111111111")
    camp.add_finding("main-h/crashes", "id:000000,sig:11", b"SEGV")
    run_triage(camp)
    root = small_fs / "tree"
    cases = root / "fuzz" / "data" / "regressions" / "recdump_fuzzer"
    cases.mkdir(parents=True)
    # Room for one page: the case's bytes fit, its listing does not.
    filler = fill(small_fs)
    os.truncate(filler, filler.stat().st_size - 4096)
    with pytest.raises(OSError) as e:
        keep.keep(camp.dir, root, timeout=1)
    assert e.value.errno == errno.ENOSPC
    assert list(cases.iterdir()) == []


@pytest.mark.parametrize("page", ["missing", "empty", "with the last triage's findings",
                                  "made before the marks, with the last triage's findings", "of another's"])
def test_the_campaign_page_is_written_again_when_lost_and_shows_this_triage_s_findings(camp, page):
    camp.add_run("1111111111111111")
    camp.add_finding("main-h/crashes", "id:000000,sig:11", b"SEGV")
    run_triage(camp)
    report = camp.dir / "report"
    index = report / "index.html"
    earlier = (report / "findings-section.html").read_text()
    if page == "missing":
        index.unlink()
    elif page == "empty":
        index.write_bytes(b"")      # what a full disk left of it
    elif page == "with the last triage's findings":
        index.write_text(f"<p>the campaign's own page</p>\n{earlier}<p>its coverage</p>\n")
    elif page.startswith("made before the marks"):
        unmarked = earlier.replace(findings_report.SECTION_BEGIN + "\n", "").replace(findings_report.SECTION_END, "")
        (report / "findings-section.html").write_text(unmarked)
        index.write_text(f"<p>the campaign's own page</p>\n{unmarked}<p>its coverage</p>\n")
    else:
        index.write_text("a page of someone else's")
    camp.add_finding("main-h/crashes", "id:000001,sig:06", b"HBO")
    run_triage(camp)
    text = index.read_text()
    section = (report / "findings-section.html").read_text()
    assert section != earlier
    if page == "of another's":
        assert text == "a page of someone else's"
    elif "with the last triage's findings" in page:
        assert text == f"<p>the campaign's own page</p>\n{section}<p>its coverage</p>\n"
    else:
        # The campaign's page, with this triage's findings in it.
        assert text.startswith("<!doctype html>") and "recdump fuzzing campaign" in text and section in text


def test_a_replay_stored_by_an_earlier_triage_shows_the_reproducer_s_path(camp):
    camp.add_run("1111111111111111", instances=(("lf0-recdump_diff_fuzzer", "libfuzzer", "recdump_diff_fuzzer",
                                                  "libfuzzer"),))
    camp.add_finding("libfuzzer-h", "recdump_diff_fuzzer-crash-00", b"DIFF")
    run_triage(camp)
    (row,) = tsv(camp)
    # As a triage before this one stored it, in a campaign since moved.
    with FindingsDB(camp.dir / "findings.sqlite") as db, db.db:
        db.db.execute("UPDATE buckets SET stack = ?", (f"Running: /old/camp/.report-new-x1y2/triage/"
                                                       f"{row['bucket']}.final\nSUMMARY: it\n",))
    run_triage(camp)
    html = (camp.dir / "report" / "findings.html").read_text()
    assert f"Running: {row['reproducer']}\n" in html and findings_report.NEW_PREFIX not in html
