"""AFL++'s figures of a campaign's instances over StatsD while they run
(their fuzzer_stats files, once they have stopped, are engines.afl's to read).

Without a UI, afl-fuzz rewrites fuzzer_stats only now and then (AFL++ 4.04c
left it unchanged for minutes at a time), but with AFL_STATSD it sends the
same figures every second. The listener binds a UDP port on the loopback
that no one else holds and keeps, for each instance it was told of, the
latest value of every figure, with first_execs_done and first_time (the
first count of this run, and when it came) and time (of the latest): a
resumed instance's count carries its earlier runs. Instances are told apart
by their banner (-T), sent as a tag (AFL_STATSD_TAGS_FLAVOR=dogstatsd).
"""

import socket
import threading
import time


def parse_datagram(text):
    """[(banner, figure, value)] of a StatsD datagram in dogstatsd form, one
    metric a line, e.g. "fuzzing.execs_done:841299|g|#banner:main-vm,afl_version:++4.04c".
    Lines that are not of that form are left out."""
    metrics = []
    for line in text.splitlines():
        fields = line.split("|")
        if len(fields) < 3 or ":" not in fields[0]:
            continue
        name, value = fields[0].rsplit(":", 1)
        tags = dict(t.split(":", 1) for t in fields[2].lstrip("#").split(",") if ":" in t)
        banner = tags.get("banner", "")
        if banner and value:
            metrics.append((banner, name.split(".", 1)[-1], value))
    return metrics


class Listener:
    """The StatsD figures of the named instances, received by a thread of
    its own. Datagrams about any other banner are ignored: any local user can
    send to the port."""

    def __init__(self, banners):
        self._banners = set(banners)
        self._figures = {}
        self._lock = threading.Lock()
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.settimeout(0.2)
        self.port = self._sock.getsockname()[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._receive, name="statsd", daemon=True)
        self._thread.start()

    def _receive(self):
        while not self._stop.is_set():
            try:
                data = self._sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            self.feed(data.decode("ascii", "replace"), time.time())

    def feed(self, text, now):
        with self._lock:
            for banner, figure, value in parse_datagram(text):
                if banner not in self._banners:
                    continue
                figures = self._figures.setdefault(banner, {})
                figures[figure] = value
                if figure == "execs_done" and "first_execs_done" not in figures:
                    figures["first_execs_done"] = value
                    figures["first_time"] = now
                figures["time"] = now

    def figures(self, banner):
        """A copy of the instance's figures, or None before its first."""
        with self._lock:
            figures = self._figures.get(banner)
            return dict(figures) if figures is not None else None

    def close(self):
        """Stops receiving; the figures received stay. Safe to call again."""
        if not self._stop.is_set():
            self._stop.set()
            self._thread.join()
            self._sock.close()

