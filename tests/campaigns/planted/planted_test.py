"""The fuzzing kit on real findings.

A copy of the tree with faults planted in the decoder (faults.patch beside
this file: a crash of every build, a read one past the end that only a
sanitizer sees, a hang, a wrong value that only the differential target sees
with the two streams apart, and a wrong message byte that it sees only with
both streams to one place), built in a directory of its own, gets a short
campaign of fuzz/run.sh. Then:
  each planted fault is found, in buckets of its own, minimised to a few bytes;
  each `reproduce` command ends as its fault does (the signal, or status 1
  with the sanitizer's or the target's words), never with 127 or just any status;
  the tree is mended and one more raw input arrives; `triage.sh --keep`
  keeps every case, never over another file, and reports each "fixed";
  each kept case fails alone through its target with the campaign's pinned
  binaries, passes the mended tree's, and ctest fails again once the faults
  are planted back.

    tests/campaigns/planted/planted_test.sh [SECONDS]   (the campaign; default 90)
"""
from __future__ import annotations

import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[3]
WORK = ROOT / "build" / "planted"
TREE = WORK / "tree"
CAMPAIGN = WORK / "campaign"
PATCH = Path(__file__).resolve().parent / "faults.patch"

# Each planted fault: what its bucket's kind starts with, the most bytes its
# reproducer may take (what the fault needs, and a few more: 02 a5; 01 and
# three bytes; 04 7e 7e; 02 0a and two more to make the length 0 mod 4; 0c
# and one more to make it 2 mod 4), and how its reproduce command must end:
# (statuses, words the output must hold).
ABORTED = {-signal.SIGABRT, 128 + signal.SIGABRT, 1, 77}
FAULTS = {
    "crash": (("SEGV",), 6, ({-signal.SIGSEGV, 128 + signal.SIGSEGV}, ""), ({1}, "SEGV")),
    "read past the end": (("heap-buffer-overflow READ",), 8, ({1}, "heap-buffer-overflow")),
    "hang": (("hang", "timeout"), 7, ({124}, ""), ({70, 1}, "timeout")),
    # A difference aborts: the signal, ASan's status, or libFuzzer's for a
    # crash it caught itself (its -error_exitcode, 77 by default).
    "wrong value, streams apart": (("difference streams-apart",), 8, (ABORTED, "disagree, streams apart")),
    "wrong message, one place": (("difference one-place",), 6, (ABORTED, "disagree, both streams to one place")),
}


class Failed(Exception):
    pass


def say(line: str) -> None:
    print(f"planted_test: {line}", flush=True)


def run(argv, *, cwd=TREE, env=None, log=None, check=True, timeout=None) -> subprocess.CompletedProcess:
    full = dict(os.environ, **(env or {}))
    with open(log, "w") if log else open(os.devnull, "w") as out:
        r = subprocess.run(argv, cwd=cwd, env=full, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                           timeout=timeout)
    if check and r.returncode != 0:
        raise Failed(f"{shlex.join(map(str, argv))} exited {r.returncode}" + (f"; see {log}" if log else ""))
    return r


def fault_of(kind: str) -> str | None:
    for name, (prefixes, *_rest) in FAULTS.items():
        if kind.startswith(prefixes):
            return name
    return None


def read_tsv() -> list[dict]:
    lines = (CAMPAIGN / "report" / "findings.tsv").read_text().splitlines()
    head = lines[0].split("\t")
    return [dict(zip(head, line.split("\t"))) for line in lines[1:]]


def fresh_tree() -> None:
    if WORK.exists() and not (WORK / ".recdump-planted").exists():
        raise Failed(f"{WORK} is not this test's; move it away")
    shutil.rmtree(WORK, ignore_errors=True)
    TREE.mkdir(parents=True)
    (WORK / ".recdump-planted").touch()
    files = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-z"], check=True, capture_output=True).stdout
    for rel in filter(None, files.decode().split("\0")):
        src = ROOT / rel
        if src.is_file():
            (TREE / rel).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(src, TREE / rel, follow_symlinks=False)
    run(["patch", "-s", "-p1", "-i", str(PATCH)])


def check_buckets(rows: list[dict]) -> None:
    """Every bucket is one planted fault's, and every fault has one bucket:
    the hang too, which AFL++ finds as a hang and libFuzzer as its timeout."""
    by_fault: dict[str, list[dict]] = {}
    for r in rows:
        f = fault_of(r["kind"])
        if f is None:
            raise Failed(f"bucket {r['bucket']} ({r['kind']}) is no planted fault's")
        by_fault.setdefault(f, []).append(r)
    for f in FAULTS:
        found = by_fault.get(f, [])
        if not found:
            raise Failed(f"no bucket for the planted {f}: {[r['kind'] for r in rows]}")
        if len(found) != 1:
            raise Failed(f"the planted {f} is in {len(found)} buckets: {[r['bucket'] for r in found]}")
    say(f"{len(FAULTS)} planted faults in {len(rows)} buckets")


def check_reproduce(rows: list[dict], started: float) -> None:
    elsewhere = WORK / "a place with blanks"
    elsewhere.mkdir(exist_ok=True)
    for r in rows:
        f = fault_of(r["kind"])
        most = FAULTS[f][1]
        if int(r["bytes"]) > most:
            raise Failed(f"{r['bucket']}: the reproducer has {r['bytes']} bytes, more than {most}")
        argv = shlex.split(r["reproduce"])
        done = subprocess.run(argv, cwd=elsewhere, capture_output=True, timeout=60)
        words = (done.stdout + done.stderr).decode(errors="replace")
        ends = FAULTS[f][2:]
        if not any(done.returncode in statuses and text in words for statuses, text in ends):
            raise Failed(f"{r['bucket']}: {r['reproduce']} ended with {done.returncode}, not as the {f} does "
                         f"({ends}):\n{words[-2000:]}")
        first = time.mktime(time.strptime(r["first_seen"], "%Y-%m-%dT%H:%M:%SZ")) - time.timezone
        say(f"{r['kind']} in {r['where'] or '-'}: {r['count']} raw input(s), reproducer of {r['bytes']} bytes, "
            f"reproduced ({done.returncode}), found within {max(0, first - int(started)):.0f}s of the start")


def pinned_binaries(rows):
    manifest = json.loads((CAMPAIGN / "manifest.json").read_text())
    key = manifest["runs"][-1]["pinned"]
    dirs = {"afl": "afl-sanitize", "libfuzzer": "libfuzzer"}
    return {r["target"]: CAMPAIGN / "pinned" / key / dirs["libfuzzer" if "/libfuzzer" in r["reproduce"]
                                                            else "afl"] / r["target"] for r in rows}


def main() -> int:
    seconds = sys.argv[1] if len(sys.argv) > 1 else "90"
    fresh_tree()
    say(f"a campaign of {seconds}s on the planted tree in {WORK}")
    started = time.time()
    status = run(["fuzz/run.sh", seconds, "2"], env={"AFL_OUT": str(CAMPAIGN), "AFL_HOST": "planted",
                                                      "STATUS_INTERVAL": "30", "TRIAGE_TIMEOUT": "3"},
                 log=WORK / "campaign.log", check=False).returncode
    if status != 1:
        raise Failed(f"the campaign exited {status}, not 1 (findings); see {WORK / 'campaign.log'}")
    manifest = json.loads((CAMPAIGN / "manifest.json").read_text())
    started = manifest["runs"][-1].get("started", started)
    print((CAMPAIGN / "report" / "findings.tsv").read_text(), end="")
    rows = read_tsv()
    check_buckets(rows)
    check_reproduce(rows, started)
    mend_then_keep(rows)
    return 0


def mend_then_keep(rows: list[dict]) -> None:
    # Mend, then --keep: the faults are gone from the tree, one more raw
    # input has come since the triage, and a case of another's bytes holds
    # the first bucket's name.
    run(["patch", "-s", "-R", "-p1", "-i", str(PATCH)])
    run(["cmake", "--build", "build", "-j", "4", "--target", "recdump_fuzzer", "recdump_diff_fuzzer",
         "recasm_listing_fuzzer", "recdump_round_trip_fuzzer", "recasm"], log=WORK / "mend-build.log")
    queue = sorted((CAMPAIGN / "main-planted" / "queue").glob("id:*"))
    shutil.copy(queue[-1], CAMPAIGN / "main-planted" / "crashes" / "id:999999,arrived-after-the-triage")
    decoy_dir = TREE / "fuzz" / "data" / "regressions" / rows[0]["target"]
    decoy_dir.mkdir(parents=True)
    decoy = decoy_dir / rows[0]["bucket"]
    decoy.write_bytes(b"\xff")
    decoy.with_name(decoy.name + ".lst").write_text("end\n")
    r = run(["fuzz/triage.sh", "--keep", str(CAMPAIGN)], log=WORK / "keep.log", check=False)
    keep_log = (WORK / "keep.log").read_text()
    if r.returncode != 0:
        raise Failed(f"triage.sh --keep exited {r.returncode}; see {WORK / 'keep.log'}")
    if decoy.read_bytes() != b"\xff":
        raise Failed(f"--keep wrote over {decoy}")
    kept = sorted(p for p in (TREE / "fuzz" / "data" / "regressions").rglob("*") if p.is_file() and p != decoy
                  and p.name != decoy.name + ".lst" and (p.suffix != ".lst" or p.parent.name == "recasm_listing_fuzzer"))
    if len(kept) != len(rows):
        raise Failed(f"--keep kept {len(kept)} cases for {len(rows)} buckets: {kept}; see {WORK / 'keep.log'}")
    for p in kept:
        rel = str(p.relative_to(TREE))
        if f"fixed: {rel}" not in keep_log:
            raise Failed(f"{rel} is not reported fixed on the mended tree; see {WORK / 'keep.log'}")
    run(["fuzz/triage.sh", "--keep", str(CAMPAIGN)], log=WORK / "keep-again.log")
    again = sorted(p for p in (TREE / "fuzz" / "data" / "regressions").rglob("*") if p.is_file())
    if len(again) != len(kept) * 2 + 2 - sum(p.parent.name == "recasm_listing_fuzzer" for p in kept):
        raise Failed(f"a second --keep wrote more: {again}")

    # Each case alone: it fails its target with the campaign's (planted)
    # binaries, and passes the mended tree's.
    pinned = pinned_binaries(rows)
    for p in kept:
        target = p.parent.name
        row = next(r for r in rows if p.name == r["bucket"] or p.name.startswith(r["bucket"] + "-"))
        f = fault_of(row["kind"])
        # As its fault ends; a hang by timeout's KILL (124 or 137).
        ends = FAULTS[f][2:] + (({124, 128 + signal.SIGKILL, -signal.SIGKILL}, ""),) * (f == "hang")
        done = subprocess.run(["timeout", "-s", "KILL", "20", str(pinned[target]), str(p)], capture_output=True,
                              env=dict(os.environ, ASAN_OPTIONS="handle_abort=1"))
        words = (done.stdout + done.stderr).decode(errors="replace")
        if not any(done.returncode in statuses and text in words for statuses, text in ends):
            raise Failed(f"{p} alone does not fail the planted {target} as the {f} does ({done.returncode})")
        done = subprocess.run([str(TREE / "build" / target), str(p)], capture_output=True, timeout=60)
        if done.returncode != 0:
            raise Failed(f"{p} fails the mended tree's {target} ({done.returncode})")

    # ctest replays them through their targets: passing on the mended tree,
    # failing once the faults are back.
    run(["cmake", "-S", ".", "-B", "build"], log=WORK / "ctest-configure.log")
    run(["cmake", "--build", "build", "-j", "4", "--target", "recdump_fuzzer", "recdump_diff_fuzzer",
         "recasm_listing_fuzzer", "recdump_round_trip_fuzzer", "recasm", "recasm_test"], log=WORK / "ctest-build.log")
    run(["ctest", "--test-dir", "build", "-R", "fuzz_regressions|shipped_listings"], log=WORK / "ctest-mended.log")
    run(["patch", "-s", "-p1", "-i", str(PATCH)])
    holding = sorted({p.parent.name for p in kept})
    run(["cmake", "--build", "build", "-j", "4", "--target", *holding], log=WORK / "replant-build.log")
    r = run(["ctest", "--test-dir", "build", "-R", "fuzz_regressions"], log=WORK / "ctest-planted.log", check=False)
    failed = (WORK / "ctest-planted.log").read_text()
    for target in holding:
        if f"fuzz_regressions_{target} " not in failed.split("The following tests FAILED")[-1]:
            raise Failed(f"fuzz_regressions_{target} passes on the planted build; see {WORK / 'ctest-planted.log'}")
    if r.returncode == 0:
        raise Failed(f"the kept cases pass ctest on the planted build; see {WORK / 'ctest-planted.log'}")
    say(f"{len(FAULTS)} planted faults in {len(rows)} buckets, each minimised and reproduced; after the mend every "
        "case was kept and fixed; each fails alone on the planted binaries and ctest fails with the faults back")


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failed as e:
        print(f"planted_test: {e}", file=sys.stderr)
        sys.exit(1)
