"""The benchmark's trees and builds, all inside its work directory.

A tree is a copy of the project's files (those git knows, as they are in
the working tree), clean or with one fault applied by git apply. Each tree
is built once for each build (fuzzkit.builds) that some trial needs, and
every trial of that tree and build shares it. Trees and builds carry a stamp of what they
were made from, so that a second run in the same directory reuses them
while they are current and makes them again when the tree or a fault
changed.
"""
import hashlib
import os
import shutil
import subprocess
import threading

from fuzzkit.bench import canary
from fuzzkit import builds, tree_layout

CLEAN = "clean"


class BuildError(Exception):
    pass


class TreeError(Exception):
    """The tree or a fault cannot be benchmarked as it is: bad input."""


def _git(root, *args):
    try:
        return subprocess.run(["git", "-C", root] + list(args), capture_output=True, stdin=subprocess.DEVNULL)
    except OSError as e:
        raise TreeError("cannot run git (%s)" % e.strerror) from e


def tree_files(root):
    """The files of ROOT that git knows, relative to it; TreeError unless
    ROOT is the top of a git checkout (a tarball of the tree is not)."""
    top = _git(root, "rev-parse", "--show-toplevel")
    if top.returncode != 0 or os.path.realpath(top.stdout.decode("utf-8", "surrogateescape").strip()) != \
            os.path.realpath(root):
        raise TreeError("%s is not a git checkout: the benchmark copies the files git knows of it, so it runs "
                        "from a clone of the repository" % root)
    done = _git(root, "ls-files", "-z")
    if done.returncode != 0:
        raise TreeError("git ls-files failed in %s: %s" % (root, done.stderr.decode("utf-8", "replace").strip()))
    return [p for p in done.stdout.decode("utf-8", "surrogateescape").split("\0") if p]


def checkout_commit(root):
    """(HEAD's commit or None where there is none yet, whether the files git
    knows differ from it): where a tree came from, for a reader."""
    head = _git(root, "rev-parse", "--verify", "-q", "HEAD")
    if head.returncode != 0:
        return None, True
    # (Without optional locks git status leaves the index alone: nothing of the tree is written.)
    status = _git(root, "--no-optional-locks", "status", "--porcelain", "--untracked-files=no")
    return head.stdout.decode().strip(), status.returncode != 0 or bool(status.stdout.strip())


def fault_changes(root, fault):
    """TreeError unless FAULT's patch applies to the tree at ROOT and changes
    nothing but the decoder: a fault elsewhere (in a harness, the seeds or
    the campaign script) would measure something else than the decoder's."""
    done = _git(root, "apply", "--check", "--numstat", "--summary", fault.path)
    if done.returncode != 0:
        first = (done.stderr.decode("utf-8", "replace").strip().splitlines() or ["git apply failed"])[0]
        raise TreeError("fault %s does not apply to the tree: %s" % (fault.name, first))
    for line in done.stdout.decode("utf-8", "replace").splitlines():
        fields = line.split("\t")
        if len(fields) == 3 and fields[2] == tree_layout.DECODER:
            continue
        what = fields[2] if len(fields) == 3 else line.strip()
        raise TreeError("fault %s changes %s: a fault changes %s alone" % (fault.name, what, tree_layout.DECODER))


def content_stamp(root, files):
    digest = hashlib.sha256()
    for rel in files:
        path = os.path.join(root, rel)
        if not os.path.lexists(path):
            continue
        digest.update(rel.encode("utf-8", "surrogateescape") + b"\0")
        if os.path.islink(path):
            digest.update(b"link:" + os.readlink(path).encode("utf-8", "surrogateescape"))
        else:
            digest.update(b"%o:" % (os.stat(path).st_mode & 0o777))
            with open(path, "rb") as f:
                digest.update(f.read())
        digest.update(b"\0")
    return digest.hexdigest()


def _read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().strip()
    except OSError:
        return None


def _write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text + "\n")


class Workshop:
    """The trees and builds under WORK."""

    def __init__(self, root, work, supervisor, builder=None):
        self.root = root
        self.work = work
        self.supervisor = supervisor
        self.builder = builder or Builder()
        self.files = tree_files(root)
        self.stamp = content_stamp(root, self.files)
        self._lock = threading.Lock()
        self._tree_locks = {}

    def tree_dir(self, name):
        return os.path.join(self.work, "trees", name)

    def build_dir(self, name, build):
        return os.path.join(self.work, "builds", name, build)

    def tree_stamp(self, fault):
        if fault is None:
            return self.stamp
        with open(fault.path, "rb") as f:
            return hashlib.sha256(self.stamp.encode() + b"\0" + f.read()).hexdigest()

    def _tree_lock(self, name):
        with self._lock:
            return self._tree_locks.setdefault(name, threading.Lock())

    def tree(self, fault):
        """The tree of FAULT (None: the clean tree), made if it is not current."""
        name = CLEAN if fault is None else fault.name
        with self._tree_lock(name):
            path = self.tree_dir(name)
            stamp = self.tree_stamp(fault)
            if _read(os.path.join(self.work, "trees", name + ".stamp")) == stamp:
                return path
            # A stale tree and its builds go together: the builds are of it.
            shutil.rmtree(path, ignore_errors=True)
            shutil.rmtree(os.path.join(self.work, "builds", name), ignore_errors=True)
            self._copy(path)
            if fault is not None:
                self._apply(fault, path)
            _write(os.path.join(self.work, "trees", name + ".stamp"), stamp)
            return path

    def _copy(self, dest):
        for rel in self.files:
            src = os.path.join(self.root, rel)
            if not os.path.lexists(src):
                continue
            target = os.path.join(dest, rel)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(src, target, follow_symlinks=False)

    def _apply(self, fault, tree):
        # Inside a repository git apply takes paths from its top and skips
        # those outside the current directory: the copy may lie inside the
        # project's own build/, so git must not look above the copy.
        env = dict(os.environ, GIT_CEILING_DIRECTORIES=os.path.dirname(tree))
        log = os.path.join(os.path.dirname(tree), fault.name + ".apply.log")
        with open(log, "w") as f:
            status, _ = self.supervisor.run(["git", "apply", fault.path], cwd=tree, env=env, stdout=f, stderr=f)
        if status != 0:
            raise BuildError("fault %s does not apply to the tree: %s" % (fault.name, log_tail(log)))

    def canary_runtime(self):
        """The canary's runtime object, compiled from the clean tree; a fault's
        build links it in (see canary.py)."""
        with self._tree_lock("canary"):
            path = canary_runtime_path(self.work)
            stamp = self.tree_stamp(None)
            if _read(path + ".stamp") != stamp:
                try:
                    canary.build_runtime(self.tree(None), os.path.dirname(path))
                except canary.CanaryError as e:
                    raise BuildError(str(e)) from e
                _write(path + ".stamp", stamp)
            return path

    def build(self, fault, build, jobs=1, canary_off=False):
        """The directory of FAULT's tree's BUILD (a name in fuzzkit.builds),
        made if not current;
        a fault's with its canary recording, or CANARY_OFF with it the bare
        condition (a build of its own, beside the other)."""
        name = CLEAN if fault is None else fault.name
        tree = self.tree(fault)
        dest = self.build_dir(name, build + ("-canary-off" if canary_off else ""))
        extra_env = {}
        if fault is not None:
            extra_env[canary.BUILD_ENV] = canary.OFF if canary_off else self.canary_runtime()
        stamp_file = os.path.join(dest, ".bugbench-built")
        stamp = self.tree_stamp(fault)
        if _read(stamp_file) == stamp:
            return dest
        os.makedirs(dest, exist_ok=True)
        log = os.path.join(dest, "build.log")
        if not self.builder.build(tree, build, dest, log, jobs, self.supervisor, extra_env):
            raise BuildError("the %s build of %s failed: %s (all of it in %s)" % (build, name, log_tail(log), log))
        _write(stamp_file, stamp)
        return dest


def log_tail(path, lines=5):
    """The last LINES lines of a log that are not blank, on one line: what a
    one-line message of a failed build or trial quotes."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = [line.rstrip() for line in f if line.strip()]
    except OSError:
        return "(no log)"
    return " | ".join(text[-lines:]) if text else "(empty log)"


class Builder:
    """How each build is made: the same way as the campaigns make them
    (fuzz/tools/harness_builds.sh, fuzz/tools/build.sh), but in a directory of its own."""

    def build(self, tree, build, dest, log, jobs, supervisor, extra_env=None):
        with open(log, "w") as out:
            for cmd, env in self.commands(tree, build, dest, jobs):
                env = dict(env, **(extra_env or {}))
                out.write("$ %s\n" % " ".join(cmd))
                out.flush()
                status, _ = supervisor.run(cmd, cwd=tree, env=env, stdout=out, stderr=subprocess.STDOUT)
                if status != 0:
                    out.write("status %d\n" % status)
                    return False
        return True

    def commands(self, tree, build, dest, jobs):
        env = dict(os.environ)
        made = builds.get(build)
        if made.engine == "libfuzzer":
            env.update(OUT=dest, WORK=os.path.join(dest, "obj"), BUILD_JOBS=str(jobs))
            if not made.sanitized:
                env["CXXFLAGS"] = builds.PLAIN_LIBFUZZER_CXXFLAGS
            return [(["bash", os.path.join(tree, tree_layout.LIBFUZZER_BUILD)], env)]
        options = ["-DBUILD_TESTING=OFF"]
        if made.sanitized:
            options += tree_layout.SANITIZED_HARNESS
        if made.cmplog:
            env["AFL_LLVM_CMPLOG"] = "1"
        targets = list(tree_layout.RECORD_TARGETS)
        # The record-aware mutator's library is of the plain build.
        if build == builds.AFL and os.path.isdir(os.path.join(tree, tree_layout.MUTATOR_DIR)):
            targets.append(tree_layout.MUTATOR_TARGET)
        return [
            (["cmake", "-S", tree, "-B", dest] + options, env),
            (["cmake", "--build", dest, "-j", str(jobs), "--target"] + targets, env),
        ]


def canary_runtime_path(work):
    return os.path.join(work, "canary", "canary.o")


def harness(build_dir, target):
    """The binary of TARGET in the build directory BUILD_DIR."""
    return os.path.join(build_dir, target)


def mutator_library(build_dir):
    """The record-aware mutator's shared library in an AFL build."""
    return os.path.join(build_dir, tree_layout.MUTATOR_LIBRARY)
