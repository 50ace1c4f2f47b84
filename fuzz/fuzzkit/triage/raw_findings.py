"""The raw findings of a campaign directory, each with the pinned binaries of
the run that found it.

Read: AFL++'s crashes/ and hangs/ of every instance, the crashes.DATE/ and
hangs.DATE/ that a resumed instance moved its earlier findings to, the
instances synced from other hosts, and the libFuzzer workers' artifacts.
Which run a finding belongs to, and so which pinned binaries replay it, is
read from manifest.json.
"""
from __future__ import annotations

import json
import os
import re
from dataclasses import dataclass
from pathlib import Path

from fuzzkit import builds, manifest as campaign_manifest
from fuzzkit.engines import afl as afl_engine
from fuzzkit.engines import libfuzzer as lf_engine


class CampaignFindingsError(Exception):
    """A campaign directory that cannot be triaged as it is."""




@dataclass(frozen=True)
class Run:
    number: int
    host: str
    started: float
    ended: float | None
    pinned: str
    instances: dict  # name -> its manifest entry


@dataclass(frozen=True)
class RawInput:
    path: Path      # absolute
    rel: str        # relative to the campaign directory
    instance: str
    host: str
    engine: str
    target: str
    pinned: str
    mtime: float


_NAME = re.compile(r"^[A-Za-z0-9_][A-Za-z0-9_.-]*$")


def _check_instance(manifest: Path, run: Run, name, info) -> None:
    """An instance's engine, target and pinned key name the binaries that
    replay its findings: each must be one the kit knows, and a plain name."""
    where = f"{manifest}: run {run.number}, instance {name!r}"
    if not isinstance(name, str) or not _NAME.match(name):
        raise CampaignFindingsError(f"{where}: not a name of an instance")
    if not isinstance(info.get("target"), str) or not _NAME.match(info["target"]):
        raise CampaignFindingsError(f"{where}: " + ("no target" if "target" not in info else
                                            f"target {info['target']!r} is not a name of a target"))
    if info.get("engine", "afl") not in builds.ENGINES:
        raise CampaignFindingsError(f"{where}: unknown engine {info['engine']!r} "
                                    f"(the kit's are {', '.join(builds.ENGINES)})")
    if "build" in info and campaign_manifest.instance_build(info) is None:
        raise CampaignFindingsError(f"{where}: unknown build {info['build']!r} (the kit's are {', '.join(builds.BUILDS)})")


class CampaignFindings:
    """A campaign directory as triage reads it: its runs, their pinned
    binaries and its raw findings (campaign.Campaign is the one that fuzzes)."""

    def __init__(self, directory: Path):
        self.dir = Path(directory)
        manifest = self.dir / "manifest.json"
        try:
            data = json.loads(manifest.read_text())
        except FileNotFoundError:
            raise CampaignFindingsError(f"{manifest} is missing: triage replays the binaries a campaign pinned, "
                                "and this one has none (run fuzz/run.sh on it to make them)") from None
        except (OSError, ValueError) as e:
            raise CampaignFindingsError(f"{manifest}: {e}") from None
        try:
            self.runs = sorted((Run(int(r["run"]), str(r["host"]), float(r["started"]),
                                    None if r.get("ended") is None else float(r["ended"]), str(r["pinned"]),
                                    {i["name"]: i for i in r.get("instances", [])})
                                for r in data["runs"]), key=lambda r: (r.started, r.number))
        except (KeyError, TypeError, ValueError) as e:
            raise CampaignFindingsError(f"{manifest}: not a campaign manifest ({e!r})") from None
        if not self.runs:
            raise CampaignFindingsError(f"{manifest} lists no runs")
        for run in self.runs:
            if not _NAME.match(run.pinned):
                raise CampaignFindingsError(f"{manifest}: run {run.number}: pinned {run.pinned!r} is not a key of pinned/")
            for name, info in run.instances.items():
                _check_instance(manifest, run, name, info)

    # ---- the pinned binaries
    def pinned(self, key: str) -> Path:
        return self.dir / "pinned" / key

    def binary(self, key: str, engine: str, target: str, build: str) -> Path:
        # A finding replays through its engine's builds, each pinned under its name.
        plain, sanitized = builds.replay_pair(engine)
        return self.pinned(key) / (plain if build == "plain" else sanitized) / target

    def program(self, key: str, name: str) -> Path:
        return self.pinned(key) / "program" / name

    def project_roots(self, key: str) -> list[str]:
        roots = []
        try:
            tree = json.loads((self.pinned(key) / "build.json").read_text()).get("tree")
            if tree:
                roots.append(str(tree))
        except (OSError, ValueError):
            pass
        return roots

    def read_line(self, key: str):
        """A reader of source lines as they were built: the pinned copy."""
        roots = self.project_roots(key)
        source = self.pinned(key) / "source"
        cache: dict[str, list[str] | None] = {}

        def read(file: str, line: int) -> str | None:
            for root in roots:
                prefix = root.rstrip("/") + "/"
                if not file.startswith(prefix):
                    continue
                rel = file[len(prefix):]
                if rel not in cache:
                    try:
                        cache[rel] = (source / rel).read_text(errors="replace").splitlines()
                    except OSError:
                        cache[rel] = None
                lines = cache[rel]
                if lines is not None and 1 <= line <= len(lines):
                    return lines[line - 1]
            return None

        return read

    # ---- which run found what
    def _runs_of(self, instance: str) -> list[Run]:
        return [r for r in self.runs if instance in r.instances]

    def _run_of_moved(self, runs: list[Run], moved: float) -> Run:
        # AFL++ moves crashes/ aside when a later run resumes the instance, and
        # stamps the move in whole seconds: the last run started by then is the
        # one that moved it, unless it had already ended, and the findings are
        # of the run before that one, whether or not it lived to record its end.
        before = [r for r in runs if r.started <= moved + 1]
        if before and (before[-1].ended is None or before[-1].ended > moved + 1):
            before = before[:-1]
        return before[-1] if before else runs[0]

    def raw_inputs(self) -> list[RawInput]:
        found: list[RawInput] = []
        newest = self.runs[-1]
        for entry in sorted(os.scandir(self.dir), key=lambda e: e.name):
            if not entry.is_dir(follow_symlinks=False) or entry.name.startswith(".") or \
                    entry.name in ("pinned", "report"):
                continue
            if entry.name.startswith("libfuzzer-"):
                found += self._artifacts(Path(entry.path), entry.name[len("libfuzzer-"):])
                continue
            runs = self._runs_of(entry.name)
            for f in afl_engine.findings(entry.path):
                if runs:
                    run = self._run_of_moved(runs, f.moved) if f.moved is not None else runs[-1]
                    info = run.instances[entry.name]
                    host, engine, target, key = run.host, info.get("engine", "afl"), info["target"], run.pinned
                else:
                    # Synced from another host: replayed as this campaign's newest
                    # AFL++ binaries of the records target.
                    host = entry.name[len("main-"):] if entry.name.startswith("main-") else entry.name
                    engine, target, key = "afl", "recdump_fuzzer", newest.pinned
                found.append(self._raw(Path(f.path), entry.name, host, engine, target, key))
        return found

    def _artifacts(self, directory: Path, host: str) -> list[RawInput]:
        runs = [r for r in self.runs if r.host == host]
        found = []
        for f in lf_engine.findings(directory):
            if f.target is None:  # the kit's workers name each artifact by their target
                continue
            mtime = os.stat(f.path, follow_symlinks=False).st_mtime
            if runs:
                started = [r for r in runs if r.started <= mtime]
                key = (started[-1] if started else runs[0]).pinned
            else:
                key = self.runs[-1].pinned
            found.append(self._raw(Path(f.path), directory.name, host, lf_engine.NAME, f.target, key))
        return found

    def _raw(self, path: Path, instance: str, host: str, engine: str, target: str, key: str) -> RawInput:
        return RawInput(path, str(path.relative_to(self.dir)), instance, host, engine, target, key,
                        path.stat(follow_symlinks=False).st_mtime)
