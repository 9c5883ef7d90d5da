// The dashboard page in a real browser (Debian's chromium driven by playwright-core) against
// the real binary's Web HUD.
import assert from 'node:assert/strict';
import { accessSync, constants, mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

import { startHud } from './hud_support.mjs';

const artifacts = path.join(path.dirname(fileURLToPath(import.meta.url)), 'artifacts');

function findChromium() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // Not here; keep looking.
      }
    }
  }
  throw new Error('chromium not found: install it or set CHROMIUM_PATH');
}

const kSeedTitles = [
  'Undo Last Commit (Keep Changes Staged)',
  'Kill Port Conflicts & Free Socket',
  'PostgreSQL Atomic UPSERT (ON CONFLICT)',
  'Universal CORS Response Headers',
  'Exponential Backoff HTTP Request with Jitter',
];

let hud;
let browser;
let context;
let page;
let base;
const apiRequests = [];

const cardTitles = () => page.$$eval('#snippetList .snippet-item .item-title', (items) => items.map((i) => i.textContent));
const text = (selector) => page.$eval(selector, (element) => element.textContent);
const activeTitles = () =>
  page.$$eval('#snippetList .snippet-item.active .item-title', (items) => items.map((i) => i.textContent));

async function waitForTitles(expected) {
  await page.waitForFunction(
    (want) => JSON.stringify([...document.querySelectorAll('#snippetList .item-title')].map((i) => i.textContent)) === want,
    JSON.stringify(expected), { timeout: 5000 });
}

async function apiPost(route, body) {
  const response = await fetch(`${base}${route}`, { method: 'POST', body: JSON.stringify(body) });
  assert.equal(response.status, 200);
  return response.json();
}

before(async () => {
  hud = await startHud();
  base = `http://127.0.0.1:${hud.port}`;
  const isRoot = process.getuid?.() === 0;
  browser = await chromium.launch({
    executablePath: findChromium(),
    // Playwright adds --no-sandbox itself when the sandbox is off, which only root needs.
    chromiumSandbox: !isRoot,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
  page = await context.newPage();
  page.on('request', (req) => {
    const url = new URL(req.url());
    if (url.pathname.startsWith('/api/')) apiRequests.push(url.pathname + url.search);
  });
  await page.goto(base + '/');
});

after(async () => {
  await browser?.close();
  await hud?.stop();
});

test('the page loads the seed list most used first and selects the first card', async () => {
  await waitForTitles(kSeedTitles);
  assert.equal(await page.title(), 'Tarnwick Snippet Studio \u2014 Sub-ms Code Snippet & Context Engine');
  assert.deepEqual(await activeTitles(), [kSeedTitles[0]]);
  assert.equal(await text('#viewTitle'), 'Undo Last Commit (Keep Changes Staged)');
  assert.equal(await text('#viewDesc'), 'Safely uncommits the last git commit while keeping all edits staged in workspace');
  assert.equal(await text('#langIndicator'), 'BASH');
  assert.equal(await text('#usageIndicator'), 'Uses: 55');
  assert.equal(await text('#codeDisplay'), 'git reset --soft HEAD~1');
  assert.equal(await text('.logo-badge'), 'TARNWICK SNIPPETS');
  assert.equal(await page.getAttribute('#searchBox', 'placeholder'), 'Search snippets (0.2ms)...');
  assert.equal(await text('button.primary'), '+ New Snippet / Template');
  assert.equal(await text('#btnCopy'), 'Copy to Clipboard');
  const metas = await page.$$eval('#snippetList .item-meta', (items) => items.map((i) => i.innerText));
  assert.deepEqual(metas.map((m) => m.replace(/\s+/g, ' ')), ['BASH 55 runs', 'BASH 42 runs', 'SQL 31 runs', 'HTTP 28 runs', 'PYTHON 19 runs']);
  // The badge upper-cases by style; its text stays as stored.
  assert.equal(await page.$eval('.badge-lang', (b) => b.textContent), 'bash');
  // Only the list and the code scroll, never the page.
  assert.equal(await page.evaluate(() => document.scrollingElement.scrollHeight <= window.innerHeight), true);
  const sidebarWidth = await page.$eval('.sidebar', (s) => s.getBoundingClientRect().width);
  assert.equal(sidebarWidth, 340);
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, 'dashboard.png') });
});

test('typing filters the list through the search route', async () => {
  apiRequests.length = 0;
  await page.click('#searchBox');
  await page.keyboard.type('kill port', { delay: 40 });
  await waitForTitles(['Kill Port Conflicts & Free Socket', 'Exponential Backoff HTTP Request with Jitter']);
  assert.ok(apiRequests.includes('/api/search?q=k'));
  assert.ok(apiRequests.includes('/api/search?q=kill%20port'));
  assert.equal(await text('#viewTitle'), 'Kill Port Conflicts & Free Socket');
  await page.fill('#searchBox', 'nothing matches this');
  await waitForTitles([]);
  // An empty reply leaves the last selection on view.
  assert.equal(await text('#viewTitle'), 'Kill Port Conflicts & Free Socket');
  await page.fill('#searchBox', '');
  await waitForTitles(kSeedTitles);
  assert.ok(apiRequests.includes('/api/search?q='));
});

test('clicking a card shows its title, description, language and code', async () => {
  const plain = await apiPost('/api/snippets', { title: 'No words', code: 'ls -la\n\tdone', language: 'Shell' });
  await page.reload();
  await waitForTitles([...kSeedTitles, 'No words']);

  await page.click('#snippetList .snippet-item:nth-child(4)');
  assert.equal(await text('#viewTitle'), 'Universal CORS Response Headers');
  assert.equal(await text('#viewDesc'), 'Permissive zero-friction CORS headers for web extensions and local dev HUDs');
  assert.equal(await text('#langIndicator'), 'HTTP');
  assert.equal(await text('#usageIndicator'), 'Uses: 28');
  assert.match(await text('#codeDisplay'), /^HTTP\/1\.1 200 OK\r\nAccess-Control-Allow-Origin: \*\r\n/);
  assert.deepEqual(await activeTitles(), ['Universal CORS Response Headers']);

  await page.click('#snippetList .snippet-item:nth-child(6)');
  assert.equal(await text('#viewTitle'), 'No words');
  assert.equal(await text('#viewDesc'), 'No description provided');
  assert.equal(await text('#langIndicator'), 'SHELL');
  assert.equal(await text('#usageIndicator'), 'Uses: 0');
  assert.equal(await text('#codeDisplay'), plain.code);
  assert.deepEqual(await activeTitles(), ['No words']);
});

test('Copy to Clipboard puts the code on the clipboard', async () => {
  await page.click('#snippetList .snippet-item:nth-child(2)');
  await page.click('#btnCopy');
  assert.equal(await text('#btnCopy'), 'Copied!');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'tarnwick-container kill {{port}}');
  await page.waitForFunction(() => document.getElementById('btnCopy').textContent === 'Copy to Clipboard',
    null, { timeout: 5000 });
});

test('the three prompts create a snippet, and markup in a title shows literally', async () => {
  const title = '<b>bold</b> & <img src=x onerror="window.injected=1">';
  const prompts = [];
  const answers = [title, 'TS', 'const x = {{value}};'];
  const onDialog = async (dialog) => {
    prompts.push([dialog.type(), dialog.message(), dialog.defaultValue()]);
    await dialog.accept(answers.shift());
  };
  page.on('dialog', onDialog);
  await page.click('button.primary');
  await page.waitForFunction((want) => [...document.querySelectorAll('#snippetList .item-title')]
    .some((i) => i.textContent === want), title, { timeout: 5000 });
  page.off('dialog', onDialog);
  assert.deepEqual(prompts, [
    ['prompt', 'Snippet Title:', ''],
    ['prompt', 'Language (python, bash, sql, ts, regex, etc.):', 'bash'],
    ['prompt', 'Paste Code or Command (use {{variable}} for template):', ''],
  ]);
  // After a create the whole list is shown again with its most used snippet selected.
  assert.equal(await text('#viewTitle'), kSeedTitles[0]);
  assert.equal(await page.$$eval('#snippetList b, #snippetList img', (found) => found.length), 0);
  assert.equal(await page.evaluate(() => window.injected), undefined);

  const cards = await cardTitles();
  await page.click(`#snippetList .snippet-item:nth-child(${cards.indexOf(title) + 1})`);
  assert.equal(await text('#viewTitle'), title);
  assert.equal(await page.$$eval('#viewTitle *', (found) => found.length), 0);
  assert.equal(await text('#codeDisplay'), 'const x = {{value}};');
  assert.equal(await text('#langIndicator'), 'TS');

  const stored = (await (await fetch(`${base}/api/snippets`)).json()).find((s) => s.title === title);
  assert.equal(stored.language, 'ts');
  assert.deepEqual(stored.tags, ['TS']);
  assert.equal(stored.description, '');
  assert.deepEqual(stored.variables, ['value']);
});

test('a cancelled language prompt still creates the snippet, as language text without tags', async () => {
  const answers = ['Cancelled language', null, 'echo cancelled'];
  const onDialog = async (dialog) => {
    const answer = answers.shift();
    if (answer === null) await dialog.dismiss();
    else await dialog.accept(answer);
  };
  page.on('dialog', onDialog);
  await page.click('button.primary');
  await page.waitForFunction(() => [...document.querySelectorAll('#snippetList .item-title')]
    .some((i) => i.textContent === 'Cancelled language'), null, { timeout: 5000 });
  page.off('dialog', onDialog);
  const stored = (await (await fetch(`${base}/api/snippets`)).json()).find((s) => s.title === 'Cancelled language');
  assert.equal(stored.language, 'text');
  assert.deepEqual(stored.tags, []);

  // A cancelled title prompt sends nothing.
  const before = (await (await fetch(`${base}/api/snippets`)).json()).length;
  page.once('dialog', (dialog) => dialog.dismiss());
  apiRequests.length = 0;
  await page.click('button.primary');
  await page.waitForTimeout(200);
  assert.deepEqual(apiRequests, []);
  assert.equal((await (await fetch(`${base}/api/snippets`)).json()).length, before);
});

test('an empty vault shows an empty list and the initial texts', async () => {
  for (const snippet of await (await fetch(`${base}/api/snippets`)).json()) {
    const response = await fetch(`${base}/api/snippets/${encodeURIComponent(snippet.id)}`, { method: 'DELETE' });
    assert.equal(response.status, 200);
  }
  await page.reload();
  await page.waitForLoadState('networkidle');
  assert.deepEqual(await cardTitles(), []);
  assert.equal(await text('#viewTitle'), 'Select a Snippet');
  assert.equal(await text('#viewDesc'), 'Zero cloud uploads');
  assert.equal(await text('#langIndicator'), 'CODE VIEWER');
  assert.equal(await text('#usageIndicator'), 'Uses: 0');
  assert.equal(await text('#codeDisplay'), '// Select a snippet from the sidebar or press + New Snippet');
  // Nothing is selected, so copying does nothing.
  await page.click('#btnCopy');
  assert.equal(await text('#btnCopy'), 'Copy to Clipboard');
});
