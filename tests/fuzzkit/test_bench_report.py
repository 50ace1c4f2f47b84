"""summary.tsv's ranking, corrected p values and canary columns, from
trials worked by hand."""
import pytest

from fuzzkit.bench import report as bench_report
from fuzzkit.bench import survival

LIMIT = 10.0


def trials(fault, config, times, reached=None, triggered=None):
    """Results of FAULT and CONFIG: one per time, None for not found."""
    n = len(times)
    reached = reached or [None] * n
    triggered = triggered or [None] * n
    return [bench_report.Result(fault, config, k + 1, t is not None, LIMIT if t is None else t, reached[k],
                                triggered[k]) for k, t in enumerate(times)]


@pytest.fixture
def rows():
    # On "a": x 1.5 s of restricted mean, y 3.5 s, z never (10 s): ranks 1, 2, 3.
    # On "b": x never, y and z alike: ranks 3, 1.5, 1.5.
    # Mean ranks: y 1.75, x 2, z 2.25.
    results = (trials("a", "x", [1.0, 2.0]) + trials("a", "y", [3.0, 4.0]) + trials("a", "z", [None, None])
               + trials("b", "x", [None, None]) + trials("b", "y", [1.0, 1.0]) + trials("b", "z", [1.0, 1.0]))
    return {(r["fault"], r["config"]): r for r in bench_report.summarise(results, ["x", "y", "z"], LIMIT)}


def test_ranks_on_each_fault_and_the_mean_over_them(rows):
    assert {k: r["rank"] for k, r in rows.items()} == {
        ("a", "x"): "1", ("a", "y"): "2", ("a", "z"): "3", ("b", "x"): "3", ("b", "y"): "1.5", ("b", "z"): "1.5"}
    assert {r["config"]: r["mean_rank"] for r in rows.values()} == {"x": "2.000", "y": "1.750", "z": "2.250"}
    assert [c for c, _ in bench_report.ranking(list(rows.values()))] == ["y", "x", "z"]


def test_p_is_corrected_for_every_comparison_of_the_run(rows):
    compared = [r for r in rows.values() if r["config"] != "x"]
    assert [r["p_holm"] for r in rows.values() if r["config"] == "x"] == ["", ""]
    ps = [float(r["p"]) for r in compared]
    # Four comparisons: the smallest p is multiplied by four, none goes down.
    smallest = min(compared, key=lambda r: float(r["p"]))
    assert float(smallest["p_holm"]) == pytest.approx(min(1.0, 4 * min(ps)), rel=1e-3)
    assert all(float(r["p_holm"]) >= float(r["p"]) for r in compared)
    assert all(float(r["p_holm"]) <= 1.0 for r in compared)


def test_reached_triggered_and_the_gaps_of_the_oracle():
    results = trials("a", "x", [4.0, None, None], reached=[1.0, None, 3.0], triggered=[2.0, None, 5.0])
    row, = bench_report.summarise(results, ["x"], LIMIT)
    assert [row[c] for c in ("found", "reached", "triggered", "oracle_gap")] == ["1", "2", "2", "1"]
    # Reached at 1 and 3 s of three trials, one never: S falls to 1/3 at 3 s.
    assert row["median_reached_s"] == "3.000" and row["median_triggered_s"] == "5.000"
    # Found once in three: no median.
    assert row["median_s"] == ""
    assert survival.median([4.0, LIMIT, LIMIT], [True, False, False]) is None


def test_results_leave_a_time_never_recorded_empty(tmp_path):
    path = str(tmp_path / "results.tsv")
    bench_report.write_results(path, trials("a", "x", [4.0, None], reached=[1.0, None], triggered=[2.5, None]),
                               LIMIT)
    assert open(path).read().splitlines() == ["\t".join(bench_report.RESULT_COLUMNS),
                                              "a\tx\t1\t1\t4.000\t1.000\t2.500", "a\tx\t2\t0\t10.000\t\t"]


def test_holm_over_the_run_worked_by_hand():
    # x is the baseline. Two-sided Mann-Whitney p against it:
    #   a/y {1,2,3,4} vs {5,6,7,8}: exact, 2 / C(8,4) = 0.02857;  a/z {4,6,9,10} vs it: 0.7715
    #   b/y never (10 s each) vs {1,1.5,2,3}: 0.02107;           b/z {2,2.5,3,3.5} vs it: 0.1886
    # Holm over the four, smallest first: 0.02107 * 4 = 0.08428, 0.02857 * 3 = 0.08571,
    # 0.1886 * 2 = 0.3772, 0.7715 * 1. (Bonferroni would give a/y 0.1143; Holm within each
    # fault alone a/y 0.05714.) RMST of a/z: 4 * 1 + 2 * 3/4 + 3 * 1/2 + 1 * 1/4 = 7.25.
    results = (trials("a", "x", [5.0, 6.0, 7.0, 8.0]) + trials("a", "y", [1.0, 2.0, 3.0, 4.0])
               + trials("a", "z", [4.0, 6.0, None, 9.0]) + trials("b", "x", [1.0, 1.5, 2.0, 3.0])
               + trials("b", "y", [None] * 4) + trials("b", "z", [2.0, 2.5, 3.0, 3.5]))
    rows = {(r["fault"], r["config"]): r for r in bench_report.summarise(results, ["x", "y", "z"], LIMIT)}
    assert {k: r["p_holm"] for k, r in rows.items() if k[1] != "x"} == {
        ("a", "y"): "0.08571", ("a", "z"): "0.7715", ("b", "y"): "0.08428", ("b", "z"): "0.3772"}
    assert rows["a", "z"]["rmst_s"] == "7.250"
    assert {k: r["rank"] for k, r in rows.items()} == {
        ("a", "x"): "2", ("a", "y"): "1", ("a", "z"): "3", ("b", "x"): "1", ("b", "y"): "3", ("b", "z"): "2"}
