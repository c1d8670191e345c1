"""What the window tests stand on: the app in a temporary home, a fake guard on the app's
local API socket, a fake notification server and tray watcher (python-dbusmock), the tray's
menu read and clicked over D-Bus, the X display, and generous waits.

Run by Debian's /usr/bin/python3 inside xvfb-run and dbus-run-session (see run.sh)."""

import http.server
import json
import os
import queue
import re
import shutil
import signal
import socketserver
import subprocess
import tempfile
import threading
import time
import uuid

import dbus
import dbusmock

APP = os.environ["QV_DESKTOP_APP"]
OUT = os.environ["QV_TEST_OUT"]
QV_PROGRAM = os.environ.get("QV_PROGRAM", "")
SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../.."))
HERE = os.path.dirname(os.path.abspath(__file__))
SUPPRESSIONS = os.path.join(HERE, "lsan.supp")
APP_ID = "com.quorvalith.desktop.dev"
APP_PATH = "/com/quorvalith/desktop/dev"

# Hang limits only: nothing here measures speed.
LIMIT = 90


def wait_for(cond, what, limit=LIMIT):
    end = time.monotonic() + limit
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"gave up waiting for {what}")
        time.sleep(0.1)


def session_bus():
    return dbus.SessionBus()


class TempHome:
    """HOME, XDG_* and the program's folders in one fresh folder."""

    def __init__(self, name):
        self.root = tempfile.mkdtemp(prefix=f"qvd-{name}-")
        self.home = os.path.join(self.root, "home")
        self.data = os.path.join(self.root, "qv")
        for d in (self.home, self.data):
            os.makedirs(d, mode=0o700)

    def env(self):
        h = self.home
        return {
            "HOME": h,
            "XDG_CONFIG_HOME": os.path.join(h, ".config"),
            "XDG_DATA_HOME": os.path.join(h, ".local/share"),
            "XDG_CACHE_HOME": os.path.join(h, ".cache"),
            "XDG_STATE_HOME": os.path.join(h, ".local/state"),
            "XDG_RUNTIME_DIR": self.root,
            "QUORVALITH_HOME": self.data,
            "QUORVALITH_INSTALL_DIR": os.path.join(self.root, "install"),
            "QUORVALITH_SYSTEM_DIR": os.path.join(self.root, "system"),
            "QUORVALITH_NO_BLOCK": "1",
            "GIT_CONFIG_GLOBAL": "/dev/null",
            "TMPDIR": self.root,
        }

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class App:
    """One run of quorvalith-desktop with its log and visible text in files."""

    def __init__(self, home, name, args=(), extra_env=None):
        self.home = home
        self.name = name
        self.log_path = os.path.join(OUT, f"{name}.log")
        self.text_path = os.path.join(home.root, f"{name}.text")
        env = dict(os.environ)
        env.update(home.env())
        env.update({
            "NO_AT_BRIDGE": "1",
            "QUORVALITH_DESKTOP_DEBUG": "1",
            "QUORVALITH_DESKTOP_NO_ADOPT": "1",
            "QUORVALITH_DESKTOP_TEST_TEXT": self.text_path,
            "ASAN_OPTIONS": "detect_leaks=1:abort_on_error=1",
            "LSAN_OPTIONS": f"suppressions={SUPPRESSIONS}:print_suppressions=0",
            "UBSAN_OPTIONS": "print_stacktrace=1",
        })
        env.update(extra_env or {})
        self.env = env
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([APP, *args], env=env, stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)

    def output(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def has_line(self, text):
        return text in self.output()

    def wait_line(self, text, limit=LIMIT):
        wait_for(lambda: self.has_line(text), f"{self.name} to log {text!r}", limit)

    def text(self):
        try:
            with open(self.text_path, encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_text(self, pattern, limit=LIMIT):
        return wait_for(lambda: re.search(pattern, self.text()), f"the page to show {pattern!r}", limit)

    def running(self):
        return self.proc.poll() is None

    def wait_exit(self, limit=LIMIT):
        try:
            return self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{self.name} did not end")

    def action(self, name, *params):
        obj = session_bus().get_object(APP_ID, APP_PATH)
        obj.Activate(name, dbus.Array(params, signature="v"), dbus.Dictionary({}, signature="sv"),
                     dbus_interface="org.gtk.Actions")

    def eval(self, body):
        """Runs a function body in the page (it may await) and returns what it returned."""
        tag = uuid.uuid4().hex
        wrapped = f"const v = await (async () => {{ {body} }})(); return {{tag: '{tag}', value: v === undefined ? null : v}};"
        self.action("test-eval", dbus.String(wrapped))

        def found():
            for line in self.output().splitlines():
                m = re.search(r"test eval: (\{.*\})$", line)
                if m and tag in m.group(1):
                    return json.loads(m.group(1))
            return None
        return wait_for(found, "the page's answer")["value"]

    def stop(self):
        if self.running():
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(LIMIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def visible_windows():
    """The ids of mapped top-level windows named QuorValith."""
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^QuorValith$"],
                       capture_output=True, text=True, timeout=30)
    return [w for w in r.stdout.split() if w]


def screenshot(name):
    path = os.path.join(OUT, f"{name}.png")
    subprocess.run(["import", "-window", "root", path], check=True, timeout=60)
    return path


class NotificationServer:
    """A notification server (python-dbusmock's template) with the given capabilities."""

    def __init__(self, caps="body body-markup actions"):
        self.out = open(os.path.join(OUT, "notification-server.log"), "ab")
        self.proc, self.obj = dbusmock.DBusTestCase.spawn_server_template(
            "notification_daemon", {"capabilities": caps}, stdout=self.out)
        self.mock = dbus.Interface(self.obj, dbusmock.MOCK_IFACE)

    def notifications(self):
        """Every Notify call: app, id, summary, body, actions (pairs) and its server id."""
        out = []
        for n, (_, method, args) in enumerate(self.mock.GetCalls()):
            if method != "Notify":
                continue
            actions = [str(a) for a in args[5]]
            out.append({"app": str(args[0]), "summary": str(args[3]), "body": str(args[4]),
                        "actions": list(zip(actions[0::2], actions[1::2]))})
        # The template numbers new notifications from 1 in call order.
        for i, n in enumerate(out):
            n["id"] = i + 1
        return out

    def click(self, server_id, action):
        self.mock.EmitSignal("org.freedesktop.Notifications", "ActionInvoked", "us",
                             [dbus.UInt32(server_id), action])

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.out.close()


class TrayWatcher:
    """A StatusNotifierWatcher that takes registrations and remembers them."""

    def __init__(self):
        self.out = open(os.path.join(OUT, "tray-watcher.log"), "ab")
        self.proc = dbusmock.DBusTestCase.spawn_server(
            "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
            stdout=self.out)
        self.obj = session_bus().get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")
        self.mock = dbus.Interface(self.obj, dbusmock.MOCK_IFACE)
        self.mock.AddMethod("", "RegisterStatusNotifierItem", "s", "", "")
        self.mock.AddMethod("", "RegisterStatusNotifierHost", "s", "", "")
        self.mock.AddProperty("", "IsStatusNotifierHostRegistered", True)
        self.mock.AddProperty("", "ProtocolVersion", dbus.Int32(0))
        self.mock.AddProperty("", "RegisteredStatusNotifierItems", dbus.Array([], signature="s"))

    def items(self):
        return [str(args[0]) for _, method, args in self.mock.GetCalls()
                if method == "RegisterStatusNotifierItem"]

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.out.close()


class TrayMenu:
    """The app's tray menu as the tray host sees it (com.canonical.dbusmenu)."""

    def __init__(self, pid, item_path):
        bus = session_bus()
        dbus_obj = bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
        self.name = None
        for name in dbus_obj.ListNames(dbus_interface="org.freedesktop.DBus"):
            if not name.startswith(":"):
                continue
            try:
                if dbus_obj.GetConnectionUnixProcessID(name, dbus_interface="org.freedesktop.DBus") == pid:
                    self.name = str(name)
            except dbus.DBusException:
                pass
        assert self.name, "the app is not on the session bus"
        item = bus.get_object(self.name, item_path)
        menu_path = item.Get("org.kde.StatusNotifierItem", "Menu", dbus_interface="org.freedesktop.DBus.Properties")
        self.title = str(item.Get("org.kde.StatusNotifierItem", "Title",
                                  dbus_interface="org.freedesktop.DBus.Properties"))
        self.menu = dbus.Interface(bus.get_object(self.name, menu_path), "com.canonical.dbusmenu")
        self.item = item

    def icon(self):
        return str(self.item.Get("org.kde.StatusNotifierItem", "IconName",
                                 dbus_interface="org.freedesktop.DBus.Properties"))

    def layout(self):
        """[(id, label or "---", enabled, children)] top to bottom."""
        _, root = self.menu.GetLayout(0, -1, dbus.Array([], signature="s"))

        def walk(node):
            out = []
            for child in node[2]:
                cid, props, _ = child
                if props.get("type") == "separator":
                    out.append((int(cid), "---", False, []))
                    continue
                if not props.get("visible", True):
                    continue
                out.append((int(cid), str(props.get("label", "")).replace("_", ""),
                            bool(props.get("enabled", True)), walk(child)))
            return out
        return walk(root)

    def labels(self):
        def fmt(entry):
            _, label, enabled, children = entry
            text = label if enabled or label == "---" else f"(off) {label}"
            if children:
                text += " [" + ", ".join(fmt(c) for c in children) + "]"
            return text
        return [fmt(e) for e in self.layout()]

    def click(self, label):
        def find(entries):
            for cid, text, _, children in entries:
                if text == label:
                    return cid
                found = find(children)
                if found is not None:
                    return found
            return None
        cid = find(self.layout())
        assert cid is not None, f"no menu item {label!r} in {self.labels()}"
        self.menu.Event(dbus.Int32(cid), "clicked", dbus.Int32(0), dbus.UInt32(0))


class _UnixHTTPServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


class FakeGuard:
    """A guard's local API on the app's socket: status, decisions, alerts and an event
    stream the test feeds; every request is recorded as "METHOD path body"."""

    def __init__(self, data_dir, keepalive=1):
        self.keepalive = keepalive  # seconds between keep-alive comments on a quiet stream
        self.dir = os.path.join(data_dir, "guard")
        os.makedirs(self.dir, mode=0o700, exist_ok=True)
        os.chmod(self.dir, 0o700)
        self.path = os.path.join(self.dir, "api.sock")
        self.status = {
            "guard_version": "0.8.0", "iocs_version": "2026.12.01", "realtime": "fsnotify", "phase": "idle",
            "scan_done": 0, "scan_total": 0, "scan_current": "", "last_full": int(time.time()) - 120,
            "repos": 3, "service": "systemd", "service_state": "running", "firewall": "", "firewall_state": "",
            "editors": {}, "critical": 0, "high": 0, "warning": 0, "have_report": False, "paused_until": 0,
            "attention": [], "level": "protected", "managed_by": "", "to_review": 0, "to_review_severe": 0,
        }
        self.decisions = []
        self.alerts = []
        self.requests = []
        self.streams = []
        self.lock = threading.Lock()
        self.drop = set()  # paths answered by closing the connection
        guard = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def reply(self, code, body):
                data = json.dumps(body).encode()
                self.send_response(code)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(data)
                self.close_connection = True

            def handle_one(self, method):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode() if length else ""
                with guard.lock:
                    guard.requests.append(f"{method} {self.path} {body}".strip())
                    drop = self.path.split("?")[0] in guard.drop
                if drop:
                    self.close_connection = True
                    self.connection.shutdown(2)
                    return
                path = self.path.split("?")[0]
                if method == "GET" and path == "/v1/events":
                    return self.stream()
                with guard.lock:
                    answers = {
                        ("GET", "/v1/status"): guard.status,
                        ("GET", "/v1/decisions"): guard.decisions,
                        ("GET", "/v1/alerts"): guard.alerts,
                        ("GET", "/v1/history"): [],
                        ("GET", "/v1/settings"): {"notify_mode": "all", "scan_roots": []},
                        ("GET", "/v1/activity"): {"days": [], "projects": [], "recent": [], "files_today": 0},
                        ("POST", "/v1/scan"): {"started": True},
                    }
                    answer = answers.get((method, path))
                if answer is not None:
                    return self.reply(200, answer)
                if method == "POST" and (path.startswith("/v1/decisions/") or path == "/v1/alerts/ack"
                                         or path in ("/v1/resume", "/v1/pause")):
                    return self.reply(200, {"until": 0} if path == "/v1/pause" else {})
                self.reply(404, {"error": "not_found"})

            def stream(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Cache-Control", "no-cache")
                self.end_headers()
                q = queue.Queue()
                with guard.lock:
                    guard.streams.append(q)
                try:
                    while True:
                        try:
                            ev = q.get(timeout=guard.keepalive)
                        except queue.Empty:
                            ev = None
                        if ev == "close":
                            return
                        line = ": ping\n\n" if ev is None else f"data: {json.dumps(ev)}\n\n"
                        self.wfile.write(line.encode())
                        self.wfile.flush()
                except (BrokenPipeError, ConnectionResetError):
                    pass
                finally:
                    with guard.lock:
                        guard.streams.remove(q)
                    self.close_connection = True

            def do_GET(self):
                self.handle_one("GET")

            def do_POST(self):
                self.handle_one("POST")

            def do_PATCH(self):
                self.handle_one("PATCH")

        if os.path.exists(self.path):
            os.unlink(self.path)
        self.server = _UnixHTTPServer(self.path, Handler)
        os.chmod(self.path, 0o600)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def send(self, event_type, data=None):
        ev = {"type": event_type}
        if data is not None:
            ev["data"] = data
        with self.lock:
            for q in self.streams:
                q.put(ev)

    def connected(self):
        with self.lock:
            return len(self.streams) > 0

    def seen(self, prefix):
        with self.lock:
            return [r for r in self.requests if r.startswith(prefix)]

    def stop(self):
        with self.lock:
            for q in self.streams:
                q.put("close")
        self.server.shutdown()
        self.server.server_close()
