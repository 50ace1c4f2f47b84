#!/bin/bash
# Checks the output of a fuzz/run.sh campaign: every status line's rate is
# within a factor of 2 of the summary's total for the run.
#   tests/scripts/status_lines_check.sh LOG
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: tests/scripts/status_lines_check.sh LOG" >&2; exit 2; }
awk '
    /^fuzz\/run.sh: [0-9]+s: [0-9]+ execs\/s/ { rate[++n] = $3 }
    /^total: / { total = $2 }
    END {
        if (n == 0 || total == "") { print "status_lines_check.sh: no status line or no total" > "/dev/stderr"; exit 1 }
        for (i = 1; i <= n; i++)
            if (rate[i] < total / 2 || rate[i] > total * 2) {
                printf "status_lines_check.sh: status line %d says %d execs/s, the summary %.0f\n", i, rate[i], total > "/dev/stderr"
                bad = 1
            }
        if (!bad) printf "status_lines_check.sh: %d status lines within a factor of 2 of %.0f execs/s\n", n, total
        exit bad
    }' "$1"
