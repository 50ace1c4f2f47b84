"""Time-to-bug statistics over censored trials.

A trial either finds the fault at some time or is censored: it ran for its
limit without finding it. Kaplan-Meier estimates, from both kinds, the
probability S(t) that the fault is still not found at time t; its median and
its restricted mean up to the limit T summarise a configuration. Mann-Whitney
U (scipy) and Vargha-Delaney A12 compare two configurations, with a trial
that did not find the fault counted as taking T; Holm's step-down correction
(statsmodels) keeps many such comparisons at once to their level. The
estimate itself is statsmodels' (SurvfuncRight); its median (with a
midpoint where S sits at one half) and its restricted mean are not in the
library and are taken here from its steps.
"""
import math


def kaplan_meier(times, found):
    """The Kaplan-Meier estimate as steps [(t, S(t))] at each time a trial
    found the fault; S is 1 before the first. A finding and a censoring at
    the same time: the finding comes first, as is usual."""
    if len(times) != len(found):
        raise ValueError("times and found differ in length")
    if not any(found):
        return []
    from statsmodels.duration.survfunc import SurvfuncRight

    estimate = SurvfuncRight([float(t) for t in times], [1 if f else 0 for f in found])
    return [(float(t), float(s)) for t, s in zip(estimate.surv_times, estimate.surv_prob)]


def survival_at(steps, t):
    """S(t) of a Kaplan-Meier step function."""
    s = 1.0
    for time, value in steps:
        if time > t:
            break
        s = value
    return s


def median(times, found):
    """The Kaplan-Meier median time-to-bug: the first time at which S falls
    below one half, or, where S stays at exactly one half from one finding
    to the next, the midpoint of the two, so that with nothing censored it is
    the sample median; the time S reached one half where no finding follows.
    None when S never reaches one half (fewer than half found)."""
    steps = kaplan_meier(times, found)
    for i, (t, s) in enumerate(steps):
        if abs(s - 0.5) <= 1e-12:
            return (t + steps[i + 1][0]) / 2 if i + 1 < len(steps) else t
        if s < 0.5:
            return t
    return None


def restricted_mean(times, found, limit):
    """The restricted mean time-to-bug up to LIMIT: the area under S from 0
    to LIMIT. A configuration that never finds the fault scores LIMIT."""
    area, last_t, last_s = 0.0, 0.0, 1.0
    for t, s in kaplan_meier(times, found):
        if t >= limit:
            break
        area += (t - last_t) * last_s
        last_t, last_s = t, s
    return area + (limit - last_t) * last_s


def censored_times(times, found, limit):
    """Each trial's time, LIMIT for one that did not find the fault."""
    return [t if f else limit for t, f in zip(times, found)]


def a12(these, those):
    """Vargha-Delaney A12: the probability that a value of THESE is smaller
    (for times: sooner) than one of THOSE, ties counting half."""
    if not these or not those:
        raise ValueError("A12 needs values on both sides")
    wins = 0.0
    for x in these:
        for y in those:
            if x < y:
                wins += 1.0
            elif x == y:
                wins += 0.5
    return wins / (len(these) * len(those))


def mann_whitney_p(these, those):
    """The two-sided Mann-Whitney U test's p value; 1 where every value is
    the same on both sides (no trial found the fault, say), where nothing can
    be told apart."""
    from scipy.stats import mannwhitneyu

    p = float(mannwhitneyu(these, those, alternative="two-sided").pvalue)
    return 1.0 if math.isnan(p) else p


def holm(pvalues):
    """PVALUES corrected for their number by Holm's step-down method, in
    their order."""
    if not pvalues:
        return []
    from statsmodels.stats.multitest import multipletests

    return [float(p) for p in multipletests(pvalues, method="holm")[1]]


def ranks(values):
    """The rank of each of VALUES, 1 for the smallest, ties sharing the mean
    of their ranks (as FuzzBench ranks fuzzers on one benchmark)."""
    from scipy.stats import rankdata

    return [float(r) for r in rankdata(values, method="average")]
