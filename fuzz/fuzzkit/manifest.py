"""A campaign's record of what ran: CAMPAIGN/manifest.json and CAMPAIGN/pinned/.

manifest.json holds one entry per run of the campaign (which instance ran
which target, with which engine, build (by its name in fuzzkit.builds),
argv, environment, core, host and start time); it is rewritten whole through a temporary file and a rename,
so that a reader never sees half of it.

pinned/<key>/ holds copies of the exact binaries a run used, with the builds
that replay its findings, the programs and the sources they were built from.
<key> names the content: the first 16 hex digits of the sha256 of the sorted
"relative path NUL file sha256 LF" lines of every file but build.json. A run
with the same binaries as an earlier one therefore reuses its directory,
which is never written again once made: its files are read-only, and one
whose content no longer matches its name is refused, not repaired.
"""

import hashlib
import json
import os
import shutil
import subprocess
import tempfile

from fuzzkit import atomic_file, builds

FORMAT = 1
MANIFEST = "manifest.json"
PINNED = "pinned"
BUILD_INFO = "build.json"


class ManifestError(Exception):
    pass


def load(campaign):
    """The campaign's manifest; a fresh one where it has none yet. A file
    that is not a manifest is an error: it is never written over."""
    path = os.path.join(campaign, MANIFEST)
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except FileNotFoundError:
        return {"format": FORMAT, "runs": []}
    except (OSError, ValueError) as e:
        raise ManifestError("%s cannot be read (%s); it is left as it was: move it away" % (path, e)) from e
    if not isinstance(data, dict) or data.get("format") != FORMAT or not isinstance(data.get("runs"), list):
        raise ManifestError("%s is not a manifest of format %d; it is left as it was: move it away"
                            % (path, FORMAT))
    return data


def instance_build(entry):
    """The name of the build an instance ran, as its entry records it; an
    entry that records none (of an older kit) names it by the directory of
    its binary, pinned/KEY/BUILD/TARGET. None where neither is a build's name."""
    name = entry.get("build")
    if name is None:
        argv = entry.get("argv")
        argv = argv if isinstance(argv, list) else []
        binary = argv[argv.index("--") + 1] if "--" in argv[:-1] else argv[0] if argv else ""
        name = os.path.basename(os.path.dirname(str(binary)))
    # A manifest is read, not trusted: a build that is no string is none.
    return name if isinstance(name, str) and name in builds.BUILDS else None


def save(campaign, data):
    atomic_file.write_atomically(os.path.join(campaign, MANIFEST), json.dumps(data, indent=1) + "\n")


def file_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def content_key(pairs):
    """The key of a set of (relative path, file sha256) pairs."""
    digest = hashlib.sha256()
    for rel, sha in sorted(pairs):
        digest.update(b"%s\0%s\n" % (rel.encode("utf-8", "surrogateescape"), sha.encode("ascii")))
    return digest.hexdigest()[:16]


def directory_key(directory):
    """The key of a pinned directory as its files are now."""
    pairs = []
    for dirpath, _dirs, files in os.walk(directory):
        for name in files:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, directory)
            if rel != BUILD_INFO:
                pairs.append((rel, file_sha256(path)))
    return content_key(pairs)


def build_info(tree):
    """{"tree", "commit", "dirty"} of the tree the binaries were built from:
    its git commit when the tree is the top of a git checkout, else null."""
    def git(*args):
        try:
            done = subprocess.run(["git", "-C", tree, *args], capture_output=True, text=True, timeout=60,
                                  stdin=subprocess.DEVNULL)
        except (OSError, subprocess.TimeoutExpired):
            return None
        return done.stdout if done.returncode == 0 else None

    commit, dirty = None, False
    top = git("rev-parse", "--show-toplevel")
    if top is not None and os.path.realpath(top.strip()) == os.path.realpath(tree):
        head = git("rev-parse", "HEAD")
        commit = head.strip() if head else None
        status = git("status", "--porcelain")
        dirty = bool(status and status.strip())
    return {"tree": tree, "commit": commit, "dirty": dirty}


def pin(campaign, files, info):
    """Copies files ({relative path: source path}) into pinned/<key>/ of the
    campaign, with info as build.json, and returns the key. Where that
    directory exists it is kept as it is, after checking that it still holds
    what its name says."""
    pinned = os.path.join(campaign, PINNED)
    os.makedirs(pinned, exist_ok=True)
    staging = tempfile.mkdtemp(dir=pinned, prefix=".staging-")
    try:
        pairs = []
        for rel, source in sorted(files.items()):
            if os.path.isabs(rel) or ".." in rel.split("/"):
                raise ManifestError("pinned path %r is not relative" % rel)
            target = os.path.join(staging, rel)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(source, target)
            # Read-only: what ran is what is kept.
            os.chmod(target, 0o555 if os.access(source, os.X_OK) else 0o444)
            pairs.append((rel, file_sha256(target)))
        key = content_key(pairs)
        final = os.path.join(pinned, key)
        if os.path.isdir(final):
            if directory_key(final) != key:
                raise ManifestError("%s no longer holds the files its name stands for; it is left as it was"
                                    % final)
            shutil.rmtree(staging)
            return key
        with open(os.path.join(staging, BUILD_INFO), "w", encoding="utf-8") as f:
            json.dump(info, f, indent=1)
            f.write("\n")
        os.chmod(os.path.join(staging, BUILD_INFO), 0o444)
        for dirpath, dirs, _files in os.walk(staging):
            for name in dirs:
                os.chmod(os.path.join(dirpath, name), 0o755)
        os.chmod(staging, 0o755)
        os.rename(staging, final)
        return key
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise
