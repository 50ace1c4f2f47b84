"""fuzz/bugbench combine: one report of the finished trials of several runs.

    fuzz/bugbench combine --configs LIST [--faults LIST] --out OUT RUN [RUN ...]

Peers measured once need not be run again to compare a changed kit with
them: run the kit alone into a new OUT, then combine the two. Each RUN is
only read. OUT gets results.tsv, summary.tsv, index.html and the survival
curves, as a run's own, and sources.tsv, which says which run, tree and
commit each configuration's trials came from; it holds no trials, so no
later run resumes into it.

Trials are combined only where they can be compared: every trial of a
listed configuration must have the same limit, every trial of a fault the
same patch, no trial may be in two runs, and every listed configuration
must have trials on every fault that any of them has. Anything else is
refused by name, before OUT is made.
"""
import argparse
import os
import shlex
import signal
import sys
import tempfile

from fuzzkit import atomic_file
from fuzzkit.bench import records as bench_records
from fuzzkit.bench import report as bench_report

USAGE_ERROR = 2
FAILED = 1
SOURCES = "sources.tsv"


class Refused(Exception):
    pass


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="fuzz/bugbench combine",
        description="One report of the finished trials of earlier runs of fuzz/bugbench; the runs are only read.",
        epilog="exit status: 0 the report is written; 1 it could not be written (a full disk); "
               "2 a usage error, or trials that cannot be combined (named)")
    parser.add_argument("--configs", required=True, metavar="LIST",
                        help="comma-separated configurations to report, the first the baseline of p and a12")
    parser.add_argument("--faults", metavar="LIST",
                        help="comma-separated faults to report (default: every fault of the runs' trials)")
    parser.add_argument("--out", required=True, metavar="OUT", help="a new or empty directory for the report")
    parser.add_argument("runs", nargs="+", metavar="RUN", help="the --out of an earlier run")
    args = parser.parse_args(argv)
    args.configs = [c for c in args.configs.split(",") if c]
    if not args.configs or len(set(args.configs)) != len(args.configs):
        parser.error("--configs is a list of distinct names")
    if args.faults is not None:
        args.faults = [f for f in args.faults.split(",") if f]
        if not args.faults:
            parser.error("--faults is a list of names")
    return args


def gather(runs, configs, fault_names=None):
    """{(fault, config, n): (run, Identity, result)} of the listed configurations'
    finished trials (on FAULT_NAMES alone where given); Refused where they
    cannot be compared."""
    trials = {}
    for run in runs:
        if not os.path.isdir(os.path.join(run, bench_records.TRIALS)):
            raise Refused("%s is not the --out of a run of fuzz/bugbench (no %s/ in it)" % (run, bench_records.TRIALS))
        try:
            finished = bench_records.scan(run).finished
        except bench_records.RecordError as e:
            raise Refused(str(e)) from e
        for key, (identity, result, directory) in finished.items():
            if key[1] not in configs or fault_names is not None and key[0] not in fault_names:
                continue
            if key in trials:
                raise Refused("trial %d of %s on %s is in both %s and %s" % (key[2], key[1], key[0], trials[key][0],
                                                                            run))
            trials[key] = (run, identity, result)
    if not trials:
        raise Refused("no finished trial of %s in %s" % (", ".join(configs), ", ".join(runs)))
    limits = {}
    for (fault, config, n), (run, identity, _) in sorted(trials.items()):
        limits.setdefault(identity.limit, (fault, config, n, run))
    if len(limits) > 1:
        (a, ta), (b, tb) = sorted(limits.items())[:2]
        raise Refused("trials of different limits cannot be compared: trial %d of %s on %s in %s ran for %d s, "
                      "trial %d of %s on %s in %s for %d s" % (ta[2], ta[1], ta[0], ta[3], a, tb[2], tb[1], tb[0],
                                                                tb[3], b))
    # A fault is its patch: one name with two patches is two faults.
    patches = {}
    for (fault, config, n), (run, identity, _) in sorted(trials.items()):
        first = patches.setdefault(fault, (identity.build.patch, config, n, run))
        if first[0] != identity.build.patch:
            raise Refused("%s.patch differs between the runs: trial %d of %s in %s ran sha256 %s, trial %d of %s in "
                          "%s sha256 %s" % (fault, first[2], first[1], first[3], first[0][:12], n, config, run,
                                            identity.build.patch[:12]))
    faults = sorted({k[0] for k in trials} | set(fault_names or ()))
    for config in configs:
        missing = [f for f in faults if not any(k[0] == f and k[1] == config for k in trials)]
        if missing:
            raise Refused("%s has no finished trial on %s in %s" % (config, ", ".join(missing), ", ".join(runs)))
    return trials, limits.popitem()[0]


def sources(trials):
    """Rows of sources.tsv: where each configuration's trials came from."""
    seen = {}
    for (fault, config, n), (run, identity, _) in sorted(trials.items()):
        build = identity.build
        where = (config, os.path.abspath(run), build.tree, build.commit or "",
                 "" if build.tree_changed is None else ("yes" if build.tree_changed else "no"))
        seen[where] = seen.get(where, 0) + 1
    rows = [("config", "run", "trials", "tree", "commit", "tree_changed")]
    rows += [(c, run, str(count), tree, commit, changed) for (c, run, tree, commit, changed), count in seen.items()]
    return "".join("\t".join(row) + "\n" for row in rows)


def check_out(out):
    if os.path.lexists(out) and not (os.path.isdir(out) and not os.listdir(out)):
        raise Refused("%s exists and is not an empty directory: the report goes into a new one" % out)


def main(argv):
    args = parse_args(argv)
    command = "fuzz/bugbench combine " + " ".join(shlex.quote(a) for a in argv)
    try:
        check_out(args.out)
        # (A run is never empty: check_out refuses one as OUT.)
        trials, limit = gather(args.runs, args.configs, args.faults)
    except Refused as e:
        print("fuzz/bugbench combine: %s" % e, file=sys.stderr)
        return USAGE_ERROR
    except KeyboardInterrupt:
        print("fuzz/bugbench combine: stopped; nothing was written", file=sys.stderr)
        return 128 + signal.SIGINT
    results = [bench_report.Result.from_record(fault, config, n, result)
               for (fault, config, n), (_, _, result) in sorted(trials.items(), key=lambda kv: (
                   kv[0][0], args.configs.index(kv[0][1]), kv[0][2]))]
    try:
        os.makedirs(args.out, exist_ok=True)
        atomic_file.write_atomically(os.path.join(args.out, SOURCES), sources(trials))
        with tempfile.TemporaryDirectory() as mpl:
            os.environ["MPLCONFIGDIR"] = mpl
            bench_report.write_all(args.out, results, args.configs, limit, command)
    except KeyboardInterrupt:
        # Each file is whole or absent: they are written atomically.
        print("fuzz/bugbench combine: stopped; the report in %s is not complete" % args.out, file=sys.stderr)
        return 128 + signal.SIGINT
    except OSError as e:
        print("fuzz/bugbench combine: %s" % ("no space left on device in %s" % args.out if atomic_file.is_disk_full(e)
                                             else "%s%s" % (e.strerror or e, ": %s" % e.filename if e.filename else "")),
              file=sys.stderr)
        return FAILED
    print("results in %s" % os.path.join(args.out, "index.html"))
    return 0
