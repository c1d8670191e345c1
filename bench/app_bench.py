"""The desktop app's start and rest: the time from launch to the first "qv:state" the page
takes, the resident memory of the app and its web process, and their CPU over 60 s at rest,
with the window shown and then hidden in the tray.

Run through app_bench.sh (Xvfb, a private session bus) on a build with the test switches
(-DQV_TESTS=ON or -DQV_BENCH=ON), best a release one."""

import os
import re
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../src/cmd/quorvalith-desktop/tests"))
import harness as h  # noqa: E402

REST = int(os.environ.get("QV_BENCH_REST", "60"))
TICK = os.sysconf("SC_CLK_TCK")


def children(pid):
    """Every process below pid."""
    kids = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        kids.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        for k in kids.get(todo.pop(), []):
            out.append(k)
            todo.append(k)
    return out


def comm(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        m = re.search(r"VmRSS:\s+(\d+) kB", f.read())
    return int(m.group(1)) / 1024 if m else 0.0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def measure(procs, what):
    before = {k: cpu_seconds(p) for k, p in procs.items()}
    t1 = time.monotonic()
    time.sleep(REST)
    wall = time.monotonic() - t1
    for k, p in procs.items():
        share = (cpu_seconds(p) - before[k]) / wall * 100
        print(f"{what}, {k}: resident {rss_mib(p):.1f} MiB, CPU at rest {share:.2f} % of a core over {wall:.0f} s")


def main():
    home = h.TempHome("bench")
    started = []
    try:
        started.append(h.TrayWatcher())
        started.append(h.NotificationServer())
        guard = h.FakeGuard(home.data, keepalive=15)  # the real guard's keep-alive
        started.append(guard)
        # Until the page takes its first State the guard reports scan progress every 100 ms,
        # so a State reaches the page as soon as it can take one.
        taken = threading.Event()

        def progress():
            n = 0
            while not taken.is_set():
                n += 1
                guard.send("scan.progress", {"done": n, "total": 1000, "current": "x.js"})
                time.sleep(0.1)
        threading.Thread(target=progress, daemon=True).start()

        t0 = time.monotonic()
        app = h.App(home, "bench", (), {"QUORVALITH_DESKTOP_TEST_EVENTS": "1", "QUORVALITH_DESKTOP_DEBUG": "0",
                                        "QUORVALITH_DESKTOP_TEST_TEXT": "",
                                        "ASAN_OPTIONS": "detect_leaks=0"})
        started.append(app)
        h.wait_for(lambda: app.has_line("page took qv:state"), "the page's first State", limit=120)
        launch = time.monotonic() - t0
        taken.set()
        guard.send("scan.done")
        time.sleep(5)

        procs = {"app": app.proc.pid}
        for pid in children(app.proc.pid):
            name = comm(pid)
            if name.startswith("WebKitWebProces"):
                procs["web process"] = pid
            elif name.startswith("WebKitNetworkPr"):
                procs["network process"] = pid
        print(f"launch to the first qv:state in the page: {launch * 1000:.0f} ms")
        measure(procs, "window shown")
        # In the tray: a close hides the window (the tray watcher is there).
        app.action("test-close")
        h.wait_for(lambda: not h.visible_windows(), "the window to hide")
        time.sleep(5)
        measure(procs, "window hidden")
    finally:
        for thing in reversed(started):
            thing.stop()
        home.remove()


if __name__ == "__main__":
    main()
