"""The triage report: CAMPAIGN/report/findings.tsv, findings.html,
findings-section.html (the part of the campaign's index.html) and
findings/BUCKET, the minimised reproducers.

A report is written into a fresh directory beside report/ and swapped in
whole with one rename, so that a reader, or a triage that is interrupted,
only ever sees a complete one. What else report/ holds (the campaign's own
index.html, graphs, coverage) is carried over into the new directory as
hard links first.
"""
from __future__ import annotations

import ctypes
import datetime
import errno
import html
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import urllib.parse
from pathlib import Path

from fuzzkit import atomic_file, engines
from fuzzkit.triage import crash_report
from fuzzkit.triage.findings import Bucket, FindingsDB
from fuzzkit.triage.raw_findings import CampaignFindings

NEW_PREFIX = ".report-new-"
OLD_PREFIX = ".report-old-"
PARTIAL = ".triage-partial"
MARK = ".triage-report"
OWN = {"findings.tsv", "findings.html", "findings-section.html", "findings", "triage", MARK, PARTIAL}
COLUMNS = ["bucket", "kind", "where", "count", "reproducer", "bytes", "reproduce",
           "severity", "first_seen", "target", "crash_state", "new"]
LISTING_TARGET = "recasm_listing_fuzzer"


def shown(path: Path) -> str:
    """A path as the user can use it where they are: relative to the
    working directory when inside it, else absolute."""
    path = Path(path).absolute()
    try:
        return str(path.relative_to(Path.cwd()))
    except ValueError:
        return str(path)


def reproducer_path(campaign: CampaignFindings, name: str) -> Path:
    """Where a bucket's reproducer is once its report is in place."""
    return campaign.dir.absolute() / "report" / "findings" / name


def when(t: float) -> str:
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def reproduce_argv(campaign: CampaignFindings, b: Bucket, timeout: float, case: Path | None = None) -> list[str]:
    binary = str(campaign.binary(b.pinned, b.engine, b.target, b.build).absolute())
    case = case or reproducer_path(campaign, b.name)
    engine = engines.module(b.engine)
    if b.kind in crash_report.STOPPED_KINDS:
        return engine.standalone_argv(binary, case, timeout)
    return engine.replay_argv(binary, case)


def reproduce_command(campaign: CampaignFindings, b: Bucket, timeout: float) -> str:
    return shlex.join(reproduce_argv(campaign, b, timeout))


def _cell(text: str) -> str:
    return " ".join(str(text).split())


def _path_cell(text: str) -> str:
    # A path or a command keeps its blanks as they are, which _cell would
    # squeeze: two blanks in the campaign's name made a path that is not
    # there. Only what would end the cell or the line goes.
    return str(text).translate({ord("\t"): " ", ord("\n"): " ", ord("\r"): " "})


def hex_dump(data: bytes) -> str:
    lines = []
    for off in range(0, len(data), 16):
        chunk = data[off:off + 16]
        hexes = " ".join(f"{c:02x}" for c in chunk)
        text = "".join(chr(c) if 32 <= c < 127 else "." for c in chunk)
        lines.append(f"{off:08x}  {hexes:<47}  |{text}|")
    return "\n".join(lines) or "(empty)"


class ListingError(Exception):
    pass


def listing(recasm: Path, data: bytes) -> bytes:
    """DATA as `recasm -d` lists it: a listing that assembles to exactly DATA."""
    if not os.access(recasm, os.X_OK):
        raise ListingError(f"{recasm} is missing")
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = Path(tmp) / "case", Path(tmp) / "case.lst"
        src.write_bytes(data)
        r = subprocess.run([str(recasm), "-d", str(src), str(dst)], capture_output=True, timeout=60,
                           stdin=subprocess.DEVNULL)
        if r.returncode != 0 or not dst.is_file():
            raise ListingError(f"{recasm} -d exited {r.returncode}: {r.stderr.decode(errors='replace').strip()}")
        return dst.read_bytes()


def listing_of(campaign: CampaignFindings, b: Bucket, data: bytes) -> str:
    """The reproducer as the report lists it; a listing-parser case is
    itself a listing."""
    if b.target == LISTING_TARGET:
        return data.decode("utf-8", "replace")
    try:
        return listing(campaign.program(b.pinned, "recasm"), data).decode("utf-8", "replace")
    except ListingError as e:
        return f"(no listing: {e})"


_LEGEND = re.compile(r"^\s+[A-Z][A-Za-z -]*:\s+[0-9a-f]{2}( [0-9a-f]{2})*(\.\.[0-9a-f]{2})?$")


def replay_log(campaign: CampaignFindings, b: Bucket, final: Path) -> str:
    """The bucket's stored replay, naming its case as the report holds it:
    it was replayed in a work directory (NEW_PREFIX...) that is gone once
    the report is swapped in, also in the stacks earlier triages stored
    (the campaign's path may hold a blank; one it was moved from may not)."""
    work_case = re.compile("(?:" + re.escape(str(campaign.dir.absolute())) + r"|[^\s'\"]*)/" + re.escape(NEW_PREFIX)
                           + r"[^/\s]+/triage/" + re.escape(b.name) + r"\.final")
    return work_case.sub(lambda _m: str(final), b.stack)


def stack_lines(log: str, limit: int = 60) -> str:
    """The report's frames and first lines, not ASan's shadow-byte legend."""
    keep = []
    for line in log.splitlines():
        if line.lstrip().startswith(("Shadow", "=>", "0x")) or _LEGEND.match(line):
            continue
        keep.append(line)
        if len(keep) >= limit:
            keep.append("...")
            break
    return "\n".join(keep)


# The findings section is also part of the campaign's index.html, which has
# a style of its own: it carries its rules, scoped to its own element.
STYLE = """
.findings{font-family:sans-serif;font-size:14px;max-width:100%}
.findings table{border-collapse:collapse;width:100%;table-layout:fixed}
.findings td,.findings th{padding:2px 6px;text-align:left;vertical-align:top;border-bottom:1px solid #ddd;
overflow-wrap:anywhere}
.findings th{background:#eee}
.findings pre{background:#f4f4f4;padding:.6em;max-width:100%;box-sizing:border-box;overflow-x:auto;
white-space:pre-wrap;overflow-wrap:anywhere}
.findings code{overflow-wrap:anywhere}
.findings .n{text-align:right}
.findings .new{background:#ffe9a8;font-weight:bold;padding:0 .3em;white-space:nowrap}
.findings dl{display:grid;grid-template-columns:9em minmax(0,1fr);gap:2px 1em}.findings dt{font-weight:bold}
.findings dd{margin:0;min-width:0;overflow-wrap:anywhere}
"""
PAGE_STYLE = "body{max-width:1240px;margin:1em auto;padding:0 10px}"
WIDTHS = ["27%", "14%", "21%", "5%", "13%", "5%", "15%"]
# Around the section wherever a page holds it, so that a later triage can
# put its own in place of it.
SECTION_BEGIN = "<!-- findings of fuzz/triage.sh -->"
SECTION_END = "<!-- end of the findings -->"
NEW_MARK = "new in this run"


def write(work: Path, campaign: CampaignFindings, db: FindingsDB, buckets: list[Bucket], total: int, clean: int,
          timeout: float, empty: int = 0, new_since: float | None = None, tick=lambda: None) -> None:
    """The report's files in `work`. A bucket first seen at or after
    `new_since` (the start of the campaign's newest run) is marked new."""
    findings = work / "findings"
    findings.mkdir()
    rows = []
    for b in buckets:
        data = db.reproducer(b.reproducer)
        atomic_file.write_atomically(findings / b.name, data)
        new = new_since is not None and b.first_seen >= new_since
        rows.append((b, data, reproduce_command(campaign, b, timeout), reproducer_path(campaign, b.name), new))

    lines = ["\t".join(COLUMNS) + "\n"]
    for b, data, cmd, final, new in rows:
        lines.append("\t".join((
            *(_cell(v) for v in (b.name, b.kind, b.location, b.count)), _path_cell(final), str(len(data)),
            _path_cell(cmd), *(_cell(v) for v in (b.severity, when(b.first_seen), b.target,
                                                  " / ".join(b.crash_state.splitlines()), "yes" if new else "no"))))
                     + "\n")
    atomic_file.write_atomically(work / "findings.tsv", "".join(lines))

    e = html.escape
    fresh = sum(r[4] for r in rows)
    summary = f"{total} raw finding(s) in {len(buckets)} bucket(s)"
    if new_since is not None:
        summary += f", {fresh} of them new in this run (since {when(new_since)})"
    if clean:
        summary += f"; {clean} ran cleanly on both builds"
    out = [SECTION_BEGIN, f"<style>{STYLE}</style>", '<div class="findings">', "<h2>Findings</h2>",
           f"<p>{e(summary)}.</p>"]
    if empty:
        out.append(f"<p><strong>{empty} artifacts are empty (written when the disk was full?); their inputs are "
                   "lost.</strong></p>")
    if buckets:
        out.append("<table><colgroup>" + "".join(f'<col style="width:{w}">' for w in WIDTHS) + "</colgroup>")
        out.append("<tr><th>bucket</th><th>kind</th><th>where</th><th class=n>count</th><th>severity</th>"
                   "<th class=n>bytes</th><th>first seen</th></tr>")
        for b, data, cmd, final, new in rows:
            mark = f' <span class="new" title="{NEW_MARK}">new</span>' if new else ""
            out.append(f'<tr><td><a href="#{e(b.name)}">{e(b.name)}</a>{mark}</td><td>{e(b.kind)}</td>'
                       f"<td>{e(b.location) or '-'}</td><td class=n>{b.count}</td>"
                       # A narrow column breaks PROBABLY_EXPLOITABLE after its "_",
                       # not in the middle of a word.
                       f"<td>{e(b.severity).replace('_', '_<wbr>')}</td>"
                       f'<td class=n><a href="findings/{urllib.parse.quote(b.name)}">{len(data)}</a></td>'
                       f"<td>{when(b.first_seen)}</td></tr>")
        out.append("</table>")
        for b, data, cmd, final, new in rows:
            inputs = db.inputs_of(b.name)
            mark = f' <span class="new">{NEW_MARK}</span>' if new else ""
            out.append(f'<h3 id="{e(b.name)}">{e(b.summary)}{mark}</h3><dl>'
                       f"<dt>bucket</dt><dd><code>{e(b.name)}</code></dd>"
                       f"<dt>target</dt><dd>{e(b.target)} ({e(b.engine)}, {e(b.build)} build)</dd>"
                       f"<dt>severity</dt><dd>{e(b.severity)}</dd>"
                       f"<dt>first seen</dt><dd>{when(b.first_seen)}</dd>"
                       f"<dt>count</dt><dd>{b.count} raw input(s)</dd>"
                       f"<dt>crash state</dt><dd><code>{'<br>'.join(e(s) for s in b.crash_state.splitlines())}"
                       f"</code></dd>"
                       f"<dt>reproduce</dt><dd><code>{e(cmd)}</code></dd></dl>")
            out.append(f'<p>Reproducer, <a href="findings/{urllib.parse.quote(b.name)}">{len(data)} bytes</a>:</p>'
                       f"<pre>{e(hex_dump(data))}</pre>")
            what = "It is a listing" if b.target == LISTING_TARGET else "<code>recasm -d</code> lists it as"
            out.append(f"<p>{what}:</p><pre>{e(listing_of(campaign, b, data))}</pre>")
            out.append(f"<p>Its replay:</p><pre>{e(stack_lines(replay_log(campaign, b, final)))}</pre>")
            out.append("<details><summary>Raw inputs</summary><ul>")
            for rel in inputs[:200]:
                out.append(f'<li><a href="../{urllib.parse.quote(rel)}">{e(rel)}</a></li>')
            if len(inputs) > 200:
                out.append(f"<li>and {len(inputs) - 200} more</li>")
            out.append("</ul></details>")
            tick()
    out += ["</div>", SECTION_END]
    section = "\n".join(out) + "\n"
    atomic_file.write_atomically(work / "findings-section.html", section)
    atomic_file.write_atomically(work / "findings.html", (
        '<!doctype html><html><head><meta charset="utf-8"><title>recdump findings</title>'
        f"<style>{PAGE_STYLE}</style></head><body>\n{section}</body></html>\n"))


def splice_section(page: Path, section: str, previous: str | None = None) -> bool:
    """Puts this report's findings section in place of the one a page holds
    (the campaign's index.html, made with an earlier triage's): the one
    between the marks, or else `previous`, the section that triage wrote,
    as a page made before the marks holds it. False where the page holds
    neither, and is left as it is."""
    try:
        text = page.read_text(encoding="utf-8")
    except (FileNotFoundError, UnicodeDecodeError):
        return False
    begin, end = text.find(SECTION_BEGIN), text.find(SECTION_END)
    if 0 <= begin < end:
        new = text[:begin] + section.rstrip("\n") + text[end + len(SECTION_END):]
    elif previous and previous in text:
        new = text.replace(previous, section, 1)
    else:
        return False
    if new != text:
        atomic_file.write_atomically(page, new)
    return True


def remove_stale(campaign_dir: Path) -> None:
    """Directories this module made that an interrupted triage left: a report
    never swapped in (marked partial or complete), the report it replaced
    after the swap (complete), and the fallback swap's holder of the old
    report, which goes back in place when the new one never came."""
    report = campaign_dir / "report"
    for entry in campaign_dir.iterdir():
        if not entry.is_dir() or entry.is_symlink():
            continue
        if entry.name.startswith(NEW_PREFIX) and ((entry / PARTIAL).is_file() or (entry / MARK).is_file()):
            shutil.rmtree(entry)
        elif entry.name.startswith(OLD_PREFIX) and {e.name for e in entry.iterdir()} <= {"report"}:
            if (entry / "report").is_dir() and not os.path.lexists(report):
                os.rename(entry / "report", report)
            shutil.rmtree(entry)


def _link_tree(src: Path, dst: Path, skip: frozenset | set = frozenset()) -> None:
    for entry in os.scandir(src):
        if entry.name in skip:
            continue
        s, d = Path(entry.path), dst / entry.name
        if entry.is_symlink():
            os.symlink(os.readlink(s), d)
        elif entry.is_dir():
            d.mkdir()
            _link_tree(s, d)
        else:
            try:
                os.link(s, d)
            except OSError:
                shutil.copy2(s, d)


_libc = ctypes.CDLL(None, use_errno=True)


def _exchange(a: Path, b: Path) -> bool:
    """Swaps two directories in one step (renameat2 RENAME_EXCHANGE); False
    where the system cannot."""
    fn = getattr(_libc, "renameat2", None)
    if fn is None:
        return False
    at_fdcwd, rename_exchange = -100, 2
    if fn(at_fdcwd, os.fsencode(a), at_fdcwd, os.fsencode(b), rename_exchange) == 0:
        return True
    err = ctypes.get_errno()
    if err in (errno.EINVAL, errno.ENOSYS, errno.EPERM):
        return False
    raise OSError(err, os.strerror(err), str(b))


def swap_in(work: Path, report: Path) -> None:
    """The finished report in `work` becomes `report`."""
    # Marked complete before the partial mark goes, so that it always bears one.
    (work / MARK).write_text("complete\n")
    (work / PARTIAL).unlink()
    if report.is_symlink() or (report.exists() and not report.is_dir()):
        raise OSError(errno.EEXIST, f"{report} is not a directory of reports; left as it is")
    if not report.exists():
        os.rename(work, report)
        return
    # The campaign's own files in the report go along, as links.
    _link_tree(report, work, skip=set(OWN))
    if not _exchange(work, report):
        old = Path(tempfile.mkdtemp(prefix=OLD_PREFIX, dir=report.parent))
        os.rename(report, old / "report")
        os.rename(work, report)
        work = old
    # What was the report before: its own files are in the new one or in the
    # database (every reproducer shown is kept there by its hash).
    shutil.rmtree(work)
