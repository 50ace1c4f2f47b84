"""The campaign's check of the AFL++ queues, through the real driver
(fuzz/targets/check_main.cpp) built with AFL++'s compiler around the
recorded tiny target, whose input crashes when it begins with c, hangs with
h and exits with x."""
import os
import resource
import subprocess
import time

import pytest

from fuzzkit import mix, processes, tree_layout
from fuzzkit.campaign.queue_check import QueueCheck

HERE = os.path.dirname(os.path.abspath(__file__))
RECORDED = os.path.join(HERE, "data", "engines")
DRIVER = os.path.join(HERE, "..", "..", "fuzz", "targets", "check_main.cpp")
MEMBER = mix.Member("h-check", "afl", "checker", tree_layout.DIFF_TARGET, "afl", cores=0)


@pytest.fixture(scope="module")
def tiny(tmp_path_factory):
    base = tmp_path_factory.mktemp("tiny-check")
    source = base / "tiny_target.cpp"
    # The recorded target, and an input that exits, as a harness may.
    source.write_text(open(os.path.join(RECORDED, "tiny_target.cpp.txt")).read().replace(
        "  case 'c':", "  case 'x': exit(3);\n  case 'c':"))
    subprocess.run(["afl-clang-fast++", "-std=c++20", str(source), DRIVER, "-o", str(base / "tiny_check")],
                   check=True, capture_output=True, env=dict(os.environ, AFL_QUIET="1"))
    return base / "tiny_check"


def queue(root, instance, entries):
    q = root / instance / "queue"
    q.mkdir(parents=True, exist_ok=True)
    for name, data in entries.items():
        (q / name).write_bytes(data)
    return q


def found(directory):
    return {sub: sorted((f.name, f.read_bytes()) for f in (directory / sub).iterdir())
            for sub in ("crashes", "hangs") if (directory / sub).is_dir()}


def checked(check):
    check.start()
    check.finish()
    return check


def left_running(binary):
    return subprocess.run(["pgrep", "-f", str(binary)], capture_output=True, text=True).stdout


def test_each_entry_is_checked_once_and_each_failing_one_kept(tiny, tmp_path, sup):
    # Two instances; the second imported the first's crash (same bytes):
    # one finding. The entries after a crash are checked by a new driver.
    main = queue(tmp_path, "main-h", {"id:000000,orig:seed": b"a", "id:000001,src:000000,op:havoc": b"c1",
                                      "id:000002,src:000001,op:havoc": b"b", "id:000003,src:000002": b"x"})
    other = queue(tmp_path, "h-asan", {"id:000000,sync:main-h,src:000001": b"c1"})
    check = QueueCheck(MEMBER, sup, tiny, [main, other], tmp_path / "h-check", 3)
    check.start()
    time.sleep(0.3)
    # Entries that come while it runs, and the queue of an instance that
    # starts late.
    (main / "id:000004,src:000002,op:havoc").write_bytes(b"c2")
    late = queue(tmp_path, "h-s3", {})
    check.queues.append(late)
    (late / "id:000000,src:000000").write_bytes(b"c3")
    (late / ".state").mkdir()
    check.finish()
    assert check.error is None
    kept = found(tmp_path / "h-check")
    assert sorted(data for _, data in kept["crashes"]) == [b"c1", b"c2", b"c3", b"x"]
    assert "hangs" not in kept
    names = {data: name for name, data in kept["crashes"]}
    assert names[b"c1"].startswith("id:") and ",sig:04,src:main-h:000001" in names[b"c1"]
    assert names[b"x"].endswith(",src:main-h:000003") and ",sig:" not in names[b"x"]
    assert names[b"c3"].endswith(",src:h-s3:000000")
    assert len({n.split(",")[0] for n in names.values()}) == 4
    assert check.found == 4 and check.checked == 6 and check.exit == 0
    with open(tmp_path / "h-check" / "check.log") as f:
        log = f.read()
    assert log.count("killed by SIGILL") == 3 and log.count("status 3") == 1
    assert left_running(tiny) == ""


def test_a_hang_is_kept_as_one_and_nothing_is_left_running(tiny, tmp_path, sup):
    main = queue(tmp_path, "main-h", {"id:000000": b"a", "id:000001": b"h", "id:000002": b"c"})
    check = checked(QueueCheck(MEMBER, sup, tiny, [main], tmp_path / "h-check", 1))
    assert check.error is None
    kept = found(tmp_path / "h-check")
    assert [d for _, d in kept["hangs"]] == [b"h"] and [d for _, d in kept["crashes"]] == [b"c"]
    assert left_running(tiny) == ""


def test_the_target_runs_outside_the_fuzzers_coverage_map(tiny, tmp_path, sup, monkeypatch):
    # Under afl-fuzz's variables the instrumented target attaches to a
    # fuzzer's map (here one that does not exist, and it stops).
    monkeypatch.setenv("__AFL_SHM_ID", "123456789")
    main = queue(tmp_path, "main-h", {"id:000000": b"a", "id:000001": b"c"})
    check = checked(QueueCheck(MEMBER, sup, tiny, [main], tmp_path / "h-check", 3))
    assert check.error is None and check.checked == 2
    assert [d for _, d in found(tmp_path / "h-check")["crashes"]] == [b"c"]


def test_a_crash_leaves_no_core_file(tiny, tmp_path, sup, monkeypatch):
    with open("/proc/sys/kernel/core_pattern") as f:
        pattern = f.read().strip()
    soft, hard = resource.getrlimit(resource.RLIMIT_CORE)
    if pattern != "core" or hard == 0:
        pytest.skip("core files are not written to the working directory here (%r, limit %d)" % (pattern, hard))
    resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))
    try:
        monkeypatch.chdir(tmp_path)
        main = queue(tmp_path, "main-h", {"id:000000": b"c"})
        check = checked(QueueCheck(MEMBER, sup, tiny, [main], tmp_path / "h-check", 3))
    finally:
        resource.setrlimit(resource.RLIMIT_CORE, (soft, hard))
    assert check.found == 1
    assert list(tmp_path.rglob("core*")) == []


@pytest.mark.parametrize("script, said", [
    ("exit 0", "did not start (status 0)"),
    ("echo 'cannot start' >&2; exit 1", "did not start (status 1): cannot start"),
    ("echo ready; exit 0", "ended before it ran"),
    ("echo ready; read line; echo maybe", "answered b'maybe'"),
    (None, "No such file"),
], ids=["ends-at-once", "fails-at-once", "ready-then-ends", "unknown-answer", "missing"])
def test_a_driver_that_fails_is_an_error_not_a_finding(tmp_path, sup, script, said):
    # Whatever a driver does before it is ready, or says that is not an
    # answer, is no input's finding.
    driver = tmp_path / "driver"
    if script is not None:
        driver.write_text("#!/bin/sh\n" + script + "\n")
        driver.chmod(0o755)
    main = queue(tmp_path, "main-h", {"id:000000": b"a"})
    check = checked(QueueCheck(MEMBER, sup, driver, [main], tmp_path / "h-check", 3))
    assert check.error is not None and said in check.error, check.error
    assert check.exit == 1 and found(tmp_path / "h-check") == {}
    assert left_running(driver) == ""


def test_it_stops_with_its_supervisor(tiny, tmp_path):
    sup = processes.Supervisor(grace=0.5)
    main = queue(tmp_path, "main-h", {"id:000000": b"h"})
    check = QueueCheck(MEMBER, sup, tiny, [main], tmp_path / "h-check", 60)
    check.start()
    time.sleep(0.5)
    began = time.monotonic()
    sup.stop_all(grace=0)
    check.finish()
    assert time.monotonic() - began < 5
    assert check.error is None and found(tmp_path / "h-check") == {}
    assert left_running(tiny) == ""
