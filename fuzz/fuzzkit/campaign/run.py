"""A bounded campaign on one machine: AFL++ instances on the persistent
harness and libFuzzer workers under ASan+UBSan, side by side.

    fuzz/run.sh SECONDS [JOBS]        (python3 -m fuzzkit.campaign.run SECONDS [JOBS])

JOBS (default: the cores available) is split between AFL++ and libFuzzer: a
quarter of it, at least one, are libFuzzer workers once JOBS is 2 or more.
AFL++ runs one -M main-HOST instance and -S instances varied as AFL++'s guide
to parallel fuzzing advises: one on the ASan+UBSan build, one with CMPLOG,
the rest with other power schedules, mutators and queue orders. The main
instance imports the libFuzzer workers' corpus (-F). Every process stops by
itself after SECONDS; a status line comes every STATUS_INTERVAL seconds
(default 60). At the end: a summary of every instance, afl-plot graphs of the
main instance and the coverage of the merged corpus, linked from
report/index.html, and the triage of any finding (fuzz/triage.sh).

Every build is brought up to date each run, and the fuzzers run copies of
the binaries kept in CAMPAIGN/pinned/<key>/, recorded in CAMPAIGN/manifest.json
(fuzzkit.manifest), so that a finding replays with what found it.

    AFL_OUT        the campaign directory (default build/afl-campaign in the
                   tree; a relative path is taken from the working directory).
                   An existing campaign is resumed, never deleted; a directory
                   that is not a campaign is refused.
    AFL_HOST       this machine's name among several (default: hostname -s)
    STATUS_INTERVAL, AFL_SYNC_TIME (minutes between syncs, default 1),
    WORKER_TIMEOUT (seconds a libFuzzer worker, or the queue check, lets a
    case run, default 3),
    AFL_HANG_TMOUT (AFL++'s, default 200 ms here),
    TMPDIR

Exits 0 when the run was clean; 1 on a finding of this run, a process that
failed or an error (a full disk among them); 2 on a usage error or an AFL_OUT
that is refused; 128+N on signal N (SIGINT, SIGTERM, SIGHUP), after ending
every process of the campaign.
"""

import html
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import traceback
from dataclasses import dataclass, field

from fuzzkit import engines
from fuzzkit.engines import afl as afl_engine
from fuzzkit.engines import libfuzzer as lf_engine
from fuzzkit import atomic_file, builds, cores, locks, manifest, mix, processes, statsd, tree_layout
from fuzzkit.campaign.queue_check import QueueCheck
from fuzzkit.progress import Progress, duration

PROG = tree_layout.CAMPAIGN
USAGE = "usage: fuzz/run.sh SECONDS [JOBS]"
HELP = USAGE + """

A bounded campaign: AFL++ instances and libFuzzer workers fuzz recdump for
SECONDS (at least 1) on JOBS processes (at least 1; default: one per core
this process may run on), each new entry of the AFL++ queues checked for a
wrong output as it comes, then the run is summed up, triaged and reported
in CAMPAIGN/report/index.html.

  AFL_OUT          the campaign directory (default: build/afl-campaign in the
                   tree; a relative path is taken from the working directory);
                   an existing campaign is resumed, never deleted
  AFL_HOST         this machine's name among several (default: hostname -s)
  STATUS_INTERVAL  seconds between status lines (default 60)
  AFL_SYNC_TIME    minutes between imports of other queues (default 1)
  WORKER_TIMEOUT   seconds a libFuzzer worker, or the queue check, lets a
                   case run before it keeps it as a timeout (default 3, at
                   most 3600)
  AFL_HANG_TMOUT   AFL++'s own: milliseconds before an afl-fuzz instance
                   keeps a case as a hang (default 200 here)

Exit status: 0 the run found nothing, 1 a finding of this run or an error
(a build, a fuzzer that failed, a full disk), 2 a usage error or an AFL_OUT
that is refused, 128+N ended by signal N."""
MARK = ".recdump-campaign"
MANIFEST_LOCK = ".manifest.lock"
# The record-aware mutator, as pinned (AFL_CUSTOM_MUTATOR_LIBRARY).
MUTATOR = "mutator/record_mutator.so"
SUMMARY_ROW = "%-24s %12s %10s %8s %8s %8s %10s"
# afl-fuzz's colours and cursor codes, which it writes whatever the output
# is (no variable turns them off): not for the lines the campaign passes on.
TERMINAL_CODES = re.compile(r"\x1b(\[[0-9;?]*[A-Za-z]|[()][A-Za-z0-9])|[\x00-\x08\x0e-\x1f]")
# A libFuzzer artifact, as -artifact_prefix=DIR/TARGET- names it.
# Where this run's libFuzzer findings are counted (they share a directory).
LIBFUZZER = "libFuzzer"
# The engines' scratch directories (TMPDIR), one per process, in the campaign.
SCRATCH = "tmp"
# How long the engines get to stop by themselves (afl-fuzz writes its
# statistics and kills its fork server) before everything left is killed.
GRACE_SECONDS = 3.0


class UsageError(Exception):
    pass


class ArgumentError(UsageError):
    """Bad arguments: the message and the usage line."""


class HelpWanted(Exception):
    pass


class CampaignError(Exception):
    """An error with a message of its own for the user."""


def say(message):
    """A line on standard error; a closed pipe (`| head`) does not stop the campaign."""
    try:
        print("%s: %s" % (PROG, message), file=sys.stderr, flush=True)
    except (OSError, ValueError):
        pass


def out(text):
    try:
        print(text, flush=True)
    except (OSError, ValueError):
        pass


def tail(path, start=0, size=65536):
    """The last `size` bytes of a file from offset `start` on (b"" where it cannot be read)."""
    try:
        with open(path, "rb") as f:
            end = f.seek(0, os.SEEK_END)
            f.seek(max(start, end - size))
            return f.read()
    except OSError:
        return b""


@dataclass
class Options:
    seconds: int
    jobs: int
    host: str
    interval: float
    root: str
    out: str
    sync_time: str
    worker_timeout: int = mix.WORKER_TIMEOUT_S

    @property
    def lf_jobs(self):
        return mix.job_split(self.jobs)[1]

    @property
    def afl_jobs(self):
        return mix.job_split(self.jobs)[0]

    @property
    def lf_dir(self):
        return os.path.join(self.out, "libfuzzer-" + self.host)

    @property
    def main(self):
        return mix.main_name(self.host)


def parse_options(argv, environ, root):
    """The run's options; a relative AFL_OUT is taken from the working directory."""
    if argv and argv[0] in ("-h", "--help"):
        raise HelpWanted()
    if len(argv) not in (1, 2):
        raise ArgumentError("SECONDS and at most JOBS" if argv else "SECONDS is missing")
    if not all(re.fullmatch(r"[0-9]+", a) for a in argv):
        raise ArgumentError("SECONDS and JOBS are whole numbers, not %s"
                            % " ".join("'%s'" % a for a in argv if not re.fullmatch(r"[0-9]+", a)))
    seconds = int(argv[0])
    if seconds < 1:
        raise ArgumentError("SECONDS must be at least 1")
    if len(argv) == 2 and int(argv[1]) < 1:
        raise ArgumentError("JOBS must be at least 1")
    jobs = int(argv[1]) if len(argv) == 2 else len(os.sched_getaffinity(0))
    host = environ.get("AFL_HOST") or socket.gethostname().split(".")[0]
    if not re.fullmatch(r"[A-Za-z0-9_-]+", host):
        raise UsageError("host name '%s' must be letters, digits, '-' and '_'; set AFL_HOST" % host)
    interval = environ.get("STATUS_INTERVAL", "60")
    if not re.fullmatch(r"[0-9]+(\.[0-9]+)?", interval) or float(interval) <= 0:
        raise UsageError("STATUS_INTERVAL '%s' is not a positive number of seconds" % interval)
    sync_time = environ.get("AFL_SYNC_TIME", "1")
    worker_timeout = environ.get("WORKER_TIMEOUT", str(mix.WORKER_TIMEOUT_S))
    if not re.fullmatch(r"[0-9]{1,4}", worker_timeout) or not 1 <= int(worker_timeout) <= mix.WORKER_TIMEOUT_MAX_S:
        raise UsageError("WORKER_TIMEOUT '%s' is not a whole number of seconds from 1 to %d"
                         % (worker_timeout, mix.WORKER_TIMEOUT_MAX_S))
    campaign = os.path.abspath(environ["AFL_OUT"]) if environ.get("AFL_OUT") else \
        os.path.join(root, "build", "afl-campaign")
    return Options(seconds=seconds, jobs=max(jobs, 1), host=host, interval=float(interval), root=root,
                   out=os.path.normpath(campaign), sync_time=sync_time, worker_timeout=int(worker_timeout))


def claim_campaign_dir(path):
    """Findings are never deleted: a campaign directory is resumed, anything
    else in the way is refused (UsageError) and left as it was."""
    if os.path.lexists(path) and not os.path.isdir(path):
        raise UsageError("'%s' exists and is not a directory; set AFL_OUT to another place" % path)
    if os.path.isdir(path) and os.listdir(path) and not os.path.exists(os.path.join(path, MARK)):
        raise UsageError("'%s' is not a campaign of fuzz/run.sh and is left alone; set AFL_OUT to another place"
                         % path)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, MARK), "a"):
        pass


@dataclass
class Instance:
    """A member of the campaign's mix as it runs."""
    name: str
    engine: str  # "afl" | "libfuzzer"
    target: str
    build: str  # the pinned build it runs, a name in fuzzkit.builds
    argv: list
    cwd: str
    env: dict = field(default_factory=dict)
    core: int | None = None
    member: mix.Member | None = None
    log: str = ""  # its log at the top of the campaign directory
    started: float | None = None
    proc: subprocess.Popen | None = None
    log_start: int = 0
    ended: float | None = None

    @property
    def exit(self):
        return None if self.proc is None else self.proc.returncode


def campaign_mix(opts):
    """The mix of the run OPTS asks for (fuzzkit.mix)."""
    return mix.campaign(opts.jobs, opts.host, opts.worker_timeout)


def plan(opts, key, cores):
    """The instances of a run, in start order: the mix of its jobs
    (fuzzkit.mix), each member with its argv (the binaries and dictionaries
    pinned under `key`), the directory it runs in, and its core (None where
    there are too few free cores)."""
    pinned = os.path.join(opts.out, manifest.PINNED, key)
    bound = opts.jobs <= len(cores)
    members = campaign_mix(opts)
    lf = any(m.engine == "libfuzzer" for m in members)
    # Fork mode runs its jobs through the shell with its own arguments
    # unquoted: they run in the campaign directory, and the binary, the
    # dictionary and the artifacts are named from there, by paths without a
    # blank (the corpora are read by the parent alone).
    here = os.path.join(manifest.PINNED, key)
    lf_dir = os.path.basename(opts.lf_dir)
    instances = []
    for member in mix.processes(members):
        core = cores[len(instances)] if bound else None
        if member.engine == "afl":
            # The main instance imports the libFuzzer workers' corpus.
            place = mix.Place(
                binary=os.path.join(pinned, member.build, member.target), seconds=opts.seconds,
                corpora=(tree_layout.CORPUS,), dictionary=os.path.join(pinned, "data", "records.dict"),
                output=opts.out, core=core,
                imports=(os.path.join(opts.lf_dir, "corpus"),) if lf and member.role == "main" else (),
                mutator_library=os.path.join(pinned, MUTATOR),
                resumed=os.path.exists(os.path.join(opts.out, member.name, "fuzzer_stats")))
            cwd = opts.root
        else:
            # The record targets share one corpus, which the main instance
            # imports; the listing parser has its own.
            if member.target == "recasm_listing_fuzzer":
                corpora = [os.path.join(lf_dir, "listing-corpus")] + [os.path.join(opts.root, d) for d in (
                    "examples", "fuzz/data/seeds", "fuzz/data/listing-errors")]
                dictionary = "listing.dict"
            else:
                corpora = [os.path.join(lf_dir, "corpus"), os.path.join(opts.root, tree_layout.CORPUS)]
                dictionary = "records.dict"
            place = mix.Place(binary=os.path.join(here, member.build, member.target), seconds=opts.seconds,
                              corpora=tuple(corpora), dictionary=os.path.join(here, "data", dictionary),
                              output=lf_engine.artifact_prefix(lf_dir, member.target))
            cwd = opts.out
        engine = engines.module(member.engine)
        # The AFL++ instances' names carry the host; the workers' do not, and
        # hosts of one campaign directory (a Slurm campaign's nodes) must not
        # write one log.
        log = member.name + (".log" if member.engine == "afl" else "-%s.log" % opts.host)
        instances.append(Instance(name=member.name, engine=member.engine, target=member.target, build=member.build,
                                  argv=engine.argv(member, place), cwd=cwd, env=engine.env(member, place),
                                  core=core, member=member, log=log))
    return instances


def queue_checks(opts, key, group):
    """The checks of a run's mix (QueueCheck), each of the queues of this
    host's AFL++ instances, through its build of its target's check driver
    as pinned under KEY, its findings in its own directory of the campaign,
    its driver in the host's scratch."""
    members = campaign_mix(opts)
    queues = [os.path.join(opts.out, m.name, "queue") for m in mix.processes(members) if m.engine == "afl"]
    return [QueueCheck(m, group, os.path.join(opts.out, manifest.PINNED, key, m.build,
                                              tree_layout.CHECK_DRIVERS[m.target]), key, queues,
                       os.path.join(opts.out, m.name), os.path.join(opts.out, SCRATCH, opts.host, m.name),
                       opts.worker_timeout, report=say)
            for m in mix.checks(members)]


class Campaign:
    def __init__(self, opts, group):
        self.opts = opts
        self.group = group
        self.instances = []
        self.checks = []  # QueueCheck: threads of this process, not instances
        self.listener = None
        self.manifest = None
        self.run_entry = None
        self.pinned_key = None
        self.started = None
        self.ended = False
        self.summary_text = None  # this run's summary, once made
        self.ticker = None
        self.ticker_stop = threading.Event()
        # The finding files there were before this run: {path: (inode, mtime)}.
        self.earlier = {}
        self.lf_found = False  # a libFuzzer worker's status said it found something
        self.steps = Progress(PROG)

    # ---- paths

    def path(self, *parts):
        return os.path.join(self.opts.out, *parts)

    def tree(self, *parts):
        return os.path.join(self.opts.root, *parts)

    # ---- builds

    def builds(self):
        """{build name: directory} of what this run builds and pins."""
        return {name: builds.get(name).directory
                for name in mix.campaign_builds(campaign_mix(self.opts))}

    def checked_targets(self, name):
        """The targets besides its own that the AFL++ build NAME makes: a
        queue check's driver in the check's build, and its target, through
        which its findings replay as any AFL++ instance's, in that build and
        its sanitized twin."""
        targets = set()
        for m in mix.checks(campaign_mix(self.opts)):
            if name in builds.replay_pair(m.engine):
                targets.add(m.target)
            if name == m.build:
                targets.add(tree_layout.CHECK_DRIVERS[m.target])
        return tuple(sorted(targets - {mix.AFL_TARGET}))

    def build_all(self, log):
        """Brings every build this run uses up to date (make makes that cheap
        when nothing changed), so that no stale or missing build is used."""
        wanted = self.builds()
        # recasm and the mutator come with the standard build, as a step of their own.
        self.build_count, self.build_done = len(wanted) + (builds.AFL in wanted), 0
        for name, directory in wanted.items():
            build = builds.get(name)
            if build.engine == "afl":
                # The standard build keeps the options it was configured
                # with (its tests among them); the others build the harness alone.
                options = ' "${sanitized_harness[@]}"' if build.sanitized else \
                    "" if directory == builds.STANDARD else " -DBUILD_TESTING=OFF"
                argv = ["bash", "-c", 'set -euo pipefail; source fuzz/tools/harness_builds.sh; build_harness '
                        + directory + options + "".join("; build_harness_target %s %s" % (directory, t)
                                                        for t in self.checked_targets(name))]
                extra = {"AFL_LLVM_CMPLOG": "1"} if build.cmplog else {}
            else:
                argv = [tree_layout.LIBFUZZER_BUILD]
                extra = {"OUT": self.tree(directory)}
                if not build.sanitized:
                    extra["CXXFLAGS"] = builds.PLAIN_LIBFUZZER_CXXFLAGS
            self.build_step(log, directory, argv, extra)
            if name == builds.AFL:
                # recasm beside recdump: the triage lists reproducers with `recasm -d`.
                # The record-aware mutator some AFL++ instances load.
                self.build_step(log, directory,
                                ["cmake", "--build", "build", "--target", "recasm", tree_layout.MUTATOR_TARGET], {},
                                "recasm and the record-aware mutator in build")

    def build_step(self, log, directory, argv, extra, what=None):
        env = dict(os.environ, **extra)
        log.flush()
        begin = log.tell()
        log.write("== %s %s in %s\n" % (time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), " ".join(argv),
                                         directory))
        log.flush()
        self.build_done += 1
        what = "building %s (%d of %d)" % (what or directory, self.build_done, self.build_count)
        with self.steps.step("building", what) as step:
            # make's "[ 45%] Building CXX object ..." says how far it is; a
            # build that prints nothing, how long it has taken so far.
            began = time.monotonic()

            def tick():
                done = re.findall(rb"^\[ *([0-9]+)%\]", tail(log.name, begin), re.M)
                step.show("%s%%" % done[-1].decode() if done else duration(time.monotonic() - began) + " so far")

            status, _ = self.group.run(argv, stdout=log, stderr=subprocess.STDOUT, env=env, cwd=self.opts.root,
                                       on_tick=tick)
        if status != 0:
            log.flush()
            with open(log.name, encoding="utf-8", errors="replace") as f:
                f.seek(begin)
                lines = f.read().splitlines()
            last_lines = "\n".join(lines[-60:])
            raise CampaignError("the build of %s failed (status %d); its log, %s:\n%s"
                                % (directory, status, log.name, last_lines))

    def pinned_files(self):
        """{relative path in pinned/<key>: file in the tree} of this run."""
        files = {}
        for name, directory in self.builds().items():
            targets = mix.LIBFUZZER_TARGETS if builds.get(name).engine == "libfuzzer" else \
                (mix.AFL_TARGET,) + self.checked_targets(name)
            for target in targets:
                files["%s/%s" % (name, target)] = self.tree(directory, target)
        files[MUTATOR] = self.tree("build", tree_layout.MUTATOR_LIBRARY)
        files["program/recdump"] = self.tree("build", "recdump")
        files["program/recasm"] = self.tree("build", "recasm")
        for dictionary in ("records.dict", "listing.dict"):
            files["data/" + dictionary] = self.tree("fuzz", "data", dictionary)
        for tops in ("src", os.path.join("fuzz", "targets"), os.path.join("fuzz", "oracles")):
            for dirpath, _dirs, names in os.walk(self.tree(tops)):
                for name in names:
                    path = os.path.join(dirpath, name)
                    files["source/" + os.path.relpath(path, self.opts.root).replace(os.sep, "/")] = path
        for rel, path in files.items():
            if rel.split("/")[0] not in ("source", "data") and not (os.path.isfile(path) and os.access(path, os.X_OK)):
                raise CampaignError("the build made no %s" % path)
        return files

    # ---- the run

    def prepare(self):
        """Builds, pins and records, under the build lock: campaigns started
        together (two simulated hosts, say) build one at a time, and none
        rebuilds what another is copying."""
        os.makedirs(self.tree("build"), exist_ok=True)
        with locks.Lock(self.tree("build", ".fuzz-build.lock"), self.group):
            with open(self.path("build.log"), "a", encoding="utf-8") as log:
                self.build_all(log)
            files = self.pinned_files()
            self.pinned_key = manifest.pin(self.opts.out, files, manifest.build_info(self.opts.root))

    def environment(self):
        """The variables the campaign sets for its processes (recorded in the
        manifest; the rest of the environment is the user's and is not)."""
        # An unattended run, in containers too: no UI, no CPU frequency or core
        # dump checks that a container cannot satisfy. An existing instance
        # directory is resumed. Foreign queues (the libFuzzer corpus, other
        # hosts' main instances) are imported at the start and then every
        # AFL_SYNC_TIME minutes.
        env = dict(afl_engine.QUIET_ENV, AFL_TRY_AFFINITY="1", AFL_AUTORESUME="1", AFL_IMPORT_FIRST="1",
                   AFL_SYNC_TIME=self.opts.sync_time)
        if self.listener is not None:
            env.update({"AFL_STATSD": "1", "AFL_STATSD_HOST": "127.0.0.1", "AFL_STATSD_PORT": str(self.listener.port),
                        "AFL_STATSD_TAGS_FLAVOR": "dogstatsd"})
        return env

    def free_cores(self):
        return cores.free()

    def wait_exec(self, inst):
        """Until taskset has bound the process to its core and executed the
        fuzzer, a few seconds at most: a campaign started next then sees the
        core as held. One that taskset could not execute did not start."""
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and inst.proc.poll() is None:
            try:
                with open("/proc/%d/cmdline" % inst.proc.pid, "rb") as f:
                    program = f.read().split(b"\0", 1)[0]
            except OSError:
                program = b""
            if program and os.path.basename(program) != b"taskset":
                return
            self.group.check()
            time.sleep(0.01)
        if inst.proc.returncode in (126, 127):
            failure = [line for line in self.this_run(inst).splitlines() if line.startswith("taskset: ")]
            if failure:
                inst.started = None  # the fuzzer never ran: not recorded as an instance
                raise CampaignError("%s could not be started: %s" % (inst.name, failure[-1]))

    def start_instances(self):
        opts = self.opts
        os.makedirs(os.path.join(opts.lf_dir, "corpus"), exist_ok=True)
        os.makedirs(os.path.join(opts.lf_dir, "listing-corpus"), exist_ok=True)
        # Campaigns on one machine, from any tree, take their cores one at a time.
        with locks.Lock(os.path.join(locks.user_lock_dir(), "cores.lock"), self.group):
            cores = self.free_cores()
            self.instances = plan(opts, self.pinned_key, cores)
            try:
                # Without a UI afl-fuzz rewrites fuzzer_stats only now and then;
                # its StatsD figures come every second.
                self.listener = statsd.Listener(i.name for i in self.instances if i.engine == "afl")
            except OSError as e:
                say("no StatsD listener (%s); status lines lag behind" % e)
            if opts.jobs <= len(cores):
                say("bound to cores %s" % " ".join(str(c) for c in cores[:opts.jobs]))
            else:
                say("%d processes and only %d free cores (running fuzzers hold the others): not bound"
                    % (opts.jobs, len(cores)))
            common_env = self.environment()
            self.earlier = self.finding_files()
            self.record_run()
            for inst in self.instances:
                self.start(inst, common_env)
            self.checks = queue_checks(opts, self.pinned_key, self.group)
            for check in self.checks:
                check.start()
            self.save_manifest()
        say("%d AFL++ instance(s) and %d libFuzzer worker(s) for %ds, findings in %s"
            % (opts.afl_jobs, opts.lf_jobs, opts.seconds, opts.out))

    def start(self, inst, common_env):
        log_path = self.path(inst.log)
        with open(log_path, "a", encoding="utf-8") as log:
            inst.log_start = log.tell()
            log.write("== %s fuzz/run.sh %d %d\n" % (time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                                                      self.opts.seconds, self.opts.jobs))
            log.flush()
            argv = inst.argv if inst.core is None else ["taskset", "-c", str(inst.core)] + inst.argv
            # libFuzzer's fork mode keeps its jobs' corpora in TMPDIR, and
            # leaves them there when it is stopped: in the campaign, and gone
            # with the run (remove_scratch). It names its jobs' files there in
            # commands for the shell, unquoted: a worker's TMPDIR is named
            # from the campaign, where it runs, by a path without a blank.
            scratch = self.scratch(inst)
            os.makedirs(scratch, exist_ok=True)
            tmpdir = os.path.relpath(scratch, inst.cwd) if inst.engine == "libfuzzer" else scratch
            inst.env = dict(common_env, TMPDIR=tmpdir, **inst.env)
            inst.started = time.time()
            try:
                inst.proc = self.group.spawn(argv, stdout=log, stderr=subprocess.STDOUT,
                                             env=self.child_environment(inst), cwd=inst.cwd)
            except OSError as e:
                inst.started = None
                raise CampaignError("%s could not be started: %s (%s)" % (inst.name, e, argv[0])) from e
        if inst.core is not None:
            self.wait_exec(inst)

    def child_environment(self, inst):
        # The runner's own variables are not AFL++'s, which warns of them.
        env = {k: v for k, v in os.environ.items() if k not in ("AFL_OUT", "AFL_HOST")}
        env.update(inst.env)
        env.update((k, os.environ[k]) for k in mix.CALLERS_OWN if k in os.environ)
        return env

    def record_run(self):
        # Campaigns on several nodes (fuzz/slurm/campaign.sbatch) run into one
        # directory at once: each takes its run's number, and later rewrites
        # its own entry, under the manifest's lock, the others' entries as
        # the file has them.
        with locks.Lock(self.path(MANIFEST_LOCK)):
            self.manifest = manifest.load(self.opts.out)
            self.run_entry = {
                "run": len(self.manifest["runs"]) + 1, "host": self.opts.host, "started": time.time(), "ended": None,
                "seconds": self.opts.seconds, "jobs": self.opts.jobs, "pinned": self.pinned_key,
                "tree": self.opts.root, "status": None, "instances": []}
            self.manifest["runs"].append(self.run_entry)
            manifest.save(self.opts.out, self.manifest)

    def save_manifest(self, status=None):
        if self.run_entry is None:
            return
        self.run_entry["instances"] = [{
            "name": i.name, "engine": i.engine, "role": i.member.role if i.member else None, "target": i.target,
            "build": i.build, "argv": i.argv,
            "cwd": i.cwd, "env": i.env, "core": i.core, "host": self.opts.host, "started": i.started, "log": i.log,
            "exit": i.exit} for i in self.instances if i.started is not None] + [{
            # Recorded as an instance of its engine, whose findings it keeps
            # as an AFL++ instance does.
            "name": c.name, "engine": afl_engine.NAME, "role": c.member.role, "target": c.member.target,
            "build": c.member.build, "argv": c.argv(), "cwd": c.scratch, "env": {},
            "core": None, "host": self.opts.host, "started": c.started, "log": os.path.join(c.name, "check.log"),
            "exit": c.exit} for c in self.checks if c.started is not None]
        if status is not None:
            self.run_entry["ended"] = time.time()
            self.run_entry["status"] = status
        with locks.Lock(self.path(MANIFEST_LOCK)):
            self.manifest = manifest.load(self.opts.out)
            runs = self.manifest["runs"]
            mine = [k for k, r in enumerate(runs)
                    if (r.get("run"), r.get("host")) == (self.run_entry["run"], self.opts.host)]
            if mine:
                runs[mine[0]] = self.run_entry
            else:
                runs.append(self.run_entry)
            manifest.save(self.opts.out, self.manifest)

    def fuzz(self):
        """Waits for every process, with a status line every interval."""
        self.started = time.time()
        self.ticker = threading.Thread(target=self.tick, name="status", daemon=True)
        self.ticker.start()
        running = [i for i in self.instances if i.proc is not None]
        while running:
            self.group.wait([i.proc for i in running], timeout=0.5)
            now = time.time()
            for inst in running:
                if inst.proc.poll() is not None:
                    inst.ended = now
            running = [i for i in running if i.ended is None]
        # What the fuzzers queued last.
        self.stop_checks()
        self.stop_ticker()
        self.steps.add("fuzzing", time.time() - self.started)

    def stop_checks(self):
        for check in self.checks:
            check.finish()

    def scratch(self, inst):
        # A host's own: the hosts of a Slurm job share the campaign, and their
        # libFuzzer workers' names.
        return self.path(SCRATCH, self.opts.host, inst.name)

    def remove_scratch(self):
        """The engines' scratch directories of this run, once every process has ended."""
        for inst in self.instances:
            shutil.rmtree(self.scratch(inst), ignore_errors=True)
        for check in self.checks:
            shutil.rmtree(check.scratch, ignore_errors=True)
        for directory in (self.path(SCRATCH, self.opts.host), self.path(SCRATCH)):
            try:
                os.rmdir(directory)
            except OSError:
                pass

    def stop_ticker(self):
        """Stops the status lines and the StatsD listener (its figures stay)."""
        if self.ticker is not None:
            self.ticker_stop.set()
            self.ticker.join()
            self.ticker = None
        if self.listener is not None:
            self.listener.close()

    # ---- figures

    def this_run(self, inst):
        """What a process logged in this run: the logs grow from run to run."""
        try:
            with open(self.path(inst.log), "rb") as f:
                f.seek(inst.log_start)
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def lf_status(self, inst):
        """The figures of a libFuzzer worker's last status line of this run."""
        return lf_engine.figures(tail(self.path(inst.log), inst.log_start).decode("utf-8", "replace"))

    def lf_rate(self, inst):
        """A libFuzzer worker's executions a second over this run."""
        return lf_engine.rate(self.lf_status(inst), (inst.ended or time.time()) - (inst.started or time.time()))

    def finding_files(self, instances=None):
        """{path: (inode, mtime, Finding)} of every finding in the campaign:
        the crashes/ and hangs/ of each AFL++ instance (not those a resumed
        instance moved to crashes.DATE/), or of the named ones only (not
        another host's, which a sync brings in), and the libFuzzer artifacts."""
        try:
            tops = os.listdir(self.opts.out) if instances is None else instances
        except OSError:
            tops = []
        listed = [f for top in tops for f in afl_engine.findings(self.path(top)) if f.moved is None]
        found = {}
        for f in listed + lf_engine.findings(self.opts.lf_dir):
            try:
                st = os.stat(f.path)
            except OSError:
                continue
            found[f.path] = (st.st_ino, st.st_mtime_ns, f)
        return found

    def findings(self):
        """This run's findings: {instance name or LIBFUZZER: [crashes, hangs]}.
        A file counts when it was not there before the run, or was written
        again (libFuzzer names an artifact by its content)."""
        counts = {}
        lf_dir = os.path.normpath(self.opts.lf_dir)
        for path, seen in self.finding_files([i.name for i in self.instances if i.engine == "afl"]
                                             + [c.name for c in self.checks]).items():
            if self.earlier.get(path) == seen:
                continue
            directory = os.path.dirname(path)
            if os.path.normpath(directory) == lf_dir:
                who = LIBFUZZER
            else:
                who = os.path.basename(os.path.dirname(directory))
            counts.setdefault(who, [0, 0])[seen[2].hang] += 1
        return counts

    def afl_stats(self, inst):
        """The freshest figures of an AFL++ instance; its own file once it has ended."""
        if not self.ended and self.listener is not None:
            figures = self.listener.figures(inst.name)
            if figures is not None:
                return figures
        return afl_engine.figures(self.path(inst.name))

    def afl(self):
        return [i for i in self.instances if i.engine == "afl" and i.started is not None]

    def libfuzzer(self):
        return [i for i in self.instances if i.engine == "libfuzzer" and i.started is not None]

    def totals(self):
        """crashes and hangs of this run; corpus and edges, the largest of an
        AFL++ instance (libFuzzer counts in other units)."""
        found = self.findings()
        crashes = sum(c for c, _ in found.values())
        hangs = sum(h for _, h in found.values())
        corpus = edges = 0
        for inst in self.afl():
            s = self.afl_stats(inst)
            corpus = max(corpus, int(afl_engine.number(s, "corpus_count")))
            edges = max(edges, int(afl_engine.number(s, "edges_found")))
        return crashes, hangs, corpus, edges

    def afl_executions(self):
        """Executions of this run by the AFL++ instances, counted from the first
        figure each sent: a resumed instance's count carries its earlier runs."""
        total = 0
        for inst in self.afl():
            figures = self.listener.figures(inst.name) if self.listener is not None else None
            if figures:
                total += afl_engine.number(figures, "execs_done") - afl_engine.number(figures, "first_execs_done")
        return total

    def tick(self):
        last_execs, last_time = 0, self.started
        while not self.ticker_stop.wait(self.opts.interval):
            crashes, hangs, corpus, edges = self.totals()
            total, now = self.afl_executions(), time.time()
            rate = int((total - last_execs) / max(now - last_time, 1e-3)
                       + sum(self.lf_rate(i) for i in self.libfuzzer()))
            last_execs, last_time = total, now
            say("%ds: %d execs/s, corpus %d, edges %d, crashes %d, hangs %d"
                % (now - self.started, rate, corpus, edges, crashes, hangs))

    def summary(self):
        """This run's figures, to summary.txt and standard output: a resumed
        instance's fuzzer_stats average over all its runs and count its
        earlier findings, so the rates are from the StatsD figures of this
        run where there are any and the findings are this run's files.
        Returns the number of this run's findings."""
        self.ended = True
        found = self.findings()
        rows = [SUMMARY_ROW % ("instance", "execs/s", "execs", "corpus", "edges", "crashes", "stability")]
        execs = 0.0
        for inst in self.instances:
            if inst.started is None:
                continue
            if inst.engine == "afl":
                s = afl_engine.figures(self.path(inst.name))
                live = self.listener.figures(inst.name) if self.listener is not None else None
                if live and "first_time" in live:
                    runs = int(afl_engine.number(live, "execs_done") - afl_engine.number(live, "first_execs_done"))
                    span = live["time"] - live["first_time"]
                    rate = "%.2f" % (runs / span if span > 0 else 0)
                else:
                    runs, rate = s.get("execs_done", "0"), s.get("execs_per_sec", "0")
                rows.append(SUMMARY_ROW % (inst.name, rate, runs, s.get("corpus_count", ""), s.get("edges_found", ""),
                                           found.get(inst.name, [0, 0])[0], s.get("stability", "")))
            else:
                # Its corpus and coverage are libFuzzer's own counts; the
                # workers share one directory of findings, counted once below.
                figures = self.lf_status(inst)
                rate = "%.2f" % self.lf_rate(inst)
                rows.append(SUMMARY_ROW % (inst.name, rate, figures.get("#", 0), figures.get("corp", ""),
                                           figures.get("cov", ""), "-", "-"))
            execs += float(rate) if re.fullmatch(r"[0-9.]+", str(rate)) else 0
        for check in self.checks:
            # Its executions are the fuzzers' entries again, not fuzzing.
            rows.append(SUMMARY_ROW % (check.name, "-", check.checked, "-", "-", found.get(check.name, [0, 0])[0], "-"))
        if self.libfuzzer():
            rows.append("libFuzzer findings: %d" % sum(found.get(LIBFUZZER, [0, 0])))
        crashes, hangs, corpus, edges = self.totals()
        rows.append("total: %.2f execs/s, corpus %d, edges %d, crashes %d, hangs %d" % (execs, corpus, edges, crashes,
                                                                                     hangs))
        text = "\n".join(rows) + "\n"
        self.summary_text = text
        atomic_file.write_atomically(self.path("summary.txt"), text)
        out(text.rstrip("\n"))
        return crashes + hangs

    # ---- the report

    def any_findings(self):
        """Whether the campaign holds a finding of any run: the report then
        lists every bucket, this run's marked as new."""
        if self.finding_files():
            return True
        # What a resume moved aside, of every instance in the campaign.
        return any(f.moved is not None for top in sorted(os.listdir(self.opts.out))
                   if os.path.isdir(self.path(top)) for f in afl_engine.findings(self.path(top)))

    def report(self, findings, note=None):
        """report/index.html: the summary, the coverage of everything found,
        afl-plot's graphs of the main instance and the findings' section of
        the triage, which lists every bucket of the campaign. With a note
        (the run was cut short) only the summary."""
        report = self.path("report")
        os.makedirs(report, exist_ok=True)
        plots = coverage = findings_section = ""
        triaged = None
        if note is None:
            plots = self.plots(report)
            coverage = self.coverage(report)
            if findings or self.any_findings():
                triaged = self.triage(report)
                if triaged == 0:
                    try:
                        with open(os.path.join(report, "findings-section.html"), encoding="utf-8") as f:
                            findings_section = f.read()
                    except OSError:
                        if os.path.exists(os.path.join(report, "findings.html")):
                            findings_section = '<p><a href="findings.html">The findings</a></p>'
                else:
                    say("fuzz/triage.sh failed; see %s" % os.path.join(report, "triage.log"))
        # summary.txt may still be an earlier run's, where this run's could not be made.
        summary = self.summary_text or "(no summary of this run)\n"
        page = index_page(self.opts.host, time.time(), self.opts.seconds, self.opts.afl_jobs, self.opts.lf_jobs,
                          self.opts.out, self.pinned_key, note, findings_section, summary,
                          None if note is not None else coverage, None if note is not None else plots)
        atomic_file.write_atomically(os.path.join(report, "index.html"), page)
        say("report in %s" % os.path.join(report, "index.html"))
        return triaged

    def triage(self, report):
        """fuzz/triage.sh on the campaign, its progress shown as it goes; its status."""
        log_path = os.path.join(report, "triage.log")
        with self.steps.step("triage", "triaging the findings (fuzz/triage.sh)") as step, \
                open(log_path, "w", encoding="utf-8") as log:
            def tick():
                lines = tail(log_path, 0, 4096).decode("utf-8", "replace").splitlines()
                if lines:
                    step.show(lines[-1].removeprefix("fuzz/triage.sh: ")[:100])

            # From the caller's directory: the paths it prints, which the
            # campaign passes on, are relative to it.
            status, _ = self.group.run([self.tree("fuzz", "triage.sh"), self.opts.out], stdout=log,
                                       stderr=subprocess.STDOUT, cwd=os.getcwd(), on_tick=tick)
        return status

    def plots(self, report):
        """afl-plot's graphs of the main instance, or a paragraph saying why there are none."""
        def none(why):
            say("no afl-plot graphs: %s" % why)
            return "<p>No graphs: %s.</p>" % html.escape(why)

        if not shutil.which("gnuplot"):
            return none("gnuplot is missing (Debian's gnuplot-nox)")
        log_path = os.path.join(report, "afl-plot.log")
        with self.steps.step("afl-plot", "plotting the main instance (afl-plot)"), \
                open(log_path, "w", encoding="utf-8") as log:
            status, _ = self.group.run(["afl-plot", self.path(self.opts.main), os.path.join(report, "plot")],
                                       stdout=log, stderr=subprocess.STDOUT, cwd=self.opts.root)
        if status == 0:
            return plot_images(report)
        with open(log_path, encoding="utf-8", errors="replace") as f:
            if "too little data" in f.read():
                return none("the campaign was too short for afl-plot, which needs about two minutes of data")
        return none("afl-plot failed; see %s" % log_path)

    def coverage(self, report):
        """The coverage of every instance's queue and the libFuzzer corpus, as
        a table of coverage.sh's figures per source."""
        queues = sorted(os.path.join(self.opts.out, d, "queue") for d in os.listdir(self.opts.out)
                        if os.path.isdir(os.path.join(self.opts.out, d, "queue")))
        if os.path.isdir(os.path.join(self.opts.lf_dir, "corpus")):
            queues.append(os.path.join(self.opts.lf_dir, "corpus"))
        inputs = sum(len(names) for q in queues for _d, _dirs, names in os.walk(q))
        log_path = os.path.join(report, "coverage.log")
        profiles = os.path.join(report, "coverage", "profiles")
        with self.steps.step("coverage", "measuring the coverage of %d inputs (fuzz/tools/coverage.sh)" % inputs) \
                as step, open(log_path, "w", encoding="utf-8") as log:
            def tick():
                try:
                    done = len(os.listdir(profiles))
                except OSError:
                    done = 0
                step.show("replayed %d of %d inputs" % (done, inputs) if done else "building the replayer")

            status, _ = self.group.run(["fuzz/tools/coverage.sh"] + queues, stdout=log, stderr=subprocess.STDOUT,
                                       cwd=self.opts.root, on_tick=tick,
                                       env=dict(os.environ, COVERAGE_OUT=os.path.join(report, "coverage")))
        if status != 0 and not os.path.exists(os.path.join(report, "coverage", "summary.txt")):
            return "<p>Coverage not measured: fuzz/tools/coverage.sh failed; see %s.</p>" % html.escape(log_path)
        with open(log_path, encoding="utf-8", errors="replace") as f:
            return coverage_table(f.read())

    def failures(self):
        """What made a process fail, not the sanitizer's report of a finding,
        which the triage has. True when one did. A libFuzzer worker's
        statuses of a finding are said as such, and are findings."""
        failed = False
        for check in self.checks:
            if check.failure is not None and atomic_file.is_disk_full(check.failure):
                raise check.failure  # said once by the run, as any write to a full disk
            if check.error is not None:
                failed = True  # said when it happened
                say("%s stopped short: %s" % (check.name, os.path.join(check.directory, "check.log")))
        for inst in self.instances:
            if inst.exit in (None, 0):
                continue
            finding = engines.module(inst.engine).exit_finding(inst.exit, self.this_run(inst))
            if finding is not None:
                say("%s found something: %s; the artifacts are in %s" % (inst.name, finding, self.opts.lf_dir))
                self.lf_found = True
                continue
            failed = True
            how = "exited with status %d" % inst.exit if inst.exit > 0 else "was killed by signal %d" % -inst.exit
            say("%s %s; %s" % (inst.name, how, self.path(inst.log)))
            reasons = [line for line in TERMINAL_CODES.sub("", self.this_run(inst)).splitlines()
                       if re.search(r"PROGRAM ABORT|Location :|ERROR: libFuzzer: (fuzz target exited|"
                                    r"out-of-memory \(malloc)", line)]
            for line in reasons[-3:]:
                try:
                    print("%s: %s" % (inst.name, line), file=sys.stderr, flush=True)
                except OSError:
                    pass
        return failed


def index_page(host, when, seconds, afl_jobs, lf_jobs, out, pinned_key, note, findings_section, summary, coverage,
               plots):
    """The text of report/index.html; coverage and plots None leave their
    sections out (a run cut short, which the note says)."""
    e = html.escape
    page = [
        '<!doctype html><html><head><meta charset="utf-8"><title>recdump campaign %s</title>' % e(host),
        "<style>body{font-family:sans-serif;max-width:72em;margin:2em auto}pre{background:#f4f4f4;padding:1em}"
        "td,th{padding:0 .5em;text-align:left}td.n{text-align:right}</style></head><body>",
        "<h1>recdump fuzzing campaign on %s</h1>" % e(host),
        "<p>%s, %ds, %d AFL++ instance(s) and %d libFuzzer worker(s), in <code>%s</code>; binaries in "
        "<code>pinned/%s</code></p>" % (time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(when)), seconds, afl_jobs,
                                        lf_jobs, e(out), e(pinned_key or "")),
    ]
    if note is not None:
        page.append("<p><strong>%s</strong></p>" % e(note))
    page += [findings_section, "<h2>Instances</h2><pre>", e(summary), "</pre>"]
    if coverage is not None:
        page += ["<h2>Coverage of the merged corpus</h2>", coverage,
                 '<p><a href="coverage/html/index.html">Line-by-line coverage report</a></p>']
    if plots is not None:
        page.append("<h2>The main instance over time</h2>" + plots)
    page.append("</body></html>")
    return "\n".join(page) + "\n"


def plot_images(report):
    """The graphs afl-plot left in report/plot/."""
    return "".join('<p><img src="plot/%s.png" alt="%s"></p>' % (png, png)
                   for png in ("high_freq", "low_freq", "exec_speed", "edges")
                   if os.path.exists(os.path.join(report, "plot", png + ".png")))


def write_index_again(campaign_dir):
    """report/index.html made again from what the campaign holds, for a
    triage that finds it missing or empty (a full disk): the manifest's
    newest run, summary.txt, coverage.log, the graphs in plot/ and the
    triage's findings-section.html. Returns its path."""
    report = os.path.join(campaign_dir, "report")
    newest = manifest.load(campaign_dir)["runs"][-1]

    def read(*parts):
        try:
            with open(os.path.join(report, *parts), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return None

    try:
        with open(os.path.join(campaign_dir, "summary.txt"), encoding="utf-8", errors="replace") as f:
            summary = f.read() or "(no summary of this run)\n"
    except OSError:
        summary = "(no summary of this run)\n"
    coverage_log = read("coverage.log")
    coverage = coverage_table(coverage_log) if coverage_log else "<p>Coverage not measured.</p>"
    plots = plot_images(report) or "<p>No graphs.</p>"
    # The processes: not the queue check, a thread of the runner's.
    run_engines = [i.get("engine") for i in newest.get("instances", []) if i.get("role") != mix.CHECKER]
    page = index_page(newest.get("host", ""), newest.get("ended") or newest.get("started") or time.time(),
                      newest.get("seconds", 0), run_engines.count("afl"), run_engines.count("libfuzzer"), campaign_dir,
                      newest.get("pinned"), "Made again by fuzz/triage.sh: the campaign's page was missing or empty.",
                      read("findings-section.html") or "", summary, coverage, plots)
    path = os.path.join(report, "index.html")
    atomic_file.write_atomically(path, page)
    return path


def coverage_table(log):
    """coverage.sh's "decoder (records.cpp): lines 100.00%, branches 98.50%
    (minimum 95%)" lines as an HTML table, one row a source."""
    rows = re.findall(r"^(.+?) \((\S+)\): lines (\S+), branches (\S+) \(minimum ([0-9.]+)%\)$", log, re.M)
    if not rows:
        return "<p>Coverage measured, but fuzz/tools/coverage.sh printed no figures.</p>"
    e = html.escape
    lines = ["<table><tr><th>Source</th><th>Lines</th><th>Branches</th></tr>"]
    for _label, source, line_cover, branch_cover, _minimum in rows:
        lines.append('<tr><td><code>%s</code></td><td class="n">%s</td><td class="n">%s</td></tr>'
                     % (e(source), e(line_cover), e(branch_cover)))
    lines.append("</table><p>%s: the minimum is %s%% of the lines and of the branches of each.</p>"
                 % (e(rows[0][0]), e(rows[0][4])))
    return "\n".join(lines)


def run(argv, environ, root):
    """The campaign; returns the exit status."""
    began = time.monotonic()
    opts = None
    try:
        opts = parse_options(argv, environ, root)
        claim_campaign_dir(opts.out)
        manifest.load(opts.out)  # an unreadable manifest stops the run before anything is built
        locks.user_lock_dir(environ)
    except HelpWanted:
        out(HELP)
        return 0
    except ArgumentError as e:
        say(str(e))
        print(USAGE + "\n(fuzz/run.sh --help says more)", file=sys.stderr)
        return 2
    except UsageError as e:
        say(str(e))
        return 2
    except (manifest.ManifestError, locks.LockDirError, OSError) as e:
        say("no space left on device in %s" % opts.out if atomic_file.is_disk_full(e) and opts else str(e))
        return 1
    if os.path.exists(os.path.join(opts.out, opts.main, "fuzzer_stats")):
        say("resuming the campaign in %s" % opts.out)
    group = processes.Supervisor(grace=GRACE_SECONDS)
    group.catch_signals()
    camp = Campaign(opts, group)
    status = None
    note = None
    full = []  # the full disk, once said

    def disk_full():
        if not full:
            full.append(True)
            say("no space left on device in %s" % opts.out)

    try:
        camp.prepare()
        camp.start_instances()
        camp.fuzz()
        findings = camp.summary()
        failed = camp.failures()
        findings += camp.lf_found
        triaged = camp.report(findings)
        if findings:
            say("findings, one line per cause (%s):" % camp.path("report", "findings.tsv"))
            if triaged is not None:
                try:
                    with open(camp.path("report", "triage.log"), encoding="utf-8", errors="replace") as f:
                        for line in f:
                            if line.startswith("finding: ") or re.match(r"fuzz/triage\.sh: [0-9]", line):
                                print(line.rstrip("\n"), file=sys.stderr, flush=True)
                except OSError:
                    pass
        # A triage that failed is an error even where it had only earlier
        # runs' findings to triage.
        status = 1 if findings or failed or triaged not in (None, 0) else 0
    except processes.Interrupted as e:
        status = e.status
        when = "after %ds of fuzzing" % (time.time() - camp.started) if camp.started else "while starting"
        note = "Ended by %s %s: no coverage and no triage; run fuzz/triage.sh on the campaign." % (
            signal_name(e.signum), when)
        say("ended by %s" % signal_name(e.signum))
    except CampaignError as e:
        status = 1
        note = "Stopped by an error: %s" % e
        say(str(e))
    except Exception as e:  # noqa: BLE001 - any error still ends every process and records the run
        status = 1
        if atomic_file.is_disk_full(e):
            note = "Stopped: no space left on device."
            disk_full()
        else:
            note = "Stopped by an error: %r" % e
            say("error: %r" % e)
            traceback.print_exc()
    finally:
        # Every process of the campaign ends with it, whatever ended the run.
        camp.stop_ticker()
        group.stop_all()
        camp.stop_checks()
        camp.remove_scratch()
    if note is not None and camp.run_entry is not None:
        # What ran, recorded even when the run was cut short; on a full disk
        # each write leaves the last good copy, and the disk is said once.
        # A summary already made (the run was cut short in the triage, say)
        # is not printed again.
        steps = ([] if camp.summary_text is not None else [camp.summary]) + [lambda: camp.report(0, note)]
        for step in steps:
            try:
                step()
            except Exception as e:  # noqa: BLE001
                if atomic_file.is_disk_full(e):
                    disk_full()
                else:
                    say("could not write the summary of what ran: %r" % e)
    try:
        camp.save_manifest(status)
    except OSError as e:
        if atomic_file.is_disk_full(e):
            disk_full()
        else:
            say("could not record the run in the manifest: %s" % e)
        status = status or 1
    if camp.steps.taken:
        say(camp.steps.timings(time.monotonic() - began))
    return status


def signal_name(signum):
    return signal.Signals(signum).name


def main():
    root = tree_layout.ROOT
    sys.exit(run(sys.argv[1:], os.environ, root))


if __name__ == "__main__":
    main()
