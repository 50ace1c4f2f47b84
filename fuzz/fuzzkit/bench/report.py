"""The benchmark's outputs: results.tsv (one line per trial), summary.tsv
(one line per fault and configuration) and index.html with the ranking of
the configurations and one survival curve per fault, drawn as PNGs beside
it.

Besides when a fuzzer found the fault, each trial has when its processes
first reached the fault's check and first triggered it (the canary's
record): a fault reached and never triggered is where a fuzzer could not
solve the condition; one triggered and never found is a gap in the oracle
(oracle_gap). The configurations are ranked as FuzzBench ranks fuzzers
across benchmarks: on each fault by their restricted mean time-to-bug
(ties share their mean rank), then by the mean of those ranks over the
faults.
"""
import html
import io
import os

from fuzzkit import atomic_file
from fuzzkit.bench import survival

RESULT_COLUMNS = ["fault", "config", "trial", "found", "seconds", "reached_s", "triggered_s"]
SUMMARY_COLUMNS = ["fault", "config", "trials", "found", "reached", "triggered", "oracle_gap", "median_s",
                   "median_reached_s", "median_triggered_s", "rmst_s", "p", "p_holm", "a12", "rank", "mean_rank"]


class Result:
    """One trial: found and seconds as the fuzzer found the fault (seconds
    is the limit when it did not), reached and triggered as the canary
    recorded them (None for never), on one clock."""

    def __init__(self, fault, config, trial, found, seconds, reached=None, triggered=None):
        self.fault = fault
        self.config = config
        self.trial = trial
        self.found = found
        self.seconds = seconds
        self.reached = reached
        self.triggered = triggered

    @classmethod
    def from_record(cls, fault, config, trial, result):
        """From the "result" of a trial's result.json."""
        def optional(key):
            value = result.get(key)
            return None if value is None else float(value)

        return cls(fault, config, trial, bool(result["found"]), float(result["seconds"]), optional("reached_s"),
                   optional("triggered_s"))


def seconds_text(value):
    return "%.3f" % value


def optional_seconds(value):
    return "" if value is None else seconds_text(value)


def write_results(path, results, limit):
    lines = ["\t".join(RESULT_COLUMNS) + "\n"]
    for r in results:
        seconds = r.seconds if r.found else limit
        lines.append("%s\t%s\t%d\t%d\t%s\t%s\t%s\n" % (
            r.fault, r.config, r.trial, 1 if r.found else 0, seconds_text(seconds), optional_seconds(r.reached),
            optional_seconds(r.triggered)))
    atomic_file.write_atomically(path, "".join(lines))


def median_of(times, limit):
    """The Kaplan-Meier median of TIMES (None for never: censored at LIMIT)."""
    return survival.median([limit if t is None else t for t in times], [t is not None for t in times])


def summarise(results, configs, limit):
    """Rows of summary.tsv as dicts, by fault (in order of first appearance)
    and configuration (in the order given); p and a12 compare with the first
    configuration and are empty on its own rows, p_holm is p corrected for
    the number of them in the run; rank is the configuration's on the fault,
    mean_rank its mean over the faults."""
    faults = []
    for r in results:
        if r.fault not in faults:
            faults.append(r.fault)
    rows = []
    for fault in faults:
        by_config = {}
        for config in configs:
            trials = [r for r in results if r.fault == fault and r.config == config]
            if trials:
                by_config[config] = trials
        base = by_config.get(configs[0])
        base_times = survival.censored_times([r.seconds for r in base], [r.found for r in base], limit) if base else None
        for config, trials in by_config.items():
            times = [r.seconds for r in trials]
            found = [r.found for r in trials]
            med = survival.median(times, found)
            rmst = survival.restricted_mean(times, found, limit)
            row = {
                "fault": fault,
                "config": config,
                "trials": str(len(trials)),
                "found": str(sum(1 for f in found if f)),
                "reached": str(sum(1 for r in trials if r.reached is not None)),
                "triggered": str(sum(1 for r in trials if r.triggered is not None)),
                "oracle_gap": str(sum(1 for r in trials if r.triggered is not None and not r.found)),
                "median_s": optional_seconds(med),
                "median_reached_s": optional_seconds(median_of([r.reached for r in trials], limit)),
                "median_triggered_s": optional_seconds(median_of([r.triggered for r in trials], limit)),
                "rmst_s": seconds_text(rmst),
                "p": "",
                "p_holm": "",
                "a12": "",
                "rmst": rmst,
            }
            if config != configs[0] and base_times is not None:
                mine = survival.censored_times(times, found, limit)
                row["pvalue"] = survival.mann_whitney_p(mine, base_times)
                row["p"] = "%.4g" % row["pvalue"]
                row["a12"] = "%.3f" % survival.a12(mine, base_times)
            rows.append(row)
    tested = [row for row in rows if "pvalue" in row]
    for row, corrected in zip(tested, survival.holm([row.pop("pvalue") for row in tested])):
        row["p_holm"] = "%.4g" % corrected
    for fault in faults:
        mine = [row for row in rows if row["fault"] == fault]
        for row, rank in zip(mine, survival.ranks([row["rmst"] for row in mine])):
            row["rank"] = rank
    for config, mean in ranking(rows):
        for row in rows:
            if row["config"] == config:
                row["mean_rank"] = "%.3f" % mean
    for row in rows:
        row["rank"] = "%g" % row["rank"]
        del row["rmst"]
    return rows


def ranking(rows):
    """[(configuration, mean rank over the faults)], best first (ties in
    the order of the rows), from rows whose rank is a number."""
    ranks = {}
    for row in rows:
        ranks.setdefault(row["config"], []).append(float(row["rank"]))
    means = [(config, sum(r) / len(r)) for config, r in ranks.items()]
    return sorted(means, key=lambda cm: cm[1])


def write_summary(path, rows):
    lines = ["\t".join(SUMMARY_COLUMNS) + "\n"]
    for row in rows:
        lines.append("\t".join(row[c] for c in SUMMARY_COLUMNS) + "\n")
    atomic_file.write_atomically(path, "".join(lines))


def curve_file(fault):
    return "survival-%s.png" % fault


# Where the curves' logarithmic time axis begins: most faults are found in
# under a second and the trials run for minutes, and on a linear axis every
# curve of a quick fault is one step at its left edge. Times are to 0.01 s.
CURVE_FROM_SECONDS = 0.01


def draw_curves(out, results, configs, limit):
    """One PNG per fault: the fraction of each configuration's trials that
    have found it, over time on a logarithmic axis."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    faults = []
    for r in results:
        if r.fault not in faults:
            faults.append(r.fault)
    for fault in faults:
        fig, ax = plt.subplots(figsize=(8, 3.6), dpi=100)
        for config in configs:
            trials = [r for r in results if r.fault == fault and r.config == config]
            if not trials:
                continue
            steps = survival.kaplan_meier([r.seconds for r in trials], [r.found for r in trials])
            xs, ys = [CURVE_FROM_SECONDS], [0.0]
            for t, s in steps:
                xs.append(max(t, CURVE_FROM_SECONDS))
                ys.append(1.0 - s)
            xs.append(limit)
            ys.append(ys[-1])
            ax.step(xs, ys, where="post", label="%s (%d trials)" % (config, len(trials)))
        ax.set_xscale("log")
        ax.set_xlim(CURVE_FROM_SECONDS, max(limit, 2 * CURVE_FROM_SECONDS))
        ax.set_ylim(-0.02, 1.02)
        ax.set_xlabel("seconds (logarithmic)")
        ax.set_ylabel("fraction of trials that found it")
        ax.set_title(fault)
        # Beside the plot: inside, it hides the steps of some curve.
        ax.legend(loc="center left", bbox_to_anchor=(1.01, 0.5), fontsize="small")
        fig.tight_layout()
        png = io.BytesIO()
        fig.savefig(png, format="png")
        atomic_file.write_atomically(os.path.join(out, curve_file(fault)), png.getvalue())
        plt.close(fig)
    return faults


def write_index(path, rows, faults, command, limit):
    esc = html.escape
    lines = [
        '<!doctype html><html><head><meta charset="utf-8"><title>recdump bug benchmark</title>',
        "<style>body{font-family:sans-serif;max-width:72em;margin:2em auto}"
        "td,th{padding:0 .6em;text-align:right}td:first-child,td:nth-child(2),th{text-align:left}"
        "tr.gap{background:#fdd}</style></head><body>",
        "<h1>Time to bug</h1>",
        "<p><code>%s</code>; each trial ran until its fault's first validated finding or %s s.</p>" % (esc(command), esc(str(limit))),
        "<h2>Ranking</h2>",
        "<p>Each configuration's mean rank over the faults, ranked on each by its restricted mean time-to-bug "
        "(1: soonest; ties share their mean rank).</p>",
        "<table><tr><th>config</th><th>mean rank</th>%s</tr>" % "".join("<th>%s</th>" % esc(f) for f in faults),
    ]
    for config, mean in ranking(rows):
        by_fault = {row["fault"]: row["rank"] for row in rows if row["config"] == config}
        lines.append("<tr><td>%s</td><td>%.3f</td>%s</tr>" % (
            esc(config), mean, "".join("<td>%s</td>" % esc(by_fault.get(f, "")) for f in faults)))
    lines += [
        "</table>",
        "<h2>Per fault</h2>",
        "<p>reached, triggered: trials whose processes reached the fault's check and triggered its condition "
        "(the canary's record); oracle_gap: trials that triggered it and never found it, where the oracle is "
        "blind; median_s, median_reached_s, median_triggered_s: Kaplan-Meier medians of the times to find, reach "
        "and trigger it (empty when fewer than half the trials did); rmst_s: restricted mean time-to-bug up to "
        "the limit; p: two-sided Mann-Whitney U against the first configuration, p_holm: p corrected by Holm's "
        "method for the number of them; a12: Vargha-Delaney A12 against it (above 0.5: sooner); rank: on this "
        "fault, mean_rank: over all.</p>",
        "<table><tr>%s</tr>" % "".join("<th>%s</th>" % c for c in SUMMARY_COLUMNS),
    ]
    for row in rows:
        gap = row["oracle_gap"] not in ("", "0")
        lines.append("<tr%s>%s</tr>" % (' class="gap" title="triggered and never found: a gap in the oracle"'
                                         if gap else "", "".join("<td>%s</td>" % esc(row[c]) for c in SUMMARY_COLUMNS)))
    lines.append("</table>")
    for fault in faults:
        lines.append('<h2>%s</h2><p><img src="%s" alt="survival curves of %s"></p>' % (esc(fault), esc(curve_file(fault)), esc(fault)))
    lines.append("</body></html>")
    atomic_file.write_atomically(path, "\n".join(lines) + "\n")


def write_all(out, results, configs, limit, command):
    write_results(os.path.join(out, "results.tsv"), results, limit)
    rows = summarise(results, configs, limit)
    write_summary(os.path.join(out, "summary.tsv"), rows)
    faults = draw_curves(out, results, configs, limit)
    write_index(os.path.join(out, "index.html"), rows, faults, command, limit)
    return rows
