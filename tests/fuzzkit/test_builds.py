"""The table of builds as its readers use it: what a finding replays
through, and an instance's build as a campaign's manifest records it, old
manifests among them."""
import pytest

from fuzzkit import builds, manifest


@pytest.mark.parametrize("name, replayed", [
    ("afl", "afl"), ("afl-sanitize", "afl-sanitize"),
    # A CMPLOG build runs as the build it instruments.
    ("afl-cmplog", "afl"), ("afl-cmplog-sanitize", "afl-sanitize"),
    ("libfuzzer", "libfuzzer"), ("libfuzzer-plain", "libfuzzer-plain"),
])
def test_a_finding_replays_through_the_build_it_ran_as(name, replayed):
    assert builds.replayed_as(name) == replayed
    assert builds.get(replayed).sanitized == builds.get(name).sanitized and not builds.get(replayed).cmplog


@pytest.mark.parametrize("engine, pair", [("afl", ("afl", "afl-sanitize")),
                                          ("libfuzzer", ("libfuzzer-plain", "libfuzzer"))])
def test_each_engine_replays_plain_and_sanitized(engine, pair):
    assert builds.replay_pair(engine) == pair


@pytest.mark.parametrize("name", ["kit", "afl/../afl", None, ""])
def test_a_build_the_kit_has_not_is_refused(name):
    with pytest.raises(builds.UnknownBuild):
        builds.get(name)


def test_every_build_has_a_directory_of_its_own():
    directories = [b.directory for b in builds.BUILDS.values()]
    assert len(set(directories)) == len(directories)
    assert builds.get(builds.AFL).directory == builds.STANDARD


@pytest.mark.parametrize("entry, name", [
    ({"build": "afl-cmplog", "argv": ["afl-fuzz", "--", "/c/pinned/k/afl/recdump_fuzzer"]}, "afl-cmplog"),
    # Entries that record no build: by the directory of the binary they ran.
    ({"argv": ["afl-fuzz", "-M", "m", "--", "/c with blank/pinned/k/afl-sanitize/recdump_fuzzer"]}, "afl-sanitize"),
    ({"argv": ["pinned/k/libfuzzer/recdump_diff_fuzzer", "-fork=1"]}, "libfuzzer"),
    # A path that only looks like a build's is none.
    ({"argv": ["afl-fuzz", "--", "/runs/afl-sanitize/pinned/k/other/recdump_fuzzer"]}, None),
    ({"build": "afl-msan"}, None),
    # What a damaged manifest holds: never an error but the refusal's.
    ({"build": ["afl"]}, None), ({"argv": {"--": "afl"}}, None),
    ({}, None),
])
def test_an_instance_s_build_is_read_by_name(entry, name):
    assert manifest.instance_build(entry) == name
