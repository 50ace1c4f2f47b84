"""The benchmark's configurations as mixes, and the campaign's mix that
kit-N runs: names, cores, builds, and what each member runs."""
import pytest

from fuzzkit import builds as b
from fuzzkit.bench import configs as bench_configs
from fuzzkit.campaign import run as campaign
from fuzzkit.bench import faults

PLAIN = faults.Fault("plain", "plain.patch")
SANITIZER_ONLY = faults.Fault("overread", "overread.patch", sanitizer_only=True)


@pytest.fixture
def root(tmp_path):
    (tmp_path / "fuzz" / "mutator").mkdir(parents=True)
    return str(tmp_path)


@pytest.mark.parametrize("config, engine, cores", [
    ("afl", "afl", 1), ("libfuzzer-records", "libfuzzer", 1),
    ("kit-1", "kit", 1), ("kit-2", "kit", 2), ("kit-16", "kit", 16),
    ("afl-parallel-1", "afl", 1), ("afl-parallel-4", "afl", 4),
    ("libfuzzer-fork-2", "libfuzzer", 2), ("libfuzzer-fork-8", "libfuzzer", 8),
])
def test_a_configuration_of_n_cores_takes_n(root, config, engine, cores):
    assert bench_configs.known(config)
    plan = bench_configs.plan(config, PLAIN, root)
    assert (plan.engine, plan.cores) == (engine, cores)


@pytest.mark.parametrize("config", ["kit-0", "kit-", "kit-2x", "kit-02", "afl-parallel", "libfuzzer-fork--1",
                                    "kit-N", "afl-2"])
def test_a_configuration_that_is_no_name_is_refused(root, config):
    assert not bench_configs.known(config)
    with pytest.raises(bench_configs.ConfigError, match="no configuration"):
        bench_configs.plan(config, PLAIN, root)


@pytest.mark.parametrize("n", [1, 2, 3, 4, 8])
@pytest.mark.parametrize("fault", [PLAIN, SANITIZER_ONLY], ids=["plain", "sanitizer-only"])
def test_afl_parallel_is_the_guides_mix(root, n, fault):
    plan = bench_configs.plan("afl-parallel-%d" % n, fault, root)
    members = plan.members
    assert len(members) == n and len({m.name for m in members}) == n
    assert [m.main for m in members] == [True] + [False] * (n - 1)
    # CMPLOG on exactly one, which fuzzes its CMPLOG build itself.
    cmplog = [m for m in members if "-l" in m.flags]
    assert len(cmplog) == 1 and cmplog[0].flags[-2:] == ("-c", "0")
    assert cmplog[0].kind == (b.AFL_CMPLOG_SANITIZE if fault.sanitizer_only else b.AFL_CMPLOG)
    # The power schedules differ; AFL++ refuses MOpt beside a custom mutator.
    schedules = [m.flags[m.flags.index("-p") + 1] for m in members]
    assert len(set(schedules)) == min(n, len(bench_configs.SCHEDULES))
    assert not any(m.mutator for m in members)
    if fault.sanitizer_only:
        assert all(m.kind in (b.AFL_SANITIZE, b.AFL_CMPLOG_SANITIZE) for m in members)
    elif n >= 3:
        assert members[2].kind == b.AFL_SANITIZE
    # Every build a member fuzzes, or replays through, is made, of the fault's
    # tree and the clean one.
    for m in members:
        assert (fault, m.kind) in plan.builds
        replayed = bench_configs.REPLAYED_AS.get(m.kind, m.kind)
        assert {(fault, replayed), (None, replayed)} <= plan.builds
        assert (replayed, m.target) in plan.replays()


def test_libfuzzer_fork_n_is_one_process_of_n_jobs(root):
    plan = bench_configs.plan("libfuzzer-fork-4", faults.Fault("d", "d.patch", target="recdump_diff_fuzzer"), root)
    (member,) = plan.members
    assert (member.target, member.flags, member.cores) == ("recdump_diff_fuzzer", ("-fork=4",), 4)
    assert plan.replays() == [(b.LIBFUZZER, "recdump_diff_fuzzer")]


def kit_mix(jobs, out):
    opts = campaign.Options(seconds=60, jobs=jobs, host="h", interval=60.0, root="/tree", out=str(out),
                            sync_time="1")
    return campaign.plan(opts, "key", list(range(jobs))), opts


@pytest.mark.parametrize("jobs", [1, 2, 3, 4, 6, 8])
def test_the_kits_mix_has_cmplog_at_every_size_within_its_cores(tmp_path, jobs):
    instances, opts = kit_mix(jobs, tmp_path)
    assert len(instances) == jobs
    cmplog = [i for i in instances if i.engine == "afl" and "-l" in i.argv]
    assert len(cmplog) == 1
    (c,) = cmplog
    # It fuzzes the CMPLOG build itself (-c 0), and every build used is built.
    assert c.argv[c.argv.index("-c") + 1] == "0" and c.build.startswith("afl-cmplog")
    assert c.argv[-1].endswith("/%s/recdump_fuzzer" % c.build)
    builds = campaign.Campaign(opts, None).builds()
    assert {i.build for i in instances} <= set(builds)
    main = instances[0]
    # The main instance keeps the record-aware mutator; alone, it keeps the sanitizers.
    assert "AFL_CUSTOM_MUTATOR_LIBRARY" in main.env
    if opts.afl_jobs == 1:
        assert main.build == "afl-cmplog-sanitize"
    # AFL++ refuses MOpt beside a custom mutator.
    assert not any("-L" in i.argv and "AFL_CUSTOM_MUTATOR_LIBRARY" in i.env for i in instances)


def test_a_resumed_cmplog_main_instance_takes_only_new_entries(tmp_path):
    (tmp_path / "main-h").mkdir()
    (tmp_path / "main-h" / "fuzzer_stats").write_text("run_time : 60\n")
    instances, _ = kit_mix(2, tmp_path)
    assert instances[0].env.get("AFL_CMPLOG_ONLY_NEW") == "1"


@pytest.mark.parametrize("jobs", [1, 2, 3, 4, 6, 8])
def test_every_build_of_the_kits_mix_is_built_as_its_name_says(tmp_path, monkeypatch, jobs):
    # A build the mix runs that the build step does not know would be made by
    # another kind's step, under its name.
    instances, opts = kit_mix(jobs, tmp_path)
    steps = {}
    monkeypatch.setattr(campaign.Campaign, "build_step",
                        lambda self, log, directory, argv, extra, what=None: steps.setdefault(directory, (argv, extra)))
    c = campaign.Campaign(opts, None)
    c.build_all(None)
    for inst in instances:
        argv, extra = steps[c.builds()[inst.build]]
        script = " ".join(argv)
        assert (extra.get("AFL_LLVM_CMPLOG") == "1") == ("cmplog" in inst.build), (inst.build, argv, extra)
        if inst.engine == "afl":
            assert ("sanitized_harness" in script) == inst.build.endswith("sanitize"), (inst.build, script)
        else:
            assert argv == [campaign.tree_layout.LIBFUZZER_BUILD]
