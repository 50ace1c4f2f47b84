"""One replay log of a fuzz target, parsed into data.

parse_report() reads what a replay printed (a sanitizer's report, libFuzzer's,
or a target's own message before it aborts) with the replay's exit status, and
gives a CrashReport: the kind of fault, the frames of the first stack, the top
frames in this project's code, a crash state and a severity. bucket_name()
turns a crash state into a name that files and tables can carry.

The crash state holds the kind, the function names of the top frames and the
site of the first of them: the text of its source line, with blanks
collapsed, and its column. So two faults at different places in one function
(most of the decoder is one function) are two states, and an edit above a
fault, which only moves its line, leaves the state as it was. The source text
comes from the caller's read_line (the sources the binary was built from);
without it the line number stands in for the text, which keeps places apart
but not stable under edits.

What varies from input to input of one fault stays in the kind and out of
the state: the size of a sanitizer's access (one memcpy over-read at many
lengths is one fault; the state says `READ {*}`, as ClusterFuzz writes a size
that varies), and the way the differential target wrote (the case's length
mod 4). A difference's state is the kind of the first record whose output
differs and the stream it differs on, which the target prints; the place of
its reporting call, one per way of writing, stays out of it too. The
round-trip and listing targets' comparisons name the kind of the first record
that differs as well, which their kind and state hold beside their one call.

Severity, in CASR's classes (severity_of says which class each kind is
rated as): a write out of bounds or to freed memory, an overlap of a copy's
arguments and a SEGV on a write away from null are EXPLOITABLE; an access of
unknown direction out of bounds, a write near null, a negative size and an
illegal instruction are PROBABLY_EXPLOITABLE; a read out of bounds, any SEGV
on a read, a SEGV of unknown access, a double or bad free, an abort, UBSan, a
leak, running out of memory or time and a difference are NOT_EXPLOITABLE.
"""

from __future__ import annotations

import hashlib
import posixpath
import re
import signal
from dataclasses import dataclass
from typing import Callable, Sequence

EXPLOITABLE = "EXPLOITABLE"
PROBABLY_EXPLOITABLE = "PROBABLY_EXPLOITABLE"
NOT_EXPLOITABLE = "NOT_EXPLOITABLE"

# The directories of a tree that hold this project's code.
PROJECT_DIRS = ("src/", "fuzz/targets/", "fuzz/oracles/")

# How many frames of this project's code the crash state names.
TOP_FRAMES = 3

# An address below this is a null pointer plus an offset.
NULL_BOUNDARY = 0x1000


@dataclass(frozen=True)
class Frame:
    function: str  # demangled, without argument list, "(anonymous namespace)::" removed
    file: str | None  # as printed (may contain blanks)
    line: int | None
    column: int | None
    module: str | None  # "/path/bin+0x1234" when there is no file


@dataclass(frozen=True)
class CrashReport:
    kind: str
    frames: tuple[Frame, ...]  # all frames of the first stack, in order
    top_frames: tuple[Frame, ...]  # the top frames in this project's code after the ignore list
    crash_state: str  # kind, top functions and site, newline-joined
    severity: str  # EXPLOITABLE | PROBABLY_EXPLOITABLE | NOT_EXPLOITABLE
    summary: str  # one human line
    where: str  # "function file:line" of the first top frame, or ""


class NotRun(Exception):
    """The binary did not run (exit status 126 or 127 with no report): a
    missing or broken build, which is neither a finding nor a clean run."""


# ---- Frames

_FRAME = re.compile(r"^\s*#(\d+)\s+0x[0-9a-fA-F]+(?:\s+in\s+(.*?)|\s+(\(.*\)))?\s*$")
_MODULE = re.compile(r"^(?P<func>.*?)\s*\((?P<module>[^()]*\+0x[0-9a-fA-F]+)\)(?:\s+\(BuildId: [0-9a-fA-F]+\))?$")
_LINE_COL = re.compile(r":(\d+)(?::(\d+))?$")
_QUALIFIERS = (" const", " volatile", " &&", " &", " noexcept")


def _strip_arguments(name: str) -> str:
    """The function name without its argument lists: "f(int)::$_0::operator()(char) const"
    gives "f::$_0::operator()"."""
    name = name.replace("(anonymous namespace)::", "")
    changed = True
    while changed:
        changed = False
        for q in _QUALIFIERS:
            if name.endswith(q):
                name = name[: -len(q)].rstrip()
                changed = True
    out = []
    depth = 0
    i = 0
    while i < len(name):
        c = name[i]
        if c == "(" and depth == 0 and "".join(out).endswith("operator") and name.startswith("()", i):
            out.append("()")
            i += 2
            continue
        if c == "(":
            depth += 1
        elif c == ")" and depth > 0:
            depth -= 1
        elif depth == 0:
            out.append(c)
        i += 1
    return "".join(out).strip()


def _split_function_file(rest: str, roots: Sequence[str]) -> tuple[str, str | None]:
    """Splits "FUNC FILE" where both may hold blanks: at a project root when
    the file lies in one, else at the first " /" outside parentheses (an
    absolute path), else at the last blank outside them."""
    for root in sorted(roots, key=len, reverse=True):
        at = rest.find(" " + root + "/")
        if at >= 0:
            return rest[:at], rest[at + 1 :]
    depth = 0
    blanks = []
    for i, c in enumerate(rest):
        if c == "(":
            depth += 1
        elif c == ")" and depth > 0:
            depth -= 1
        elif c == " " and depth == 0:
            if rest.startswith(" /", i):
                return rest[:i], rest[i + 1 :]
            blanks.append(i)
    if blanks:
        return rest[: blanks[-1]], rest[blanks[-1] + 1 :]
    return rest, None


def parse_frame(text: str, roots: Sequence[str] = ()) -> tuple[int, Frame] | None:
    """The number and Frame of a stack line "#N 0xADDR in FUNC FILE:LINE:COL" or
    "#N 0xADDR in FUNC (MODULE+0xOFF)" or "#N 0xADDR (MODULE+0xOFF)"; None for other lines."""
    m = _FRAME.match(text)
    if not m:
        return None
    number = int(m.group(1))
    rest = m.group(2)
    if rest is None:
        bare = _MODULE.match(m.group(3) or "")
        return number, Frame("", None, None, None, bare.group("module") if bare else None)
    mod = _MODULE.match(rest)
    if mod:
        return number, Frame(_strip_arguments(mod.group("func")), None, None, None, mod.group("module"))
    lc = _LINE_COL.search(rest)
    if lc:
        func, file = _split_function_file(rest[: lc.start()], roots)
        if file is not None:
            column = int(lc.group(2)) if lc.group(2) else None
            return number, Frame(_strip_arguments(func), file, int(lc.group(1)), column, None)
    # "FUNC FILE" without a line, as for an object file without line tables.
    bare_file = re.match(r"^(.*\S)\s+(\S+\.(?:o|c|cc|cpp|cxx|h|hpp|S))$", rest)
    if bare_file and "(" not in bare_file.group(2):
        return number, Frame(_strip_arguments(bare_file.group(1)), bare_file.group(2), None, None, None)
    return number, Frame(_strip_arguments(rest), None, None, None, None)


def _stack_from(lines: Sequence[str], start: int, roots: Sequence[str]) -> tuple[Frame, ...]:
    """The first stack at or after line `start`: frames from a #0 on, while
    they number on."""
    frames: list[Frame] = []
    for text in lines[start:]:
        parsed = parse_frame(text, roots)
        if parsed is None:
            if frames:
                break
            continue
        number, frame = parsed
        if number == 0 and frames:
            break
        if number != len(frames):
            if frames:
                break
            continue
        frames.append(frame)
    return tuple(frames)


# ---- This project's code and the ignore list


def _normal_roots(project_roots: Sequence[str]) -> list[str]:
    return [posixpath.normpath(r) for r in project_roots if r]


def relative_path(file: str | None, project_roots: Sequence[str]) -> str | None:
    """FILE relative to the project root it lies in, when it is this project's
    code (src/, fuzz/targets/, fuzz/oracles/); None otherwise. Read_line
    callbacks over pinned sources can use it to find their copy."""
    if not file:
        return None
    path = posixpath.normpath(file)
    for root in sorted(_normal_roots(project_roots), key=len, reverse=True):
        if path.startswith(root + "/"):
            rel = path[len(root) + 1 :]
            return rel if rel.startswith(PROJECT_DIRS) else None
    return None


_IGNORED_PREFIXES = (
    "__asan",
    "__ubsan",
    "__sanitizer",
    "__interceptor_",
    "___interceptor_",
    "__lsan",
    "__msan",
    "__tsan",
    "__hwasan",
    "std::",
    "__gnu_cxx::",
    "__cxxabiv1::",
    "__cxa_",
    "fuzzer::",
    "LLVMFuzzerRunDriver",
    "__afl_",
    "afl_",
    "operator new",
    "operator delete",
    "__GI_",
    "__libc_",
    "__pthread_",
)
_IGNORED_NAMES = {
    "abort",
    "raise",
    "gsignal",
    "pthread_kill",
    "_start",
    "__restore_rt",
    "malloc",
    "calloc",
    "realloc",
    "free",
    "memcpy",
    "memmove",
    "memset",
    "memcmp",
    "strlen",
    "ExecuteFilesOnyByOne",
}
_ABORT_FRAMES = {"abort", "raise", "__GI_abort", "__GI_raise", "__pthread_kill_implementation", "pthread_kill"}
_IGNORED_FILE_PARTS = ("compiler-rt/", "aflpp_driver", "afl-compiler-rt", "/sanitizer_common/", "/libfuzzer/", "/fuzzer/Fuzzer", "/c++/", "libstdc++", "libc++")
_IGNORED_MODULE_PARTS = ("libc.so", "libc++", "libstdc++", "libm.so", "ld-linux", "libpthread", "libclang_rt", "libgcc_s")
# The targets' own reporting helpers: they print what failed, then abort.
_REPORTING_HELPERS = {"disagree", "show", "fail", "differ"}
# A main that only drives the entry point.
_DRIVER_MAINS = {"fuzz/targets/replay_main.cpp"}


def ignored(frame: Frame, project_roots: Sequence[str] = ()) -> bool:
    """Whether a frame says nothing of the fault: the C library, the sanitizer
    runtime, the standard library, the engines' drivers and the targets'
    reporting helpers."""
    name = frame.function
    if not name:
        return True
    if name in _IGNORED_NAMES or name.startswith(_IGNORED_PREFIXES):
        return True
    rel = relative_path(frame.file, project_roots)
    if rel is not None:
        # Within the tree only by name: its root may be any path at all.
        return (rel.startswith("fuzz/targets/") and name in _REPORTING_HELPERS) or (
            rel in _DRIVER_MAINS and name == "main")
    if frame.file and any(part in frame.file for part in _IGNORED_FILE_PARTS):
        return True
    if frame.module and any(part in frame.module for part in _IGNORED_MODULE_PARTS):
        return True
    return name == "main"


# ---- Kinds

_DIFF_WAYS = {
    "streams apart": "streams-apart",
    "both streams to one place": "one-place",
    "standard output failing": "stdout-failing",
}
_DIFF = re.compile(r"decoder and reference disagree, ([a-z ]+?)(?:; differing:((?: (?:stdout|stderr|status))*))?"
                   r"(?:; first differing record: ([a-z ]+) at offset \d+, on (stdout|stderr|status))?\s*$")
_ROUND_TRIP = {
    "the disassembled listing does not assemble to the same bytes": "listing-does-not-reassemble",
    "recdump's output is not a listing": "output-not-listing",
    "the reassembled stream dumps differently": "dumps-differently",
    "the reassembled stream is not clean": "not-clean",
}
_ROUND_TRIP_DETAIL = re.compile(r"^--- first \(\d+ bytes\):$")
_LISTING = {
    "error outside the text": "error-outside-text",
    "check_listing and write_listing disagree": "check-write-disagree",
}
_LISTING_FAIL = re.compile(r"^(.+?): line \d+ '.*' against line \d+ '.*'$")
_LISTING_DIFFERS = "the assembled stream dumps differently from its listing"
# What the round-trip and listing targets add to a comparison's message.
_FIRST_RECORD = re.compile(r"; first differing record: ([a-z ]+?)(?: at offset \d+)?\s*$")

_SAN_ERROR = re.compile(r"ERROR: (AddressSanitizer|UndefinedBehaviorSanitizer|MemorySanitizer|ThreadSanitizer|"
                        r"HWAddressSanitizer): (.*)$")
_SAN_SUMMARY = re.compile(r"^SUMMARY: \w+Sanitizer: (\S+)")
_ACCESS = re.compile(r"^(READ|WRITE) of size (\d+) at ")
_SIGNAL_ACCESS = re.compile(r"The signal is caused by a (READ|WRITE|UNKNOWN) memory access")
_ADDRESS = re.compile(r"on (?:unknown )?address (?:0x)?([0-9a-fA-F]+)")
_LEAK = re.compile(r"ERROR: LeakSanitizer: detected memory leaks")
_LIBFUZZER = re.compile(r"ERROR: libFuzzer: (.*)$")
_UBSAN = re.compile(r": runtime error: (.*)$")

_SIGNALS = {"SEGV": "SEGV", "BUS": "SIGBUS", "FPE": "SIGFPE", "ILL": "SIGILL", "ABRT": "abort", "TRAP": "SIGTRAP"}

# UBSan's checks by their flag names, from the message where the summary
# says only "undefined-behavior".
_UBSAN_CHECKS = (
    (re.compile(r"^signed integer overflow|^negation of -?\d+ cannot be represented"), "signed-integer-overflow"),
    (re.compile(r"^unsigned integer overflow"), "unsigned-integer-overflow"),
    (re.compile(r"^index -?\d+ out of bounds"), "index-out-of-bounds"),
    (re.compile(r"^shift exponent"), "shift-exponent"),
    (re.compile(r"^left shift of"), "shift-base"),
    (re.compile(r"^division by zero"), "integer-divide-by-zero"),
    (re.compile(r"^(?:load of|store to|member access within|member call on|reference binding to) null pointer"),
     "null-pointer-use"),
    (re.compile(r"^(?:load of|store to|member access within|member call on|reference binding to) misaligned"),
     "misaligned-pointer-use"),
    (re.compile(r"^applying (?:non-zero|zero) offset|^pointer index expression"), "pointer-overflow"),
    (re.compile(r"^load of value .* which is not a valid value for type 'bool'"), "invalid-bool-load"),
    (re.compile(r"^load of value .* which is not a valid value for type"), "invalid-enum-load"),
    (re.compile(r"^execution reached an unreachable program point"), "unreachable"),
    (re.compile(r"^execution reached the end of a value-returning function"), "missing-return"),
    (re.compile(r"^implicit conversion"), "implicit-conversion"),
    (re.compile(r"is outside the range of representable values"), "float-cast-overflow"),
    (re.compile(r"^null pointer passed as argument"), "nonnull-attribute"),
    (re.compile(r"^null pointer returned"), "returns-nonnull-attribute"),
    (re.compile(r"^variable length array bound"), "vla-bound"),
    (re.compile(r"^call to function .* through pointer to incorrect function type"), "function"),
    (re.compile(r"^(?:downcast|upcast|member call|member access|reference binding|control flow integrity).*"
                r"(?:which does not point to an object of type|dynamic type)"), "vptr"),
    (re.compile(r"^passing zero to"), "builtin"),
)


def _slug(text: str) -> str:
    return re.sub(r"[^a-z0-9]+", "-", text.lower()).strip("-")


@dataclass
class _Cause:
    kind: str
    at: int  # the line where the report begins; the stack follows it
    address: int | None = None
    state: str | None = None  # the kind as the crash state names it, where that is not the kind itself
    sited: bool = True  # whether the state names the site of the top frame


def _first_record(message: str) -> str:
    """" KIND" of the first record that differs, where the message names it;
    a target built before it did names none."""
    m = _FIRST_RECORD.search(message)
    return " " + _slug(m.group(1)) if m else ""


def _target_message(lines: Sequence[str]) -> _Cause | None:
    """The first failure the targets print themselves before they abort."""
    for i, text in enumerate(lines):
        m = _DIFF.search(text)
        if m and m.group(1) in _DIFF_WAYS:
            way = _DIFF_WAYS[m.group(1)]
            if m.group(3):
                # One fault is reached in several ways of writing, each
                # reported from a call of its own: what differs is the cause.
                differs = f"{_slug(m.group(3))} {m.group(4)}"
                return _Cause(f"difference {way} {differs}", i, state=f"difference {differs}", sited=False)
            # A target built before it named the record: the parts that differ.
            parts = (m.group(2) or "").split()
            return _Cause(" ".join(["difference", way, *parts]), i)
        if i + 1 < len(lines) and _ROUND_TRIP_DETAIL.match(lines[i + 1]):
            for message, name in _ROUND_TRIP.items():
                if text.startswith(message):
                    return _Cause("round-trip " + name + _first_record(text), i)
            # A check this parser does not know yet still gets a kind of its own.
            return _Cause("round-trip " + "-".join(_slug(text.split(":")[0]).split("-")[:6]), i)
        if text.startswith(_LISTING_DIFFERS):
            return _Cause("listing dumps-differently" + _first_record(text), i)
        m = _LISTING_FAIL.match(text)
        if m:
            return _Cause("listing " + _LISTING.get(m.group(1), _slug(m.group(1))), i)
    return None


def _sanitizer_cause(lines: Sequence[str], i: int, message: str) -> _Cause:
    """The kind of an "ERROR: AddressSanitizer: ..." report at line i."""
    summary = None
    for text in lines[i + 1 :]:
        m = _SAN_SUMMARY.match(text)
        if m:
            summary = m.group(1)
            break
    words = message.split()
    first = words[0] if words else ""
    name = summary or first
    address = None
    am = _ADDRESS.search(message)
    if am:
        address = int(am.group(1), 16)
    if first in _SIGNALS or name in _SIGNALS:
        sig = _SIGNALS.get(first) or _SIGNALS[name]
        if sig == "SEGV":
            for text in lines[i + 1 : i + 6]:
                sm = _SIGNAL_ACCESS.search(text)
                if sm and sm.group(1) != "UNKNOWN":
                    return _Cause("SEGV " + sm.group(1), i, address)
        return _Cause(sig, i, address)
    if message.startswith("attempting double-free"):
        return _Cause("double-free", i, address)
    if message.startswith("attempting free on address which was not malloc"):
        return _Cause("bad-free", i, address)
    if name in ("out-of-memory", "allocator-out-of-memory", "rss-limit-exceeded") or message.startswith("out of memory"):
        return _Cause("oom", i, address)
    if name == "stack-overflow":
        return _Cause("stack-overflow", i, address)
    for text in lines[i + 1 : i + 4]:
        m = _ACCESS.match(text.strip())
        if m:
            return _Cause(f"{name} {m.group(1)} {m.group(2)}", i, address, state=f"{name} {m.group(1)} {{*}}")
    return _Cause(name or "sanitizer-error", i, address)


def _ubsan_check(lines: Sequence[str], i: int, message: str) -> str:
    for text in lines[i + 1 :]:
        m = _SAN_SUMMARY.match(text)
        if m:
            if m.group(1) != "undefined-behavior":
                return m.group(1)
            break
    for pattern, check in _UBSAN_CHECKS:
        if pattern.search(message):
            return check
    return "undefined-behavior"


def _log_cause(lines: Sequence[str]) -> _Cause | None:
    """The first report in the log: a target's message, a sanitizer's or libFuzzer's."""
    own = _target_message(lines)
    for i, text in enumerate(lines):
        if own is not None and i >= own.at:
            return own
        m = _SAN_ERROR.search(text)
        if m:
            return _sanitizer_cause(lines, i, m.group(2).strip())
        m = _UBSAN.search(text)
        if m:
            return _Cause("ubsan " + _ubsan_check(lines, i, m.group(1).strip()), i)
        if _LEAK.search(text):
            return _Cause("leak", i)
        m = _LIBFUZZER.search(text)
        if m:
            what = m.group(1)
            if what.startswith("timeout"):
                return _Cause("timeout", i)
            if what.startswith("out-of-memory") or what.startswith("malloc"):
                return _Cause("oom", i)
            if what.startswith("deadly signal"):
                return _Cause("deadly-signal", i)
            return _Cause(_slug(what.split("(")[0]) or "libfuzzer-error", i)
    return own


def _signal_kind(status: int | None) -> str | None:
    if status is None:
        return None
    number = -status if status < 0 else status - 128 if 128 < status < 128 + 65 else 0
    if number == 0:
        return None
    if number == signal.SIGABRT:
        return "abort"
    if number == signal.SIGSEGV:
        return "SEGV"
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal-{number}"


# ---- Severity

# CASR's classes with a read and a write variant; the last three are none of
# CASR's, rated as the overflows they are kin to.
_MEMORY_ERRORS = {
    "heap-buffer-overflow",
    "stack-buffer-overflow",
    "stack-buffer-underflow",
    "global-buffer-overflow",
    "container-overflow",
    "heap-use-after-free",
    "stack-use-after-return",
    "stack-use-after-scope",
    "dynamic-stack-buffer-overflow",
    "intra-object-overflow",
    "unknown-crash",
}


# ASan's names of CASR's PROBABLY_EXPLOITABLE classes that hold no access.
_PROBABLY = {"use-after-poison", "negative-size-param", "calloc-overflow", "reallocarray-overflow", "pvalloc-overflow",
             "SIGILL"}


def severity_of(kind: str, address: int | None = None) -> str:
    """CASR's class of a kind. An access out of bounds: "(write)" EXPLOITABLE,
    "(read)" NOT_EXPLOITABLE, of unknown direction PROBABLY_EXPLOITABLE.
    A SEGV: DestAv (a write) EXPLOITABLE, DestAvNearNull PROBABLY_EXPLOITABLE,
    SourceAv and SourceAvNearNull (a read) and AccessViolation (unknown
    access: no sanitizer report, SIGBUS, libFuzzer's deadly signal)
    NOT_EXPLOITABLE. param-overlap EXPLOITABLE; BadInstruction (SIGILL),
    use-after-poison, negative-size-param and the allocators' overflows
    PROBABLY_EXPLOITABLE;
    double-free, bad-free, AbortSignal, FPE, StackOverflow, memory-leaks,
    out-of-memory and timeout NOT_EXPLOITABLE. UBSan's checks and the
    targets' differences are no class of CASR's: NOT_EXPLOITABLE, as a check
    that stops the program is."""
    words = kind.split()
    base = words[0] if words else ""
    access = words[1] if len(words) > 1 else None
    if base in _MEMORY_ERRORS:
        return {"WRITE": EXPLOITABLE, "READ": NOT_EXPLOITABLE}.get(access, PROBABLY_EXPLOITABLE)
    if base == "memcpy-param-overlap":
        return EXPLOITABLE
    if base in _PROBABLY:
        return PROBABLY_EXPLOITABLE
    if base == "SEGV" and access == "WRITE":
        return PROBABLY_EXPLOITABLE if address is not None and address < NULL_BOUNDARY else EXPLOITABLE
    return NOT_EXPLOITABLE


# ---- The report


# Kinds whose top frame is where the replay was stopped, not where it went wrong.
STOPPED_KINDS = ("hang", "timeout")


def _site(frame: Frame, read_line: Callable[[str, int], str | None] | None) -> str:
    name = posixpath.basename(frame.file or "")
    text = None
    if read_line is not None and frame.file and frame.line:
        text = read_line(frame.file, frame.line)
    column = f" @{frame.column}" if frame.column is not None else ""
    if text is not None and text.strip():
        return f"{name}: {' '.join(text.split())}{column}"
    return f"{name}:{frame.line}{column}"


def parse_report(
    log: str,
    *,
    status: int | None,
    timed_out: bool,
    project_roots: Sequence[str],
    read_line: Callable[[str, int], str | None] | None = None,
) -> CrashReport | None:
    """The fault a replay shows, or None when its log and status show a clean run.

    status: the exit status (negative: killed by signal -N, as subprocess gives
    it; 128+N from a shell). timed_out: the caller stopped the replay (an AFL++
    hang, replayed under `timeout -s ABRT` so that the stack shows where it
    was). project_roots: the absolute roots of the trees the binary may have
    been built from. read_line(file, line): that line's text in the sources
    the binary was built from (file as printed in the log; relative_path()
    finds it in a tree). Raises NotRun for status 126 or 127 without a report.
    """
    roots = _normal_roots(project_roots)
    lines = log.splitlines()
    cause = _log_cause(lines)
    if cause is None:
        if timed_out:
            cause = _Cause("hang", 0)
        elif status in (126, 127):
            raise NotRun(f"the replay exited {status} without a report: the binary did not run")
        else:
            kind = _signal_kind(status)
            if kind is None and status:
                kind = f"exit-{status}"
            if kind is None:
                return None
            cause = _Cause(kind, 0)
    frames = _stack_from(lines, cause.at, roots)
    if cause.kind == "deadly-signal" and any(f.function in _ABORT_FRAMES for f in frames):
        # libFuzzer's own handler names no signal; the stack shows an abort.
        cause = _Cause("abort", cause.at)
    if timed_out and cause.kind in ("abort", "deadly-signal"):
        # The stop was the caller's signal: where it hung, not an abort.
        cause = _Cause("hang", cause.at)
    top = tuple(f for f in frames if relative_path(f.file, roots) is not None and not ignored(f, roots))[:TOP_FRAMES]
    # An AFL++ hang and a libFuzzer timeout are one fault stopped by two
    # engines: one token in the state, while the kind keeps the engine's word.
    state = [cause.state or ("hang" if cause.kind in STOPPED_KINDS else cause.kind), *(f.function for f in top)]
    summary = cause.kind
    where = ""
    if top:
        first = top[0]
        # A hang is stopped wherever its loop happens to be: the place within
        # the functions would split one hang into many.
        if cause.kind not in STOPPED_KINDS and cause.sited:
            state.append(_site(first, read_line))
        rel = relative_path(first.file, roots)
        line = f":{first.line}" if first.line is not None else ""
        where = f"{first.function} {rel}{line}"
        summary = f"{cause.kind} in {first.function} {posixpath.basename(first.file or '')}{line}"
    return CrashReport(
        kind=cause.kind,
        frames=frames,
        top_frames=top,
        crash_state="\n".join(state),
        severity=severity_of(cause.kind, cause.address),
        summary=summary,
        where=where,
    )


def bucket_name(report: CrashReport) -> str:
    """A name for the report's crash state: readable from its kind and first
    function, and unique by a hash of the whole state; [A-Za-z0-9._-], at most
    100 characters."""
    digest = hashlib.sha256(report.crash_state.encode("utf-8")).hexdigest()[:10]
    words = [report.crash_state.split("\n", 1)[0]]
    if report.top_frames:
        words.append(report.top_frames[0].function.replace("::", "."))
    prefix = "-".join(w for w in (re.sub(r"[^A-Za-z0-9._-]+", "-", w).strip("-.") for w in words) if w) or "crash"
    return f"{prefix[: 100 - 11]}-{digest}"
