"""The rules every mix keeps, checked over every mix the kit makes: the
campaign's at 1 to 16 jobs (fresh and resumed), and every configuration of
the benchmark on every kind of fault (each shipped fault, and a fault of
each target, sanitizer-only or not). Each rule is one row of RULES: a
function of one mix that returns what in it breaks the rule."""
import os
import tempfile
from dataclasses import dataclass, field

import pytest

from fuzzkit import builds, engines, mix, tree_layout
from fuzzkit.engines import libfuzzer
from fuzzkit.bench import configs as bench_configs
from fuzzkit.bench import faults
from fuzzkit.campaign import run as campaign

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
JOBS = range(1, 17)
SIZES = (1, 2, 3, 4, 5, 8, 16)
# The shipped faults, and one of each target, sanitizer-only or not.
FAULTS = faults.load(os.path.join(ROOT, "fuzz", "faults")) + [
    faults.Fault("%s%s" % (target, "-sanitizer-only" if only else ""), "f.patch", target=target, sanitizer_only=only)
    for target in tree_layout.RECORD_TARGETS for only in (False, True)]
CONFIGS = list(mix.SINGLE) + ["%s-%d" % (s, n) for s in mix.SIZED for n in SIZES]


@dataclass
class Launched:
    member: mix.Member
    argv: list
    env: dict
    core: int | None = None
    cwd: str | None = None


@dataclass
class Mix:
    label: str
    members: list
    launched: list  # of Launched, in start order
    needed: set  # the names of the builds that are made for it
    cores: int  # as declared: JOBS, or the configuration's N
    given: list  # the cores it was given
    fault: object = None
    plan: object = None
    resumed: bool = False
    steps: dict = field(default_factory=dict)  # campaign: {build directory: (argv, extra environment)}


def campaign_mix(tmp, jobs, host="h", resumed=False, label=None):
    """The campaign's mix of JOBS as plan() starts it, in a campaign
    directory whose path holds a blank, bound to cores 3 and on."""
    out = tempfile.mkdtemp(prefix="campaign ", dir=tmp)
    opts = campaign.Options(seconds=60, jobs=jobs, host=host, interval=60.0, root="/tree with blank", out=out,
                            sync_time="1")
    members = mix.campaign(jobs, host)
    if resumed:
        for m in members:
            if m.engine == "afl":
                os.makedirs(os.path.join(out, m.name))
                with open(os.path.join(out, m.name, "fuzzer_stats"), "w") as f:
                    f.write("run_time : 60\n")
    given = list(range(3, 3 + jobs))
    instances = campaign.plan(opts, "key", given)
    kit = campaign.Campaign(opts, None)
    steps = {}
    kit.build_step = lambda log, directory, argv, extra, what=None: steps.setdefault(directory, (argv, extra))
    kit.build_all(None)
    return Mix(label or "campaign-%d%s" % (jobs, "-resumed" if resumed else ""), members,
               [Launched(i.member, i.argv, i.env, i.core, i.cwd) for i in instances], set(kit.builds()), jobs, given,
               resumed=resumed, steps=steps)


def bench_mix(tmp, root, config, fault):
    plan = bench_configs.plan(config, fault, root)
    given = list(range(2, 2 + plan.cores))
    if plan.kit:
        # fuzz/run.sh T N in the fault's tree: the campaign's mix of N jobs,
        # which builds what it fuzzes; the benchmark builds what it replays through.
        ran = campaign_mix(tmp, plan.cores, host=mix.BENCH_HOST, label="%s on %s" % (config, fault.name))
        ran.fault, ran.plan = fault, plan
        return ran
    launched = []
    for m, core in zip(plan.members, given):
        place = mix.Place(binary="/work/builds/%s/%s/%s" % (fault.name, m.build, m.target), seconds=120,
                          corpora=("/work/trees/%s/%s" % (fault.name, tree_layout.CORPUS),),
                          dictionary="/work/trees/dict", output="/trial/afl", core=core,
                          mutator_library="/work/builds/clean/afl/record_mutator.so")
        if m.engine == "libfuzzer":
            place = mix.Place(binary=place.binary, seconds=120, corpora=("/trial/corpus", place.corpora[0]),
                              dictionary=place.dictionary, output=libfuzzer.artifact_prefix("/trial/run1"))
        engine = engines.module(m.engine)
        launched.append(Launched(m, engine.argv(m, place), engine.env(m, place), core))
    needed = {b for f, b in plan.builds if f is fault}
    return Mix("%s on %s" % (config, fault.name), plan.members, launched, needed, mix.size(config), given, fault,
               plan)


@pytest.fixture(scope="module")
def mixes(tmp_path_factory):
    tmp = str(tmp_path_factory.mktemp("mixes"))
    root = os.path.join(tmp, "tree")
    os.makedirs(os.path.join(root, tree_layout.MUTATOR_DIR))
    made = [campaign_mix(tmp, jobs, resumed=resumed) for jobs in JOBS for resumed in (False, True)]
    made += [bench_mix(tmp, root, config, fault) for config in CONFIGS for fault in FAULTS]
    return made


def option(argv, flag):
    return argv[argv.index(flag) + 1] if flag in argv else None


# ---- the rules: each returns what breaks it in one mix


def names_are_distinct(m):
    names = [x.name for x in m.members]
    return sorted({n for n in names if names.count(n) > 1})


def at_most_one_main_afl_instance(m):
    # One -M: AFL++'s main instance syncs the others, and the campaign's
    # reads the libFuzzer corpus. A mix with AFL++ has it first.
    afl = [x for x in m.members if x.engine == "afl"]
    mains = [x.name for x in afl if x.role == "main"]
    return mains if afl and (len(mains) != 1 or afl[0].role != "main") else []


def roles_are_the_engines(m):
    allowed = {"afl": ("main", "secondary", "checker"), "libfuzzer": ("worker",)}
    return [(x.name, x.engine, x.role) for x in m.members if x.role not in allowed.get(x.engine, ())]


def no_instance_has_both_mopt_and_the_mutator(m):
    # afl-fuzz refuses the two together and exits at once.
    return [x.member.name for x in m.launched if "-L" in x.argv and "AFL_CUSTOM_MUTATOR_LIBRARY" in x.env]


def no_instance_takes_mopt_under_a_schedule_it_spins_under(m):
    # afl-fuzz 4.04c then runs nothing and fills its log at gigabytes a minute.
    return [x.member.name for x in m.launched if "-L" in x.argv and option(x.argv, "-p") in ("lin", "quad")]


def what_only_a_sanitizer_shows_is_seen_by_a_sanitized_instance(m):
    # A worker on a build without sanitizers leaves those faults to an AFL++
    # instance on the ASan+UBSan harness of the same decoder; no AFL++
    # instance fuzzes the listing parser or the round trip.
    sanitized_afl = any(x.engine == "afl" and builds.get(x.build).sanitizers for x in m.members)
    return [x.name for x in m.members if x.engine == "libfuzzer" and not builds.get(x.build).sanitizers and
            (x.target not in tree_layout.RECORD_TARGETS or not sanitized_afl)]


def the_mutator_is_loaded_where_the_member_says(m):
    return [x.member.name for x in m.launched
            if x.member.mutator != ("AFL_CUSTOM_MUTATOR_LIBRARY" in x.env) or
            x.member.mutator and x.member.engine != "afl"]


def every_build_is_in_the_table_and_of_the_engine(m):
    return [(x.name, x.build) for x in m.members
            if x.build not in builds.BUILDS or builds.BUILDS[x.build].engine != x.engine]


def every_build_used_is_made(m):
    # What a member fuzzes, and what its findings replay through.
    missing = [(x.name, x.build) for x in m.members if x.build not in m.needed]
    if m.plan is not None:
        made = m.plan.builds
        for x in m.members:
            replayed = builds.replayed_as(x.build)
            missing += [(x.name, replayed, tree) for tree in (m.fault, None) if (tree, replayed) not in made]
        if any(x.mutator for x in m.members) and not m.plan.kit and (None, builds.AFL) not in made:
            missing.append("the mutator's library, of the clean afl build")
    return missing


def every_build_is_made_as_its_name_says(m):
    # A build the mix runs that the build step does not know would be made by
    # another's step, under its name.
    wrong = []
    for name in m.needed if m.steps else ():
        b = builds.get(name)
        argv, extra = m.steps[b.directory]
        script = " ".join(argv)
        if (extra.get("AFL_LLVM_CMPLOG") == "1") != b.cmplog:
            wrong.append((name, "CMPLOG", extra))
        if b.engine == "afl" and ("sanitized_harness" in script) != b.sanitized:
            wrong.append((name, "sanitizers", script))
        if b.engine == "libfuzzer" and (argv != [tree_layout.LIBFUZZER_BUILD] or
                                        ("CXXFLAGS" in extra) == b.sanitized):
            wrong.append((name, "libFuzzer build", argv, extra))
    return wrong


def the_cores_sum_as_declared(m):
    wrong = []
    if sum(x.cores for x in m.members) != m.cores:
        wrong.append(("members", sum(x.cores for x in m.members), m.cores))
    if m.plan is not None and m.plan.cores != m.cores:
        wrong.append(("plan", m.plan.cores, m.cores))
    bound = [x.core for x in m.launched if x.core is not None]
    if len(set(bound)) != len(bound) or not set(bound) <= set(m.given):
        wrong.append(("bound", bound, m.given))
    wrong += [(x.member.name, option(x.argv, "-b"), x.core) for x in m.launched
              if x.member.engine == "afl" and option(x.argv, "-b") != (None if x.core is None else str(x.core))]
    return wrong


def cmplog_runs_its_own_build(m):
    # AFL++ 4.04c runs the target, not the -c binary, for its CMPLOG runs:
    # a CMPLOG instance fuzzes its CMPLOG build with -c 0 and one set of
    # CMPLOG options; no other has -c or -l.
    wrong = []
    for x in m.launched:
        if x.member.engine != "afl":
            continue
        cmplog = builds.get(x.member.build).cmplog
        if cmplog != ("-c" in x.argv) or x.argv.count("-l") != cmplog or cmplog and option(x.argv, "-c") != "0":
            wrong.append((x.member.name, x.member.build, x.argv))
        if x.argv[-2:] != ["--", x.argv[-1]] or "/%s/" % x.member.build not in x.argv[-1]:
            wrong.append((x.member.name, "binary", x.argv[-1]))
    return wrong


def a_resumed_cmplog_instance_takes_only_new_entries(m):
    # Resumed, its queue has had its CMPLOG runs; without CMPLOG the variable
    # would say nothing.
    wrong = []
    for x in m.launched:
        if x.member.engine == "afl":
            only_new, cmplog = x.env.get("AFL_CMPLOG_ONLY_NEW") == "1", builds.get(x.member.build).cmplog
            if only_new and not cmplog or m.resumed and cmplog and not only_new:
                wrong.append(x.member.name)
    return wrong


def the_kits_mix_has_cmplog_and_the_main_instance_the_mutator(m):
    if m.plan is not None and not m.plan.kit:
        return []
    afl = [x for x in m.members if x.engine == "afl"]
    wrong = [] if sum(builds.get(x.build).cmplog for x in afl) == 1 else ["CMPLOG instances"]
    if not afl[0].mutator:
        wrong.append("the main instance has no mutator")
    # Alone, the main instance keeps the sanitizers.
    if len(afl) == 1 and not builds.get(afl[0].build).sanitized:
        wrong.append("a lone main instance without sanitizers")
    # The main instance imports the libFuzzer workers' corpus.
    workers = any(x.engine == "libfuzzer" for x in m.members)
    main = next(x for x in m.launched if x.member.role == "main")
    if workers != ("-F" in main.argv):
        wrong.append("-F")
    return wrong


def the_hang_timeouts_are_the_kits_and_the_peers_as_measured(m):
    # The peers were measured at AFL++'s own and at the benchmark's -timeout=10.
    kit = m.plan is None or m.plan.kit
    want = str(mix.HANG_MS) if kit else None
    wrong = [x.member.name for x in m.launched if x.member.engine == "afl" and x.env.get("AFL_HANG_TMOUT") != want]
    want = "-timeout=3" if kit else "-timeout=10"
    return wrong + [x.member.name for x in m.launched if x.member.engine == "libfuzzer" and
                    [a for a in x.argv if a.startswith("-timeout=")] != [want]]


def cmplog_is_the_guides_but_the_kits_main_instance_at_two_jobs(m):
    # At 2 jobs the kit's main instance runs input-to-state alone, on new
    # entries alone; every other CMPLOG instance as AFL++'s guide has it.
    wrong = []
    for x in m.launched:
        if x.member.engine != "afl" or not builds.get(x.member.build).cmplog:
            continue
        lighter = (m.plan is None or m.plan.kit) and m.cores == 2 and x.member.role == "main"
        only_new = x.env.get("AFL_CMPLOG_ONLY_NEW") == "1"
        if option(x.argv, "-l") != ("2" if lighter else "2AT") or only_new != (lighter or m.resumed):
            wrong.append((x.member.name, option(x.argv, "-l"), only_new))
    return wrong


def the_afl_instances_share_one_output_and_its_inputs(m):
    afl = [x for x in m.launched if x.member.engine == "afl"]
    return [] if len({(option(x.argv, "-o"), option(x.argv, "-i"), option(x.argv, "-x"), option(x.argv, "-V"))
                      for x in afl}) <= 1 else [x.argv for x in afl]


def fork_mode_arguments_hold_no_blank(m):
    # libFuzzer's fork mode runs its jobs through the shell with its own
    # arguments unquoted: the binary, dictionary and artifacts are named by
    # paths without a blank, from the campaign directory it runs in.
    wrong = []
    for x in m.launched:
        if x.member.engine == "libfuzzer" and any(f.startswith("-fork=") for f in x.argv):
            corpora = len([a for a in x.argv if not a.startswith("-")]) - 1
            named = x.argv[:len(x.argv) - corpora]
            wrong += [(x.member.name, a) for a in named if " " in a]
    return wrong


def a_benchmark_mix_fuzzes_the_fault_where_it_shows(m):
    # A fault's target, or the target that fuzzes its entry point with the
    # record-aware mutator; a sanitizer-only fault on sanitized builds alone.
    if m.plan is None or m.plan.kit:
        return []
    f = m.fault
    wrong = [(x.name, x.target) for x in m.members
             if x.target not in (f.target, tree_layout.STRUCTURED_TARGETS.get(f.target))]
    if f.sanitizer_only:
        wrong += [(x.name, x.build) for x in m.members if not builds.get(x.build).sanitized]
    wrong += [(x.name, x.build) for x in m.members
              if (builds.replayed_as(x.build), x.target) not in m.plan.replays()]
    return wrong


def afl_parallel_is_the_guides_mix(m):
    # One CMPLOG instance, the power schedules in turn, AFL++'s own mutations.
    if m.plan is None or not m.plan.config.startswith("afl-parallel-"):
        return []
    n = mix.size(m.plan.config)
    wrong = [] if sum(builds.get(x.build).cmplog for x in m.members) == 1 else ["CMPLOG instances"]
    schedules = [option(x.argv, "-p") for x in m.launched]
    if len(set(schedules)) != min(n, len(mix.PARALLEL_SCHEDULES)):
        wrong.append(schedules)
    if n >= 3 and not m.fault.sanitizer_only and m.members[2].build != builds.AFL_SANITIZE:
        wrong.append("no ASan+UBSan instance")
    return wrong + [x.name for x in m.members if x.mutator]


def libfuzzer_fork_n_runs_n_jobs(m):
    wrong = []
    for x in m.launched:
        if x.member.engine == "libfuzzer":
            forks = [a for a in x.argv if a.startswith("-fork=")]
            jobs = int(forks[0].split("=")[1]) if forks else 1
            # A campaign's worker is one job at a time on its one core.
            if jobs != x.member.cores or len(forks) > 1:
                wrong.append(x.argv)
    return wrong


def a_libfuzzer_artifact_is_read_as_its_members(m):
    # A campaign's workers share one directory: an artifact's name says whose.
    wrong = []
    for x in m.launched:
        if x.member.engine != "libfuzzer":
            continue
        prefix = [a for a in x.argv if a.startswith("-artifact_prefix=")]
        read = libfuzzer.artifact(os.path.basename(prefix[-1].split("=", 1)[1] + "crash-" + "0" * 40)) \
            if len(prefix) == 1 else None
        shared = m.plan is None or m.plan.kit
        if read is None or read[1] != "crash" or read[0] != (x.member.target if shared else None):
            wrong.append((x.member.name, prefix, read))
    return wrong


def the_kits_queues_are_checked_through_the_differential_harness(m):
    # Only the differential harness sees a wrong output: the kit checks the
    # AFL++ queues through its ASan+UBSan AFL++ build (a read past the end
    # that a plain instance makes is seen too), on no core of its own, as no
    # process; the builds its findings replay through make that target.
    checkers = [x for x in m.members if x.role == "checker"]
    if m.plan is not None and not m.plan.kit:
        return [x.name for x in checkers]
    wrong = [(x.name, x.target, x.build, x.cores) for x in checkers
             if (x.target, x.build, x.cores) != (tree_layout.DIFF_TARGET, builds.AFL_SANITIZE, 0)]
    if len(checkers) != 1:
        wrong.append(("checkers", len(checkers)))
    wrong += [x.member.name for x in m.launched if x.member.role == "checker"]
    made = [(name, tree_layout.DIFF_TARGET) for name in builds.replay_pair("afl")]
    made.append((builds.AFL_SANITIZE, tree_layout.CHECK_DRIVERS[tree_layout.DIFF_TARGET]))
    for name, target in made:
        argv, _ = m.steps[builds.get(name).directory]
        if "build_harness_target %s %s" % (builds.get(name).directory, target) not in argv[-1]:
            wrong.append(("not made", name, target))
    return wrong


RULES = [names_are_distinct, at_most_one_main_afl_instance, roles_are_the_engines,
         no_instance_has_both_mopt_and_the_mutator, no_instance_takes_mopt_under_a_schedule_it_spins_under,
         what_only_a_sanitizer_shows_is_seen_by_a_sanitized_instance, the_mutator_is_loaded_where_the_member_says,
         every_build_is_in_the_table_and_of_the_engine, every_build_used_is_made, every_build_is_made_as_its_name_says,
         the_cores_sum_as_declared, cmplog_runs_its_own_build, a_resumed_cmplog_instance_takes_only_new_entries,
         the_kits_mix_has_cmplog_and_the_main_instance_the_mutator,
         the_hang_timeouts_are_the_kits_and_the_peers_as_measured,
         cmplog_is_the_guides_but_the_kits_main_instance_at_two_jobs, the_afl_instances_share_one_output_and_its_inputs,
         fork_mode_arguments_hold_no_blank, a_benchmark_mix_fuzzes_the_fault_where_it_shows,
         afl_parallel_is_the_guides_mix, libfuzzer_fork_n_runs_n_jobs, a_libfuzzer_artifact_is_read_as_its_members,
         the_kits_queues_are_checked_through_the_differential_harness]


@pytest.mark.parametrize("rule", RULES, ids=[r.__name__ for r in RULES])
def test_every_mix_keeps_the_rule(mixes, rule):
    broken = {m.label: what for m in mixes for what in [rule(m)] if what}
    assert not broken, broken


def test_the_table_covers_every_mix(mixes):
    # Every configuration on every fault, and the campaign at every size.
    labels = {m.label for m in mixes}
    assert len(labels) == len(mixes) == 2 * len(JOBS) + len(CONFIGS) * len(FAULTS)
    assert {m.plan.config for m in mixes if m.plan is not None} == set(CONFIGS)
    assert any(f.sanitizer_only for f in FAULTS) and {f.target for f in FAULTS} == set(tree_layout.RECORD_TARGETS)
    # The rules have something to check: MOpt and the mutator, in one mix.
    assert any(any("-L" in x.argv for x in m.launched) and any(x.member.mutator for x in m.launched) for m in mixes)


@pytest.mark.parametrize("environ,want", [({}, "-timeout=3"), ({"WORKER_TIMEOUT": "10"}, "-timeout=10")])
def test_a_callers_own_worker_timeout_wins(tmp_path, environ, want):
    opts = campaign.parse_options(["60", "8"], dict(environ, AFL_OUT=str(tmp_path), AFL_HOST="h"), "/tree")
    workers = [i.argv for i in campaign.plan(opts, "key", list(range(8))) if i.member.engine == "libfuzzer"]
    assert len(workers) == 2 and all([a for a in w if a.startswith("-timeout=")] == [want] for w in workers)


def test_a_callers_own_hang_timeout_wins(tmp_path, monkeypatch):
    out = str(tmp_path / "campaign")
    opts = campaign.Options(seconds=60, jobs=2, host="h", interval=60.0, root="/tree", out=out, sync_time="1")
    kit = campaign.Campaign(opts, None)
    (main,) = [i for i in campaign.plan(opts, "key", [3, 4]) if i.member.role == "main"]
    monkeypatch.delenv("AFL_HANG_TMOUT", raising=False)
    assert kit.child_environment(main)["AFL_HANG_TMOUT"] == str(mix.HANG_MS)
    monkeypatch.setenv("AFL_HANG_TMOUT", "1000")
    assert kit.child_environment(main)["AFL_HANG_TMOUT"] == "1000"
