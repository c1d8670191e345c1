import { accessSync, constants, existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { delimiter, extname, join, normalize, resolve, sep } from 'node:path';
import { chromium } from 'playwright-core';

const here = new URL('.', import.meta.url);
export const bridge = JSON.parse(readFileSync(new URL('../../../src/desktop/bridge.json', here), 'utf8'));

// The method numbers as the app computes them: FNV-1a (32 bit) of the qualified name.
function fnv1a32(text) {
  let h = 0x811c9dc5;
  for (const b of Buffer.from(text, 'utf8')) {
    h ^= b;
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h;
}

export const methodNumbers = Object.fromEntries(
  bridge.methods.map((m) => [fnv1a32(`${bridge.module}.${bridge.service}.${m.name}`), m.name]),
);

const fakeSource = readFileSync(new URL('fake-bridge.js', here), 'utf8');

export function fakeBridge(answers, { os = 'linux', version = '0.8.0-test' } = {}) {
  const config = {
    methods: methodNumbers,
    handlers: bridge.handlers,
    eventFunction: bridge.eventFunction,
    flags: { global: bridge.flags.global, values: { version } },
    os: { global: bridge.os.global, value: os },
    answers,
  };
  return fakeSource.replace('__CONFIG__', JSON.stringify(config));
}

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

// Serves the built page on 127.0.0.1: a module script is refused from file://.
export async function serve(dist) {
  const root = resolve(dist);
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = normalize(join(root, path === '/' ? 'index.html' : path));
    if (!file.startsWith(root + sep) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() };
}

// The first chromium on PATH, as `command -v chromium` finds it.
export function chromiumPath() {
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    if (!dir) continue;
    const file = join(dir, 'chromium');
    try {
      accessSync(file, constants.X_OK);
      if (statSync(file).isFile()) return file;
    } catch {
      // not here
    }
  }
  return '';
}

export async function launch() {
  const executablePath = chromiumPath();
  if (!executablePath) throw new Error('chromium is not installed (./dev.sh installs it)');
  const home = mkdtempSync(join(tmpdir(), 'qv-browser-'));
  const browser = await chromium.launch({
    executablePath,
    headless: true,
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_CACHE_HOME: join(home, '.cache') },
    args: [
      '--headless=new',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-dev-shm-usage',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  return {
    browser,
    async close() {
      await browser.close();
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// Runs the scenarios one after another and prints the closing line "N passed, N failed".
export async function runScenarios(scenarios, { dist, only }) {
  const site = await serve(dist);
  const { browser, close } = await launch();
  let passed = 0;
  let failed = 0;
  try {
    for (const [name, fn] of scenarios) {
      if (only && !name.includes(only)) continue;
      const context = await browser.newContext({ viewport: { width: 1040, height: 680 }, colorScheme: 'dark' });
      const page = await context.newPage();
      // A generous limit on hangs: the suite shares the machine with the rest of the tests.
      page.setDefaultTimeout(30_000);
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));
      try {
        await fn({ page, url: site.url, errors });
        if (errors.length) throw new Error(`page errors: ${errors.join('; ')}`);
        passed++;
        console.log(`ok   ${name}`);
      } catch (e) {
        failed++;
        console.log(`FAIL ${name}\n     ${String(e && e.stack ? e.stack : e).split('\n').slice(0, 6).join('\n     ')}`);
      } finally {
        await context.close();
      }
    }
  } finally {
    await close();
    site.close();
  }
  console.log(`${passed} passed, ${failed} failed`);
  return failed === 0 && passed > 0;
}
