// The detail pages and the file viewer in chromium against the fake bridge.
import assert from 'node:assert/strict';
import { calls, connected, fake, open, protectedStatus, text } from './support.mjs';

const now = Math.floor(Date.now() / 1000);
const wrong = 'Something went wrong. Please try again.';

const alert = (a) => ({ ts: now - 600, severity: 'HIGH', title: 'Loader in a config file', path: '/home/u/code/shop/vite.config.js', reason: 'Runs a remote script at build time.', ...a });
const entry = (e) => ({ ts: now - 3600, type: 'quarantine', original: '/home/u/code/shop/evil.js', title: 'Dropper', severity: 'CRITICAL', restorable: true, folder: false, ...e });
const numbered = (n) => Array.from({ length: n }, (_, i) => `line ${i + 1}`).join('\n') + '\n';
const preview = (p) => [{ path: '/home/u/code/shop/a.js', size: 120, binary: false, truncated: false, text: 'a\n', lines: [], reason: 'Looks like a loader.', ...p }, ''];

const nav = (page, name) => page.locator(`[data-nav="${name}"]`).click();
const heading = (page, name) => page.getByRole('heading', { name, exact: true });
const alertItem = (page, key) => page.locator(`[data-alert="${key}"]`);

// Opens the alerts page with these alerts and clicks "View file" on the one with the key.
async function viewAlertFile(page, url, filePreview, a = {}) {
  await open(page, url, { State: connected(), GuardInstalled: true, Alerts: [[alert({ key: 'k1', ...a })], ''], FilePreview: filePreview });
  await nav(page, 'alerts');
  await alertItem(page, 'k1').getByRole('button', { name: 'View file' }).click();
}

export const pageScenarios = [
  [
    'alerts offer their file only for a file that is neither a .git folder nor in the six categories',
    async ({ page, url }) => {
      await open(page, url, {
        State: connected({ Status: { ...protectedStatus, high: 2, to_review: 2 } }),
        GuardInstalled: true,
        Alerts: [
          [
            alert({ key: 'file', ts: now - 60 }),
            alert({ key: 'history', title: 'Payload in shell history', path: '/home/u/.bash_history', category: 'history_payload' }),
            alert({ key: 'git', title: 'Hook in a repository', path: '/home/u/code/shop/.git', severity: 'WARNING' }),
            alert({ key: 'done', title: 'Old finding', reviewed: true, severity: 'INFO', ts: now - 7200 }),
          ],
          '',
        ],
        FilePreview: preview({}),
      });
      await nav(page, 'alerts');
      await heading(page, 'Recent alerts').waitFor();
      await text(page, '2 to review').waitFor();
      await alertItem(page, 'file').getByRole('button', { name: 'View file' }).waitFor();
      for (const key of ['history', 'git'])
        assert.equal(await alertItem(page, key).getByRole('button', { name: 'View file' }).count(), 0, key);
      await alertItem(page, 'done').getByText('Reviewed', { exact: true }).waitFor();
      assert.equal(await alertItem(page, 'done').getByRole('button', { name: 'Mark as reviewed' }).count(), 0);
      await alertItem(page, 'git').getByText('Warning', { exact: true }).waitFor();
      await alertItem(page, 'file').getByText('High', { exact: true }).waitFor();
      const order = await page.locator('[data-alert]').evaluateAll((els) => els.map((e) => e.dataset.alert));
      assert.deepEqual(order, ['file', 'history', 'git', 'done']);
      assert.deepEqual(await calls(page, 'Alerts'), [[50]]);

      await alertItem(page, 'file').getByRole('button', { name: 'View file' }).click();
      await heading(page, 'vite.config.js').waitFor();
      assert.deepEqual(await calls(page, 'FilePreview'), [['alert', '/home/u/code/shop/vite.config.js']]);
      await text(page, '~/code/shop').waitFor();
      await page.keyboard.press('Escape');
      await heading(page, 'Recent alerts').waitFor();
    },
  ],
  [
    '"Mark all as reviewed" sends all unfiltered and only the shown keys when limited',
    async ({ page, url }) => {
      const projects = [{ path: '/home/u/code/shop', name: 'shop', last_check: now - 60, alerts: 2, locked: 0 }];
      await open(page, url, {
        State: connected({ Status: { ...protectedStatus, high: 1, warning: 2, to_review: 3 } }),
        GuardInstalled: true,
        Activity: [{ days: [], projects, recent: [], files_today: 0 }, ''],
        Alerts: [
          [
            alert({ key: 'a', path: '/home/u/code/shop/a.js' }),
            alert({ key: 'a', path: '/home/u/code/shop/a.js', ts: now - 900 }),
            alert({ key: 'b', path: '/home/u/code/shop/lib/b.js' }),
            alert({ key: 'c', path: '/home/u/code/blog/c.js' }),
            alert({ key: 'd', path: '/home/u/code/shop/d.js', reviewed: true }),
          ],
          '',
        ],
        MarkReviewed: '',
      });
      await nav(page, 'alerts');
      await page.getByRole('button', { name: 'Mark all as reviewed' }).click();
      await page.waitForFunction(() => window.__fake.callsOf('Alerts').length === 2);
      assert.deepEqual(await calls(page, 'MarkReviewed'), [[[], true]]);

      await nav(page, 'projects');
      await page.locator('[data-project="/home/u/code/shop"]').getByRole('button', { name: 'View alerts' }).click();
      await heading(page, 'Alerts in shop').waitFor();
      assert.equal(await text(page, '3 to review').count(), 0);
      assert.deepEqual((await calls(page, 'Alerts')).at(-1), [500]);
      assert.equal(await alertItem(page, 'c').count(), 0);
      // The fetch after marking waits, so that what is shown meanwhile can be seen.
      await fake(page, () => (window.__fake.answers.Alerts = { $hold: true }));
      await page.getByRole('button', { name: 'Mark all as reviewed' }).click();
      await page.waitForFunction(() => window.__fake.callsOf('MarkReviewed').length === 2);
      assert.deepEqual((await calls(page, 'MarkReviewed'))[1], [['a', 'b'], false]);
      // Shown as reviewed at once, then fetched again.
      await alertItem(page, 'b').getByText('Reviewed', { exact: true }).waitFor();
      assert.equal(await page.getByRole('button', { name: 'Mark all as reviewed' }).count(), 0);

      await page.getByRole('button', { name: 'Show all alerts' }).click();
      await heading(page, 'Recent alerts').waitFor();
    },
  ],
  [
    'the alerts page shows its failures at the top and keeps what it showed',
    async ({ page, url }) => {
      await open(page, url, {
        State: connected(),
        GuardInstalled: true,
        Alerts: { $seq: [[[alert({ key: 'k1' })], ''], { $throw: 'bridge gone' }] },
        MarkReviewed: "QuorValith isn't running.",
      });
      await nav(page, 'alerts');
      await alertItem(page, 'k1').getByRole('button', { name: 'Mark as reviewed' }).click();
      await page.getByRole('alert').getByText("QuorValith isn't running.").waitFor();
      await alertItem(page, 'k1').getByRole('button', { name: 'Mark as reviewed' }).waitFor();
      assert.equal(await alertItem(page, 'k1').getByText('Reviewed', { exact: true }).count(), 0);
      // A State change fetches again; the throw shows the general sentence over the old list.
      await fake(page, (s) => window.__fake.emit('qv:state', s), connected({ Status: { ...protectedStatus, warning: 1 } }));
      await page.getByRole('alert').getByText(wrong).waitFor();
      await alertItem(page, 'k1').waitFor();
    },
  ],
  [
    'two quarantine entries of one path show the outcome on the newer only',
    async ({ page, url }) => {
      await open(page, url, {
        State: connected(),
        GuardInstalled: true,
        History: [
          [
            entry({ ts: now - 7200, title: 'First find' }),
            entry({ ts: now - 60, title: 'Second find' }),
            entry({ ts: now - 30, type: 'kill', original: '', title: '', severity: 'HIGH', restorable: false }),
          ],
          '',
        ],
        Restore: { $hold: true },
        Allow: "QuorValith couldn't show its confirmation window. Please try again.",
        Remove: '',
      });
      await nav(page, 'quarantine');
      await heading(page, 'Locked away').waitFor();
      const items = page.locator('[data-entry]');
      await items.nth(0).getByText('Stopped a process', { exact: true }).first().waitFor();
      const newer = items.nth(1);
      const older = items.nth(2);
      await newer.getByText('Second find · Moved to quarantine').waitFor();
      await older.getByText('First find · Moved to quarantine').waitFor();
      await newer.getByText('Critical', { exact: true }).waitFor();
      assert.equal(await newer.getByRole('button', { name: 'Allow' }).getAttribute('title'), 'Put the file back and stop flagging it');

      const before = (await calls(page, 'History')).length;
      await older.getByRole('button', { name: 'Restore' }).click();
      await newer.getByText('Confirm in the QuorValith dialog…').waitFor();
      assert.equal(await older.getByText('Confirm in the QuorValith dialog…').count(), 0);
      // One action per path: the newer entry's buttons wait too.
      assert.equal(await newer.getByRole('button', { name: 'Allow' }).isDisabled(), true);
      await newer.getByRole('button', { name: 'Allow' }).click({ force: true });
      assert.equal((await calls(page, 'Allow')).length, 0);
      await fake(page, () => window.__fake.release('Restore', ''));
      await newer.getByText('Put back.', { exact: true }).waitFor();
      assert.equal(await older.getByText('Put back.', { exact: true }).count(), 0);
      await page.waitForFunction((n) => window.__fake.callsOf('History').length > n, before);
      assert.deepEqual(await calls(page, 'Restore'), [['/home/u/code/shop/evil.js']]);

      await older.getByRole('button', { name: 'Allow' }).click();
      await newer.getByText("QuorValith couldn't show its confirmation window. Please try again.").waitFor();

      await older.getByRole('button', { name: 'Remove for good' }).click();
      const dialog = page.getByRole('dialog', { name: 'Remove this file for good?' });
      await dialog.getByText("This can't be undone.").waitFor();
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.waitFor({ state: 'detached' });
      assert.equal((await calls(page, 'Remove')).length, 0);
      await older.getByRole('button', { name: 'Remove for good' }).click();
      await dialog.getByRole('button', { name: 'Remove for good' }).click();
      await newer.getByText('Removed for good.', { exact: true }).waitFor();
      assert.deepEqual(await calls(page, 'Remove'), [['/home/u/code/shop/evil.js']]);

      await newer.getByRole('button', { name: 'View file' }).click();
      await page.getByRole('button', { name: 'Back to Quarantine' }).waitFor();
      assert.deepEqual(await calls(page, 'FilePreview'), [['quarantine', '/home/u/code/shop/evil.js']]);
      await page.getByRole('button', { name: 'Back to Quarantine' }).click();
      await heading(page, 'Locked away').waitFor();
    },
  ],
  [
    'the quarantine page shows an empty history and a failed one',
    async ({ page, url }) => {
      await open(page, url, { State: connected(), GuardInstalled: true, History: { $seq: [[[], ''], [null, "QuorValith isn't running."]] } });
      await nav(page, 'quarantine');
      await text(page, 'Nothing locked away.').waitFor();
      await page.getByRole('button', { name: 'Back to Overview' }).click();
      await nav(page, 'quarantine');
      await page.getByRole('alert').getByText("QuorValith isn't running.").waitFor();
    },
  ],
  [
    'the file viewer draws the window around flagged lines and moves between them',
    async ({ page, url }) => {
      await viewAlertFile(page, url, preview({ text: numbered(50_000), lines: [49_000, 10], size: 600_000 }));
      await text(page, '… 46,799 lines not shown …').waitFor();
      await text(page, '… 800 lines not shown …').waitFor();
      assert.equal(await page.locator('[data-line]').count(), 2000 + 401);
      for (const n of [1, 2000, 48_800, 49_200]) assert.equal(await page.locator(`[data-line="${n}"]`).count(), 1, String(n));
      await text(page, 'Flagged line 10 (1 of 2)').waitFor();
      await text(page, '585 KB').waitFor();
      await text(page, 'Looks like a loader.').waitFor();
      await page.locator('[data-notes]', { hasText: 'This file has 50,000 lines; only the start and the lines around flagged ones are shown.' }).waitFor();
      await page.locator('[data-line="10"][aria-current="true"]').waitFor();
      await page.getByRole('button', { name: 'Next flagged line' }).click();
      await text(page, 'Flagged line 49,000 (2 of 2)').waitFor();
      await page.locator('[data-line="49000"][aria-current="true"]').waitFor();
      // The current line sits in the middle of the view.
      const box = await page.locator('[data-line="49000"]').boundingBox();
      const main = await page.locator('main').boundingBox();
      assert.ok(Math.abs(box.y + box.height / 2 - (main.y + main.height / 2)) < 40, `line at ${box.y} in ${main.y}+${main.height}`);
      await page.getByRole('button', { name: 'Next flagged line' }).click();
      await text(page, 'Flagged line 10 (1 of 2)').waitFor();
      await page.getByRole('button', { name: 'Back to Alerts' }).click();
      await heading(page, 'Recent alerts').waitFor();
    },
  ],
  [
    'the file viewer keeps only whole flagged line numbers inside the file',
    async ({ page, url }) => {
      await viewAlertFile(page, url, preview({ text: numbered(30), lines: [0, -4, 2.5, 7, 7, 31, 3, 1e9] }));
      await text(page, 'Flagged line 3 (1 of 2)').waitFor();
      assert.equal(await page.locator('[data-flagged]').count(), 2);
      await page.getByRole('button', { name: 'Next flagged line' }).click();
      await text(page, 'Flagged line 7 (2 of 2)').waitFor();
      assert.equal(await page.locator('[data-line]').count(), 30);
      assert.equal(await page.locator('[data-gap]').count(), 0);
    },
  ],
  [
    'the file viewer shows hidden characters as marks and the file name as it is',
    async ({ page, url, errors }) => {
      const name = 'invoice\u202Egpj.js';
      const line = 'const ok\u200B = "\ud800";\u0007\t// end\r';
      await viewAlertFile(page, url, preview({ text: `${line}\n${'x'.repeat(1 << 20)}\n`, lines: [1], truncated: true, size: 1 << 20 }), { path: `/home/u/code/shop/${name}` });
      const title = page.locator('[data-file-name]');
      await title.getByText('⟨U+202E⟩').waitFor();
      assert.equal(await title.innerText(), 'invoice⟨U+202E⟩gpj.js');
      const first = page.locator('[data-line="1"]');
      for (const [mark, what] of [
        ['⟨U+200B⟩', 'Hidden character U+200B'],
        ['␇', 'Control character U+0007'],
        ['␍', 'Control character U+000D'],
      ])
        assert.equal(await first.getByText(mark, { exact: true }).getAttribute('title'), what);
      // Drawn as text: the marks are the only elements inside the line.
      assert.equal(await first.locator('span span').count(), 3);
      assert.ok((await first.innerText()).includes('\t// end'));
      await page.locator('[data-notes]', { hasText: 'Showing the first 1 MB. Very long lines are wrapped.' }).waitFor();
      assert.equal((await page.locator('[data-line="2"]').innerText()).length >= 1 << 20, true);
      assert.deepEqual(errors, []);
    },
  ],
  [
    'the file viewer shows empty, binary and refused files and the cut preview without flagged lines',
    async ({ page, url }) => {
      await viewAlertFile(page, url, { $seq: [
        preview({ text: '', size: 0 }),
        preview({ binary: true, size: 3 * 1024 * 1024, text: 'MZ\u0000' }),
        [null, "QuorValith doesn't show files that contain passwords or tokens."],
        { $throw: 'bridge gone' },
        preview({ text: 'a\n', truncated: true, size: 1 }),
        preview({ text: 'a\nb\n', lines: null }),
      ] });
      const again = async () => {
        await page.getByRole('button', { name: 'Back to Alerts' }).click();
        await alertItem(page, 'k1').getByRole('button', { name: 'View file' }).click();
      };
      await text(page, 'This file is empty.').waitFor();
      await text(page, '0 bytes').waitFor();
      await again();
      await text(page, "This is a binary file (3,072 KB). QuorValith doesn't show its contents.").waitFor();
      await text(page, '3.0 MB').waitFor();
      assert.equal(await page.locator('[data-line]').count(), 0);
      await again();
      await page.getByRole('alert').getByText("QuorValith doesn't show files that contain passwords or tokens.").waitFor();
      assert.equal(await page.locator('[data-bar]').count(), 0);
      await again();
      await page.getByRole('alert').getByText(wrong).waitFor();
      await again();
      await text(page, 'The flagged part may be past the first 1 MB.').waitFor();
      await text(page, '1 byte').waitFor();
      await page.locator('[data-notes]', { hasText: 'Showing the first 1 MB.' }).waitFor();
      await again();
      await text(page, 'No single line is marked. The reason above is about the whole file.').waitFor();
      await text(page, 'Loading…').waitFor({ state: 'detached' });
    },
  ],
  [
    'the projects page filters, sorts and highlights the project in focus',
    async ({ page, url }) => {
      const projects = Array.from({ length: 40 }, (_, i) => ({
        path: `/home/u/code/p${String(i).padStart(2, '0')}`,
        name: `p${String(i).padStart(2, '0')}`,
        last_check: now - i * 60,
        alerts: i === 3 ? 1 : 0,
        locked: i === 5 ? 1 : 0,
      }));
      const recent = [{ ts: now - 60, kind: 'check', title: '3 files checked', path: '/home/u/code/p37/src/a.js', severity: '' }];
      await open(page, url, {
        State: connected({ Status: { ...protectedStatus, repos: 40 } }),
        GuardInstalled: true,
        Activity: [{ days: [], projects, recent, files_today: 0 }, ''],
      });
      // A live event opens the projects page with its project in focus.
      await page.getByRole('button', { name: /a\.js · 3 files checked/ }).click();
      await heading(page, 'Projects').waitFor();
      const focused = page.locator('[data-project="/home/u/code/p37"]');
      await page.locator('[data-project][aria-current="true"]').waitFor();
      assert.equal(await focused.getAttribute('aria-current'), 'true');
      assert.ok(await focused.isVisible());
      const inView = await focused.evaluate((el) => {
        const r = el.getBoundingClientRect();
        return r.top >= 0 && r.bottom <= window.innerHeight;
      });
      assert.ok(inView, 'the project in focus is scrolled into view');
      await text(page, '40 projects').waitFor();
      await text(page, '~/code/p00').waitFor();

      const first = () => page.locator('[data-project]').first().getAttribute('data-project');
      assert.equal(await first(), '/home/u/code/p03');
      await page.getByRole('button', { name: 'Name', exact: true }).click();
      assert.equal(await first(), '/home/u/code/p00');
      await page.getByRole('button', { name: 'Last check', exact: true }).click();
      assert.equal(await first(), '/home/u/code/p00');

      const filter = page.getByRole('textbox', { name: 'Filter projects…' });
      await filter.fill('code p1');
      await page.locator('[data-project]').nth(9).waitFor();
      assert.equal(await page.locator('[data-project]').count(), 10);
      await filter.fill('zzz');
      await text(page, 'No project matches “zzz”.').waitFor();
      await page.keyboard.press('Escape');
      assert.equal(await filter.inputValue(), '');
      await heading(page, 'Projects').waitFor();
      await page.keyboard.press('Escape');
      assert.equal(await page.evaluate(() => document.activeElement?.tagName), 'BODY');
      await page.getByRole('button', { name: 'Watched folders' }).click();
      await heading(page, 'Settings').waitFor();
    },
  ],
  [
    'the projects page says why it has no list',
    async ({ page, url }) => {
      await open(page, url, {
        State: connected({ Status: { ...protectedStatus, repos: 3 } }),
        GuardInstalled: true,
        Activity: { $hold: true },
      });
      await nav(page, 'projects');
      await text(page, 'Watching 3 projects. The list is on its way.').waitFor();
      await fake(page, () => window.__fake.release('Activity', [{ days: [], projects: [], recent: [], files_today: 0 }, '']));
      await text(page, 'No projects found yet. Projects show up here as QuorValith finds them.').waitFor();
      await fake(page, () => window.__fake.emit('qv:state', { Connected: false, Status: {}, Decisions: [], Scan: null, LastError: '', ActivitySeq: 0 }));
      await text(page, "QuorValith isn't running, so the project list isn't available.").waitFor();
      await fake(page, () => (window.__fake.answers.Activity = [null, 'That item is no longer there.']));
      await fake(page, (s) => window.__fake.emit('qv:state', s), connected({ ActivitySeq: 4 }));
      await page.getByRole('alert').getByText('That item is no longer there.').waitFor();
      await text(page, 'No projects found yet. Projects show up here as QuorValith finds them.').waitFor();
    },
  ],
  [
    'the guard and threat list pages show their facts',
    async ({ page, url }) => {
      const day = (back) => {
        const d = new Date(Date.now() - back * 86400_000);
        return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
      };
      const days = [6, 5, 4, 3, 2, 1, 0].map((b) => ({ day: day(b), files_checked: 1, threats_stopped: 0, projects_added: 0, iocs_updated: b === 1 || b === 4 }));
      const recent = [
        { ts: now - 60, kind: 'update', title: 'Threat list updated', path: '', severity: '' },
        { ts: now - 120, kind: 'alert', title: 'Loader', path: '/home/u/code/shop/x.js', severity: 'HIGH' },
        { ts: now - 180, kind: 'check', title: 'checked', path: '/home/u/code/blog', severity: '' },
        { ts: now - 240, kind: 'watch', title: 'Watching blog', path: '/home/u/code/blog', severity: '' },
      ];
      await open(page, url, {
        State: connected({ Status: { ...protectedStatus, iocs_version: `${day(1)}.3`, firewall_state: 'active', attention: ['iocs_stale'] } }),
        GuardInstalled: true,
        Activity: [{ days, projects: [], recent, files_today: 4 }, ''],
      });
      await nav(page, 'guard');
      const fact = (name) => page.locator(`[data-fact="${name}"]`).innerText();
      await page.locator('[data-fact="Guard"]', { hasText: 'Running' }).waitFor();
      assert.equal(await fact('Real-time watch'), 'On (fsnotify)');
      assert.equal(await fact('Paused until'), 'Not paused');
      assert.equal(await fact('Last full check'), '1 h ago');
      assert.equal(await fact('Version'), '0.8.0');
      assert.equal(await fact('Threat list'), `${day(1)}.3 (yesterday)`);
      assert.equal(await fact('Network block'), 'Active');
      assert.equal(await fact('Editor hardening'), 'On');
      // The full list, with its tabs.
      assert.equal(await page.locator('main li').count(), 4);
      await page.getByRole('tab', { name: 'Updates' }).click();
      assert.equal(await page.locator('main li').count(), 1);

      await nav(page, 'threats');
      await page.locator('[data-fact="Version date"]', { hasText: 'Yesterday' }).waitFor();
      assert.equal(await fact('Updated in the last 7 days'), '2 of 7 days');
      assert.equal(await fact('Status'), "Out of date. It updates itself when you're online.");
      assert.equal(await page.locator('[data-updated]').count(), 2);
      assert.equal((await page.locator('[data-day]').last().innerText()).trim(), 'Today');
      await heading(page, 'What is it?').waitFor();

      await fake(page, () => window.__fake.emit('qv:state', { Connected: false, Status: {}, Decisions: [], Scan: null, LastError: '', ActivitySeq: 0 }));
      await page.locator('[data-fact="Version"]', { hasText: 'Unknown' }).waitFor();
      assert.equal(await page.locator('[data-day]').count(), 0);
      await nav(page, 'guard');
      await page.locator('[data-fact="Guard"]', { hasText: 'Not running' }).waitFor();
      assert.equal(await fact('Network block'), '—');
    },
  ],
  [
    'watched folders are changed on a fresh read: the last one leaves an empty list, a known one sends nothing',
    async ({ page, url }) => {
      const one = [{ notify_mode: 'all', scan_roots: ['/home/u/code'] }, ''];
      const none = [{ notify_mode: 'all', scan_roots: [] }, ''];
      await open(page, url, {
        State: connected(),
        GuardInstalled: true,
        Settings: { $seq: [one, one, none, none] },
        SetScanRoots: { $hold: true },
        ChooseFolder: '/home/u/work',
        StartAtLogin: true,
        UpdateStatus: { state: 'off', version: '', can_install: false, message: "This test build doesn't update itself." },
      });
      await nav(page, 'settings');
      await text(page, '~/code').waitFor();
      await page.getByRole('button', { name: 'Stop watching' }).click();
      await page.getByText('Confirm in the QuorValith dialog…').waitFor();
      assert.deepEqual(await calls(page, 'SetScanRoots'), [[[]]]);
      await fake(page, () => window.__fake.release('SetScanRoots', ''));
      await text(page, 'Your code folders are found automatically.').waitFor();
      await text(page, 'QuorValith looks for projects in your home folder. Add a folder to choose exactly which ones it watches.').waitFor();
      assert.equal((await calls(page, 'Settings')).length, 3);

      // The fresh read already holds the chosen folder: nothing is sent.
      await fake(page, () => (window.__fake.answers.Settings = [{ notify_mode: 'all', scan_roots: ['/home/u/work'] }, '']));
      await page.getByRole('button', { name: 'Add folder…' }).click();
      await text(page, '~/work').waitFor();
      assert.equal((await calls(page, 'SetScanRoots')).length, 1);
      assert.equal((await calls(page, 'ChooseFolder')).length, 1);

      // An empty answer from the picker changes nothing.
      await fake(page, () => (window.__fake.answers.ChooseFolder = ''));
      const reads = (await calls(page, 'Settings')).length;
      await page.getByRole('button', { name: 'Add folder…' }).click();
      await page.waitForFunction(() => window.__fake.callsOf('ChooseFolder').length === 2);
      await page.locator('button:not([disabled])', { hasText: 'Add folder…' }).waitFor();
      assert.equal((await calls(page, 'Settings')).length, reads);

      // A new folder goes with the others.
      await fake(page, () => (window.__fake.answers.ChooseFolder = '/srv/extra'));
      await fake(page, () => (window.__fake.answers.SetScanRoots = "You chose not to go ahead."));
      await page.getByRole('button', { name: 'Add folder…' }).click();
      await page.getByRole('alert').getByText('You chose not to go ahead.').waitFor();
      assert.deepEqual((await calls(page, 'SetScanRoots')).at(-1), [['/home/u/work', '/srv/extra']]);
    },
  ],
  [
    'notifications and appearance: the choice shows at once and falls back when it cannot be saved',
    async ({ page, url }) => {
      await open(page, url, {
        State: connected(),
        GuardInstalled: true,
        Settings: [{ notify_mode: 'all', scan_roots: [] }, ''],
        SetNotifyMode: { $hold: true },
        StartAtLogin: false,
        UpdateStatus: { state: 'up-to-date', version: '', can_install: false, message: "You're up to date." },
      });
      await nav(page, 'settings');
      const all = page.getByRole('radio', { name: 'Keep me updated' });
      const problems = page.getByRole('radio', { name: 'Only when something is wrong' });
      await all.waitFor();
      assert.equal(await all.getAttribute('aria-checked'), 'true');
      await problems.click();
      assert.equal(await problems.getAttribute('aria-checked'), 'true');
      assert.deepEqual(await calls(page, 'SetNotifyMode'), [['problems']]);
      await fake(page, () => window.__fake.release('SetNotifyMode', "QuorValith isn't running."));
      await page.getByRole('alert').getByText("QuorValith isn't running.").waitFor();
      assert.equal(await all.getAttribute('aria-checked'), 'true');

      await page.getByRole('radio', { name: 'Light' }).click();
      assert.equal(await page.evaluate(() => [document.documentElement.className, localStorage.getItem('qv-appearance')].join(' ')), 'light light');
      await page.getByRole('radio', { name: 'Same as the system' }).click();
      assert.equal(await page.evaluate(() => localStorage.getItem('qv-appearance')), null);
      assert.equal(await page.evaluate(() => document.documentElement.className), 'dark');
      await page.getByRole('radio', { name: 'Dark' }).click();
      await page.reload();
      await nav(page, 'settings');
      assert.equal(await page.getByRole('radio', { name: 'Dark' }).getAttribute('aria-checked'), 'true');
      assert.equal(await page.evaluate(() => document.documentElement.className), 'dark');
    },
  ],
  [
    'the start-at-login switch flips back when SetStartAtLogin fails',
    async ({ page, url }) => {
      await open(page, url, {
        State: connected(),
        GuardInstalled: true,
        Settings: [{ notify_mode: 'all', scan_roots: [] }, ''],
        StartAtLogin: { $hold: true },
        SetStartAtLogin: { $hold: true },
        UpdateStatus: { state: 'off', version: '', can_install: false, message: '' },
      });
      await nav(page, 'settings');
      const sw = page.getByRole('switch', { name: 'Start QuorValith when I sign in' });
      await sw.waitFor();
      assert.equal(await sw.isDisabled(), true);
      await fake(page, () => window.__fake.release('StartAtLogin', true));
      await page.locator('[role="switch"][aria-checked="true"]:not([disabled])').waitFor();
      assert.equal(await sw.innerText(), 'On');
      await sw.click();
      assert.equal(await sw.getAttribute('aria-checked'), 'false');
      assert.equal(await sw.innerText(), 'Off');
      assert.deepEqual(await calls(page, 'SetStartAtLogin'), [[false]]);
      await fake(page, () => window.__fake.release('SetStartAtLogin', "QuorValith couldn't change this setting. Please try again."));
      await page.getByRole('alert').getByText("QuorValith couldn't change this setting. Please try again.").waitFor();
      assert.equal(await sw.getAttribute('aria-checked'), 'true');
      await fake(page, () => (window.__fake.answers.SetStartAtLogin = ''));
      await sw.click();
      await page.locator('[role="switch"][aria-checked="false"]:not([disabled])').waitFor();
      await page.getByRole('alert').waitFor({ state: 'detached' });
    },
  ],
  [
    'the update row: available and installable, available but not installable, off, and a failed check',
    async ({ page, url }) => {
      const info = (i) => ({ state: 'available', version: '0.9.0', can_install: true, message: 'Version 0.9.0 is available.', ...i });
      await open(page, url, {
        State: connected(),
        GuardInstalled: true,
        Settings: [{ notify_mode: 'all', scan_roots: [] }, ''],
        StartAtLogin: false,
        UpdateStatus: info({}),
        InstallUpdate: { $hold: true },
        CheckForUpdates: { $seq: [info({ can_install: false }), { state: 'off', version: '', can_install: false, message: "This test build doesn't update itself." }, { $throw: 'bridge gone' }] },
        OpenDownloadPage: null,
      }, { version: '0.8.0' });
      await nav(page, 'settings');
      const row = page.locator('[data-update]');
      await text(page, 'Version 0.8.0').waitFor();
      await text(page, 'Version 0.9.0 is available.').waitFor();
      await row.getByRole('button', { name: 'Install and restart' }).click();
      await row.getByRole('button', { name: 'Installing…' }).waitFor();
      await fake(page, () => window.__fake.release('InstallUpdate', "QuorValith couldn't install the update. You're still on the current version."));
      await page.getByRole('alert').getByText("QuorValith couldn't install the update. You're still on the current version.").waitFor();
      assert.equal(await row.getByRole('button', { name: 'Download it' }).count(), 0);

      await row.getByRole('button', { name: 'Check for updates' }).click();
      await row.getByRole('button', { name: 'Download it' }).waitFor();
      await text(page, "QuorValith can't update itself in the folder it's in, so get the new version from the website.").waitFor();
      assert.equal(await row.getByRole('button', { name: 'Install and restart' }).count(), 0);
      await row.getByRole('button', { name: 'Download it' }).click();
      await page.waitForFunction(() => window.__fake.callsOf('OpenDownloadPage').length === 1);

      await row.getByRole('button', { name: 'Check for updates' }).click();
      await text(page, "This test build doesn't update itself.").waitFor();
      assert.equal(await row.getByRole('button').count(), 0);

      // The fake bridge starts afresh with the page.
      await page.reload();
      await fake(page, () => {
        window.__fake.answers.UpdateStatus = { state: 'up-to-date', version: '', can_install: false, message: "You're up to date." };
        window.__fake.answers.CheckForUpdates = { $throw: 'bridge gone' };
      });
      await nav(page, 'settings');
      await row.getByRole('button', { name: 'Check for updates' }).click();
      await row.locator('.text-danger', { hasText: wrong }).waitFor();
    },
  ],
  [
    'uninstalling goes through its dialog to the removal screen, which quits after 10 seconds',
    async ({ page, url }) => {
      await page.clock.install();
      await open(page, url, {
        State: connected(),
        GuardInstalled: true,
        Settings: [{ notify_mode: 'all', scan_roots: [] }, ''],
        StartAtLogin: false,
        UpdateStatus: { state: 'off', version: '', can_install: false, message: '' },
        Uninstall: { $seq: ["You chose not to go ahead.", { $hold: true }] },
        Quit: null,
      });
      await nav(page, 'settings');
      await text(page, "Uninstalling removes QuorValith's protection from this device.").waitFor();
      const ask = async () => {
        await page.getByRole('button', { name: 'Uninstall QuorValith' }).click();
        const dialog = page.getByRole('dialog', { name: 'Uninstall QuorValith?' });
        await dialog.getByText("This removes QuorValith's protection from this device. You can install it again later.").waitFor();
        return dialog;
      };
      let dialog = await ask();
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      assert.equal((await calls(page, 'Uninstall')).length, 0);
      dialog = await ask();
      await dialog.getByRole('button', { name: 'Uninstall' }).click();
      await page.getByRole('alert').getByText('You chose not to go ahead.').waitFor();
      dialog = await ask();
      await dialog.getByRole('button', { name: 'Uninstall' }).click();
      await page.getByText('Confirm in the QuorValith dialog…').waitFor();
      await fake(page, () => window.__fake.release('Uninstall', ''));
      await text(page, 'QuorValith is being removed.').waitFor();
      await page.getByRole('button', { name: 'Close QuorValith' }).waitFor();
      assert.equal((await calls(page, 'Quit')).length, 0);
      await page.clock.fastForward(9_000);
      assert.equal((await calls(page, 'Quit')).length, 0);
      await page.clock.fastForward(1_100);
      await page.waitForFunction(() => window.__fake.callsOf('Quit').length === 1);
    },
  ],
  [
    'the settings page shows a failed read at the top and the rest of the page still works',
    async ({ page, url }) => {
      await open(page, url, {
        State: connected(),
        GuardInstalled: true,
        Settings: { $throw: 'bridge gone' },
        StartAtLogin: { $throw: 'bridge gone' },
        UpdateStatus: { $throw: 'bridge gone' },
      });
      await nav(page, 'settings');
      await page.getByRole('alert').getByText(wrong).waitFor();
      assert.equal(await page.getByRole('radio', { name: 'Keep me updated' }).count(), 0);
      assert.equal(await page.getByRole('button', { name: 'Add folder…' }).count(), 0);
      await page.getByRole('radio', { name: 'Light' }).waitFor();
      await page.getByRole('switch', { name: 'Start QuorValith when I sign in' }).waitFor();
      await page.getByRole('button', { name: 'Uninstall QuorValith' }).waitFor();
    },
  ],
];
