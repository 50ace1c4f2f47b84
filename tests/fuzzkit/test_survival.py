"""The statistics against examples worked by hand, and against
statsmodels' own estimates where the kit takes them further."""
import random

import numpy
import pytest
from statsmodels.duration.survfunc import SurvfuncRight

from fuzzkit.bench import survival

# Four trials with a limit of 20 s: found at 5 s, censored at 8 s, found at
# 12 s, not found (censored at 20 s). By hand:
#   t=5:  4 at risk, 1 finds it   S = 1 * (1 - 1/4)         = 0.75
#   t=8:  one leaves, censored    (3 -> 2 at risk)
#   t=12: 2 at risk, 1 finds it   S = 0.75 * (1 - 1/2)      = 0.375
#   median: the first t with S <= 0.5                       = 12
#   RMST to 20: 5 * 1 + 7 * 0.75 + 8 * 0.375 = 5 + 5.25 + 3 = 13.25
TIMES = [5.0, 8.0, 12.0, 20.0]
FOUND = [True, False, True, False]


def test_kaplan_meier_with_censoring_in_between():
    steps = survival.kaplan_meier(TIMES, FOUND)
    assert [t for t, _ in steps] == [5.0, 12.0] and [s for _, s in steps] == pytest.approx([0.75, 0.375])
    assert survival.median(TIMES, FOUND) == 12.0
    assert survival.restricted_mean(TIMES, FOUND, 20.0) == pytest.approx(13.25)


@pytest.mark.parametrize("times, found, limit, median, rmst", [
    # Nothing found: S stays 1, the mean is the limit, no median.
    ([60.0, 60.0, 60.0], [False, False, False], 60.0, None, 60.0),
    # Everything found: the plain mean and median.
    ([10.0, 20.0, 30.0], [True, True, True], 60.0, 20.0, 20.0),
    # An even number, all found: S is one half between the middle two, and
    # the median is their midpoint, as the sample median.
    ([float(t) for t in range(1, 11)], [True] * 10, 60.0, 5.5, 5.5),
    # One half after a censoring (2 at risk at 20 s), then a finding at 40 s:
    # the midpoint again.
    ([10.0, 20.0, 40.0], [False, True, True], 60.0, 30.0, 20 + 20 * 0.5),
    # Exactly half found: S reaches 0.5 at the second finding.
    ([10.0, 30.0, 60.0, 60.0], [True, True, False, False], 60.0, 30.0, 10 + 20 * 0.75 + 30 * 0.5),
    # Fewer than half found: no median.
    ([10.0, 60.0, 60.0], [True, False, False], 60.0, None, 10 + 50 * 2 / 3),
    # A finding and a censoring at one time: the finding counts first.
    ([10.0, 10.0, 60.0], [True, False, False], 60.0, None, 10 + 50 * 2 / 3),
])
def test_median_and_restricted_mean(times, found, limit, median, rmst):
    assert survival.median(times, found) == median
    assert survival.restricted_mean(times, found, limit) == pytest.approx(rmst)


def test_a12_worked_example():
    # These {1, 3, 60} against those {3, 60}: pairs (x, y) where x is sooner:
    # (1,3) (1,60) (3,60) = 3 wins; ties (3,3) (60,60) = 2 halves; (60,3) a
    # loss. A12 = (3 + 1) / 6.
    assert survival.a12([1.0, 3.0, 60.0], [3.0, 60.0]) == pytest.approx(4 / 6)
    assert survival.a12([3.0, 60.0], [1.0, 3.0, 60.0]) == pytest.approx(2 / 6)
    assert survival.a12([5.0], [5.0]) == 0.5


def test_censored_times_count_as_the_limit():
    assert survival.censored_times([3.0, 7.5], [True, False], 60) == [3.0, 60]


def test_mann_whitney_p():
    # All equal (nothing found anywhere): nothing to tell apart.
    assert survival.mann_whitney_p([60, 60, 60], [60, 60, 60]) == 1.0
    # Exact two-sided test of 3 against 3, wholly apart: 2 / C(6, 3) = 0.1.
    assert survival.mann_whitney_p([1, 2, 3], [4, 5, 6]) == pytest.approx(0.1)
    assert survival.mann_whitney_p([4, 5, 6], [1, 2, 3]) == pytest.approx(0.1)


def censored_samples():
    """Trials of 60 s as the benchmark makes them: times in tenths of a
    second (so that some coincide), a share of them never found."""
    rng = random.Random(27)
    for _ in range(200):
        n = rng.randint(2, 20)
        times = [round(rng.uniform(0.1, 59.9), 1) for _ in range(n)]
        found = [rng.random() < 0.7 for _ in range(n)]
        yield [t if f else 60.0 for t, f in zip(times, found)], found


def test_median_and_restricted_mean_against_the_library():
    compared = 0
    for times, found in censored_samples():
        if not any(found):
            continue
        library = SurvfuncRight(numpy.array(times), numpy.array(found, dtype=int))
        s = library.surv_prob
        if not numpy.any(numpy.abs(s - 0.5) < 1e-9):
            # Where S never sits at one half, the library's median is the kit's.
            expected = library.quantile(0.5)
            assert survival.median(times, found) == (None if numpy.isnan(expected) else pytest.approx(expected))
            compared += 1
        # The restricted mean: the area under the library's S up to 60 s,
        # summed over a fine grid of its values.
        grid = numpy.linspace(0.0, 60.0, 600001)[:-1]
        at = numpy.searchsorted(library.surv_times, grid, side="right")
        curve = numpy.concatenate([[1.0], s])[at]
        assert survival.restricted_mean(times, found, 60.0) == pytest.approx(curve.sum() * 60.0 / len(grid),
                                                                               abs=2e-3)
    assert compared > 50


def test_holm_worked_example():
    # Sorted: 0.01 * 4 = 0.04; 0.03 * 3 = 0.09; 0.04 * 2 = 0.08, raised to
    # the 0.09 before it (step-down); 0.5 * 1. In the order given.
    assert survival.holm([0.01, 0.04, 0.03, 0.5]) == pytest.approx([0.04, 0.09, 0.09, 0.5])
    # Never above 1.
    assert survival.holm([0.6, 0.7]) == pytest.approx([1.0, 1.0])
    assert survival.holm([]) == []


def test_ranks_share_ties():
    assert survival.ranks([3.0, 1.0, 3.0, 120.0]) == [2.5, 1.0, 2.5, 4.0]
