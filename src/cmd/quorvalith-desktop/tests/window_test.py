"""The desktop app under Xvfb, one group of cases per CTest test (run.sh <group>)."""

import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness as h  # noqa: E402


class Case(unittest.TestCase):
    """Every case gets a fresh home; what it starts is ended when it ends."""

    def setUp(self):
        self.home = h.TempHome(self.id().split(".")[-1])
        self.started = []

    def tearDown(self):
        for thing in reversed(self.started):
            thing.stop()
        self.home.remove()

    def keep(self, thing):
        self.started.append(thing)
        return thing

    def app(self, name, *args, **env):
        return self.keep(h.App(self.home, name, args, env))

    def tray_menu(self, app, watcher):
        item = h.wait_for(watcher.items, "the tray to register")[0]
        return h.TrayMenu(app.proc.pid, item)

    def quit_cleanly(self, app):
        """The app ends on its own with status 0, so the leak check passed too."""
        self.assertEqual(app.wait_exit(), 0, app.output())


class Start(Case):
    def test_version(self):
        r = subprocess.run([h.APP, "--version"], capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stdout), (0, "QuorValith dev\n"))

    def test_hidden_second_launch_and_tray(self):
        watcher = self.keep(h.TrayWatcher())
        self.keep(h.NotificationServer())
        app = self.app("first", "--hidden")
        menu = self.tray_menu(app, watcher)
        self.assertEqual(menu.title, "QuorValith")
        # No guard: the tray says so and offers nothing that needs one.
        h.wait_for(lambda: menu.labels()[0] == "(off) ● Not connected", "the not-connected menu")
        self.assertEqual(menu.labels(), [
            "(off) ● Not connected", "---", "(off) Scan now", "Recent alerts (0)", "Open QuorValith…", "---",
            "(off) Pause protection…", "Quit app"])
        self.assertEqual(menu.icon(), "quorvalith-tray-amber")
        app.wait_line("state: connected=false")
        self.assertEqual(h.visible_windows(), [])

        # A second launch hands over to the first and ends with 0; the window shows.
        second = self.app("second")
        self.assertEqual(second.wait_exit(), 0, second.output())
        win = h.wait_for(h.visible_windows, "the first copy's window")[0]
        app.wait_text("Welcome to QuorValith")
        self.assertTrue(app.running())
        # Undecorated, 1040 × 680, and never smaller.
        geometry = subprocess.run(["xwininfo", "-id", win], capture_output=True, text=True, timeout=30).stdout
        self.assertIn("Width: 1040", geometry)
        self.assertIn("Height: 680", geometry)
        props = subprocess.run(["xprop", "-id", win, "_MOTIF_WM_HINTS", "WM_NORMAL_HINTS"], capture_output=True,
                               text=True, timeout=30).stdout
        self.assertRegex(props, r"_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x2, 0x0, 0x0")
        self.assertIn("program specified minimum size: 1040 by 680", props)

        # With a tray a close hides the window, every time.
        for _ in range(2):
            app.action("test-close")
            h.wait_for(lambda: not h.visible_windows(), "the window to hide")
            self.assertTrue(app.running())
            menu.click("Open QuorValith…")
            h.wait_for(h.visible_windows, "the window to show again")

        # The page's own close goes through the same hook.
        app.eval("window.webkit.messageHandlers.qvcall.postMessage({window: 'close'}); return 1;")
        h.wait_for(lambda: not h.visible_windows(), "the window to hide")
        self.assertTrue(app.running())

        menu.click("Quit app")
        self.quit_cleanly(app)
        self.assertIn("start at login turned on", app.output())
        self.assertTrue(os.path.exists(os.path.join(self.home.home, ".config/autostart",
                                                    "com.quorvalith.desktop.dev.desktop")))


class NoTray(Case):
    def test_first_close_quits(self):
        app = self.app("notray")
        app.wait_line("no tray available; closing the window will quit the app")
        app.wait_line("error: systray error: failed to register:")
        app.wait_line("notifications disabled:")
        h.wait_for(h.visible_windows, "the window")
        app.wait_text("Welcome to QuorValith")
        app.action("test-close")
        self.quit_cleanly(app)

    def test_turn_on_without_the_helper_program(self):
        # The test build carries no console program and none lies beside it: the welcome
        # screen's button reports it.
        app = self.app("turnon")
        app.wait_text("Welcome to QuorValith")
        self.assertEqual(app.eval(call_script(f"{{method: {method_number('TurnOn')}, args: []}}")),
                         {"error": "QuorValith's helper program is missing. Please reinstall the app.", "details": ""})
        app.wait_line("turn on: ")
        self.assertEqual(app.eval(call_script(f"{{method: {method_number('UpdateStatus')}, args: []}}")),
                         {"state": "off", "version": "", "can_install": False,
                          "message": "This test build doesn't update itself."})
        app.action("test-close")
        self.quit_cleanly(app)

    def test_page_close_quits(self):
        app = self.app("notray-page")
        h.wait_for(h.visible_windows, "the window")
        app.wait_text("Welcome to QuorValith")
        app.eval("window.webkit.messageHandlers.qvcall.postMessage({window: 'close'}); return 1;")
        self.quit_cleanly(app)


def method_number(name):
    """The page's number for a method: FNV-1a (32 bits) of "desktop.DesktopService.<name>"."""
    n = 2166136261
    for b in f"desktop.DesktopService.{name}".encode():
        n = ((n ^ b) * 16777619) & 0xFFFFFFFF
    return n


def call_script(message):
    """A function body that posts message to the call handler and returns the answer, or the
    refusal's text."""
    return (f"try {{ return await window.webkit.messageHandlers.qvcall.postMessage({message}); }}"
            f" catch (e) {{ return 'refused: ' + e.message; }}")


class Guard(Case):
    """The app against a fake guard: the tray follows the State, questions and alerts become
    notifications whose clicks reach the guard and the page, and the page stays the app's."""

    def start_all(self, *args):
        self.watcher = self.keep(h.TrayWatcher())
        self.server = self.keep(h.NotificationServer())
        self.guard = self.keep(h.FakeGuard(self.home.data))
        app = self.app(self.id().split(".")[-1], *args)
        h.wait_for(self.guard.connected, "the app to connect")
        return app

    def notification(self, prefix_summary, count=1):
        return h.wait_for(lambda: [n for n in self.server.notifications() if n["summary"].startswith(prefix_summary)]
                          [count - 1:count], f"a notification {prefix_summary!r}")[0]

    def test_tray_follows_the_state(self):
        app = self.start_all()
        menu = self.tray_menu(app, self.watcher)
        h.wait_for(lambda: menu.labels()[0] == "(off) ● Protected", "the protected menu")
        self.assertEqual(menu.labels(), [
            "(off) ● Protected", "(off) Last sweep 2 min ago · 3 repos", "---", "Scan now", "Recent alerts (0)",
            "Open QuorValith…", "---", "Pause protection… [15 minutes, 1 hour, 4 hours]", "Quit app"])
        self.assertEqual(menu.icon(), "quorvalith-tray-green")
        app.wait_text("You're protected")
        h.screenshot("overview")

        # Paused, with two high findings: amber, and resume in place of the pause submenu.
        with self.guard.lock:
            self.guard.status.update({"paused_until": int(time.time()) + 3600, "high": 2, "level": "attention"})
        self.guard.send("status")
        h.wait_for(lambda: menu.labels()[0] == "(off) ● Needs attention", "the paused menu")
        self.assertEqual(menu.labels()[2:], [
            "---", "(off) Scan now", "Recent alerts (2)", "Open QuorValith…", "---", "Resume protection",
            "Quit app"])
        self.assertEqual(menu.icon(), "quorvalith-tray-amber")
        menu.click("Resume protection")
        h.wait_for(lambda: self.guard.seen("POST /v1/resume"), "the resume to reach the guard")

        # The guard goes: not connected, nothing to pause.
        self.guard.stop()
        self.started.remove(self.guard)
        h.wait_for(lambda: menu.labels()[0] == "(off) ● Not connected", "the not-connected menu")
        menu.click("Quit app")
        self.quit_cleanly(app)

    def test_questions_and_alerts(self):
        app = self.start_all()
        app.wait_text("You're protected")
        app.action("test-close")
        h.wait_for(lambda: not h.visible_windows(), "the window to hide")

        # A question with both answers: two buttons and the body click; its texts arrive without
        # control characters and with the body's markup escaped.
        self.guard.send("decision.needed", {
            "id": "d 1", "path": "/src/app/x.js", "title": "Suspicious \x1b[31mfile",
            "severity": "high", "question": "Remove <x.js>?\nIt runs when installed.", "options": ["keep", "delete"]})
        n = self.notification("Suspicious")
        self.assertEqual(n["summary"], "Suspicious [31mfile")
        self.assertEqual(n["body"], "Remove &lt;x.js&gt;?\nIt runs when installed.")
        self.assertEqual(n["actions"], [("default", "Open QuorValith"), ("keep", "Keep it"), ("delete", "Remove it")])
        h.wait_for(lambda: self.guard.seen("POST /v1/decisions/d%201/seen"), "the question marked seen")
        # "Remove it" answers the guard and shows no window.
        self.server.click(n["id"], "delete")
        h.wait_for(lambda: self.guard.seen('POST /v1/decisions/d%201 {"answer":"delete"}'), "the answer")
        time.sleep(1)
        self.assertEqual(h.visible_windows(), [])

        # "Keep it" shows the window with the confirmation hint first.
        self.guard.send("decision.needed", {"id": "d2", "path": "/src/app/y.js", "title": "Another file",
                                            "severity": "high", "question": "", "options": ["keep", "delete"]})
        n2 = self.notification("Another file")
        self.assertEqual(n2["body"], "/src/app/y.js")
        self.server.click(n2["id"], "keep")
        h.wait_for(h.visible_windows, "the window")
        app.wait_text("Confirm in the QuorValith dialog")
        h.wait_for(lambda: self.guard.seen('POST /v1/decisions/d2 {"answer":"keep"}'), "the keep answer")

        # An alert: one notification, acknowledged; its body click opens the alerts page.
        alert = {"ts": int(time.time()), "severity": "high", "title": "Threat found", "path": "/src/app/evil.js",
                 "reason": "Downloads and runs a script at install", "action": "", "batch": "b1", "key": "k1"}
        with self.guard.lock:
            self.guard.alerts = [alert]
            self.guard.status.update({"high": 1, "level": "threat"})
        self.guard.send("alert", alert)
        a = self.notification("QuorValith found a threat")
        self.assertEqual(a["body"], "evil.js")
        self.assertEqual(a["actions"], [("default", "Open QuorValith")])
        h.wait_for(lambda: self.guard.seen('POST /v1/alerts/ack {"batch":"b1"}'), "the acknowledgement")
        app.action("test-close")
        h.wait_for(lambda: not h.visible_windows(), "the window to hide")
        self.server.click(a["id"], "default")
        h.wait_for(h.visible_windows, "the window")
        app.wait_text("What QuorValith found, and what to do about it.")
        app.wait_text("Downloads and runs a script at install")
        h.screenshot("alerts-page")

    def test_page_stays_the_apps(self):
        app = self.start_all()
        app.wait_text("You're protected")
        # A script navigation and links, in place and to a new window, are refused.
        app.eval("location.href = 'https://example.com/away'; return 1;")
        app.wait_line("navigation refused: https://example.com/away")
        app.eval("const a = document.createElement('a'); a.href = 'https://example.com/link';"
                 " document.body.appendChild(a); a.click(); return 1;")
        app.wait_line("navigation refused: https://example.com/link")
        app.eval("const a = document.createElement('a'); a.href = 'https://example.com/new'; a.target = '_blank';"
                 " document.body.appendChild(a); a.click(); return 1;")
        app.wait_line("new window refused: https://example.com/new")
        time.sleep(1)
        self.assertEqual(app.eval("return location.href;"), "qv://app/")
        app.wait_text("You're protected")

        # Calls the bridge cannot take get an error, never a crash.
        self.assertEqual(app.eval(call_script("{method: 12345, args: []}")), "refused: unknown method 12345")
        self.assertEqual(app.eval(call_script(f"{{method: {method_number('Decide')}, args: ['d1']}}")),
                         "refused: Decide: 2 argument(s) expected, got 1")
        self.assertEqual(app.eval(call_script(f"{{method: {method_number('Alerts')}, args: ['x']}}")),
                         "refused: Alerts: argument 1: a whole number was expected, not \"x\"")
        self.assertEqual(app.eval(call_script("{window: 'fly'}")),
                         'refused: bridge: unknown window operation "fly"')
        self.assertEqual(app.eval(call_script("'text'")), "refused: bridge: a message must be an object")
        self.assertEqual(app.eval(call_script(f"{{method: {method_number('Version')}, args: []}}")), "dev")
        self.assertEqual(app.eval(call_script(f"{{method: {method_number('WindowStyle')}, args: []}}")), "native")
        # The guard going away in the middle of a call gives the general sentence.
        with self.guard.lock:
            self.guard.drop.add("/v1/scan")
        self.assertEqual(app.eval(call_script(f"{{method: {method_number('Scan')}, args: []}}")),
                         "Something went wrong. Please try again.")
        # The flags and the system's name reach the page before its own script.
        self.assertEqual(app.eval("return [window.__qvFlags.version, window.__qvOS];"), ["dev", "linux"])
        # A blocked inline script is reported by the page and logged.
        app.eval("const s = document.createElement('script'); s.textContent = '1'; document.body.appendChild(s);"
                 " return 1;")
        app.wait_line("csp violation: script-src-elem blocked inline")

    def test_no_buttons_without_actions(self):
        self.server = self.keep(h.NotificationServer("body body-markup"))
        self.guard = self.keep(h.FakeGuard(self.home.data))
        self.app("nobuttons", "--hidden")
        h.wait_for(self.guard.connected, "the app to connect")
        self.guard.send("decision.needed", {"id": "d1", "path": "/src/app/x.js", "title": "Suspicious file",
                                            "severity": "high", "question": "Remove x.js?", "options": ["keep", "delete"]})
        n = self.notification("Suspicious file")
        self.assertEqual(n["body"], "Remove x.js?\nOpen QuorValith to choose.")
        self.assertEqual(n["actions"], [])

    def test_folder_picker(self):
        app = self.start_all()
        app.wait_text("You're protected")
        app.action("test-eval", h.dbus.String(
            f"window.__picked = await window.webkit.messageHandlers.qvcall.postMessage("
            f"{{method: {method_number('ChooseFolder')}, args: []}}); return 1;"))
        picker = h.wait_for(lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", "^Choose a folder to watch$"],
            capture_output=True, text=True, timeout=30).stdout.split(), "the folder picker")[0]
        # It belongs to the main window.
        main = [w for w in h.visible_windows() if w != picker][0]
        transient = subprocess.run(["xprop", "-id", picker, "WM_TRANSIENT_FOR"], capture_output=True, text=True,
                                   timeout=30).stdout
        self.assertIn(f"window id # {int(main):#x}", transient)
        # No window manager gives it the focus: the test does, then presses Escape.
        subprocess.run(["xdotool", "windowfocus", "--sync", picker, "key", "Escape"], check=True, timeout=30)
        h.wait_for(lambda: app.eval("return window.__picked === undefined ? null : window.__picked;") == "",
                   "the empty answer for a cancel")

    def test_window_operations_are_asked_for(self):
        app = self.start_all()
        app.wait_text("You're protected")
        # Without a window manager only the requests can be seen: a press on the title bar asks
        # to move the window, a double click on it to maximise. (GTK moves the window itself
        # without a window manager and holds the pointer meanwhile, so the double click is
        # handed to the bar as an event.)
        subprocess.run(["xdotool", "mousemove", "380", "28", "click", "1"], check=True, timeout=30)
        app.wait_line("window operation: drag")
        app.eval("document.elementFromPoint(380, 28).dispatchEvent("
                 "new MouseEvent('dblclick', {bubbles: true, clientX: 380, clientY: 28})); return 1;")
        app.wait_line("window operation: toggleMaximise")
        self.assertEqual(app.eval(call_script("{window: 'isMaximised'}")), False)
        self.assertIsNone(app.eval(call_script("{window: 'minimise'}")))
        app.wait_line("window operation: minimise")


class EndToEnd(Case):
    """The app with the built program as a real guard in the temporary home."""

    def start_guard(self):
        repo = os.path.join(self.home.root, "src", "app")
        os.makedirs(os.path.join(repo, ".git", "objects"))
        os.makedirs(os.path.join(repo, ".git", "refs", "heads"))
        with open(os.path.join(repo, ".git", "HEAD"), "w") as f:
            f.write("ref: refs/heads/main\n")
        with open(os.path.join(repo, "package.json"), "w") as f:
            f.write('{"name":"demo","version":"1.0.0"}')
        # Watches only that repository, changes and downloads nothing; its own notice for an
        # alert stays on, so an alert the app did not acknowledge would show a second time.
        cfg = {"scan_roots": [os.path.dirname(repo)], "quick_interval": 3600, "process_watch_ms": 0,
               "realtime": True, "action": "report", "auto_kill": False, "prompt": False, "notify_desktop": True,
               "notify_sweeps": False, "block_c2": False, "ioc_update": False, "auto_update": False,
               "deps_online": False}
        with open(os.path.join(self.home.data, "config.json"), "w") as f:
            json.dump(cfg, f)
        env = dict(os.environ)
        env.update(self.home.env())
        env.update({"NO_COLOR": "1", "ASAN_OPTIONS": "detect_leaks=0"})
        log = open(os.path.join(h.OUT, "guard.txt"), "ab")
        guard = subprocess.Popen([h.QV_PROGRAM, "guard"], env=env, stdout=log, stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL)

        class Stopper:
            def stop(self):
                if guard.poll() is None:
                    guard.terminate()
                    try:
                        guard.wait(h.LIMIT)
                    except subprocess.TimeoutExpired:
                        guard.kill()
                        guard.wait()
                log.close()
        self.keep(Stopper())
        journal = os.path.join(self.home.data, "journal.jsonl")

        def watching():
            self.assertIsNone(guard.poll(), "the guard ended")
            return os.path.exists(journal) and "real-time watcher started" in open(journal).read()
        h.wait_for(watching, "the guard's watcher")
        return repo

    def test_a_sample_becomes_one_notification_and_the_page_shows_it(self):
        self.keep(h.TrayWatcher())
        server = self.keep(h.NotificationServer())
        repo = self.start_guard()
        app = self.app("e2e")
        app.wait_line("state: connected=true")
        app.wait_text("You're protected|Needs attention")

        sample = os.path.join(h.SOURCE, "src/scan/testdata/loaders/devcontainer-download.json")
        os.makedirs(os.path.join(repo, ".devcontainer"))
        shutil.copy(sample, os.path.join(repo, ".devcontainer", "devcontainer.json"))

        alert = h.wait_for(lambda: [n for n in server.notifications() if n["summary"] == "QuorValith found a threat"],
                           "the alert notification")[0]
        self.assertEqual(alert["body"], "devcontainer.json")
        self.assertEqual(alert["actions"], [("default", "Open QuorValith")])
        # The overview lists it (its file's name in the live activity, or the threat headline).
        app.wait_text("devcontainer.json|Threat found")
        h.screenshot("e2e-overview")
        # The guard shows its own notice when no app acknowledged the batch within 5 seconds:
        # after 8 the app's is still the only one.
        time.sleep(8)
        self.assertEqual(len(server.notifications()), 1, server.notifications())

        # Its body click opens the alerts page, which lists the sample with its reason.
        alerts, error = app.eval(call_script(f"{{method: {method_number('Alerts')}, args: [50]}}"))
        self.assertEqual(error, "")
        self.assertEqual([os.path.basename(a["path"]) for a in alerts], ["devcontainer.json"])
        server.click(alert["id"], "default")
        app.wait_text("What QuorValith found, and what to do about it.")
        app.wait_text("devcontainer.json")
        app.wait_text(re.escape(alerts[0]["reason"][:60]))
        h.screenshot("e2e-alerts-page")
        app.action("test-close")


if __name__ == "__main__":
    group = sys.argv[1]
    os.makedirs(h.OUT, exist_ok=True)
    suite = unittest.defaultTestLoader.loadTestsFromName(group, sys.modules[__name__])
    result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
