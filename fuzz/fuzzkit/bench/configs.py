"""The benchmark's configurations: what each fuzzes for a fault, with which
builds, on how many cores, and through which builds a finding is replayed.

A configuration is a mix (fuzzkit.mix, which makes them): the single-core
configurations are mixes of one; `afl-parallel-N`, `libfuzzer-fork-N` and
`kit-N` are what a user runs on N cores: AFL++ as its guide to parallel
fuzzing says, libFuzzer's fork mode, and fuzz/run.sh T N, whose members are
the campaign's mix of N jobs."""
import os
from dataclasses import dataclass, field

from fuzzkit import builds, mix, tree_layout

SINGLE = mix.SINGLE
SIZED = mix.SIZED
CONFIGS = mix.CONFIGS
known = mix.known


class ConfigError(Exception):
    pass


@dataclass
class Plan:
    """One configuration on one fault."""
    config: str
    fault: object
    members: list  # of mix.Member
    # (fault or None, build): the builds the trials and their replays need.
    builds: set = field(default_factory=set)
    # Run as the kit's campaign (fuzz/run.sh), which makes its members' builds itself.
    kit: bool = False

    @property
    def engine(self):
        return "kit" if self.kit else self.members[0].engine

    @property
    def cores(self):
        return sum(m.cores for m in self.members)

    @property
    def build(self):
        """The build a finding is replayed through where every member's is
        one (None for the kit, which has several)."""
        if self.kit:
            return None
        replayed = {builds.replayed_as(m.build) for m in self.members}
        return replayed.pop() if len(replayed) == 1 else None

    @property
    def target(self):
        return self.fault.target if self.kit else self.members[0].target

    def replays(self):
        """(build, target) of every build a finding of this plan is replayed
        through, and that the seeds must pass."""
        if self.kit:
            # The campaign's findings are replayed through the builds that
            # found them, of the fault's target: its AFL++ instances'
            # harnesses, its libFuzzer workers' targets.
            return sorted({(builds.replayed_as(m.build), self.fault.target) for m in self.members})
        return sorted({(builds.replayed_as(m.build), m.target) for m in self.members})


def plan(config, fault, root):
    """The plan of CONFIG on FAULT in the tree at ROOT; ConfigError where this
    tree cannot run it."""
    try:
        members = mix.configuration(config, fault.target, fault.sanitizer_only)
    except mix.MixError as e:
        raise ConfigError("%s: fault %s %s" % (config, fault.name, e) if known(config) else str(e)) from None
    kit = config.startswith("kit-")
    # The kit's campaign builds the mutator itself, where the tree has it.
    if not kit and any(m.mutator or m.target in tree_layout.STRUCTURED_TARGETS.values() for m in members) \
            and not os.path.isdir(os.path.join(root, tree_layout.MUTATOR_DIR)):
        what = "%s with the record-aware mutator" % members[0].target if members[0].engine == "libfuzzer" else \
            "the record-aware mutator"
        raise ConfigError("%s needs %s (%s), which this tree does not have" % (config, what, tree_layout.MUTATOR_DIR))
    both = lambda names: {(t, n) for n in names for t in (fault, None)}  # noqa: E731
    if kit:
        return Plan(config, fault, members, both({builds.replayed_as(m.build) for m in members}), kit=True)
    needed = both({builds.replayed_as(m.build) for m in members}) | {(fault, m.build) for m in members}
    if any(m.mutator for m in members):
        needed.add((None, builds.AFL))  # the mutator's library is of the clean build
    return Plan(config, fault, members, needed)
