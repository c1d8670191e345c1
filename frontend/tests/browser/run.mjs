// The page in Debian's chromium against the fake bridge. Usage: node run.mjs <built page folder> [name filter]
import assert from 'node:assert/strict';
import { runScenarios } from './harness.mjs';
import { pageScenarios } from './pages.mjs';
import { calls, connected, disconnected, fake, open, protectedStatus, text } from './support.mjs';

const dist = process.argv[2];
if (!dist) {
  console.error('usage: run.mjs <built page folder> [name filter]');
  process.exit(2);
}

const scenarios = [
  [
    'loading, welcome, turning on, starting, then the main layout once connected',
    async ({ page, url }) => {
      await open(page, url, { State: { $hold: true }, GuardInstalled: { $hold: true }, TurnOn: { $hold: true } });
      await text(page, 'Loading…').waitFor();
      await fake(page, (s) => window.__fake.release('State', s), disconnected);
      await fake(page, () => window.__fake.release('GuardInstalled', false));
      await text(page, 'Welcome to QuorValith').waitFor();
      await text(page, 'Watches your code folders, starts when you sign in. No password needed.').waitFor();
      await page.getByRole('button', { name: 'Turn on protection' }).click();
      await page.getByRole('button', { name: 'Turning on protection…' }).waitFor();
      assert.equal((await calls(page, 'TurnOn')).length, 1);
      await fake(page, () => window.__fake.release('TurnOn', { error: '', details: '' }));
      await text(page, 'Starting protection…').waitFor();
      await fake(page, (s) => window.__fake.emit('qv:state', s), connected());
      await page.getByRole('heading', { name: 'Overview', exact: true }).waitFor();
      await text(page, "You're protected").waitFor();
      await page.getByRole('button', { name: 'Scan now' }).waitFor();
      await page.locator('[data-nav="guard"]', { hasText: 'Live' }).waitFor();
      assert.equal(await page.locator('[data-frame="rounded"]').count(), 1);
    },
  ],
  [
    'a failed turn-on shows its sentence and the details on request',
    async ({ page, url }) => {
      await open(page, url, {
        State: disconnected,
        GuardInstalled: false,
        TurnOn: { error: "QuorValith couldn't turn on protection.", details: 'install: exit status 1\nline two' },
      });
      await page.getByRole('button', { name: 'Turn on protection' }).click();
      const box = page.getByRole('alert');
      await box.getByText("QuorValith couldn't turn on protection.").waitFor();
      assert.equal(await page.getByText('install: exit status 1').count(), 0);
      await box.getByRole('button', { name: 'Show details' }).click();
      await page.getByText('install: exit status 1').waitFor();
      await box.getByRole('button', { name: 'Hide details' }).click();
      assert.equal(await page.getByText('install: exit status 1').count(), 0);
      await page.getByRole('button', { name: 'Turn on protection' }).waitFor();
    },
  ],
  [
    'starting for 60 seconds without a connection is slow',
    async ({ page, url }) => {
      await page.clock.install();
      await open(page, url, { State: disconnected, GuardInstalled: false, TurnOn: { error: '', details: '' } });
      await page.getByRole('button', { name: 'Turn on protection' }).click();
      await text(page, 'Starting protection…').waitFor();
      await page.clock.fastForward(61_000);
      await text(page, 'This is taking longer than usual. Try again.').waitFor();
      await page.getByRole('button', { name: 'Turn on protection' }).waitFor();
    },
  ],
  [
    'a qv:state that arrives before the first State answer wins',
    async ({ page, url }) => {
      await open(page, url, { State: { $hold: true }, GuardInstalled: true });
      await fake(page, (s) => window.__fake.emit('qv:state', s), connected());
      await text(page, "You're protected").waitFor();
      await fake(page, (s) => window.__fake.release('State', s), disconnected);
      // The late answer has been handled once a toast sent after it shows.
      await fake(page, () => window.__fake.emit('qv:toast', 'after the answer'));
      await text(page, 'after the answer').waitFor();
      await text(page, "You're protected").waitFor();
      assert.equal(await text(page, 'Protection is off').count(), 0);
    },
  ],
  [
    'decision buttons send Decide once per click while it runs',
    async ({ page, url }) => {
      const decision = { id: 'd-7', path: '/home/u/shop/evil.js', title: 'Loader in a config file', question: 'Remove it?', options: null };
      await open(page, url, { State: connected({ Decisions: [decision] }), GuardInstalled: true, Decide: { $hold: true } });
      const card = page.locator('[data-decision="d-7"]');
      await card.getByText('Loader in a config file').waitFor();
      await card.getByRole('button', { name: 'Remove it' }).dblclick();
      await card.getByRole('button', { name: 'Keep it' }).click({ force: true });
      assert.deepEqual(await calls(page, 'Decide'), [['d-7', 'delete']]);
      assert.equal(await card.getByText('Confirm in the QuorValith dialog…').count(), 0);
      await fake(page, () => window.__fake.release('Decide', ''));
      await card.getByRole('button', { name: 'Keep it' }).click();
      await card.getByText('Confirm in the QuorValith dialog…').waitFor();
      await card.getByRole('button', { name: 'Keep it' }).click({ force: true });
      await fake(page, () => window.__fake.release('Decide', 'QuorValith couldn’t reach the guard.'));
      await card.getByText('QuorValith couldn’t reach the guard.').waitFor();
      assert.deepEqual(await calls(page, 'Decide'), [
        ['d-7', 'delete'],
        ['d-7', 'keep'],
      ]);
    },
  ],
  [
    'qv:navigate opens pages, ignores unknown keys, and Escape goes back',
    async ({ page, url }) => {
      await open(page, url, { State: connected(), GuardInstalled: true });
      await text(page, "You're protected").waitFor();
      await fake(page, () => window.__fake.emit('qv:navigate', 'history'));
      await page.getByRole('heading', { name: 'Quarantine', exact: true }).waitFor();
      await text(page, 'Files QuorValith locked away. Safe to leave here.').waitFor();
      await fake(page, () => window.__fake.emit('qv:navigate', 'nowhere'));
      await fake(page, () => window.__fake.emit('qv:navigate', 'file'));
      await page.getByRole('heading', { name: 'Quarantine', exact: true }).waitFor();
      await page.keyboard.press('Escape');
      await page.getByRole('heading', { name: 'Overview', exact: true }).waitFor();
      await fake(page, () => window.__fake.emit('qv:navigate', 'alerts'));
      await page.getByRole('heading', { name: 'Alerts', exact: true }).waitFor();
      await page.getByRole('button', { name: 'Back to Overview' }).click();
      await page.getByRole('heading', { name: 'Overview', exact: true }).waitFor();
    },
  ],
  [
    'an injected inline script is blocked and reported as qv:csp',
    async ({ page, url }) => {
      await open(page, url, { State: connected(), GuardInstalled: true });
      await text(page, "You're protected").waitFor();
      await page.evaluate(() => {
        const s = document.createElement('script');
        s.textContent = 'window.__ran = true';
        document.body.appendChild(s);
      });
      await page.waitForFunction(() => window.__fake.events.some((e) => e.event === 'qv:csp'));
      const events = await page.evaluate(() => window.__fake.events);
      const csp = events.filter((e) => e.event === 'qv:csp').map((e) => e.data);
      assert.match(csp[0], /^script-src(-elem)? blocked inline$/);
      assert.equal(await page.evaluate(() => window.__ran), undefined);
    },
  ],
  [
    'toasts show and leave after 5 seconds or on Dismiss',
    async ({ page, url }) => {
      await page.clock.install();
      await open(page, url, { State: connected(), GuardInstalled: true });
      await text(page, "You're protected").waitFor();
      await fake(page, () => window.__fake.emit('qv:toast', 'First toast'));
      await fake(page, () => window.__fake.emit('qv:toast', 'Second toast'));
      await text(page, 'Second toast').waitFor();
      await page.getByRole('status').filter({ hasText: 'Second toast' }).getByRole('button', { name: 'Dismiss' }).click();
      assert.equal(await text(page, 'Second toast').count(), 0);
      await page.clock.fastForward(5_100);
      await text(page, 'First toast').waitFor({ state: 'detached' });
    },
  ],
  [
    'pausing from the side bar goes through the dialog with the confirmation hint',
    async ({ page, url }) => {
      await open(page, url, { State: connected(), GuardInstalled: true, Pause: { $hold: true } });
      await page.getByRole('button', { name: 'Pause protection' }).click();
      const dialog = page.getByRole('dialog', { name: 'Pause protection' });
      await dialog.getByRole('button', { name: '1 hour' }).click();
      await dialog.getByText('Confirm in the QuorValith dialog…').waitFor();
      assert.deepEqual(await calls(page, 'Pause'), [[60]]);
      await fake(page, () => window.__fake.release('Pause', ''));
      await dialog.waitFor({ state: 'detached' });
      await page.getByRole('button', { name: 'Pause protection' }).click();
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      await page.getByRole('heading', { name: 'Overview', exact: true }).waitFor();
    },
  ],
  [
    'bad input never leaves a blank page',
    async ({ page, url }) => {
      await page.addInitScript(() => window.localStorage.setItem('qv-appearance', '{garbage'));
      await open(page, url, { State: { $throw: 'bridge gone' }, GuardInstalled: true, Scan: { $throw: 'bridge gone' } });
      await text(page, 'Protection is off').waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.className), 'dark');
      await fake(page, () =>
        window.__fake.emit('qv:state', {
          Connected: true,
          Status: { level: 'weird', critical: 'many', high: 1e300, repos: -4, attention: 'iocs_stale', editors: 7 },
          Decisions: [{ id: 'x', options: 'delete' }, 5, null],
          Scan: 'running',
          LastError: { nested: true },
          ActivitySeq: 'x',
        }),
      );
      await page.getByRole('heading', { name: 'Overview', exact: true }).waitFor();
      await text(page, 'Needs attention').first().waitFor();
      await page.getByRole('button', { name: 'Scan now' }).waitFor();
      await fake(page, () => window.__fake.emit('qv:state', 'not a state'));
      await text(page, 'Protection is off').waitFor();
      await fake(page, (s) => window.__fake.emit('qv:state', s), connected());
      await page.getByRole('button', { name: 'Scan now' }).click();
      await text(page, 'Something went wrong. Please try again.').first().waitFor();
    },
  ],
  [
    'the overview shows the score, the search and the live activity',
    async ({ page, url }) => {
      const now = Math.floor(Date.now() / 1000);
      const days = Array.from({ length: 7 }, (_, i) => {
        const d = new Date(Date.now() - (6 - i) * 86400_000);
        const key = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
        return { day: key, files_checked: 100 * (i + 1), threats_stopped: i === 5 ? 1 : 0, projects_added: 0, iocs_updated: false };
      });
      const projects = ['shop-api', 'blog', 'tools', 'web', 'infra'].map((n, i) => ({
        path: `/home/u/code/${n}`,
        name: n,
        last_check: now - i * 600,
        alerts: n === 'shop-api' ? 1 : 0,
        locked: 0,
      }));
      const recent = [
        { ts: now - 60, kind: 'alert', title: 'Loader in config', path: '/home/u/code/shop-api/vite.config.js', severity: 'HIGH' },
        { ts: now - 120, kind: 'check', title: '12 files checked', path: '/home/u/code/blog', severity: '' },
      ];
      const status = { ...protectedStatus, high: 1, warning: 2, last_full: now - 2 * 86400, reviews: false, level: 'threat' };
      await open(page, url, {
        State: connected({ Status: status }),
        GuardInstalled: true,
        Activity: [{ days, projects, recent, files_today: 1234 }, ''],
        History: [[{ ts: now - 3600, type: 'quarantine', original: '/home/u/code/web/x.js', title: 'Dropper', severity: 'HIGH', restorable: true, folder: false }], ''],
        Alerts: [[{ ts: now - 60, severity: 'HIGH', title: 'Loader in config', path: '/home/u/code/shop-api/vite.config.js' }], ''],
      });
      await page.locator('[data-score="75"][data-tone="bad"]').waitFor();
      assert.equal(await page.locator('[data-lit="true"]').count(), 16);
      await page.locator('[data-counter="Files today"]', { hasText: '1.2k' }).waitFor();
      await page.locator('[data-insight]', { hasText: '1 alert came from shop-api. Review the alert' }).waitFor();
      await text(page, '⚠ Alert in shop-api').waitFor();
      await page.keyboard.press('Control+k');
      await page.keyboard.type('web');
      await page.getByRole('option', { name: /x\.js/ }).waitFor();
      await page.keyboard.press('Escape');
      await page.keyboard.press('Escape');
      assert.equal(await page.getByRole('searchbox').inputValue(), '');
      await page.getByRole('tab', { name: 'Checks' }).click();
      await text(page, 'blog · 12 files checked').waitFor();
      if (process.env.QV_SCREENSHOT) await page.screenshot({ path: process.env.QV_SCREENSHOT });
    },
  ],
];

const ok = await runScenarios([...scenarios, ...pageScenarios], { dist, only: process.argv[3] });
process.exit(ok ? 0 : 1);
