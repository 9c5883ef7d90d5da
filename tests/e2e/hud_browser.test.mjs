// The dashboard page in a real browser (Debian's chromium driven by playwright-core) against
// the real binary's Web HUD.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

import { findChromium, startHud } from './hud_support.mjs';

// Screenshots for a person to look at; not part of the repository.
const artifacts = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/e2e-artifacts');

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
const failedResponses = [];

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
  page.on('response', (response) => {
    if (response.status() >= 400) failedResponses.push(`${response.status()} ${response.url()}`);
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
  assert.equal(await text('#resultCount'), '5 of 5');
  // The icon is part of the page: loading asks for nothing that is missing.
  assert.match(await page.getAttribute('link[rel="icon"]', 'href'), /^data:image\/svg\+xml,/);
  assert.deepEqual(failedResponses, []);
});

test('typing filters the list through the search route', async () => {
  apiRequests.length = 0;
  await page.click('#searchBox');
  await page.keyboard.type('kill port', { delay: 40 });
  await waitForTitles(['Kill Port Conflicts & Free Socket', 'Exponential Backoff HTTP Request with Jitter']);
  assert.ok(apiRequests.includes('/api/search?q=k'));
  assert.ok(apiRequests.includes('/api/search?q=kill%20port'));
  assert.equal(await text('#viewTitle'), 'Kill Port Conflicts & Free Socket');
  assert.equal(await text('#resultCount'), '2 of 5');
  await page.fill('#searchBox', 'nothing matches this');
  await waitForTitles([]);
  // No match: the list says so and the main view shows an empty state, no stale snippet and
  // no empty code box to copy.
  assert.equal(await text('#snippetList'), 'No snippets match \u201cnothing matches this\u201d');
  assert.equal(await text('#resultCount'), '0 of 5');
  assert.equal(await page.isVisible('#emptyState'), true);
  assert.equal(await text('#emptyText'), 'No snippets match \u201cnothing matches this\u201d');
  assert.equal(await page.isHidden('#detailPane'), true);
  assert.equal(await page.isHidden('#codeDisplay'), true);
  for (const name of ['Edit', 'Delete', 'Copy']) {
    assert.equal(await page.getByRole('button', { name, exact: true }).count(), 0);
  }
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

const byRole = (role, name) => page.getByRole(role, { name, exact: true });
const field = (label) => page.getByLabel(label, { exact: true });
const card = (title) => page.locator('#snippetList .snippet-item')
  .filter({ has: page.locator('.item-title').getByText(title, { exact: true }) });
const vault = async () => (await fetch(`${base}/api/snippets`)).json();
const storedById = async (id) => (await vault()).find((s) => s.id === id);
const storedByTitle = async (title) => (await vault()).find((s) => s.title === title);
const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
// The Copy button does not wait for the clipboard; the test waits for what it wrote.
async function waitForClipboard(expected) {
  for (let i = 0; i < 50 && (await clipboard()) !== expected; i++) await page.waitForTimeout(20);
  assert.equal(await clipboard(), expected);
}
// A filter chip by its value; its text also holds its count.
const chip = (group, value) => group.locator('.chip')
  .filter({ has: page.locator('.chip-name').getByText(value, { exact: true }) });
const visibleTitles = () => page.$$eval('#snippetList .item-title', (items) => items.map((i) => i.textContent));

async function waitForText(selector, expected) {
  await page.waitForFunction(([sel, want]) => document.querySelector(sel)?.textContent === want,
    [selector, expected], { timeout: 5000 });
}

test('the form creates a snippet with multi-line code, a typed tab and tags, and selects it', async () => {
  await page.click('button.primary');
  assert.equal(await byRole('heading', 'New snippet').isVisible(), true);
  // Without a title nothing is sent, and the form says why.
  apiRequests.length = 0;
  await byRole('button', 'Save').click();
  assert.equal(await page.getByRole('alert').textContent(), 'Title is required');
  assert.deepEqual(apiRequests, []);

  await field('Title').fill('Tail a log');
  await field('Code').click();
  await page.keyboard.type('tail -f {{file}} |');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Tab');
  await page.keyboard.type('grep {{pattern}}');
  // Esc, then Tab, leaves the code box without typing a tab.
  await page.keyboard.press('Escape');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'formLanguage');
  await field('Language').fill('Shell');
  await field('Tags').fill(' logs, shell ,, logs');
  await field('Description').fill('Follow a growing file');
  await byRole('button', 'Save').click();
  await waitForText('#viewTitle', 'Tail a log');

  const saved = await storedByTitle('Tail a log');
  assert.equal(saved.code, 'tail -f {{file}} |\n\tgrep {{pattern}}');
  assert.equal(saved.language, 'shell');
  assert.deepEqual(saved.tags, ['logs', 'shell']);
  assert.equal(saved.description, 'Follow a growing file');
  assert.deepEqual(saved.variables, ['file', 'pattern']);
  assert.deepEqual(await activeTitles(), ['Tail a log']);
  assert.equal(await text('#codeDisplay'), saved.code);
  assert.equal(await text('#viewDesc'), 'Follow a growing file');
  assert.deepEqual(await page.$$eval('#tagLine .tag', (tags) => tags.map((t) => t.textContent)), ['logs', 'shell']);
  assert.equal(await page.isHidden('#snippetForm'), true);
  await waitForText('#noticeText', 'Saved \u201cTail a log\u201d.');

  // The server's refusal is shown in the form, and nothing is stored.
  await page.click('button.primary');
  await field('Title').fill('Too big');
  await page.$eval('#formCode', (area) => { area.value = 'x'.repeat(1100 * 1024); });
  await byRole('button', 'Save').click();
  await waitForText('#formError', 'Request body too large');
  assert.equal(await page.isVisible('#formError'), true);
  await byRole('button', 'Cancel').click();
  assert.equal(await storedByTitle('Too big'), undefined);
  assert.equal(await text('#viewTitle'), 'Tail a log');
});

test('Edit changes the fields typed, keeps the rest, and Cancel changes nothing', async () => {
  const before = await storedByTitle('Tail a log');
  await card('Tail a log').click();
  await byRole('button', 'Edit').click();
  assert.equal(await byRole('heading', 'Edit snippet').isVisible(), true);
  assert.equal(await field('Title').inputValue(), 'Tail a log');
  assert.equal(await field('Code').inputValue(), before.code);
  assert.equal(await field('Language').inputValue(), 'shell');
  assert.equal(await field('Tags').inputValue(), 'logs, shell');
  assert.equal(await field('Description').inputValue(), 'Follow a growing file');
  await field('Title').fill('Tail and filter a log');
  await field('Tags').fill('logs, grep');
  await byRole('button', 'Save').click();
  await waitForText('#viewTitle', 'Tail and filter a log');
  const edited = await storedById(before.id);
  assert.deepEqual({ ...edited, updated_at: before.updated_at },
    { ...before, title: 'Tail and filter a log', tags: ['logs', 'grep'] });
  assert.deepEqual(await activeTitles(), ['Tail and filter a log']);

  await byRole('button', 'Edit').click();
  await field('Title').fill('discarded');
  await byRole('button', 'Cancel').click();
  assert.equal(await text('#viewTitle'), 'Tail and filter a log');
  assert.deepEqual(await storedById(before.id), edited);

  // A title edit leaves the code byte for byte, CR LF line breaks included.
  const cors = await storedById('seed-cors-headers');
  await card('Universal CORS Response Headers').click();
  await byRole('button', 'Edit').click();
  await field('Title').fill('CORS headers');
  await byRole('button', 'Save').click();
  await waitForText('#viewTitle', 'CORS headers');
  const corsAfter = await storedById('seed-cors-headers');
  assert.equal(corsAfter.title, 'CORS headers');
  assert.equal(corsAfter.code, cors.code);
  assert.match(corsAfter.code, /\r\n/);
});

test('Delete acts at once, and Undo brings the snippet back with its id and count', async () => {
  const original = await storedById('seed-docker-kill');
  await card(original.title).click();
  await byRole('button', 'Delete').click();
  await waitForText('#noticeText', `Deleted \u201c${original.title}\u201d.`);
  assert.equal(await card(original.title).count(), 0);
  assert.equal(await storedById('seed-docker-kill'), undefined);
  assert.notEqual(await text('#viewTitle'), original.title);

  await byRole('button', 'Undo').click();
  await waitForText('#noticeText', `Undid delete of \u201c${original.title}\u201d.`);
  assert.deepEqual(await storedById('seed-docker-kill'), original);
  assert.deepEqual(await activeTitles(), [original.title]);
  assert.equal(await text('#usageIndicator'), `Uses: ${original.usage_count}`);
  assert.equal(await byRole('button', 'Undo').count(), 0);
  const history = await (await fetch(`${base}/api/history?limit=2`)).json();
  assert.deepEqual(history.map((e) => [e.source, e.op, e.id]),
    [['hud', 'undo', 'seed-docker-kill'], ['hud', 'delete', 'seed-docker-kill']]);
});

test('the render panel previews a template as the engine renders it and copies the rendered text', async () => {
  const upsert = await storedById('seed-sql-upsert');
  await card(upsert.title).click();
  assert.equal(await page.isVisible('#renderPanel'), true);
  assert.deepEqual(await page.$$eval('#renderFields label', (labels) => labels.map((l) => l.textContent)),
    ['table', 'id_col', 'val_col', 'id_val', 'val_val']);
  // Until a value is typed the preview would only repeat the code: a hint stands there.
  assert.equal(await page.isHidden('#renderPreview'), true);
  assert.equal(await page.isVisible('#renderHint'), true);
  await field('table').fill('users');
  await field('id_col').fill('id');
  await field('val_col').fill('email');
  // id_val is filled before val_col, so the placeholder it brings is filled too, as the
  // engine does it; val_val comes last, and what it brings stays.
  await field('id_val').fill('{{val_col}}');
  assert.equal(await text('#renderPreview'),
    'INSERT INTO users (id, email, updated_at)\nVALUES (email, {{val_val}}, NOW())\n' +
    'ON CONFLICT (id) DO UPDATE\nSET email = EXCLUDED.email,\n    updated_at = NOW();');
  await field('val_val').fill("'{{table}}'");
  const expected = "INSERT INTO users (id, email, updated_at)\nVALUES (email, '{{table}}', NOW())\n" +
    'ON CONFLICT (id) DO UPDATE\nSET email = EXCLUDED.email,\n    updated_at = NOW();';
  assert.equal(await text('#renderPreview'), expected);

  await byRole('button', 'Copy rendered').click();
  await waitForText('#renderStatus', 'Copied!');
  assert.equal(await clipboard(), expected);
  assert.equal((await storedById(upsert.id)).usage_count, upsert.usage_count + 1);
  assert.equal(await text('#usageIndicator'), `Uses: ${upsert.usage_count + 1}`);
  // The code itself is still what the Copy button copies.
  await byRole('button', 'Copy').click();
  await waitForClipboard(upsert.code);
  assert.equal(await card('Undo Last Commit (Keep Changes Staged)').count(), 1);
  await card('Undo Last Commit (Keep Changes Staged)').click();
  assert.equal(await page.isHidden('#renderPanel'), true);
});

test('the render fields take defaults and values of several lines, kept exactly', async () => {
  const created = await apiPost('/api/snippets', {
    title: 'Review this diff', language: 'text',
    code: 'Review for {{team=core}}:\n{{diff}}\n-- {{team}}',
  });
  await page.reload();
  await card('Review this diff').click();
  const diff = page.getByLabel('diff', { exact: true });
  assert.equal(await diff.evaluate((e) => e.tagName), 'TEXTAREA');
  assert.equal(await page.getByLabel('team', { exact: true }).getAttribute('placeholder'), 'core');
  assert.equal(await text('#renderPreview'), 'Review for core:\n{{diff}}\n-- core');
  const value = '--- a/x\n+++ b/x\n@@ -1 +1 @@\n-  old\r\n+  new\n\n';
  const before = await diff.evaluate((e) => e.offsetHeight);
  await diff.fill(value);
  assert.ok(await diff.evaluate((e) => e.offsetHeight) > before, 'the box grows with its lines');
  // A text area hands the page its line breaks as line feeds.
  const typed = value.replace(/\r\n/g, '\n');
  const expected = `Review for core:\n${typed}\n-- core`;
  assert.equal(await page.$eval('#renderPreview', (e) => e.textContent), expected);
  await byRole('button', 'Copy rendered').click();
  await waitForText('#renderStatus', 'Copied!');
  assert.equal(await clipboard(), expected);
  const rendered = await apiPost(`/api/snippets/${created.id}/render`, { variables: { diff: value } });
  assert.deepEqual(rendered, { text: `Review for core:\n${value}\n-- core`, unfilled: [] });
  const removed = await fetch(`${base}/api/snippets/${created.id}`, { method: 'DELETE' });
  assert.equal(removed.status, 200);
  await page.reload();
});

test('the keyboard: / focuses the search, arrows move, Enter copies, Esc clears', async () => {
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press('/');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'searchBox');
  await page.keyboard.type('kill port');
  await waitForTitles(['Kill Port Conflicts & Free Socket', 'Exponential Backoff HTTP Request with Jitter']);
  assert.deepEqual(await activeTitles(), ['Kill Port Conflicts & Free Socket']);
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await activeTitles(), ['Exponential Backoff HTTP Request with Jitter']);
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await activeTitles(), ['Exponential Backoff HTTP Request with Jitter']);
  await page.keyboard.press('ArrowUp');
  assert.deepEqual(await activeTitles(), ['Kill Port Conflicts & Free Socket']);
  assert.equal(await text('#viewTitle'), 'Kill Port Conflicts & Free Socket');
  await page.keyboard.press('Enter');
  assert.equal(await text('#btnCopy'), 'Copied!');
  await waitForClipboard('tarnwick-container kill {{port}}');
  await page.keyboard.press('Escape');
  assert.equal(await page.inputValue('#searchBox'), '');
  await page.waitForFunction(() => document.querySelectorAll('#snippetList .snippet-item').length > 2);
  assert.equal(await text('#resultCount'), `${(await vault()).length} of ${(await vault()).length}`);
  // From the list, too: the first card, then the next.
  await page.focus('#snippetList');
  const titles = await visibleTitles();
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await activeTitles(), [titles[1]]);
});

test('filter chips come from the vault and narrow the list', async () => {
  const all = await vault();
  const languages = page.getByRole('group', { name: 'LANG', exact: true });
  const tags = page.getByRole('group', { name: 'TAG', exact: true });
  // All the chips, the collapsed ones too.
  await page.click('#btnMoreChips');
  assert.deepEqual(await languages.locator('.chip-name').allTextContents(),
    [...new Set(all.map((s) => s.language))].sort());
  assert.deepEqual(await tags.locator('.chip-name').allTextContents(),
    [...new Set(all.flatMap((s) => s.tags))].sort());

  const sql = chip(languages, 'sql');
  await sql.click();
  assert.equal(await sql.getAttribute('aria-pressed'), 'true');
  assert.deepEqual(await visibleTitles(), ['PostgreSQL Atomic UPSERT (ON CONFLICT)']);
  assert.equal(await text('#resultCount'), `1 of ${all.length}`);
  assert.equal(await text('#viewTitle'), 'PostgreSQL Atomic UPSERT (ON CONFLICT)');
  await chip(languages, 'shell').click();
  assert.deepEqual(await visibleTitles(),
    all.filter((s) => s.language === 'sql' || s.language === 'shell').map((s) => s.title));
  await chip(tags, 'grep').click();
  assert.deepEqual(await visibleTitles(), ['Tail and filter a log']);
  await sql.click();
  await chip(languages, 'shell').click();
  // The chips narrow to the results: with the tag grep chosen only the languages of its
  // snippets are offered, each with the count it would show.
  const grep = all.filter((s) => s.tags.includes('grep'));
  assert.deepEqual(await languages.locator('.chip-name').allTextContents(), [...new Set(grep.map((s) => s.language))]);
  assert.deepEqual(await languages.locator('.chip-count').allTextContents(), [String(grep.length)]);
  assert.equal(await chip(languages, 'bash').count(), 0);
  // The filters apply to search results too; a chosen chip stays to be unchosen.
  await page.fill('#searchBox', 'upsert');
  await page.waitForFunction(() => document.getElementById('snippetList').textContent === 'No snippets match \u201cupsert\u201d');
  assert.deepEqual(await visibleTitles(), []);
  assert.equal(await chip(tags, 'grep').getAttribute('aria-pressed'), 'true');
  assert.equal(await page.isVisible('#emptyState'), true);
  // Esc clears the search and the filters.
  await page.focus('#searchBox');
  await page.keyboard.press('Escape');
  await page.waitForFunction((n) => document.querySelectorAll('#snippetList .snippet-item').length === n, all.length);
  assert.equal(await tags.getByRole('button', { pressed: true }).count(), 0);
  await page.click('#btnMoreChips');
});

test('markup in every field, the notice and the render preview is shown as text', async () => {
  const markup = {
    title: '<b>bold</b> & <img src=x onerror="window.injected=1">',
    code: '<script>window.injected=2</script>\n{{<i>v</i>}} <img src=y onerror="window.injected=3">',
    language: '<em>lang</em>',
    tags: ['<u>tag</u>', '<img src=z onerror="window.injected=4">'],
    description: '<img src=w onerror="window.injected=5"> & <a href="x">link</a>',
  };
  const created = await apiPost('/api/snippets', markup);
  await page.reload();
  await card(markup.title).click();
  assert.equal(await text('#viewTitle'), markup.title);
  assert.equal(await text('#viewDesc'), markup.description);
  assert.equal(await text('#codeDisplay'), markup.code);
  assert.equal(await text('#langIndicator'), markup.language.toUpperCase());
  assert.deepEqual(await page.$$eval('#tagLine .tag', (t) => t.map((e) => e.textContent)), markup.tags);
  assert.equal(await card(markup.title).locator('.badge-lang').textContent(), markup.language);
  assert.equal(await chip(page.getByRole('group', { name: 'LANG', exact: true }), markup.language).count(), 1);
  assert.deepEqual(await page.$$eval('#renderFields label', (l) => l.map((e) => e.textContent)), ['<i>v</i>']);
  await field('<i>v</i>').fill('<s>value</s>');
  assert.equal(await text('#renderPreview'),
    '<script>window.injected=2</script>\n<s>value</s> <img src=y onerror="window.injected=3">');
  await byRole('button', 'Edit').click();
  assert.equal(await field('Title').inputValue(), markup.title);
  assert.equal(await field('Tags').inputValue(), markup.tags.join(', '));
  await byRole('button', 'Cancel').click();
  await byRole('button', 'Delete').click();
  await waitForText('#noticeText', `Deleted \u201c${markup.title}\u201d.`);
  const injected = await page.$$eval('aside b, aside img, aside em, aside u, aside i, aside a, ' +
    'main b, main img, main em, main u, main i, main s, main a, main script, ' +
    '.sidebar-tools b, .sidebar-tools img, .sidebar-tools em, .sidebar-tools u', (found) => found.length);
  assert.equal(injected, 0);
  assert.equal(await page.evaluate(() => window.injected), undefined);
  await byRole('button', 'Undo').click();
  await waitForText('#viewTitle', markup.title);
  assert.equal((await storedById(created.id)).title, markup.title);
});

test('at 1366x800 one screen holds list and detail; the screenshot is kept', async () => {
  await page.setViewportSize({ width: 1366, height: 800 });
  await page.reload();
  await card('PostgreSQL Atomic UPSERT (ON CONFLICT)').click();
  await field('table').fill('users');
  await field('id_col').fill('id');
  assert.equal(await page.evaluate(() => document.scrollingElement.scrollHeight <= window.innerHeight), true);
  assert.equal(await page.evaluate(() => document.scrollingElement.scrollWidth <= window.innerWidth), true);
  assert.equal(await page.$eval('.sidebar', (s) => s.getBoundingClientRect().width), 340);
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, 'hud-1366x800.png') });
});

test('at 390x844 one column, no horizontal scrolling, titles wrap by words, the page is the one scroll area', async () => {
  const long = await apiPost('/api/snippets', {
    title: 'A long snippet whose title needs several lines on a phone',
    code: Array.from({ length: 200 }, (_, i) => `line ${i} ${'x'.repeat(i === 3 ? 400 : 10)}`).join('\n'),
    language: 'text',
    tags: ['long'],
  });
  const phone = await browser.newContext({ viewport: { width: 390, height: 844 } });
  try {
    const small = await phone.newPage();
    await small.goto(base + '/');
    await small.waitForFunction(() => document.querySelectorAll('#snippetList .snippet-item').length > 0);
    const noHorizontalScroll = () => small.evaluate(() => document.scrollingElement.scrollWidth <= window.innerWidth);
    assert.equal(await noHorizontalScroll(), true);
    const sidebar = await small.$eval('.sidebar', (s) => s.getBoundingClientRect().toJSON());
    const main = await small.$eval('.main-view', (m) => m.getBoundingClientRect().toJSON());
    assert.equal(sidebar.width, 390);
    assert.ok(main.top >= sidebar.bottom - 1, 'the detail comes below the list');
    assert.equal(main.width, 390);

    // Every word of the title stays on one line, and the title takes the width.
    const words = await small.$eval('#viewTitle', (title) => {
      const node = title.firstChild;
      const result = [];
      let at = 0;
      for (const word of node.textContent.split(' ')) {
        const range = document.createRange();
        range.setStart(node, at);
        range.setEnd(node, at + word.length);
        result.push([word, range.getClientRects().length]);
        at += word.length + 1;
      }
      return { result, width: title.getBoundingClientRect().width };
    });
    assert.ok(words.width > 300, `title width ${words.width}`);
    for (const [word, lines] of words.result) assert.equal(lines, 1, word);
    mkdirSync(artifacts, { recursive: true });
    await small.screenshot({ path: path.join(artifacts, 'hud-390x844.png') });

    await small.locator('#snippetList .snippet-item')
      .filter({ has: small.locator('.item-title').getByText(long.title, { exact: true }) }).click();
    // The page is the one scroll area: the code box shows all its lines.
    const code = await small.$eval('#codeDisplay', (c) => ({ scroll: c.scrollHeight, client: c.clientHeight }));
    assert.ok(code.scroll <= code.client + 1, 'the code box shows all its lines');
    assert.ok(code.client > 200 * 20, `code box height ${code.client}`);
    assert.equal(await noHorizontalScroll(), true);
    await small.getByRole('button', { name: 'Edit', exact: true }).click();
    assert.equal(await noHorizontalScroll(), true);
    await small.screenshot({ path: path.join(artifacts, 'hud-390x844-form.png'), fullPage: true });
  } finally {
    await phone.close();
  }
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
  // Nothing is selected, so there is nothing to copy.
  assert.equal(await page.isHidden('#btnCopy'), true);
  assert.equal(await page.isHidden('#emptyState'), true);
});

test('a search that finds nothing offers the closest titles, each a search for itself', async () => {
  await apiPost('/api/snippets', { title: 'Rotate nginx logs', code: 'logrotate -f /etc/logrotate.d/nginx', language: 'bash' });
  await page.reload();
  await page.fill('#searchBox', 'nignx');
  // The list may be drawn again meanwhile (the vault changed): read the box whole.
  const shown = await page.waitForFunction(() => {
    const box = document.querySelector('.list-closest');
    return box && [...box.children].map((c) => c.textContent).join('|');
  });
  assert.equal(await shown.jsonValue(), 'closest matches|Rotate nginx logs');
  assert.ok(apiRequests.includes('/api/closest?q=nignx'));
  await page.click('.closest-item');
  await page.waitForFunction(() => {
    const first = document.querySelector('#snippetList .item-title');
    return first && first.textContent === 'Rotate nginx logs';
  });
  assert.equal(await page.inputValue('#searchBox'), 'Rotate nginx logs');
  assert.equal(await page.locator('.list-closest').count(), 0);
});
