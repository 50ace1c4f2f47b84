#!/bin/bash
# A bounded campaign on one machine: AFL++ instances on the persistent
# harness and libFuzzer workers under ASan+UBSan, side by side:
#   fuzz/run.sh SECONDS [JOBS]
# JOBS (default: the cores available) is split between AFL++ and libFuzzer.
# Each run brings the builds up to date, runs copies of them kept in the
# campaign (pinned/, recorded in manifest.json), prints a status line every
# STATUS_INTERVAL seconds, a summary at the end, writes report/index.html and
# triages any finding. Exits 1 on a finding of this run or an error (a full
# disk among them), 0 on a clean run, 2 on a usage error, 128+N when signal N
# ended it (and every process of the campaign). --help says more.
#
#   AFL_OUT   the campaign directory (default build/afl-campaign in the tree;
#             a relative path is taken from the working directory). An
#             existing campaign is resumed, never deleted; a directory that
#             is not a campaign of this script is refused.
#   AFL_HOST  this machine's name among several (default: hostname -s); see
#             fuzz/tools/sync.sh for sharing findings between machines.
# The campaign itself is fuzz/fuzzkit/campaign/run.py.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export PYTHONPATH="$root/fuzz${PYTHONPATH:+:$PYTHONPATH}"
exec python3 -m fuzzkit.campaign.run "$@"
