"""The campaign's check of the AFL++ queues, on the real AFL++ driver: the
recorded tiny target built with afl-clang-fast++ crashes on an input that
begins with c and hangs on one that begins with h."""
import os
import subprocess
import time

import pytest

from fuzzkit import mix, processes
from fuzzkit.campaign.queue_check import QueueCheck
from fuzzkit.engines import afl

RECORDED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "engines")
MEMBER = mix.Member("h-check", "afl", "checker", "recdump_diff_fuzzer", "afl", cores=0)


@pytest.fixture(scope="module")
def tiny(tmp_path_factory):
    base = tmp_path_factory.mktemp("tiny-check")
    source = base / "tiny_target.cpp"
    source.write_text(open(os.path.join(RECORDED, "tiny_target.cpp.txt")).read())
    subprocess.run(["afl-clang-fast++", "-fsanitize=fuzzer", str(source), "-o", str(base / "afl_tiny")],
                   check=True, capture_output=True, env=dict(os.environ, AFL_QUIET="1"))
    return base / "afl_tiny"


def queue(root, instance, entries):
    q = root / instance / "queue"
    q.mkdir(parents=True, exist_ok=True)
    for name, data in entries.items():
        (q / name).write_bytes(data)
    return q


def found(directory):
    return {sub: sorted((f.name, f.read_bytes()) for f in (directory / sub).iterdir())
            for sub in ("crashes", "hangs") if (directory / sub).is_dir()}


def test_the_driver_s_recorded_batch_says_where_it_stopped():
    with open(os.path.join(RECORDED, "afl-driver-batch.txt")) as f:
        assert afl.batch_stopped_at(f.read()) == "in/second"
    assert afl.batch_stopped_at("Reading 1 bytes from in/first\nExecution successful.\n") is None
    assert afl.batch_stopped_at("") is None


def test_each_entry_is_checked_once_and_each_failing_one_kept(tiny, tmp_path, sup):
    # Two instances; the second imported the first's crash (same bytes):
    # one finding. The batch goes on past a crash.
    main = queue(tmp_path, "main-h", {"id:000000,orig:seed": b"a", "id:000001,src:000000,op:havoc": b"c1",
                                      "id:000002,src:000001,op:havoc": b"b"})
    other = queue(tmp_path, "h-asan", {"id:000000,sync:main-h,src:000001": b"c1"})
    check = QueueCheck(MEMBER, sup, tiny, [main, other], tmp_path / "h-check", 3)
    check.start()
    time.sleep(0.3)
    # Entries that come while it runs, and the queue of an instance that
    # starts late.
    (main / "id:000003,src:000002,op:havoc").write_bytes(b"c2")
    late = queue(tmp_path, "h-s3", {})
    check.queues.append(late)
    (late / "id:000000,src:000000").write_bytes(b"c3")
    (late / ".state").mkdir()
    check.finish()
    assert check.error is None
    kept = found(tmp_path / "h-check")
    assert sorted(data for _, data in kept["crashes"]) == [b"c1", b"c2", b"c3"]
    assert "hangs" not in kept
    names = [n for n, _ in kept["crashes"]]
    assert all(n.startswith("id:00000") and ",sig:04," in n for n in names), names
    assert {n.split("src:", 1)[1] for n in names} == {"main-h:000001", "main-h:000003", "h-s3:000000"}
    assert check.found == 3 and check.checked == 5
    with open(tmp_path / "h-check" / "check.log") as f:
        assert f.read().count("killed by SIGILL") == 3


def test_the_harness_runs_outside_the_fuzzers_coverage_map(tiny, tmp_path, sup, monkeypatch):
    # Under afl-fuzz's variables the instrumented harness attaches to a
    # fuzzer's map (here one that does not exist, and it stops).
    monkeypatch.setenv("__AFL_SHM_ID", "123456789")
    main = queue(tmp_path, "main-h", {"id:000000": b"a", "id:000001": b"c"})
    check = QueueCheck(MEMBER, sup, tiny, [main], tmp_path / "h-check", 3)
    check.start()
    check.finish()
    assert check.error is None and check.checked == 2
    assert [d for _, d in found(tmp_path / "h-check")["crashes"]] == [b"c"]


def test_a_hang_is_kept_as_one_and_nothing_is_left_running(tiny, tmp_path, sup):
    main = queue(tmp_path, "main-h", {"id:000000": b"a", "id:000001": b"h", "id:000002": b"c"})
    check = QueueCheck(MEMBER, sup, tiny, [main], tmp_path / "h-check", 1)
    check.start()
    check.finish()
    assert check.error is None
    kept = found(tmp_path / "h-check")
    assert [d for _, d in kept["hangs"]] == [b"h"] and [d for _, d in kept["crashes"]] == [b"c"]
    left = subprocess.run(["pgrep", "-f", str(tiny)], capture_output=True, text=True).stdout
    assert left == ""


@pytest.mark.parametrize("binary, said", [
    ("/bin/false", "status 1"),
    ("no-such-harness", "No such file"),
], ids=["fails-before-any-input", "missing"])
def test_a_check_that_cannot_run_says_so(tmp_path, sup, binary, said):
    main = queue(tmp_path, "main-h", {"id:000000": b"a"})
    check = QueueCheck(MEMBER, sup, tmp_path / binary if "/" not in binary else binary, [main],
                       tmp_path / "h-check", 3)
    check.start()
    check.finish()
    assert check.error is not None and said in check.error
    assert found(tmp_path / "h-check") == {}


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
    assert subprocess.run(["pgrep", "-f", str(tiny)], capture_output=True, text=True).stdout == ""
