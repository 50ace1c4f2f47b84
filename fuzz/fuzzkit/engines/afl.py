"""How the kit runs afl-fuzz, shared by the campaign and the benchmark's
trials, so that a benchmark measures AFL++ as the campaign runs it."""

# No UI, and none of the start-up checks (CPU frequency scaling, core dump
# handling) that a container cannot satisfy.
QUIET_ENV = {
    "AFL_NO_UI": "1",
    "AFL_SKIP_CPUFREQ": "1",
    "AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES": "1",
    "AFL_QUIET": "1",
}

# AFL++ 4.04c runs the target, not the binary given to -c, for its CMPLOG
# runs (the -c binary is only their argv[0]): the CMPLOG build is the
# target, and -c 0 says so.
CMPLOG_ARGS = ("-l", "2AT", "-c", "0")
