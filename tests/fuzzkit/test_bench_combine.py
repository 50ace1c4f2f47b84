"""fuzz/bugbench combine: one report of several runs' trials, the runs only
read, and trials that cannot be compared refused before anything is written."""
import csv
import hashlib
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "fuzz"))

from fuzzkit.bench import combine, records  # noqa: E402

TREE_A, TREE_B = "a" * 64, "b" * 64


def make_run(out, trials, tree=TREE_A, limit=120, patch="p" * 64):
    """A run's OUT holding finished TRIALS: (fault, config, n, found, seconds)."""
    for fault, config, n, found, seconds in trials:
        identity = records.Identity(fault, config, n, limit,
                                    records.Build(tree, patch, None, "recdump_fuzzer", "c" * 40, False))
        directory = records.trial_dir(str(out), fault, config, n)
        records.start(directory, identity)
        records.finish(directory, identity, {"found": found, "seconds": seconds, "reached_s": None,
                                             "triggered_s": None})
    return str(out)


def tree_digest(path):
    h = hashlib.sha256()
    for d, _, files in sorted(os.walk(path)):
        for f in sorted(files):
            p = os.path.join(d, f)
            h.update(p.encode())
            with open(p, "rb") as fh:
                h.update(fh.read())
    return h.hexdigest()


def tsv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def test_the_report_holds_every_runs_trials_and_says_where_each_came_from(tmp_path):
    kit = make_run(tmp_path / "kit", [("f1", "kit-2", n, True, 1.0 + n) for n in (1, 2, 3)] +
                   [("f2", "kit-2", n, True, 0.5) for n in (1, 2, 3)], tree=TREE_B)
    peers = make_run(tmp_path / "peers", [("f1", "afl", n, n != 2, 50.0) for n in (1, 2, 3)] +
                     [("f2", "afl", n, True, 9.0) for n in (1, 2, 3)] +
                     [("f1", "libfuzzer", 1, True, 2.0)])  # not asked for: left out
    out = str(tmp_path / "report")
    assert combine.main(["--configs", "kit-2,afl", "--out", out, kit, peers]) == 0
    results = tsv(os.path.join(out, "results.tsv"))
    assert [(r["fault"], r["config"], r["trial"]) for r in results] == [
        (f, c, str(n)) for f in ("f1", "f2") for c in ("kit-2", "afl") for n in (1, 2, 3)]
    summary = {(r["fault"], r["config"]): r for r in tsv(os.path.join(out, "summary.tsv"))}
    assert summary["f1", "afl"]["found"] == "2"
    assert summary["f1", "kit-2"]["p"] == ""  # the first configuration is the baseline
    assert summary["f1", "afl"]["p"] != ""
    assert summary["f1", "kit-2"]["mean_rank"] == "1.000"
    sources = tsv(os.path.join(out, combine.SOURCES))
    assert {(s["config"], s["tree"], s["trials"]) for s in sources} == {("kit-2", TREE_B, "6"), ("afl", TREE_A, "6")}
    assert os.path.exists(os.path.join(out, "index.html"))
    assert not os.path.exists(os.path.join(out, records.TRIALS))


def test_faults_named_are_the_only_ones_reported(tmp_path):
    kit = make_run(tmp_path / "kit", [("f1", "kit-2", 1, True, 1.0), ("held-out", "kit-2", 1, True, 1.0)])
    # The peers ran the held-out fault nowhere: named out, the rest compare.
    peers = make_run(tmp_path / "peers", [("f1", "afl", 1, True, 3.0)])
    out = str(tmp_path / "report")
    assert combine.main(["--configs", "kit-2,afl", "--faults", "f1", "--out", out, kit, peers]) == 0
    assert {r["fault"] for r in tsv(os.path.join(out, "results.tsv"))} == {"f1"}
    # A fault named that a configuration never ran is refused.
    assert combine.main(["--configs", "kit-2,afl", "--faults", "f1,held-out", "--out", str(tmp_path / "r2"), kit,
                         peers]) == combine.USAGE_ERROR
    assert not os.path.exists(tmp_path / "r2")


def test_the_runs_are_never_written(tmp_path):
    kit = make_run(tmp_path / "kit", [("f1", "kit-2", 1, True, 1.0)])
    peers = make_run(tmp_path / "peers", [("f1", "afl", 1, True, 3.0)])
    before = {p: tree_digest(p) for p in (kit, peers)}
    assert combine.main(["--configs", "kit-2,afl", "--out", str(tmp_path / "report"), kit, peers]) == 0
    assert {p: tree_digest(p) for p in (kit, peers)} == before


@pytest.mark.parametrize("case, expected", [
    ("same trial in two runs", "is in both"),
    ("different limits", "different limits"),
    # One name, two faults: the same name's patch was another in the other run.
    ("a fault's patch differs", "f1.patch differs"),
    ("a configuration missing a fault", "has no finished trial on f2"),
    ("no trial of the configurations", "no finished trial of"),
    ("out not empty", "not an empty directory"),
    ("out is a run", "not an empty directory"),
    ("not a run", "is not the --out of a run"),
])
def test_what_cannot_be_combined_is_refused_and_nothing_is_written(tmp_path, capsys, case, expected):
    one = make_run(tmp_path / "one", [("f1", "kit-2", 1, True, 1.0), ("f2", "kit-2", 1, True, 1.0)])
    other_trials = [("f1", "afl", 1, True, 3.0), ("f2", "afl", 1, True, 3.0)]
    configs = "kit-2,afl"
    out = tmp_path / "report"
    if case == "same trial in two runs":
        other_trials.append(("f1", "kit-2", 1, True, 2.0))
    elif case == "different limits":
        other = make_run(tmp_path / "other", other_trials, limit=60)
    elif case == "a fault's patch differs":
        other = make_run(tmp_path / "other", other_trials, patch="q" * 64)
    elif case == "a configuration missing a fault":
        other_trials = other_trials[:1]
    elif case == "no trial of the configurations":
        configs = "libfuzzer"
    elif case == "out not empty":
        out.mkdir()
        (out / "notes.txt").write_text("mine\n")
    elif case == "out is a run":
        out = tmp_path / "one"
    if case not in ("different limits", "a fault's patch differs"):
        other = make_run(tmp_path / "other", other_trials)
    runs = [one, other]
    if case == "not a run":
        (tmp_path / "empty").mkdir()
        runs.append(str(tmp_path / "empty"))
    before = tree_digest(tmp_path)
    assert combine.main(["--configs", configs, "--out", str(out)] + runs) == combine.USAGE_ERROR
    assert expected in capsys.readouterr().err
    assert tree_digest(tmp_path) == before
    if case not in ("out not empty", "out is a run"):
        assert not out.exists()


def test_the_command_is_reached_through_bugbench(tmp_path):
    kit = make_run(tmp_path / "kit", [("f1", "kit-2", 1, True, 1.0)])
    proc = subprocess.run([os.path.join(ROOT, "fuzz", "bugbench"), "combine", "--configs", "kit-2", "--out",
                           str(tmp_path / "report"), kit], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert os.path.exists(tmp_path / "report" / "summary.tsv")


@pytest.mark.parametrize("where, error, status, said", [
    ("write_all", OSError(28, "No space left on device"), combine.FAILED, "no space left on device in"),
    ("write_all", KeyboardInterrupt(), 130, "not complete"),
    ("gather", KeyboardInterrupt(), 130, "nothing was written"),
])
def test_a_report_that_cannot_be_finished_never_says_it_is(tmp_path, monkeypatch, capsys, where, error, status,
                                                          said):
    kit = make_run(tmp_path / "kit", [("f1", "kit-2", 1, True, 1.0)])

    def fail(*args, **kwargs):
        raise error

    monkeypatch.setattr(combine.bench_report if where == "write_all" else combine, where, fail)
    out = tmp_path / "report"
    assert combine.main(["--configs", "kit-2", "--out", str(out), kit]) == status
    captured = capsys.readouterr()
    assert said in captured.err and "results in" not in captured.out
    if where == "gather":
        assert not out.exists()
