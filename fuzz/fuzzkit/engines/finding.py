"""A finding as every engine gives it, and its time."""
from __future__ import annotations

import os
import time
from dataclasses import dataclass

from fuzzkit import file_times


@dataclass(frozen=True)
class Finding:
    path: str
    hang: bool              # the input outlived the engine's timeout
    target: str | None      # the target its name gives (the kit's libFuzzer workers' TARGET-), else None
    moved: float | None     # when a resumed AFL++ instance moved it aside (crashes.DATE/), else None


# How long after its last change a file of a running engine is taken as
# whole: an engine writes a finding with open, write and close, and one read
# between them would replay a part of its input.
SETTLE = 0.2


def timed(findings, started, seen, settle=0.0):
    """Each of FINDINGS whose path is not in SEEN, as (seconds since STARTED,
    finding) by time: timed by when its file appeared (file_times), on the
    clock of time.time(), and then in SEEN. One gone meanwhile is left out,
    and so, for a later look, is one changed less than SETTLE seconds ago
    (pass SETTLE while its engine runs, 0 once it has ended)."""
    new = []
    now = time.time()
    for finding in findings:
        if finding.path in seen:
            continue
        try:
            if settle and now - os.stat(finding.path).st_mtime < settle:
                continue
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
