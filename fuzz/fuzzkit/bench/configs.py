"""The benchmark's configurations: what each fuzzes for a fault, with which
builds, on how many cores, and through which builds a finding is replayed.

A configuration is a mix: a list of members, each an engine's process with
its role, build, target, flags, environment and cores. The single-core
configurations are mixes of one; `afl-parallel-N`, `libfuzzer-fork-N` and
`kit-N` are what a user runs on N cores: AFL++ as its guide to parallel
fuzzing says, libFuzzer's fork mode, and fuzz/run.sh T N."""
import os
import re
from dataclasses import dataclass, field

from fuzzkit import builds as b
from fuzzkit.engines import afl as afl_settings
from fuzzkit import tree_layout

SINGLE = ("afl", "afl-cmplog", "libfuzzer", "afl-records", "libfuzzer-records")
# Configurations of N cores, N a positive integer.
SIZED = ("afl-parallel", "libfuzzer-fork", "kit")
CONFIGS = SINGLE + tuple(s + "-N" for s in SIZED)
_SIZED = re.compile(r"(%s)-([1-9][0-9]{0,3})" % "|".join(SIZED))
# AFL++'s power schedules, one per instance in turn, as its guide to
# parallel fuzzing advises (fast is AFL++ 4.04c's default).
SCHEDULES = ("explore", "fast", "coe", "lin", "quad", "exploit", "rare")
CMPLOG_FLAGS = afl_settings.CMPLOG_ARGS
# What a finding of each build is replayed through: a CMPLOG build behaves
# as the build it instruments.
REPLAYED_AS = {name: build.replays_as for name, build in b.BUILDS.items() if build.replays_as != name}


class ConfigError(Exception):
    pass


@dataclass(frozen=True)
class Member:
    """One process of a mix."""
    engine: str  # "afl", "libfuzzer" or "kit"
    name: str  # afl-fuzz's -M/-S name; the process's name otherwise
    kind: str | None  # the build it fuzzes (None: the kit picks its own)
    target: str
    flags: tuple = ()
    env: tuple = ()  # (name, value) pairs
    mutator: bool = False  # loads the record-aware mutator (AFL++)
    cores: int = 1
    main: bool = False  # afl-fuzz -M rather than -S


@dataclass
class Plan:
    """One configuration on one fault."""
    config: str
    fault: object
    members: list
    # (fault or None, kind): the builds the trials and their replays need.
    builds: set = field(default_factory=set)

    @property
    def engine(self):
        return self.members[0].engine

    @property
    def cores(self):
        return sum(m.cores for m in self.members)

    @property
    def kind(self):
        """The kind a finding is replayed through where every member's is
        one (None for the kit, which has several)."""
        kinds = {REPLAYED_AS.get(m.kind, m.kind) for m in self.members}
        return kinds.pop() if len(kinds) == 1 and None not in kinds else None

    @property
    def target(self):
        return self.members[0].target

    def replays(self):
        """(kind, target) of every build a finding of this plan is replayed
        through, and that the seeds must pass."""
        if self.engine == "kit":
            return [(k, self.fault.target) for k in (b.AFL, b.AFL_SANITIZE, b.LIBFUZZER)]
        return sorted({(REPLAYED_AS.get(m.kind, m.kind), m.target) for m in self.members})


def known(config):
    return config in SINGLE or _SIZED.fullmatch(config) is not None


def afl_parallel(n, fault):
    """N afl-fuzz instances as AFL++'s guide to fuzzing in depth ("Using
    multiple cores") has a user run them: one -M and N-1 -S on the
    persistent harness with the seeds and the dictionary, CMPLOG on one
    (the main one when it is alone), the power schedules in turn, one on
    the ASan+UBSan build, and from the fourth on MOpt, the old queue order
    and no trimming on some."""
    base = b.AFL_SANITIZE if fault.sanitizer_only else b.AFL
    cmplog = b.AFL_CMPLOG_SANITIZE if fault.sanitizer_only else b.AFL_CMPLOG
    members = []
    for i in range(n):
        kind, flags, env = base, ["-p", SCHEDULES[i % len(SCHEDULES)]], []
        if i == (1 if n > 1 else 0):
            kind, flags = cmplog, flags + list(CMPLOG_FLAGS)
        elif i == 2:
            kind = b.AFL_SANITIZE
        elif i >= 3:
            if i % 4 == 3:
                flags += ["-L", "0"]
            if i % 4 == 0:
                flags += ["-Z"]
            if i % 2 == 1:
                env.append(("AFL_DISABLE_TRIM", "1"))
        members.append(Member("afl", "main" if i == 0 else "s%d" % i, kind, fault.target, tuple(flags), tuple(env),
                              main=i == 0))
    return members


def plan(config, fault, root):
    """The plan of CONFIG on FAULT in the tree at ROOT; ConfigError where this
    tree cannot run it."""
    target = fault.target
    afl_kind = b.AFL_SANITIZE if fault.sanitizer_only else b.AFL
    both = lambda kinds: {(t, k) for k in kinds for t in (fault, None)}  # noqa: E731
    has_mutator = os.path.isdir(os.path.join(root, tree_layout.MUTATOR_DIR))
    sized = _SIZED.fullmatch(config)
    n = int(sized.group(2)) if sized else 1
    if config in ("afl", "afl-cmplog", "afl-records") or config.startswith("afl-parallel-") and sized:
        if config == "afl-records" and not has_mutator:
            raise ConfigError("afl-records needs the record-aware mutator (%s), which this tree does not have"
                              % tree_layout.MUTATOR_DIR)
        if sized:
            members = afl_parallel(n, fault)
        elif config == "afl-cmplog":
            members = [Member("afl", "main", b.AFL_CMPLOG_SANITIZE if fault.sanitizer_only else b.AFL_CMPLOG, target,
                              CMPLOG_FLAGS, main=True)]
        else:
            members = [Member("afl", "main", afl_kind, target, mutator=config == "afl-records", main=True)]
        builds = both({REPLAYED_AS.get(m.kind, m.kind) for m in members})
        builds |= {(fault, m.kind) for m in members}
        if config == "afl-records":
            builds.add((None, b.AFL))  # the mutator's library is of the clean build
        return Plan(config, fault, members, builds)
    if config in ("libfuzzer", "libfuzzer-records") or config.startswith("libfuzzer-fork-") and sized:
        if config == "libfuzzer-records":
            if target not in tree_layout.STRUCTURED_TARGETS:
                raise ConfigError("libfuzzer-records: fault %s needs %s, of which there is no target with the "
                                  "record-aware mutator" % (fault.name, target))
            target = tree_layout.STRUCTURED_TARGETS[target]
            if not has_mutator:
                raise ConfigError("libfuzzer-records needs %s with the record-aware mutator (%s), which this tree "
                                  "does not have" % (target, tree_layout.MUTATOR_DIR))
        # libFuzzer's documentation: -fork=N runs N jobs at a time, on N cores.
        flags = ("-fork=%d" % n,) if sized else ()
        return Plan(config, fault, [Member("libfuzzer", target, b.LIBFUZZER, target, flags, cores=n)],
                    both({b.LIBFUZZER}))
    if config.startswith("kit-") and sized:
        # The campaign's findings are replayed through the builds of the
        # kind that found them: its AFL++ instances' harnesses, its libFuzzer
        # workers' targets.
        return Plan(config, fault, [Member("kit", "campaign", None, target, cores=n)],
                    both({b.AFL, b.AFL_SANITIZE, b.LIBFUZZER}))
    raise ConfigError("no configuration %r (there are %s)" % (config, ", ".join(CONFIGS)))
