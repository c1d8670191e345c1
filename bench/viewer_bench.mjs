// How fast the file viewer draws: the time from the click on "View file" to the drawn window,
// measured inside the built page in chromium against the fake bridge.
// Usage: node bench/viewer_bench.mjs <built page folder> [runs]
// (the page is built into build/<dir>/frontend/dist; runs defaults to 7)
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { fakeBridge, launch, serve } from '../frontend/tests/browser/harness.mjs';
import { base, connected } from '../frontend/tests/browser/support.mjs';

const dist = process.argv[2];
const runs = Number(process.argv[3] ?? 7);
if (!dist || !existsSync(join(dist, 'index.html')) || !(runs >= 1)) {
  console.error('usage: viewer_bench.mjs <built page folder> [runs]');
  process.exit(2);
}

const path = '/home/u/code/shop/bundle.js';
const lines = (n) => Array.from({ length: n }, (_, i) => `  const value${i + 1} = compute(${i + 1}, "some text of a line"); // ${i + 1}`).join('\n') + '\n';
const cases = [
  {
    name: '50,000 lines, flagged 10 and 49,000',
    text: lines(50_000),
    flagged: [10, 49_000],
    // The last drawn line of the window.
    drawn: '[data-line="49200"]',
  },
  {
    name: 'one line of 1 MB',
    text: 'x'.repeat(1 << 20),
    flagged: [1],
    drawn: '[data-line="1"]',
  },
];

// In the page: click "View file" and resolve with the milliseconds until the window is in the
// document and the frame after it has been drawn.
function measure(drawn) {
  return new Promise((resolve) => {
    const button = [...document.querySelectorAll('button')].find((b) => b.textContent === 'View file');
    let t0 = 0;
    const done = () => requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0));
    const watch = new MutationObserver(() => {
      if (!document.querySelector(drawn)) return;
      watch.disconnect();
      done();
    });
    watch.observe(document.body, { childList: true, subtree: true });
    t0 = performance.now();
    button.click();
  });
}

const site = await serve(dist);
const { browser, close } = await launch();
const results = [];
try {
  for (const c of cases) {
    const times = [];
    for (let i = 0; i < runs; i++) {
      const context = await browser.newContext({ viewport: { width: 1040, height: 680 } });
      const page = await context.newPage();
      await page.addInitScript(
        fakeBridge({
          ...base,
          State: connected(),
          GuardInstalled: true,
          Alerts: [[{ ts: 1, severity: 'HIGH', title: 'Loader', path, reason: 'A loader.', key: 'k' }], ''],
          FilePreview: [{ path, size: c.text.length, binary: false, truncated: false, text: c.text, lines: c.flagged, reason: 'A loader.' }, ''],
        }),
      );
      await page.goto(site.url);
      await page.locator('[data-nav="alerts"]').click();
      await page.getByRole('button', { name: 'View file' }).waitFor();
      times.push(await page.evaluate(measure, c.drawn));
      await context.close();
    }
    times.sort((a, b) => a - b);
    results.push({ name: c.name, median: times[Math.floor(times.length / 2)], max: times[times.length - 1] });
  }
} finally {
  await close();
  site.close();
}

const target = 500;
for (const r of results)
  console.log(`${r.name}: median ${r.median.toFixed(0)} ms, slowest ${r.max.toFixed(0)} ms of ${runs} (target under ${target} ms)`);
process.exit(results.every((r) => r.median < target) ? 0 : 1);
