"""Stand-ins for the engines and builds, so that the runner's own behaviour
is tested in seconds: a tree that git knows, a builder that writes scripts
for binaries, and an afl-fuzz on PATH.

A fake harness fails on an input holding "BOOM" in a tree whose decoder
holds "faulty", and on one holding "ALWAYS" in any tree. The fake engines
find the bytes of $FAKE_FINDING; each leaves behind a process of its own
session that ignores SIGTERM, as a fork server's target can."""
import os
import subprocess
import sys
import textwrap

from fuzzkit.bench import fault_builds as bench_builds
from fuzzkit.bench import canary

PYTHON = sys.executable

HARNESS = textwrap.dedent('''\
    #!{python}
    import os, sys, time
    tree = {tree!r}
    faulty = "faulty" in open(os.path.join(tree, "src/records.cpp")).read()
    files = [a for a in sys.argv[1:] if not a.startswith("-")]
    fuzzing = any(a.startswith("-max_total_time=") for a in sys.argv[1:])
    if not fuzzing:
        for f in files:
            data = open(f, "rb").read()
            if b"ALWAYS" in data or (faulty and b"BOOM" in data):
                print("==1==ERROR: AddressSanitizer: fake", flush=True)
                sys.exit(1)
        sys.exit(0)
    # As libFuzzer: its banner, a finding after a while, an artifact.
    {leftover}
    prefix = [a for a in sys.argv if a.startswith("-artifact_prefix=")][0].split("=", 1)[1]
    limit = int([a for a in sys.argv if a.startswith("-max_total_time=")][0].split("=", 1)[1])
    print("INFO: Seed: 1", flush=True)
    finding = os.environ.get("FAKE_FINDING")
    # Well after afl-fuzz's fake (0.3 s), so that the order of the two holds
    # on a loaded machine.
    time.sleep(0.9)
    if finding and 0.9 < limit:
        open(prefix + "crash-1", "w").write(finding)
        print("==1==ERROR: AddressSanitizer: fake", flush=True)
        sys.exit(1)
    time.sleep(max(0, limit - 0.9))
    print("Done 1 runs in %d second(s)" % limit, flush=True)
''')

# A process that outlives its parent in a session of its own, deaf to SIGTERM.
LEFTOVER = ('import subprocess; subprocess.Popen([sys.executable, "-c", '
            '"import os, signal, time; os.setsid(); signal.signal(signal.SIGTERM, signal.SIG_IGN); time.sleep(600)", '
            '"fake-leftover", {marker!r}])')

AFL_FUZZ = textwrap.dedent('''\
    #!{python}
    import os, subprocess, sys, time
    args = sys.argv[1:]
    out = args[args.index("-o") + 1]
    limit = int(args[args.index("-V") + 1])
    if os.environ.get("FAKE_AFL_FAIL"):
        print("[-] PROGRAM ABORT : fake failure", flush=True)
        sys.exit(1)
    {leftover}
    main = os.path.join(out, args[args.index("-M") + 1])
    os.makedirs(os.path.join(main, "crashes"))
    open(os.path.join(main, "fuzzer_stats"), "w").write("execs_done : 1\\n")
    open({started!r}, "w").write("started\\n")
    finding = os.environ.get("FAKE_FINDING")
    # $FAKE_CANARY "R,T": the fault reached R s and triggered T s after the
    # start (T empty: never), written into the trial's canary record.
    record, canary_at = os.environ.get("BUGBENCH_CANARY_RECORD"), os.environ.get("FAKE_CANARY")
    if record and canary_at:
        import struct
        begun = time.time()
        with open(record, "r+b") as f:
            for offset, at in zip((16, 24), canary_at.split(",")):
                if at:
                    f.seek(offset)
                    f.write(struct.pack("=Q", int((begun + float(at)) * 1e9)))
    time.sleep(0.3)
    if finding:
        open(os.path.join(main, "crashes", "id:000000,sig:11,src:000000,time:1500,execs:9,op:havoc,rep:2"),
             "w").write(finding)
    time.sleep(limit)
''')


# As fuzz/run.sh T 2 lays a campaign out: an AFL++ instance logging to
# NAME.log and a libFuzzer worker to NAME-HOST.log at the top of AFL_OUT, and
# a report after the fuzzers that takes a while. $FAKE_KIT: "full" (both run
# their time), "all-die" (the campaign fails as soon as it starts),
# "worker-dies" (the worker stops after a second, as one refused at its
# start would).
CAMPAIGN = textwrap.dedent('''\
    #!{python}
    import json, os, sys, time
    out, limit, mode = os.environ["AFL_OUT"], int(sys.argv[1]), os.environ.get("FAKE_KIT", "full")
    main = os.path.join(out, "main-bench")
    os.makedirs(os.path.join(main, "crashes"))
    started = [{{"name": n, "started": time.time()}} for n in ("main-bench", "lf0-recdump_diff_fuzzer")]
    open(os.path.join(out, "manifest.json"), "w").write(json.dumps({{"runs": [{{"instances": started}}]}}))
    open(os.path.join(main, "fuzzer_setup"), "w").write("setup\\n")
    tuned = {{k: os.environ.get(k) for k in ("WORKER_TIMEOUT", "AFL_HANG_TMOUT")}}
    open(os.path.join(out, "tuned.json"), "w").write(json.dumps(tuned))
    open(os.path.join(out, "main-bench.log"), "w").write("fuzzing\\n")
    worker = open(os.path.join(out, "lf0-recdump_diff_fuzzer-bench.log"), "w")
    if mode == "all-die":
        sys.exit(1)  # at once: the benchmark may never see it running
    ran = 1 if mode == "worker-dies" else limit
    time.sleep(1)
    worker.write("#1: cov: 1 ft: 1 corp: 1 exec/s 1 oom/timeout/crash: 0/0/0 time: 1s job: 1 dft_time: 0\\n")
    worker.flush()
    time.sleep(max(0, limit - 1))
    worker.write("INFO: exiting: 0 time: %ds\\n" % ran)
    worker.close()
    open(os.path.join(main, "fuzzer_stats"), "w").write("run_time          : %d\\n" % limit)
    time.sleep(8)  # the report: stopped by the benchmark, which needs none
    sys.exit(1 if mode == "worker-dies" else 0)
''')


def write_script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


class FakeBuilder:
    def __init__(self, marker, fail=False):
        self.marker = marker
        self.fail = fail

    def build(self, tree, kind, dest, log, jobs, supervisor, extra_env=None):
        with open(log, "w") as f:
            f.write("fake build of %s\n" % kind)
        if self.fail:
            return False
        leftover = LEFTOVER.format(marker=self.marker)
        for target in ("recdump_fuzzer", "recdump_diff_fuzzer"):
            write_script(os.path.join(dest, target), HARNESS.format(python=PYTHON, tree=tree, leftover=leftover))
        return True


def make_tree(base):
    """A tree that git knows, with a decoder, seeds and a dictionary; a fault
    of it; and a directory of fake tools."""
    repo = os.path.join(base, "repo")
    # (The canary's runtime is the real one: the benchmark compiles it for a fault's builds.)
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", canary.SOURCE)) as f:
        runtime = f.read()
    for rel, text in [("src/records.cpp", "ok\n"), ("fuzz/data/corpus/seed", "seed\n"), (canary.SOURCE, runtime),
                      ("fuzz/data/records.dict", 'type="\\x01"\n')]:
        os.makedirs(os.path.dirname(os.path.join(repo, rel)), exist_ok=True)
        with open(os.path.join(repo, rel), "w") as f:
            f.write(text)
    os.makedirs(os.path.join(repo, "fuzz"), exist_ok=True)
    write_script(os.path.join(repo, "fuzz", "run.sh"), CAMPAIGN.format(python=PYTHON))
    git = ["git", "-C", repo, "-c", "user.name=t", "-c", "user.email=t@t"]
    subprocess.run(["git", "init", "-q", repo], check=True)
    subprocess.run(git + ["add", "."], check=True)
    subprocess.run(git + ["commit", "-qm", "tree"], check=True)
    faults = os.path.join(base, "faults")
    os.makedirs(faults)
    with open(os.path.join(faults, "boom.patch"), "w") as f:
        f.write(make_patch(repo, {"src/records.cpp": "faulty\n"}, "Fault: BOOM crashes"))
    os.makedirs(os.path.join(base, "fake-state"))
    tools = os.path.join(base, "bin")
    os.makedirs(tools)
    marker = os.path.join(base, "marker")
    write_script(os.path.join(tools, "afl-fuzz"), AFL_FUZZ.format(
        python=PYTHON, started=os.path.join(base, "fake-state", "afl-started"), leftover=LEFTOVER.format(marker=marker)))
    return repo, faults, tools, marker


def make_patch(repo, changes, header):
    """A fault's patch text: HEADER, then git diff of REPO with CHANGES
    ({path: new text}) made, which are then undone."""
    git = ["git", "-C", repo]
    for rel, text in changes.items():
        with open(os.path.join(repo, rel), "w") as f:
            f.write(text)
    patch = subprocess.run(git + ["diff"], check=True, capture_output=True, text=True).stdout
    subprocess.run(git + ["checkout", "-q", "--"] + list(changes), check=True)
    return header + "\n\n" + patch


def processes_with(marker):
    """Live processes whose command line holds MARKER."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                cmdline = f.read()
            with open("/proc/%s/stat" % name) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if marker.encode() in cmdline and state != "Z":
            found.append(int(name))
    return found


class SlowBuilder(bench_builds.Builder):
    """A build that takes a minute, run as the real builds are."""

    def __init__(self, marker):
        self.marker = marker

    def commands(self, tree, kind, dest, jobs):
        return [([PYTHON, "-c", "import time; time.sleep(60)", self.marker], dict(os.environ))]
