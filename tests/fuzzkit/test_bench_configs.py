"""The benchmark's configurations by name: which are known, what each
takes, and what a tree without the record-aware mutator cannot run. The
rules every configuration's mix keeps are tests/fuzzkit/test_mix.py's."""
import pytest

from fuzzkit.bench import configs as bench_configs
from fuzzkit.bench import faults

PLAIN = faults.Fault("plain", "plain.patch")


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


@pytest.mark.parametrize("config, refused", [
    ("afl-records", "afl-records needs the record-aware mutator"),
    ("libfuzzer-records", "libfuzzer-records needs recdump_structured_fuzzer with the record-aware mutator"),
    ("afl", None), ("afl-parallel-4", None), ("libfuzzer-fork-2", None),
    # The kit's campaign builds its own, where the tree has it.
    ("kit-2", None),
])
def test_a_tree_without_the_mutator_runs_what_needs_none(tmp_path, config, refused):
    if refused:
        with pytest.raises(bench_configs.ConfigError, match=refused):
            bench_configs.plan(config, PLAIN, str(tmp_path))
    else:
        assert bench_configs.plan(config, PLAIN, str(tmp_path)).config == config
