"""Stand-ins for what a campaign runs, so that its tests take seconds: afl-fuzz,
a libFuzzer target (fork mode, with a worker and its child), the builds,
cmake, coverage.sh, triage.sh and afl-plot.

Every stand-in writes FAKE_STATE/pids/PID.ROLE for itself and for each
process it starts, so that a test can tell whether any of them outlived the
campaign. They behave as the engines do where the runner depends on it
(afl-fuzz sends StatsD figures and writes fuzzer_stats; libFuzzer prints its
status lines; the forkserver-like child of afl-fuzz runs in a session of its
own), and badly where a test asks them to, through FAKE_* variables:

    FAKE_AFL_FAIL=NAME      that afl-fuzz instance aborts at once
    FAKE_AFL_IGNORE_TERM=1  afl-fuzz ignores SIGTERM (only SIGKILL ends it)
    FAKE_AFL_CRASH=NAME     that afl-fuzz instance saves a crash
    FAKE_AFL_FILL=NAME      that afl-fuzz instance fills the file system, and aborts
    FAKE_SYNCED_CRASH=1     another host's main instance, with a crash, comes in
    FAKE_BUILD_SLEEP=S      every build step sleeps S seconds, with a child
    FAKE_BUILD_FAIL=DIR     the build of DIR fails
    FAKE_BUILD_PERCENT=1    a sleeping build prints make's percentages
    FAKE_LF_BROKEN=1        the libFuzzer targets built cannot be executed
    FAKE_LF_CRASH=1         the libFuzzer target writes a crash artifact
    FAKE_LF_EXIT=N          the libFuzzer target ends with status N, as its last job
    FAKE_LF_BROKEN_DICT=1   the libFuzzer target stops at once, as on a bad dictionary
    FAKE_TRIAGE_SLEEP=S     triage.sh sleeps S seconds, with a child
    FAKE_TRIAGE_EXIT=N      triage.sh ends with status N
    FAKE_VARIANT=N          the builds make other bytes
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

STATE = os.environ.get("FAKE_STATE", "")
# What the real programs print (data/campaign/README.md).
RECORDED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "campaign")


def note_pid(pid, role):
    os.makedirs(os.path.join(STATE, "pids"), exist_ok=True)
    with open(os.path.join(STATE, "pids", "%d.%s" % (pid, role)), "w") as f:
        f.write(" ".join(sys.argv))


def record(name, text):
    with open(os.path.join(STATE, name), "a") as f:
        f.write(text + "\n")


def child(role, new_session=False):
    proc = subprocess.Popen(["sleep", "1000"], start_new_session=new_session, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    note_pid(proc.pid, role)
    return proc


def option(argv, flag, default=None):
    return argv[argv.index(flag) + 1] if flag in argv else default


def afl_fuzz(argv):
    name = option(argv, "-M") or option(argv, "-S")
    out = option(argv, "-o")
    seconds = float(option(argv, "-V", "1"))
    target = argv[argv.index("--") + 1]
    note_pid(os.getpid(), "afl-fuzz")
    with open(os.path.join(STATE, "argv-%s.json" % name), "w") as f:
        json.dump(argv, f)
    if os.environ.get("FAKE_AFL_FAIL") == name:
        # afl-fuzz 4.04c's abort, its colours and all.
        with open(os.path.join(RECORDED, "afl-fuzz", "abort-1.log"), "rb") as f:
            sys.stdout.buffer.write(f.read())
        sys.exit(1)
    if not (os.path.isfile(target) and os.access(target, os.X_OK)):
        print("[-] PROGRAM ABORT : target %s not found" % target)
        sys.exit(1)
    os.makedirs(os.path.join(out, name, "queue"), exist_ok=True)
    # Resumed in place, afl-fuzz moves the crashes and hangs it had to
    # crashes.DATE/ and hangs.DATE/, and its saved_crashes and saved_hangs
    # go on from the earlier runs' counts.
    earlier = read_stats(os.path.join(out, name, "fuzzer_stats"))
    stamp = time.strftime("%Y-%m-%d-%H:%M:%S")
    for sub in ("crashes", "hangs"):
        d = os.path.join(out, name, sub)
        if os.path.isdir(d) and os.listdir(d):
            os.rename(d, "%s.%s" % (d, stamp))
        os.makedirs(d, exist_ok=True)
    saved = [int(earlier.get("saved_crashes", 0)), int(earlier.get("saved_hangs", 0))]
    if os.environ.get("FAKE_AFL_CRASH") == name:
        with open(os.path.join(out, name, "crashes", "id:000000,sig:06,src:000000,time:10,execs:5,op:havoc,rep:1"),
                  "wb") as f:
            f.write(b"\x02\xa5")
        saved[0] += 1
    if os.environ.get("FAKE_AFL_WRONG_OUTPUT") == name:
        # An entry whose output only the differential target sees is wrong.
        with open(os.path.join(out, name, "queue", "id:000001,src:000000,time:3,execs:20,op:havoc,rep:2"),
                  "wb") as f:
            f.write(b"wrong output")
    if os.environ.get("FAKE_SYNCED_CRASH") and name.startswith("main-"):
        # Another host's main instance, with a crash, as fuzz/tools/sync.sh brings it in.
        other = os.path.join(out, "main-otherhost", "crashes")
        os.makedirs(other, exist_ok=True)
        with open(os.path.join(other, "id:000000,sig:11,src:000000,time:5,execs:9,op:havoc,rep:2"), "wb") as f:
            f.write(b"\x03")
    child("afl-child")
    # afl-fuzz puts its fork server in a session of its own.
    child("forkserver", new_session=True)
    execs = [0]

    def write_stats():
        with open(os.path.join(out, name, "fuzzer_stats"), "w") as f:
            f.write("execs_done        : %d\nexecs_per_sec     : 1000.00\ncorpus_count      : 7\n"
                    "edges_found       : 42\nsaved_crashes     : %d\nsaved_hangs       : %d\n"
                    "stability         : 100.00%%\n" % (execs[0], saved[0], saved[1]))

    def on_term(_signum, _frame):
        write_stats()
        sys.exit(0)

    signal.signal(signal.SIGTERM, signal.SIG_IGN if os.environ.get("FAKE_AFL_IGNORE_TERM") else on_term)
    write_stats()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    port = int(os.environ.get("AFL_STATSD_PORT", "0"))
    banner = option(argv, "-T", name)
    start = time.time()
    while time.time() - start < seconds:
        # 1000 executions a second, sent as afl-fuzz sends them.
        execs[0] = int((time.time() - start) * 1000) + 5000
        if port:
            lines = ["fuzzing.%s:%d|g|#banner:%s,afl_version:++fake" % (k, v, banner)
                     for k, v in (("execs_done", execs[0]), ("corpus_count", 7), ("edges_found", 42),
                                  ("saved_crashes", saved[0]), ("saved_hangs", saved[1]))]
            sock.sendto("\n".join(lines).encode(), ("127.0.0.1", port))
        if os.environ.get("FAKE_AFL_FILL") == name:
            fill(os.path.join(out, name, "queue", "id:000001,fill"))
        time.sleep(0.1)
    write_stats()


def fill(path):
    """Writes until the file system is full, then aborts as afl-fuzz does on a short write."""
    try:
        with open(path, "wb") as f:
            while True:
                f.write(b"\0" * 65536)
                f.flush()
    except OSError as e:
        print("[-] PROGRAM ABORT : Short write to %s\n         OS message : %s" % (path, e.strerror), flush=True)
        os._exit(1)


def read_stats(path):
    stats = {}
    try:
        with open(path) as f:
            for line in f:
                key, _, value = line.partition(":")
                stats[key.strip()] = value.strip()
    except OSError:
        pass
    return stats


def libfuzzer(argv):
    def flag(name, default=""):
        return next((a.split("=", 1)[1] for a in argv if a.startswith("-%s=" % name)), default)

    if "--worker" in argv:
        # libFuzzer stops at a dictionary it cannot read.
        if flag("dict") and not os.path.isfile(flag("dict")):
            print("ParseDictionaryFile: file does not exist or is empty")
            sys.exit(1)
        # A job's one corpus is its directory in TMPDIR; a path that the
        # shell split is no directory, and the job fails at once.
        corpora = [a for a in argv[argv.index("--worker") + 1:] if not a.startswith("-")]
        if len(corpora) != 1 or not os.path.isdir(corpora[0]):
            print("ERROR: the job's corpus %s is not one directory" % corpora)
            sys.exit(1)
        note_pid(os.getpid(), "lf-worker")
        if os.environ.get("FAKE_LF_CRASH"):
            with open(flag("artifact_prefix") + "crash-0123456789abcdef", "wb") as f:
                f.write(b"\x02\xa5")
        child("lf-worker-child")
        time.sleep(1000)
        return
    note_pid(os.getpid(), "libfuzzer")
    seconds = float(flag("max_total_time", "1"))
    if os.environ.get("FAKE_LF_BROKEN_DICT"):
        # As libFuzzer stops at a dictionary it cannot parse, before fuzzing.
        print("ParseDictionaryFile: error in line 1\n                \"\\x0\"")
        sys.exit(1)
    # Fork mode keeps its jobs' corpora in TMPDIR, and leaves them there when
    # it is killed.
    temp = os.path.join(os.environ.get("TMPDIR", "/tmp"), "libFuzzerTemp.FuzzWithFork%d.dir" % os.getpid())
    os.makedirs(os.path.join(temp, "C1"))
    print("INFO: -fork=1: 2 seed inputs, starting to fuzz in %s" % temp, flush=True)
    # Fork mode runs each job through the shell, its flags and its paths in
    # TMPDIR unquoted, as libFuzzer's FuzzerFork.cpp does: the job's corpus
    # and log are in the temporary directory.
    job = " ".join([sys.argv[0]] + [a for a in argv if a.startswith("-") and not a.startswith("-fork=")]
                   + ["-features_dir=" + os.path.join(temp, "F1"), "--worker", os.path.join(temp, "C1"),
                      ">" + os.path.join(temp, "1.log"), "2>&1"])
    worker = subprocess.Popen(job, shell=True, stdin=subprocess.DEVNULL)
    start = time.time()
    n = 0
    while time.time() - start < seconds:
        n += 1
        # 500 executions a second, and its status lines as fork mode prints
        # them (tests/fuzzkit/data/libfuzzer/): the exec/s of a job cut short
        # is 0.
        elapsed = time.time() - start
        print("#%d: cov: 10 ft: 20 corp: 5 exec/s 0 oom/timeout/crash: 0/0/0 time: %ds job: %d dft_time: 0"
              % (int(elapsed) * 500, int(elapsed), n), flush=True)
        time.sleep(0.2)
    # Its status is its last job's: 77 where libFuzzer caught that job's
    # input, 1 where the job failed.
    status = int(os.environ.get("FAKE_LF_EXIT", "0"))
    if worker.poll():
        status = worker.returncode
    print("INFO: fuzzed for %d seconds, wrapping up soon" % seconds, flush=True)
    print("INFO: exiting: %d time: %ds" % (status, seconds), flush=True)
    shutil.rmtree(temp)
    sys.exit(status)


def fake_binary(path, role, variant):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    shebang = "#!/nonexistent/interpreter" if role == "libfuzzer" and os.environ.get("FAKE_LF_BROKEN") \
        else "#!" + sys.executable
    with open(path, "w") as f:
        f.write("%s\n# variant %s\nimport sys\nsys.path.insert(0, %r)\nimport fake_engines\n"
                "fake_engines.main([%r] + sys.argv[1:])\n" % (shebang, variant, os.path.dirname(__file__), role))
    os.chmod(path, 0o755)


def build(argv):
    """build harness DIR [options] | build harness-target DIR TARGET | build libfuzzer OUT"""
    kind, directory = argv[0], argv[1]
    record("builds.log", "%s %s %s CMPLOG=%s CXXFLAGS=%s" % (kind, directory, " ".join(argv[2:]),
                                                             os.environ.get("AFL_LLVM_CMPLOG", ""),
                                                             os.environ.get("CXXFLAGS", "")))
    sleep = float(os.environ.get("FAKE_BUILD_SLEEP", "0"))
    if sleep:
        note_pid(os.getpid(), "build")
        child("build-child")
        if os.environ.get("FAKE_BUILD_PERCENT"):
            # As make says how far it is.
            for percent in (25, 50):
                print("[ %d%%] Building CXX object src/CMakeFiles/recdump_core.dir/records.cpp.o" % percent, flush=True)
                time.sleep(sleep / 2)
        else:
            time.sleep(sleep)
    if os.environ.get("FAKE_BUILD_FAIL") == os.path.basename(directory):
        print("fake-compiler: error: cannot build %s" % directory, file=sys.stderr)
        sys.exit(1)
    variant = os.environ.get("FAKE_VARIANT", "1")
    if kind == "harness-target":
        fake_binary(os.path.join(directory, argv[2]), "check" if argv[2].endswith("_check") else "target", variant)
    elif kind == "harness":
        fake_binary(os.path.join(directory, "recdump_fuzzer"), "target", variant)
        fake_binary(os.path.join(directory, "recdump"), "target", variant)
    else:
        for target in ("recdump_fuzzer", "recdump_diff_fuzzer", "recasm_listing_fuzzer",
                       "recdump_round_trip_fuzzer", "recdump_structured_fuzzer"):
            fake_binary(os.path.join(directory, target), "libfuzzer", variant)


def cmake(argv):
    # cmake --build DIR --target recasm record_mutator_so
    directory = argv[argv.index("--build") + 1]
    record("builds.log", "cmake %s" % " ".join(argv))
    fake_binary(os.path.join(directory, "recasm"), "target", os.environ.get("FAKE_VARIANT", "1"))
    if "record_mutator_so" in argv:
        fake_binary(os.path.join(directory, "record_mutator.so"), "target", os.environ.get("FAKE_VARIANT", "1"))


def triage(argv):
    record("triage.log", " ".join(argv))
    record("triage-cwd.log", os.getcwd())
    sleep = float(os.environ.get("FAKE_TRIAGE_SLEEP", "0"))
    if sleep:
        note_pid(os.getpid(), "triage")
        child("triage-child")
        time.sleep(sleep)
    report = os.path.join(argv[0], "report")
    os.makedirs(report, exist_ok=True)
    with open(os.path.join(report, "findings-section.html"), "w") as f:
        f.write("<h2>Findings</h2>")
    print("finding: fake-bucket crash in fake.cpp:1")
    sys.exit(int(os.environ.get("FAKE_TRIAGE_EXIT", "0")))


def coverage(argv):
    record("coverage.log", " ".join(argv))
    # What the real one prints (tests/fuzzkit/data/campaign/coverage.log),
    # with a profile a replayed input, as it makes them.
    out = os.environ["COVERAGE_OUT"]
    os.makedirs(os.path.join(out, "profiles"), exist_ok=True)
    inputs = [os.path.join(d, n) for top in argv for d, _, names in os.walk(top) for n in names]
    for i, _ in enumerate(inputs):
        open(os.path.join(out, "profiles", "%d.profraw" % i), "w").close()
    with open(os.path.join(out, "summary.txt"), "w") as f:
        f.write("TOTAL\n")
    with open(os.path.join(RECORDED, "coverage.log")) as f:
        sys.stdout.write(f.read().replace("COVERAGE_OUT", out))


def afl_plot(_argv):
    with open(os.path.join(RECORDED, "afl-plot-too-little-data.log")) as f:
        sys.stdout.write(f.read())
    sys.exit(1)


def target(_argv):
    sys.exit(0)


def check(_argv):
    # The queue check's driver: it dies on a wrong output, as the
    # differential target aborts.
    if os.environ.get("FAKE_CHECK_BROKEN"):
        print("fake-check: cannot start", file=sys.stderr)
        sys.exit(1)
    print("ready", flush=True)
    for size in sys.stdin.buffer:
        if sys.stdin.buffer.read(int(size)).startswith(b"wrong"):
            os.kill(os.getpid(), signal.SIGABRT)
        print("ok", flush=True)


ROLES = {"afl-fuzz": afl_fuzz, "libfuzzer": libfuzzer, "build": build, "cmake": cmake, "triage": triage,
         "coverage": coverage, "afl-plot": afl_plot, "target": target, "check": check}


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    ROLES[argv[0]](argv[1:])


if __name__ == "__main__":
    main()
