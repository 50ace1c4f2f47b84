"""Record streams, kept fuzzing cases and listings, wherever they lie in the
tree, are left byte for byte as they are: git neither converts nor merges
them as text, and an editor that follows .editorconfig trims nothing."""

import shutil
import subprocess
from pathlib import Path

import editorconfig  # Debian's python3-editorconfig: what editors read of .editorconfig
import pytest

ROOT = Path(__file__).resolve().parent.parent

# A path (it need not exist), and the attributes git must give it.
GIT_CASES = [
    ("fuzz/data/corpus/all-kinds", {"binary": "set", "text": "unset"}),
    ("fuzz/data/regressions/recdump_fuzzer/crash-0", {"binary": "set", "text": "unset"}),
    ("examples/all-kinds.rec", {"binary": "set", "text": "unset"}),
    ("fuzz/data/seeds/all-kinds.lst", {"text": "unset", "whitespace": "unset"}),
]

# Paths whose bytes an editor must leave alone, and text it may tidy.
UNTOUCHED = [
    "all.rec",
    "examples/all-kinds.rec",
    "examples/all-kinds.lst",
    "fuzz/data/seeds/all-kinds.lst",
    "fuzz/data/listing-errors/deep/case.lst",
    "fuzz/data/corpus/all-kinds",
    "fuzz/data/regressions/recdump_fuzzer/crash-0",
]
TIDIED = ["src/write_output.cpp", "scripts/lint.sh"]


def check_attr(path, names):
    out = subprocess.run(
        ["git", "-C", str(ROOT), "check-attr", *names, "--", path],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    got = {}
    for line in out.splitlines():
        _, name, value = line.rsplit(": ", 2)
        got[name] = value
    return got


@pytest.mark.parametrize("path,want", GIT_CASES, ids=[p for p, _ in GIT_CASES])
def test_git_keeps_the_bytes(path, want):
    if shutil.which("git") is None or not (ROOT / ".git").exists():
        pytest.skip("not a git checkout")
    assert check_attr(path, list(want)) == want


@pytest.mark.parametrize("path", UNTOUCHED)
def test_editors_leave_the_bytes_alone(path):
    props = editorconfig.get_properties(str(ROOT / path))
    for name in ("trim_trailing_whitespace", "end_of_line", "insert_final_newline", "charset"):
        assert props.get(name) == "unset", (path, name, props)


@pytest.mark.parametrize("path", TIDIED)
def test_editors_tidy_other_text(path):
    assert editorconfig.get_properties(str(ROOT / path)).get("trim_trailing_whitespace") == "true"
