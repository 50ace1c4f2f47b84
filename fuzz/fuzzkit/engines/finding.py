"""A finding as every engine gives it, and its time."""
from __future__ import annotations

from dataclasses import dataclass

from fuzzkit import file_times


@dataclass(frozen=True)
class Finding:
    path: str
    hang: bool              # the input outlived the engine's timeout
    target: str | None      # the target its name gives (the kit's libFuzzer workers' TARGET-), else None
    moved: float | None     # when a resumed AFL++ instance moved it aside (crashes.DATE/), else None


def timed(findings, started, seen):
    """Each of FINDINGS whose path is not in SEEN, as (seconds since STARTED,
    finding) by time: timed by when its file appeared (file_times), on the
    clock of time.time(), and then in SEEN. One gone meanwhile is left out."""
    new = []
    for finding in findings:
        if finding.path in seen:
            continue
        try:
            t = file_times.written(finding.path) - started
        except OSError:
            continue
        seen.add(finding.path)
        new.append((t, finding))
    return sorted(new, key=lambda tf: (tf[0], tf[1].path))


def empty(path):
    """Whether the file at PATH is empty; False where it is gone."""
    try:
        with open(path, "rb") as f:
            return not f.read(1)
    except OSError:
        return False
