"""The faults' canaries: the runtime's record under many writers at once,
what it does with no record or a bad one, the patches that carry them, the
builds that see them (only the benchmark's), and a real trial's times."""
import csv
import os
import shutil
import subprocess
import sys

import pytest

from fuzzkit import cores
from fuzzkit.bench import run as bugbench
from fuzzkit.bench import canary, canary_cost

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
FAULTS = os.path.join(ROOT, "fuzz", "faults")
WRITERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "canary", "writers.c")


@pytest.fixture(scope="module")
def writers(tmp_path_factory):
    """The writers program (data/canary/writers.c) linked with the runtime as
    the benchmark compiles it."""
    work = str(tmp_path_factory.mktemp("canary"))
    obj = canary.build_runtime(ROOT, work)
    binary = os.path.join(work, "writers")
    subprocess.run(["cc", "-std=c11", "-D_DEFAULT_SOURCE", "-O2", "-Wall", "-Werror", WRITERS, obj, "-o", binary],
                   check=True)
    return binary


def run_writers(binary, env, mode, n, stagger_us, calls):
    done = subprocess.run([binary, mode, str(n), str(stagger_us), str(calls)], env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = [line.split() for line in done.stdout.splitlines()]
    assert len(lines) == n
    return [(int(i), t == "1", int(before), int(after)) for i, t, before, after in lines]


@pytest.mark.parametrize("mode", ["fork", "exec"], ids=["fork-server-children", "exec-ed-jobs"])
@pytest.mark.parametrize("n, stagger_us, calls", [
    # One after another, 3 ms apart: the earliest wins, whoever writes last.
    (8, 3000, 1000),
    # All at once, hammering the same slots: still the earliest, never torn.
    (12, 0, 200000),
], ids=["staggered", "all-at-once"])
def test_many_processes_keep_the_earliest_times(writers, tmp_path, mode, n, stagger_us, calls):
    record = str(tmp_path / canary.RECORD_NAME)
    canary.create(record)
    hits = run_writers(writers, dict(os.environ, **{canary.RECORD_ENV: record}), mode, n, stagger_us, calls)
    reached, triggered = canary.read(record)
    # The times each process took just before and just after its first canary
    # bound the earliest: a value from any later writer, or a torn one, lies
    # outside.
    assert min(b for _, _, b, _ in hits) <= reached <= min(a for _, _, _, a in hits)
    triggering = [h for h in hits if h[1]]
    assert min(b for _, _, b, _ in triggering) <= triggered <= min(a for _, _, _, a in triggering)
    assert reached <= triggered


def bad_records(tmp_path):
    good = str(tmp_path / "good")
    canary.create(good)
    short = str(tmp_path / "short")
    with open(short, "wb") as f:
        f.write(canary.MAGIC)
    other = str(tmp_path / "other")
    with open(other, "wb") as f:
        f.write(canary.LAYOUT.pack(b"not the canary's", 0, 0))
    # (Mapped whole, a file shorter than a page would fault on the first write.)
    zero = str(tmp_path / "zero")
    open(zero, "wb").close()
    link = str(tmp_path / "link")
    os.symlink(good, link)
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    return {"absent": None, "empty": "", "missing": str(tmp_path / "none"), "directory": str(tmp_path),
            "short": short, "zero-length": zero, "not-a-record": other, "symlink": link, "fifo": fifo}


@pytest.mark.parametrize("case", ["absent", "empty", "missing", "directory", "short", "zero-length", "not-a-record",
                                  "symlink", "fifo"])
def test_without_a_good_record_the_canary_records_nothing_and_passes_the_condition_on(writers, tmp_path, case):
    path = bad_records(tmp_path)[case]
    env = {k: v for k, v in os.environ.items() if k != canary.RECORD_ENV}
    if path is not None:
        env[canary.RECORD_ENV] = path
    files = {p: open(p, "rb").read() for p in (str(tmp_path / n) for n in ("good", "short", "other"))}
    # (writers fails when the canary does not return its condition.)
    run_writers(writers, env, "fork", 4, 0, 100)
    assert {p: open(p, "rb").read() for p in files} == files


def fault_names():
    return sorted(f[:-len(".patch")] for f in os.listdir(FAULTS) if f.endswith(".patch"))


def compile_decoder(src, *flags):
    return subprocess.run(["c++", "-std=c++20", "-fsyntax-only", "-Wall", "-Wextra", "-Wconversion",
                           "-Wsign-conversion", "-Werror", "-I", src] + list(flags) + [os.path.join(src, "records.cpp")],
                          capture_output=True, text=True)


@pytest.mark.parametrize("fault", fault_names())
def test_each_fault_checks_its_condition_through_the_canary(tmp_path, fault):
    patch = os.path.join(FAULTS, fault + ".patch")
    shutil.copytree(os.path.join(ROOT, "src"), str(tmp_path / "src"))
    git = ["git", "-C", str(tmp_path)]
    env = dict(os.environ, GIT_CEILING_DIRECTORIES=str(tmp_path.parent))
    numstat = subprocess.run(git + ["apply", "--numstat", patch], env=env, capture_output=True, text=True, check=True)
    assert [line.split("\t")[2] for line in numstat.stdout.splitlines()] == ["src/records.cpp"]
    subprocess.run(git + ["apply", patch], env=env, check=True)
    with open(str(tmp_path / "src" / "records.cpp")) as f:
        assert "BUGBENCH_CANARY(" in f.read()
    src = str(tmp_path / "src")
    header = os.path.join(ROOT, canary.HEADER)
    # The macro comes from the benchmark's flags alone: without them a
    # fault's tree does not build.
    assert compile_decoder(src).returncode != 0
    for flags in (["-include", header], ["-include", header, "-DBUGBENCH_CANARY_OFF"]):
        done = compile_decoder(src, *flags)
        assert done.returncode == 0, done.stderr


def configure(tmp_path, env):
    """The compile and link lines of a configure of this tree with ENV."""
    build = str(tmp_path / "build")
    subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DRECDUMP_AFL=OFF", "-DBUILD_TESTING=OFF",
                    "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"], env=env, check=True, capture_output=True)
    with open(os.path.join(build, "compile_commands.json")) as f:
        text = f.read()
    for dirpath, _, names in os.walk(build):
        for name in names:
            if name == "link.txt":
                with open(os.path.join(dirpath, name)) as f:
                    text += f.read()
    return text


@pytest.mark.parametrize("value, seen", [
    (None, []),
    ("/bench/work/canary/canary.o", [canary.HEADER, "/bench/work/canary/canary.o"]),
    (canary.OFF, [canary.HEADER, "-DBUGBENCH_CANARY_OFF"]),
], ids=["a-normal-build", "the-benchmarks", "the-benchmarks-without-recording"])
def test_only_the_benchmarks_builds_see_the_canary(tmp_path, value, seen):
    env = {k: v for k, v in os.environ.items() if k != canary.BUILD_ENV}
    if value is not None:
        env[canary.BUILD_ENV] = value
    text = configure(tmp_path, env)
    for word in (canary.HEADER, "BUGBENCH", "canary.o"):
        assert (word in text) == any(word in s for s in seen), word


def test_the_runtime_links_from_an_out_whose_path_has_a_blank(tmp_path):
    runtime = canary.build_runtime(ROOT, str(tmp_path / "my bench" / "work" / "canary"))
    build = str(tmp_path / "build")
    env = dict(os.environ, **{canary.BUILD_ENV: runtime})
    subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DRECDUMP_AFL=OFF", "-DBUILD_TESTING=OFF"], env=env,
                   check=True, capture_output=True)
    done = subprocess.run(["cmake", "--build", build, "--target", "recdump", "-j", "2"], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout[-2000:]
    symbols = subprocess.run(["nm", os.path.join(build, "recdump")], capture_output=True, text=True, check=True)
    assert " T bugbench_canary" in symbols.stdout


def test_a_real_trial_reaches_then_triggers_then_finds(tmp_path, monkeypatch):
    """shallow-char under real AFL++ and libFuzzer: each trial's canary times,
    on the clock of its finding, come in order."""
    # Another test's fuzzer bound to a core of a 2-core machine would leave
    # this run too few; sharing one is slower, not wrong.
    monkeypatch.setattr(cores, "held", lambda: set())
    faults = tmp_path / "faults"
    faults.mkdir()
    shutil.copy(os.path.join(FAULTS, "shallow-char.patch"), str(faults))
    out = str(tmp_path / "out")
    assert bugbench.main(["--faults", str(faults), "--trials", "1", "--seconds", "60", "--configs", "afl,libfuzzer",
                          "--out", out, "--jobs", "2"]) == 0
    with open(os.path.join(out, "results.tsv"), newline="") as f:
        results = list(csv.DictReader(f, delimiter="\t"))
    assert [r["config"] for r in results] == ["afl", "libfuzzer"]
    for r in results:
        assert r["found"] == "1"
        assert 0 <= float(r["reached_s"]) <= float(r["triggered_s"]) <= float(r["seconds"])


@pytest.mark.parametrize("ratios, ok", [
    ([1.0], True),
    ([0.96, 1.04, 1.01], True),
    # One round far off does not decide; the median does.
    ([0.80, 0.99, 1.02], True),
    ([0.94, 0.949, 0.99], False),
    ([1.06, 1.051, 1.2], False),
])
def test_the_cost_check_passes_within_five_percent_only(ratios, ok):
    assert canary_cost.verdict(ratios)[1] is ok


def test_a_replay_that_fails_fails_the_cost_check(tmp_path, monkeypatch):
    monkeypatch.setattr(canary_cost, "FILES_PER_PROCESS", 10)
    monkeypatch.setattr(canary_cost, "PROCESSES", 2)
    corpus = tmp_path / "corpus"
    corpus.mkdir()
    (corpus / "seed").write_bytes(b"\x02a")
    failing = tmp_path / "failing"
    failing.write_text("#!/bin/sh\nexit 3\n")
    failing.chmod(0o755)
    record = str(tmp_path / canary.RECORD_NAME)
    canary.create(record)
    cores = sorted(os.sched_getaffinity(0))[:2] * 2
    rates = canary_cost.replay_pair({"with": "/bin/true", "without": "/bin/true"}, str(corpus), cores[:2], record,
                                    str(tmp_path))
    assert rates["with"] > 0 and rates["without"] > 0
    with pytest.raises(canary_cost.b.BuildError, match="failed on the seeds"):
        canary_cost.replay_pair({"with": "/bin/true", "without": str(failing)}, str(corpus), cores[:2], record,
                                str(tmp_path))


def test_the_cost_of_a_tree_that_is_not_a_checkout_is_refused_and_writes_nothing(tmp_path):
    # As a tarball of the tree: the builds copy the files git knows.
    tree = tmp_path / "tarball"
    shutil.copytree(os.path.join(ROOT, "fuzz", "fuzzkit"), str(tree / "fuzz" / "fuzzkit"))
    (tree / "fuzz" / "tools").mkdir()
    shutil.copy(os.path.join(ROOT, "fuzz", "tools", "canary_cost"), str(tree / "fuzz" / "tools"))
    out = tmp_path / "out"
    done = subprocess.run([sys.executable, str(tree / "fuzz" / "tools" / "canary_cost"), "--faults", FAULTS,
                           "--rounds", "1", "--out", str(out)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 2
    assert done.stderr.splitlines() == ["canary_cost: %s is not a git checkout: the benchmark copies the files git "
                                        "knows of it, so it runs from a clone of the repository" % tree]
    assert not out.exists()


def test_the_cost_tools_help_describes_every_option(capsys):
    with pytest.raises(SystemExit) as e:
        canary_cost.main(["--help"])
    assert e.value.code == 0
    out = capsys.readouterr().out
    for option in ("--faults DIR", "--rounds R", "--out OUT"):
        line = [l for l in out.splitlines() if l.strip().startswith(option)]
        assert line and len(line[0].strip()) > len(option) + 5, "%s has no description:\n%s" % (option, out)
    assert "exit status" in out


def test_the_cost_into_an_out_that_cannot_be_made_is_one_line(tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(canary_cost.cores, "free", lambda: [0, 1])
    (tmp_path / "file").write_text("x")
    assert canary_cost.main(["--faults", FAULTS, "--rounds", "1", "--out", str(tmp_path / "file" / "out")]) == 1
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 1 and err[0].startswith("canary_cost: ") and "Not a directory" in err[0], err
