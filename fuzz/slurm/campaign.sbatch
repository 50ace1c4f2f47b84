#!/bin/bash
# A campaign over several nodes: one fuzz/run.sh per task, every task into
# one campaign directory on a file system that the nodes share, each its own
# host (AFL_HOST=taskN), the AFL++ instances of all tasks syncing through
# that directory; fuzz/triage.sh triages the whole directory at the end.
# From the top of a checkout that the nodes see (the harnesses are built in
# its build/ by the first task):
#   sbatch --nodes=4 --ntasks-per-node=1 --cpus-per-task=16 --time=24:00:00 \
#       --partition=P --account=A fuzz/slurm/campaign.sbatch CAMPAIGN SECONDS
# SECONDS is each task's fuzzing time: leave --time room for the builds, the
# report and the triage. Exits as srun does (1 on a finding); the triage's
# failure fails the job too.
#SBATCH --job-name=recdump-campaign
#SBATCH --ntasks=2
#SBATCH --cpus-per-task=2
#SBATCH --output=recdump-campaign-%j.out
set -euo pipefail
if [ $# -ne 2 ]; then
    echo "usage: sbatch [OPTIONS] fuzz/slurm/campaign.sbatch CAMPAIGN SECONDS" >&2
    exit 2
fi
# sbatch runs a copy of this file: the tree is where it was submitted from.
cd "${SLURM_SUBMIT_DIR:?not under sbatch}"
[ -x fuzz/run.sh ] || { echo "campaign.sbatch: submit it from the top of the tree" >&2; exit 2; }
status=0
# srun does not take --cpus-per-task from sbatch (Slurm 22.05): without it
# every task of a node would be bound to all the job's CPUs there, the
# tasks' campaigns on the same CPUs.
PYTHONPATH=$PWD/fuzz${PYTHONPATH:+:$PYTHONPATH} srun --kill-on-bad-exit=0 --cpus-per-task="${SLURM_CPUS_PER_TASK:-1}" \
    python3 -m fuzzkit.campaign.slurm "$1" "$2" || status=$?
fuzz/triage.sh "$1" || exit 1
exit "$status"
