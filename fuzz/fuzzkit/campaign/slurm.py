"""One task of fuzz/slurm/campaign.sbatch: a campaign of fuzz/run.sh on the
CPUs Slurm gave the task, into the one campaign directory that every task of
the job shares.

Each task is its own host among several (AFL_HOST=taskN, N its rank in the
job, so that a job run again into the same directory resumes each task's
instances): its -M main-taskN and -S instances sit beside every other
task's in the one directory, and AFL++ syncs them all as it does the
instances of one machine. Each task's libFuzzer workers' corpus is its main
instance's -F import, as on one machine, and reaches the other tasks
through that main instance. Temporary files go to the node's scratch.

    python3 -m fuzzkit.campaign.slurm CAMPAIGN SECONDS    (under srun)
"""
import os
import re
import sys

from fuzzkit import tree_layout
from fuzzkit.slurm_node import scratch_base


def host_name(environ):
    rank = environ.get("SLURM_PROCID")
    if rank is None or not rank.isdigit():
        raise SystemExit("slurm_campaign: SLURM_PROCID is not set: run under srun, in fuzz/slurm/campaign.sbatch")
    return "task%s" % rank


def main(argv, environ=None):
    environ = dict(os.environ if environ is None else environ)
    if len(argv) != 2 or not re.fullmatch(r"[0-9]+", argv[1]):
        print("usage: python3 -m fuzzkit.campaign.slurm CAMPAIGN SECONDS", file=sys.stderr)
        return 2
    campaign, seconds = os.path.abspath(argv[0]), argv[1]
    host = host_name(environ)
    root = tree_layout.ROOT
    # The campaign's jobs are the CPUs this task was bound to: run.sh binds
    # its processes to those alone.
    jobs = len(os.sched_getaffinity(0))
    environ.update(AFL_OUT=campaign, AFL_HOST=host, TMPDIR=scratch_base(environ))
    print("slurm_campaign: %s on %s, CPUs %s, into %s" % (
        host, environ.get("SLURMD_NODENAME", "?"), ",".join(map(str, sorted(os.sched_getaffinity(0)))), campaign),
        file=sys.stderr, flush=True)
    script = os.path.join(root, tree_layout.CAMPAIGN)
    os.execve(script, [script, seconds, str(jobs)], environ)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
