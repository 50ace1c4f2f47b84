"""The builds the kit fuzzes and replays through, one table for the
campaign, the benchmark and the triage.

Each build has one name everywhere: the campaign pins its binaries in
CAMPAIGN/pinned/KEY/NAME/ and records an instance's build by that name in
manifest.json, and the benchmark builds it in its own directory of that
name. DIRECTORY is where the tree's own build of it is (fuzz/tools/build.sh
and fuzz/tools/harness_builds.sh make them). A CMPLOG build records its
comparisons for AFL++'s CMPLOG runs and otherwise runs as the build it
instruments, so a finding of it replays through that build (REPLAYS_AS).
"""
from dataclasses import dataclass

SANITIZERS = ("address", "undefined")


@dataclass(frozen=True)
class Build:
    name: str
    directory: str  # relative to the tree
    engine: str  # "afl" | "libfuzzer"
    sanitizers: tuple = ()
    cmplog: bool = False
    replays_as: str = ""  # the build a finding of this one is replayed through

    @property
    def sanitized(self):
        return bool(self.sanitizers)


class UnknownBuild(Exception):
    pass


AFL = "afl"
AFL_SANITIZE = "afl-sanitize"
AFL_CMPLOG = "afl-cmplog"
AFL_CMPLOG_SANITIZE = "afl-cmplog-sanitize"
LIBFUZZER = "libfuzzer"
LIBFUZZER_PLAIN = "libfuzzer-plain"

# The tree's standard build: its AFL++ harness is the plain one, beside the
# programs (recdump, recasm) and the record-aware mutator's library.
STANDARD = "build"

BUILDS = {b.name: b for b in (
    # The AFL++ persistent harnesses: plain, ASan+UBSan, and CMPLOG of either.
    Build(AFL, STANDARD, "afl", replays_as=AFL),
    Build(AFL_SANITIZE, "build-afl-sanitize", "afl", SANITIZERS, replays_as=AFL_SANITIZE),
    Build(AFL_CMPLOG, "build-afl-cmplog", "afl", cmplog=True, replays_as=AFL),
    Build(AFL_CMPLOG_SANITIZE, "build-afl-cmplog-sanitize", "afl", SANITIZERS, cmplog=True,
          replays_as=AFL_SANITIZE),
    # The libFuzzer targets of the build script: ASan+UBSan, as the workers
    # fuzz them, and without sanitizers, to replay a finding plain.
    Build(LIBFUZZER, "build/fuzz-libfuzzer", "libfuzzer", SANITIZERS, replays_as=LIBFUZZER),
    Build(LIBFUZZER_PLAIN, "build/fuzz-libfuzzer-plain", "libfuzzer", replays_as=LIBFUZZER_PLAIN),
)}
ENGINES = ("afl", "libfuzzer")
# The build script's flags for the libFuzzer targets without sanitizers.
PLAIN_LIBFUZZER_CXXFLAGS = "-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link"


def get(name):
    """The build of NAME; UnknownBuild for a name the kit has no build of."""
    try:
        return BUILDS[name]
    except (KeyError, TypeError):
        raise UnknownBuild("no build %r (the kit's are %s)" % (name, ", ".join(BUILDS))) from None


def replayed_as(name):
    """The name of the build a finding of build NAME is replayed through."""
    return get(name).replays_as


def replay_pair(engine):
    """(plain, sanitized): the names of the builds of ENGINE that a finding
    of it is replayed through, without and with the sanitizers."""
    found = [b for b in BUILDS.values() if b.engine == engine and not b.cmplog]
    plain = [b.name for b in found if not b.sanitized]
    sanitized = [b.name for b in found if b.sanitized]
    if len(plain) != 1 or len(sanitized) != 1:
        raise UnknownBuild("no builds of engine %r to replay through" % engine)
    return plain[0], sanitized[0]
