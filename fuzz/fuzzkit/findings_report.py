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

from fuzzkit import crash_report
from fuzzkit.findings import Bucket, FindingsDB
from fuzzkit.raw_findings import Campaign

NEW_PREFIX = ".report-new-"
OLD_PREFIX = ".report-old-"
PARTIAL = ".triage-partial"
MARK = ".triage-report"
OWN = {"findings.tsv", "findings.html", "findings-section.html", "findings", "triage", MARK, PARTIAL}
COLUMNS = ["bucket", "kind", "where", "count", "reproducer", "bytes", "reproduce",
           "severity", "first_seen", "target", "crash_state"]
ROOT = Path(__file__).resolve().parents[2]


def shown(path: Path) -> str:
    """A path as a user reads it: from the project's root when inside it."""
    try:
        return str(Path(path).relative_to(ROOT))
    except ValueError:
        return str(path)


def when(t: float) -> str:
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def reproduce_argv(campaign: Campaign, b: Bucket, timeout: float, case: Path | None = None) -> list[str]:
    binary = str(campaign.binary(b.pinned, b.engine, b.target, b.build))
    case = case or campaign.dir / "report" / "findings" / b.name
    seconds = str(max(1, int(timeout)))
    if b.kind in crash_report.STOPPED_KINDS:
        if b.engine == "libfuzzer":
            return [binary, f"-timeout={seconds}", str(case)]
        return ["timeout", "-s", "ABRT", seconds, binary, str(case)]
    return [binary, str(case)]


def reproduce_command(campaign: Campaign, b: Bucket, timeout: float) -> str:
    return shlex.join(reproduce_argv(campaign, b, timeout))


def _cell(text: str) -> str:
    return " ".join(str(text).split())


def hex_dump(data: bytes) -> str:
    lines = []
    for off in range(0, len(data), 16):
        chunk = data[off:off + 16]
        hexes = " ".join(f"{c:02x}" for c in chunk)
        text = "".join(chr(c) if 32 <= c < 127 else "." for c in chunk)
        lines.append(f"{off:08x}  {hexes:<47}  |{text}|")
    return "\n".join(lines) or "(empty)"


def listing_of(campaign: Campaign, b: Bucket, data: bytes) -> str:
    """The reproducer as recasm -d lists it; a listing-parser case is
    itself a listing."""
    if b.target == "recasm_listing_fuzzer":
        return data.decode("utf-8", "replace")
    recasm = campaign.program(b.pinned, "recasm")
    if not os.access(recasm, os.X_OK):
        return f"(no listing: {recasm} is missing)"
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = Path(tmp) / "case", Path(tmp) / "case.lst"
        src.write_bytes(data)
        r = subprocess.run([str(recasm), "-d", str(src), str(dst)], capture_output=True, timeout=60)
        if r.returncode != 0 or not dst.is_file():
            return f"(no listing: recasm -d exited {r.returncode}: {r.stderr.decode(errors='replace').strip()})"
        return dst.read_text(errors="replace")


_LEGEND = re.compile(r"^\s+[A-Z][A-Za-z -]*:\s+[0-9a-f]{2}( [0-9a-f]{2})*(\.\.[0-9a-f]{2})?$")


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


STYLE = """
body{font-family:sans-serif;max-width:1240px;margin:1em auto;padding:0 10px;font-size:14px}
table{border-collapse:collapse;width:100%;table-layout:fixed}
td,th{padding:2px 6px;text-align:left;vertical-align:top;border-bottom:1px solid #ddd;overflow-wrap:anywhere}
th{background:#eee}
pre{background:#f4f4f4;padding:.6em;overflow-x:auto;white-space:pre-wrap;overflow-wrap:anywhere}
code{overflow-wrap:anywhere}
.n{text-align:right}
dl{display:grid;grid-template-columns:9em 1fr;gap:2px 1em}dt{font-weight:bold}dd{margin:0;overflow-wrap:anywhere}
"""
WIDTHS = ["27%", "14%", "21%", "5%", "13%", "5%", "15%"]


def write(work: Path, campaign: Campaign, db: FindingsDB, buckets: list[Bucket], total: int, clean: int,
          timeout: float) -> None:
    findings = work / "findings"
    findings.mkdir()
    rows = []
    for b in buckets:
        data = db.reproducer(b.reproducer)
        (findings / b.name).write_bytes(data)
        final = campaign.dir / "report" / "findings" / b.name
        rows.append((b, data, reproduce_command(campaign, b, timeout), final))

    with open(work / "findings.tsv", "w") as tsv:
        tsv.write("\t".join(COLUMNS) + "\n")
        for b, data, cmd, final in rows:
            tsv.write("\t".join(_cell(v) for v in (
                b.name, b.kind, b.location, b.count, shown(final), len(data), cmd, b.severity, when(b.first_seen),
                b.target, " / ".join(b.crash_state.splitlines()))) + "\n")

    e = html.escape
    out = ["<h2>Findings</h2>",
           f"<p>{total} raw finding(s) in {len(buckets)} bucket(s)"
           + (f"; {clean} ran cleanly on both builds" if clean else "") + ".</p>"]
    if buckets:
        out.append("<table><colgroup>" + "".join(f'<col style="width:{w}">' for w in WIDTHS) + "</colgroup>")
        out.append("<tr><th>bucket</th><th>kind</th><th>where</th><th class=n>count</th><th>severity</th>"
                   "<th class=n>bytes</th><th>first seen</th></tr>")
        for b, data, cmd, final in rows:
            out.append(f'<tr><td><a href="#{e(b.name)}">{e(b.name)}</a></td><td>{e(b.kind)}</td>'
                       f"<td>{e(b.location) or '-'}</td><td class=n>{b.count}</td><td>{e(b.severity)}</td>"
                       f'<td class=n><a href="findings/{urllib.parse.quote(b.name)}">{len(data)}</a></td>'
                       f"<td>{when(b.first_seen)}</td></tr>")
        out.append("</table>")
        for b, data, cmd, final in rows:
            inputs = db.inputs_of(b.name)
            out.append(f'<h3 id="{e(b.name)}">{e(b.summary)}</h3><dl>'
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
            what = "It is a listing" if b.target == "recasm_listing_fuzzer" else "<code>recasm -d</code> lists it as"
            out.append(f"<p>{what}:</p><pre>{e(listing_of(campaign, b, data))}</pre>")
            out.append(f"<p>Its replay:</p><pre>{e(stack_lines(b.stack))}</pre>")
            out.append("<details><summary>Raw inputs</summary><ul>")
            for rel in inputs[:200]:
                out.append(f'<li><a href="../{urllib.parse.quote(rel)}">{e(rel)}</a></li>')
            if len(inputs) > 200:
                out.append(f"<li>and {len(inputs) - 200} more</li>")
            out.append("</ul></details>")
    section = "\n".join(out) + "\n"
    (work / "findings-section.html").write_text(section)
    (work / "findings.html").write_text(
        '<!doctype html><html><head><meta charset="utf-8"><title>recdump findings</title>'
        f"<style>{STYLE}</style></head><body>\n{section}</body></html>\n")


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
