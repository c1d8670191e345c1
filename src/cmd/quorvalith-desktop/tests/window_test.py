"""The desktop app under Xvfb, one group of cases per CTest test (run.sh <group>)."""

import os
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
        h.wait_for(h.visible_windows, "the first copy's window")
        app.wait_text("Welcome to QuorValith")
        self.assertTrue(app.running())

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

    def test_page_close_quits(self):
        app = self.app("notray-page")
        h.wait_for(h.visible_windows, "the window")
        app.wait_text("Welcome to QuorValith")
        app.eval("window.webkit.messageHandlers.qvcall.postMessage({window: 'close'}); return 1;")
        self.quit_cleanly(app)


if __name__ == "__main__":
    group = sys.argv[1]
    os.makedirs(h.OUT, exist_ok=True)
    suite = unittest.defaultTestLoader.loadTestsFromName(group, sys.modules[__name__])
    result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
