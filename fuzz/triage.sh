#!/bin/bash
# Findings of a campaign, from raw inputs to one minimised reproducer per
# cause, and --keep to keep them as regression cases:
#   fuzz/triage.sh [--keep] CAMPAIGN_DIR
#   fuzz/triage.sh check CAMPAIGN_DIR   (does today's tree still fail each case?)
# See fuzz/fuzzkit/triage/run.py and fuzz/doc/triage.md ("When a fuzzer finds
# something"). TRIAGE_TIMEOUT: seconds before a replay is a hang (10).
# Exits 0 when triaged (findings or not), and for --keep and check when every
# case is fixed; 1 on an error, and for --keep and check when a case still
# fails; 2 on a usage error or a CAMPAIGN_DIR that is not a campaign; 128+N
# when ended by signal N. fuzz/triage.sh --help says the same.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PYTHONPATH=$root/fuzz${PYTHONPATH:+:$PYTHONPATH} exec python3 -m fuzzkit.triage.run "$@"
