"""The bug benchmark's trials as tasks of Slurm job arrays (fuzz/bugbench
--slurm).

The builds are made before anything is submitted, into OUT, which the nodes
must share: a probe job first checks that a node sees a token file written
there, and the benchmark refuses an OUT that the nodes cannot see. Each
configuration's trials are one array (its tasks ask for the configuration's
cores and the trial's time plus a margin); each task reads its trial from a
manifest in OUT/work/slurm, runs it in the node's scratch directory exactly
as a local trial runs, on the CPUs Slurm bound it to, and copies the trial
into OUT/trials/FAULT/CONFIG/N/ with its result.json written last
(fuzzkit.bench.slurm_task). The code a task runs is a copy of this package made
at submission, in OUT, so that a task never runs other code than the run
that submitted it.

No accounting database is assumed (no sacct): a task is lost when it has
left the queue (squeue) and no result or error of it has appeared. A lost
task, whatever lost it (a node failure, a preemption, its time limit,
scancel), is submitted once more; lost again, it is an error of that trial,
never a fault not found.
"""
import json
import os
import secrets
import shutil
import subprocess
import sys
import time

from fuzzkit import mix, tree_layout
from fuzzkit.bench import records as bench_records
from fuzzkit.bench import report as bench_report
from fuzzkit.bench import trials as bench_trials
from fuzzkit.bench import run as bugbench
from fuzzkit.processes import Stopped

# How often the queue is looked at.
POLL = 3.0
# A task out of the queue with no result yet is lost only after this long:
# a shared file system may show a file written on a node some seconds late.
LOST_GRACE = 15.0
# How long Slurm's commands may be unreachable in a row before the run fails.
QUEUE_OUTAGE = 120.0
# What a task may take beyond the trial's T: start-up, replays, the copy back.
MARGIN_S = 300
PROGRESS_EVERY = 60.0
TRIES = 2
# States in which a task waits for a node, and those in which it runs.
PENDING = {"PENDING", "CONFIGURING", "REQUEUED", "REQUEUE_HOLD", "REQUEUE_FED", "RESIZING", "SUSPENDED"}
RUNNING = {"RUNNING", "COMPLETING", "STAGE_OUT", "SIGNALING", "STOPPED"}
SLURM_DIR = os.path.join("work", "slurm")


class SlurmError(bench_trials.TrialError):
    """Slurm could not run the trials: to the benchmark, trials that could
    not run (exit status 1)."""


def add_arguments(parser):
    group = parser.add_argument_group("Slurm", "run each trial as a task of a job array; OUT must be on a file "
                                               "system that the nodes share")
    group.add_argument("--slurm", action="store_true", help="submit the trials to Slurm instead of running them here")
    group.add_argument("--partition", metavar="P", help="passed to sbatch")
    group.add_argument("--account", metavar="A", help="passed to sbatch")
    group.add_argument("--slurm-arg", action="append", default=[], metavar="ARG",
                       help="one more argument for sbatch, as it stands, joined to it by '=' "
                            "(--slurm-arg=--qos=short); repeatable")


# sbatch options by which the benchmark finds its tasks, their output and
# their CPUs again: given by the user, they would break that.
OWN_OPTIONS = ("--array", "-a", "--output", "-o", "--chdir", "-D", "--parsable", "--requeue", "--wrap",
               "--ntasks", "-n", "--cpus-per-task", "-c")


def check_arguments(parser, args):
    if not args.slurm and (args.partition or args.account or args.slurm_arg):
        parser.error("--partition, --account and --slurm-arg go with --slurm")
    for arg in args.slurm_arg:
        # sbatch takes its first word that is no option for the job script,
        # and the benchmark's own script for that script's argument.
        if not arg.startswith("-"):
            parser.error("--slurm-arg=%s: not an sbatch option (one that starts with '-', such as --qos=short)" % arg)
        name = arg.split("=", 1)[0] if arg.startswith("--") else arg[:2]
        if name in OWN_OPTIONS:
            parser.error("--slurm-arg=%s: the benchmark sets %s itself" % (arg, name))


def site_options(args):
    """What the user gives sbatch for the site, each an argument of its own."""
    options = []
    if args.partition:
        options.append("--partition=" + args.partition)
    if args.account:
        options.append("--account=" + args.account)
    return options + list(args.slurm_arg)


def time_limit(seconds):
    """sbatch --time for a trial of SECONDS: whole minutes, with the margin."""
    total = seconds + MARGIN_S + seconds // 10
    return "%d" % -(-total // 60)


class Slurm:
    """Slurm's commands, run without a shell, each with a timeout."""

    def __init__(self, options, env=None):
        self.options = options
        self.env = env

    def run(self, argv, timeout=60):
        try:
            # A session of its own: the terminal's Ctrl-C, which the benchmark
            # turns into a cancel, must not kill an sbatch between submitting
            # a job and printing its id.
            done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout,
                                  env=self.env, start_new_session=True)
        except FileNotFoundError as e:
            raise SlurmError("%s is missing (Slurm's client commands)" % argv[0]) from e
        except subprocess.TimeoutExpired as e:
            raise SlurmError("%s did not answer within %d s" % (argv[0], timeout)) from e
        if done.returncode != 0:
            raise SlurmError("%s failed (status %d): %s" % (
                " ".join(argv[:2]), done.returncode, (done.stderr.strip() or done.stdout.strip())[:500]))
        return done.stdout

    def submit(self, script, name, cpus, minutes, output, array=None):
        argv = ["sbatch", "--parsable", "--job-name=" + name, "--ntasks=1", "--cpus-per-task=%d" % cpus,
                "--time=" + minutes, "--no-requeue", "--output=" + output, "--chdir=" + os.path.dirname(script)]
        if array is not None:
            argv.append("--array=" + array)
        out = self.run(argv + self.options + [script])
        job = out.strip().split(";")[0]
        if not job.isdigit():
            raise SlurmError("sbatch printed no job id: %r" % out.strip())
        return job

    def queue(self):
        """{task id: (state, node)} of this user's jobs, an array's tasks each
        as ARRAYJOB_TASK."""
        out = self.run(["squeue", "--noheader", "--array", "--user=%d" % os.getuid(), "--format=%i %T %N"])
        tasks = {}
        for line in out.splitlines():
            words = line.split()
            if len(words) >= 2:
                tasks[words[0]] = (words[1], words[2] if len(words) > 2 else "")
        return tasks

    def state(self, task):
        """What scontrol says of a task that has left the queue, while it
        still knows it: its state and reason, or None."""
        try:
            out = self.run(["scontrol", "--oneliner", "show", "job", task], timeout=20)
        except SlurmError:
            return None
        fields = dict(w.split("=", 1) for w in out.split() if "=" in w)
        if "JobState" not in fields:
            return None
        reason = fields.get("Reason", "None")
        return fields["JobState"] + ("" if reason == "None" else " (%s)" % reason)

    def cancel(self, jobs):
        if jobs:
            self.run(["scancel"] + sorted(jobs))


def python_script(path, body):
    """A job script run by this Python, with nothing for a shell to read."""
    with open(path, "w", encoding="utf-8") as f:
        f.write("#!%s\n# Written by fuzz/bugbench --slurm.\n%s" % (sys.executable, body))
    os.chmod(path, 0o755)


def wait_for(what, slurm, jobs, done, stopping, say, timeout=None):
    """Polls until done() or none of JOBS is queued; (True when done()).
    Stopped when the benchmark stops."""
    started = time.monotonic()
    while True:
        if done():
            return True
        if not any(t.split("_")[0] in jobs for t in slurm.queue()):
            return done()
        if timeout is not None and time.monotonic() - started > timeout:
            raise SlurmError("%s did not end within %d s" % (what, timeout))
        if stopping.wait(POLL):
            raise Stopped()


def probe_shared(out, slurm, stopping, say):
    """SlurmError unless a job on a node sees OUT: it must find a token file
    written here, and write its answer beside it."""
    probe_dir = os.path.join(out, SLURM_DIR, "probe")
    os.makedirs(probe_dir, exist_ok=True)
    token = secrets.token_hex(16)
    token_file = os.path.join(probe_dir, "token." + token)
    answer = token_file + ".seen"
    with open(token_file, "w") as f:
        f.write(token + "\n")
    script = os.path.join(probe_dir, "probe-%s.py" % token)
    python_script(script, "import os, socket\n"
                          "with open(%r) as f:\n"
                          "    seen = f.read().strip() == %r\n"
                          "if seen:\n"
                          "    with open(%r + '.tmp', 'w') as f:\n"
                          "        f.write(socket.gethostname() + '\\n')\n"
                          "    os.rename(%r + '.tmp', %r)\n" % (token_file, token, answer, answer, answer))
    job = slurm.submit(script, "bugbench-probe", 1, "5", os.path.join(probe_dir, "probe-%j.out"))
    say("slurm: job %s checks that the nodes see %s" % (job, out))
    try:
        seen = wait_for("the probe job", slurm, {job}, lambda: _visible(answer), stopping, say)
        deadline = time.monotonic() + LOST_GRACE
        while not seen and time.monotonic() < deadline:
            if stopping.wait(1):
                raise Stopped()
            seen = _visible(answer)
    finally:
        cancel_jobs(slurm, {job}, say)
    if not seen:
        state = slurm.state(job)
        raise SlurmError("a job on the cluster could not see %s (job %s%s): with --slurm OUT must be on a file "
                         "system that the nodes share (a home or project directory, not /tmp), and the builds are "
                         "made there" % (out, job, ", " + state if state else ""))
    os.remove(token_file)
    os.remove(answer)
    os.remove(script)


def cancel_jobs(slurm, jobs, say, timeout=300):
    """Cancels those of JOBS still queued and waits until none is, so that
    nothing the run submitted outlives it. A queue that does not answer is
    no sign that they are gone: then all of them are cancelled, and the
    queue is asked again until it answers."""
    try:
        left = _queued(slurm.queue(), jobs)
    except SlurmError:
        left = set(jobs)
    if not left:
        return
    say("slurm: cancelling job%s %s" % ("s" if len(left) > 1 else "", " ".join(sorted(left))))
    deadline = time.monotonic() + timeout
    cancelled, error = False, None
    while True:
        if not cancelled:
            try:
                slurm.cancel(left)
                cancelled = True
            except SlurmError as e:
                error = e
        try:
            left = _queued(slurm.queue(), jobs)
        except SlurmError as e:
            error = e
        if not left:
            return
        if time.monotonic() >= deadline:
            say("slurm: %s; job%s still in the queue after %d s: cancel them with: scancel %s" % (
                error or "not cancelled", "s" if len(left) > 1 else "", timeout, " ".join(sorted(left))))
            return
        time.sleep(1)


def _queued(queue, jobs):
    return {t.split("_")[0] for t in queue} & set(jobs)


def _visible(path):
    # Listing the directory makes an NFS client look again rather than trust
    # what it cached of it.
    try:
        os.listdir(os.path.dirname(path))
    except OSError:
        return False
    return os.path.exists(path)


def error_file(out, fault, config, n):
    return os.path.join(out, SLURM_DIR, "errors", "%s.%s.%d" % (fault, config, n))


def snapshot_kit(out):
    """A copy of this package in OUT, which every task runs; returns the
    directory to put on its sys.path."""
    base = os.path.join(out, SLURM_DIR, "kit")
    dest = os.path.join(base, "fuzzkit")
    tmp = dest + ".new"
    shutil.rmtree(tmp, ignore_errors=True)
    shutil.copytree(tree_layout.PACKAGE, tmp,
                    ignore=shutil.ignore_patterns("__pycache__", "*.pyc"))
    shutil.rmtree(dest, ignore_errors=True)
    os.rename(tmp, dest)
    return base


class Tracked:
    """One trial in the queue."""

    def __init__(self, key, manifest, index, script, cpus):
        self.key = key
        self.manifest = manifest
        self.index = index
        self.script = script
        self.cpus = cpus
        self.task = None
        self.tries = 0
        self.gone_since = None
        self.lost = []  # how each earlier try was lost


def run_trials(args, bench, checked, slurm=None):
    """In place of bugbench.run_trials: builds what the pending trials need,
    here, then runs each as a Slurm task and waits for them all, their
    records in OUT as a local run leaves them. SlurmError when a trial could
    not run (each one's reason in it, once the others have ended); Stopped
    when the benchmark stops, once none of its tasks is in the queue."""
    say = bugbench.say
    out, plans, stopping = checked.out, checked.plans, bench.stopping
    trials = bugbench.pending_trials(args, checked)
    kept = len(checked.identities) - len(trials)
    if kept:
        say("%d of %d trials are in %s already and kept" % (kept, len(checked.identities), out))
    if not trials:
        return
    slurm = slurm or Slurm(site_options(args))
    bugbench.build_pending(bench, checked, trials, len(checked.cores) or 1)
    build_campaigns(args, bench, checked, trials)
    base = os.path.join(out, SLURM_DIR)
    for sub in ("arrays", "logs", "errors"):
        os.makedirs(os.path.join(base, sub), exist_ok=True)
    say("slurm: OUT (%s) must be on a file system that the nodes share: the builds are there, and the trials' "
        "results come back there" % out)
    probe_shared(out, slurm, stopping, say)
    kit = snapshot_kit(out)
    minutes = time_limit(args.seconds)
    tracked = {}
    stamp = time.strftime("%Y%m%dT%H%M%S")
    for config in args.configs:
        mine = [t for t in trials if t[1] == config]
        if not mine:
            continue
        stem = "%s.%s" % (config, stamp)
        manifest = os.path.join(base, "arrays", stem + ".json")
        entries = []
        for fault, _config, n in mine:
            f = plans[fault, config].fault
            entries.append({"fault": {"name": f.name, "path": f.path, "target": f.target,
                                      "sanitizer_only": f.sanitizer_only, "summary": f.summary},
                            "config": config, "trial": n, "identity": checked.identities[fault, config, n].as_dict()})
            err = error_file(out, fault, config, n)
            if os.path.exists(err):
                os.remove(err)
        with open(manifest, "w", encoding="utf-8") as f:
            json.dump({"out": out, "work": bench.workshop.work, "limit": args.seconds, "trials": entries}, f, indent=1)
        script = os.path.join(base, "arrays", stem + ".py")
        python_script(script, "import sys\nsys.dont_write_bytecode = True\nsys.path.insert(0, %r)\n"
                              "from fuzzkit.bench import slurm_task\nsys.exit(slurm_task.main(%r))\n" % (kit, manifest))
        cpus = plans[mine[0][0], config].cores
        for i, key in enumerate(mine):
            tracked[key] = Tracked(key, manifest, i, script, cpus)
    jobs = set()

    def submit(items):
        by_script = {}
        for t in items:
            by_script.setdefault(t.script, []).append(t)
        for script, group in by_script.items():
            config = group[0].key[1]
            job = slurm.submit(script, "bugbench-" + config, group[0].cpus, minutes,
                               os.path.join(base, "logs", "%A_%a.out"),
                               array=",".join(str(t.index) for t in group))
            jobs.add(job)
            for t in group:
                t.task = "%s_%d" % (job, t.index)
                t.tries += 1
                t.gone_since = None
            say("slurm: job %s: %d trial%s of %s, %d CPU%s and %s min each" % (
                job, len(group), "" if len(group) == 1 else "s", config, group[0].cpus,
                "" if group[0].cpus == 1 else "s", minutes))

    results, errors = {}, {}
    try:
        submit(list(tracked.values()))
        last_line, last_time, outage = None, 0.0, None
        while True:
            if stopping.is_set():
                raise Stopped()
            try:
                queue = slurm.queue()
                outage = None
            except SlurmError as e:
                outage = outage or time.monotonic()
                if time.monotonic() - outage > QUEUE_OUTAGE:
                    raise SlurmError("Slurm has not answered for %d s: %s" % (QUEUE_OUTAGE, e)) from e
                if stopping.wait(POLL):
                    raise Stopped()
                continue
            counts = {"pending": 0, "running": 0}
            again = []
            for key, t in tracked.items():
                if key in results or key in errors:
                    continue
                result = read_result(out, key)
                if result is not None:
                    results[key] = result
                    say("%s %s %d: %s" % (key[0], key[1], key[2], "found in %.1f s" % result.seconds
                                          if result.found else "not found"))
                    continue
                if _visible(error_file(out, *key)):
                    with open(error_file(out, *key), encoding="utf-8", errors="replace") as f:
                        errors[key] = f.read().strip()
                    continue
                state = queue.get(t.task, (None, ""))[0]
                if state in PENDING:
                    counts["pending"] += 1
                elif state is not None and state in RUNNING:
                    counts["running"] += 1
                else:
                    now = time.monotonic()
                    t.gone_since = t.gone_since or now
                    if now - t.gone_since < LOST_GRACE:
                        counts["running"] += 1
                        continue
                    how = "task %s %s" % (t.task, slurm.state(t.task) or "left the queue")
                    t.lost.append(how)
                    if t.tries < TRIES:
                        say("%s %s %d: %s with no result; submitted again" % (key[0], key[1], key[2], how))
                        again.append(t)
                        counts["pending"] += 1
                    else:
                        errors[key] = "lost %d times with no result: %s" % (t.tries, "; ".join(t.lost))
            if again:
                submit(again)
            done = len(results) + len(errors)
            line = "slurm: %d pending, %d running, %d done of %d" % (counts["pending"], counts["running"], done,
                                                                      len(tracked))
            if line != last_line or time.monotonic() - last_time > PROGRESS_EVERY:
                say(line)
                last_line, last_time = line, time.monotonic()
            if done == len(tracked):
                break
            if stopping.wait(POLL):
                raise Stopped()
    finally:
        cancel_jobs(slurm, jobs, say)
    if errors:
        raise SlurmError("; ".join("%s on %s, trial %d: %s" % (k[1], k[0], k[2], errors[k]) for k in sorted(errors)))


def build_campaigns(args, bench, checked, trials):
    """A kit trial's fuzz/run.sh builds its harnesses in the fault's tree
    before it fuzzes: made here, once per tree, before anything is
    submitted, so that no task spends its time limit on them and no two
    nodes build in one tree. What the campaign pins goes to a directory of
    its own in OUT/work/slurm/builds."""
    from fuzzkit.campaign import run as campaign

    # Each size of kit on a fault, since the mix, and so its builds, differ
    # from size to size (kit-1 has the ASan+UBSan CMPLOG build, kit-4 the plain one).
    kits = {(f, checked.plans[f, c].cores): checked.plans[f, c] for f, c, _ in trials
            if checked.plans[f, c].engine == "kit"}
    for (fault, _cores), plan in sorted(kits.items(), key=lambda kv: kv[0]):
        tree = bench.workshop.tree(plan.fault)
        pins = os.path.join(checked.out, SLURM_DIR, "builds", fault)
        environ = dict(mix.without_callers_settings(os.environ), AFL_OUT=pins, AFL_HOST=mix.BENCH_HOST)
        try:
            opts = campaign.parse_options([str(args.seconds), str(plan.cores)], environ, tree)
            campaign.claim_campaign_dir(opts.out)
            campaign.Campaign(opts, bench.supervisor).prepare()
        except (campaign.CampaignError, campaign.UsageError, OSError) as e:
            raise SlurmError("the campaign's builds in %s failed: %s (see %s)" % (
                tree, e, os.path.join(pins, "build.log"))) from e


def read_result(out, key):
    """The Result of trial KEY from its result.json in OUT, or None."""
    directory = bench_records.trial_dir(out, *key)
    path = os.path.join(directory, bench_records.RESULT)
    if not _visible(path):
        return None
    _identity, result = bench_records.read(path)
    return bench_report.Result.from_record(key[0], key[1], key[2], result)
