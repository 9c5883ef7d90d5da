// The dashboard live and at three window sizes, in a real browser (Debian's chromium driven by
// playwright-core) against the real binary: the event stream and what the page makes of it,
// the form that edits one snippet at a time, the keyboard, the chip bar, highlighted code,
// and the layouts, each with a screenshot for a person to look at.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { chromium } from 'playwright-core';

import { findChromium, runBinary, startHud } from './hud_support.mjs';

const shots = process.env.HUD_SCREENSHOTS ?? path.join(tmpdir(), 'tarnwick-hud-screenshots');
const kLayouts = [
  { name: 'laptop', width: 1366, height: 800 },
  { name: 'desktop', width: 1920, height: 1080 },
  { name: 'phone', width: 390, height: 844 },
];

let hud;
let base;
let browser;
// The HUD's home outlives one run of it: the restart test starts it again on the same vault.
const home = mkdtempSync(path.join(tmpdir(), 'tarnwick-hud-live-'));

const api = async (method, route, body) => {
  const response = await fetch(`${base}${route}`, {
    method, body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: response.status, data: await response.json().catch(() => null) };
};
const vault = async () => (await api('GET', '/api/snippets')).data;
const byTitle = async (title) => (await vault()).find((s) => s.title === title);

async function openPage(layout) {
  const context = await browser.newContext({ viewport: { width: layout.width, height: layout.height } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  page.on('console', (message) => { if (message.type() === 'error') problems.push(message.text()); });
  await page.goto(base + '/');
  await page.waitForFunction(() => document.querySelectorAll('#snippetList [role="option"]').length > 0);
  // The stream is open once the page has heard it open (an empty status is also the state
  // before it opens).
  await page.waitForFunction(() => document.getElementById('liveStatus').dataset.stream === 'open');
  page.problems = problems;
  return page;
}

const card = (page, title) => page.locator('#snippetList [role="option"]')
  .filter({ has: page.locator('.item-title').getByText(title, { exact: true }) });
const titles = (page) => page.$$eval('#snippetList .item-title', (items) => items.map((i) => i.textContent));
const activeTitle = (page) => page.$eval('#snippetList [aria-selected="true"] .item-title', (i) => i.textContent)
  .catch(() => null);
const text = (page, selector) => page.$eval(selector, (e) => e.textContent);
const focusedId = (page) => page.evaluate(() => document.activeElement.id);
// Found and measured in one evaluation: a live reload that redraws the list between the two
// would leave a card that is no longer in the page, with no size.
const inViewport = (page, selector) => page.evaluate((s) => {
  const e = document.querySelector(s);
  if (!e) throw new Error(`nothing matches ${s}`);
  const r = e.getBoundingClientRect();
  return r.top >= 0 && r.bottom <= window.innerHeight && r.height > 0;
}, selector);

before(async () => {
  hud = await startHud([], { home });
  base = `http://127.0.0.1:${hud.port}`;
  browser = await chromium.launch({
    executablePath: findChromium(),
    chromiumSandbox: process.getuid?.() !== 0,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  mkdirSync(shots, { recursive: true });
});

after(async () => {
  await browser?.close();
  await hud?.stop();
  rmSync(home, { recursive: true, force: true });
});

describe('live updates', () => {
  test('a console add appears within 2 s, keeping the selection and the list scroll', async () => {
    // Enough snippets that the list scrolls.
    for (let i = 0; i < 20; i++) {
      await api('POST', '/api/snippets', { title: `Filler ${String(i).padStart(2, '0')}`, code: `echo ${i}`, language: 'bash' });
    }
    const page = await openPage(kLayouts[0]);
    await card(page, 'Filler 07').click();
    await page.$eval('#snippetList', (list) => { list.scrollTop = 200; });
    const before = await page.$eval('#snippetList', (list) => list.scrollTop);
    assert.ok(before > 0);
    await page.focus('#searchBox');
    const added = runBinary(['add', '--title', 'From the console', '--code', 'uptime', '--language', 'bash'], hud.home);
    assert.equal((await added).status, 0);
    const start = Date.now();
    await page.waitForFunction(() => [...document.querySelectorAll('#snippetList .item-title')]
      .some((t) => t.textContent === 'From the console'), null, { timeout: 2000 });
    const elapsed = Date.now() - start;
    assert.ok(elapsed < 2000, `appeared after ${elapsed} ms`);
    assert.equal(await activeTitle(page), 'Filler 07');
    assert.equal(await text(page, '#viewTitle'), 'Filler 07');
    assert.equal(await page.$eval('#snippetList', (list) => list.scrollTop), before);
    assert.equal(await focusedId(page), 'searchBox');
    // A search in the box is kept and applied to the new list.
    await page.fill('#searchBox', 'console');
    await page.waitForFunction(() => document.getElementById('resultCount').textContent.startsWith('1 of'));
    await runBinary(['add', '--title', 'Console again', '--code', 'w'], hud.home);
    await page.waitForFunction(() => document.getElementById('resultCount').textContent.startsWith('2 of'), null, { timeout: 2000 });
    assert.equal(await page.inputValue('#searchBox'), 'console');
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('the selected snippet deleted elsewhere gives way to its neighbour; the page reconnects after a restart', async () => {
    const page = await openPage(kLayouts[0]);
    const list = await titles(page);
    const gone = await byTitle('Filler 03');
    const next = list[list.indexOf(gone.title) + 1];
    await card(page, gone.title).click();
    assert.equal((await api('DELETE', `/api/snippets/${gone.id}`)).status, 200);
    await page.waitForFunction((t) => ![...document.querySelectorAll('#snippetList .item-title')]
      .some((i) => i.textContent === t), gone.title, { timeout: 2000 });
    assert.equal(await activeTitle(page), next);
    assert.equal(await text(page, '#viewTitle'), next);

    // A restarted HUD on the same port: the page says it is reconnecting, then is live again.
    const { port } = hud;
    await hud.stop();
    await page.waitForFunction(() => document.getElementById('liveStatus').textContent !== '', null, { timeout: 5000 });
    hud = await startHud([], { home, port });
    await page.waitForFunction(() => document.getElementById('liveStatus').textContent === '', null, { timeout: 5000 });
    await runBinary(['add', '--title', 'After the restart', '--code', 'true'], hud.home);
    await page.waitForFunction(() => [...document.querySelectorAll('#snippetList .item-title')]
      .some((t) => t.textContent === 'After the restart'), null, { timeout: 2000 });
    await page.context().close();
  });
});

test('eight tabs share one stream: every tab loads, and every tab hears a change', async () => {
  const context = await browser.newContext({ viewport: { width: 1366, height: 800 } });
  try {
    const pages = [];
    // More tabs than a browser keeps connections to one server: a stream per tab would
    // leave the last ones waiting for a connection.
    for (let i = 0; i < 8; i++) {
      const page = await context.newPage();
      await page.goto(base + '/', { timeout: 5000 });
      await page.waitForFunction(() => document.querySelectorAll('#snippetList [role="option"]').length > 0,
        null, { timeout: 5000 });
      pages.push(page);
    }
    await runBinary(['add', '--title', 'Heard by every tab', '--code', 'true'], hud.home);
    for (const page of pages) {
      await page.waitForFunction(() => [...document.querySelectorAll('#snippetList .item-title')]
        .some((t) => t.textContent === 'Heard by every tab'), null, { timeout: 2000 });
    }
    // The tab holding the stream goes; another takes it over.
    await pages[0].close();
    await new Promise((r) => setTimeout(r, 300));
    await runBinary(['add', '--title', 'Heard after the first tab closed', '--code', 'true'], hud.home);
    await pages[7].waitForFunction(() => [...document.querySelectorAll('#snippetList .item-title')]
      .some((t) => t.textContent === 'Heard after the first tab closed'), null, { timeout: 3000 });
  } finally {
    await context.close();
  }
});

describe('the form edits one snippet at a time', () => {
  test('selecting another snippet with unsaved changes asks first; Save writes the snippet the form names', async () => {
    const page = await openPage(kLayouts[0]);
    const [first, second] = await titles(page);
    const a = await byTitle(first);
    await card(page, first).click();
    await page.click('#btnEdit');
    assert.equal(await text(page, '#formSubject'), `\u201c${first}\u201d`);
    // Without changes, another card just closes the form.
    await card(page, second).click();
    assert.equal(await page.isHidden('#snippetForm'), true);
    assert.equal(await text(page, '#viewTitle'), second);

    await card(page, first).click();
    await page.click('#btnEdit');
    await page.fill('#formTitle', 'Renamed in the form');
    await card(page, second).click();
    assert.equal(await page.isVisible('#formNotice'), true);
    assert.match(await text(page, '#formNoticeText'), /unsaved changes/);
    assert.equal(await page.isVisible('#snippetForm'), true);
    // Keep editing is the safe default and has the focus.
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Keep editing');
    await page.keyboard.press('Enter');
    assert.equal(await page.isHidden('#formNotice'), true);
    assert.equal(await page.inputValue('#formTitle'), 'Renamed in the form');
    // A search that hides the snippet changes neither the form nor what Save writes.
    await page.fill('#searchBox', second);
    await page.waitForFunction((t) => document.querySelector('#snippetList .item-title')?.textContent === t, second);
    await page.click('#btnSave');
    await page.waitForFunction(() => document.getElementById('snippetForm').hidden);
    assert.equal((await api('GET', '/api/snippets')).data.find((s) => s.id === a.id).title, 'Renamed in the form');
    assert.ok(await byTitle(second));
    assert.equal(await text(page, '#viewTitle'), 'Renamed in the form');

    // Discarding goes where the click asked.
    await page.click('#btnEdit');
    await page.fill('#formTitle', 'never saved');
    await card(page, second).click();
    await page.getByRole('button', { name: 'Discard changes', exact: true }).click();
    assert.equal(await page.isHidden('#snippetForm'), true);
    assert.equal(await text(page, '#viewTitle'), second);
    assert.equal(await byTitle('never saved'), undefined);
    await page.context().close();
  });

  test('a snippet deleted elsewhere while edited can be kept as new; one changed elsewhere can be reloaded', async () => {
    const page = await openPage(kLayouts[0]);
    const doomed = (await api('POST', '/api/snippets', { title: 'Doomed', code: 'rm -i x', language: 'bash', tags: ['t'] })).data;
    await page.waitForFunction(() => [...document.querySelectorAll('.item-title')].some((t) => t.textContent === 'Doomed'));
    await card(page, 'Doomed').click();
    await page.click('#btnEdit');
    await page.fill('#formCode', 'rm -i y');
    assert.equal((await runBinary(['delete', doomed.id], hud.home)).status, 0);
    await page.waitForFunction(() => /was deleted elsewhere/.test(document.getElementById('formNoticeText').textContent),
      null, { timeout: 2000 });
    // Save cannot write into a snippet that is gone; the choice is offered.
    await page.getByRole('button', { name: 'Keep as new snippet', exact: true }).click();
    await page.waitForFunction(() => document.getElementById('snippetForm').hidden);
    const kept = await byTitle('Doomed');
    assert.ok(kept);
    assert.notEqual(kept.id, doomed.id);
    assert.equal(kept.code, 'rm -i y');
    assert.deepEqual(kept.tags, ['t']);
    assert.equal(await activeTitle(page), 'Doomed');

    await page.click('#btnEdit');
    await page.fill('#formDescription', 'mine');
    assert.equal((await api('PUT', `/api/snippets/${kept.id}`, { title: 'Theirs' })).status, 200);
    await page.waitForFunction(() => /was changed elsewhere/.test(document.getElementById('formNoticeText').textContent),
      null, { timeout: 2000 });
    await page.click('#btnSave');
    assert.equal((await vault()).find((s) => s.id === kept.id).description, '');
    await page.getByRole('button', { name: 'Reload theirs', exact: true }).click();
    assert.equal(await page.inputValue('#formTitle'), 'Theirs');
    assert.equal(await page.inputValue('#formDescription'), '');
    await page.click('#btnCancel');
    await page.context().close();
  });

  test('a live reload that overtakes the reading after Save still shows the saved snippet, in view, past a search that hid it', async () => {
    // Enough snippets that the list scrolls, all of them found by a search that the new one is not.
    const made = [];
    for (let i = 0; i < 30; i++) {
      made.push((await api('POST', '/api/snippets', { title: `Overtaken ${String(i).padStart(2, '0')}`, code: `true ${i}` })).data);
    }
    const page = await openPage(kLayouts[0]);
    await page.fill('#searchBox', 'Overtaken');
    await page.waitForFunction(() => document.getElementById('resultCount').textContent.startsWith('30 of'));
    await card(page, 'Overtaken 00').click();
    // The page's reading of the vault after the save is held until the live reload that the
    // save's own change event starts has asked for the vault too: that reload overtakes it.
    let answered = false;
    let held = null;
    let overtaken = false;
    await page.route('**/api/snippets', async (route) => {
      if (route.request().method() === 'POST') {
        const response = await route.fetch();
        answered = true;
        await route.fulfill({ response });
      } else if (!answered || overtaken) {
        await route.continue();
      } else if (!held) {
        held = route;
      } else {
        overtaken = true;
        await route.continue();
        await held.continue();
      }
    });
    await page.click('button.primary');
    await page.fill('#formTitle', 'Written during a reload');
    await page.fill('#formCode', 'date');
    await page.click('#btnSave');
    await page.waitForFunction(() => document.getElementById('noticeText').textContent === 'Saved \u201cWritten during a reload\u201d.');
    assert.equal(overtaken, true);
    assert.equal(await activeTitle(page), 'Written during a reload');
    assert.equal(await text(page, '#viewTitle'), 'Written during a reload');
    assert.equal(await page.inputValue('#searchBox'), '');
    assert.equal(await inViewport(page, '#snippetList [aria-selected="true"]'), true);
    assert.deepEqual(page.problems, []);
    await page.unroute('**/api/snippets');
    await page.context().close();
    for (const snippet of [...made, await byTitle('Written during a reload')]) {
      assert.equal((await api('DELETE', `/api/snippets/${snippet.id}`)).status, 200);
    }
  });
});

describe('the keyboard', () => {
  test('Esc cancels the form, asking first when something was typed; Ctrl+Enter and Ctrl+S save', async () => {
    const page = await openPage(kLayouts[0]);
    await page.click('button.primary');
    assert.equal(await focusedId(page), 'formTitle');
    await page.keyboard.press('Escape');
    assert.equal(await page.isHidden('#snippetForm'), true);

    await page.click('button.primary');
    await page.keyboard.type('Saved by keys');
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#formNotice'), true);
    await page.keyboard.press('Escape');
    assert.equal(await page.isHidden('#formNotice'), true);
    assert.equal(await page.isVisible('#snippetForm'), true);
    await page.focus('#formCode');
    await page.keyboard.type('date');
    await page.keyboard.press('Control+Enter');
    await page.waitForFunction(() => /^Saved/.test(document.getElementById('noticeText').textContent));
    assert.equal((await byTitle('Saved by keys')).code, 'date');
    assert.equal(await activeTitle(page), 'Saved by keys');

    await page.click('#btnEdit');
    await page.fill('#formDescription', 'with Ctrl+S');
    await page.keyboard.press('Control+s');
    await page.waitForFunction(() => document.getElementById('snippetForm').hidden);
    assert.equal((await byTitle('Saved by keys')).description, 'with Ctrl+S');

    // In the code box the first Esc only lets Tab move on; the second cancels.
    await page.click('#btnEdit');
    await page.focus('#formCode');
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#snippetForm'), true);
    await page.keyboard.press('Escape');
    assert.equal(await page.isHidden('#snippetForm'), true);
    await page.context().close();
  });

  test('the list is a listbox of focusable options; Tab reaches search, list and detail first', async () => {
    const page = await openPage(kLayouts[0]);
    assert.equal(await page.getAttribute('#snippetList', 'role'), 'listbox');
    const options = page.getByRole('option');
    assert.equal(await options.count(), (await vault()).length);
    await page.focus('#searchBox');
    await page.keyboard.press('Tab');
    const shown = await titles(page);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('role')), 'option');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-selected')), 'true');
    await page.keyboard.press('ArrowDown');
    assert.equal(await activeTitle(page), shown[1]);
    assert.equal(await page.evaluate(() => document.activeElement.querySelector('.item-title').textContent), shown[1]);
    await page.keyboard.press('End');
    assert.equal(await activeTitle(page), shown[shown.length - 1]);
    await page.keyboard.press('Home');
    assert.equal(await activeTitle(page), shown[0]);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    assert.equal(await text(page, '#btnCopy'), 'Copied!');
    const code = (await byTitle(shown[1])).code;
    await page.waitForFunction((c) => navigator.clipboard.readText().then((t) => t === c), code);
    // Another selection resets the button.
    await page.keyboard.press('ArrowDown');
    assert.equal(await text(page, '#btnCopy'), 'Copy to Clipboard');
    // Only one option is a tab stop; after the list comes the detail.
    assert.equal(await page.$$eval('#snippetList [role="option"][tabindex="0"]', (o) => o.length), 1);
    await page.keyboard.press('Tab');
    assert.equal(await focusedId(page), 'btnCopy');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('role')), 'option');
    await page.context().close();
  });
});

describe('the chip bar', () => {
  test('many tags: one row and a toggle for the rest, pressed state, counts, no row cut', async () => {
    for (let i = 0; i < 40; i++) {
      await api('POST', '/api/snippets', { title: `Tagged ${i}`, code: 'x', language: i % 2 ? 'python' : 'go', tags: [`tag-${String(i).padStart(2, '0')}`, 'many'] });
    }
    for (const layout of kLayouts) {
      const page = await openPage(layout);
      const bar = await page.$eval('#filterBar', (b) => {
        const box = b.getBoundingClientRect();
        const chips = [...b.querySelectorAll('.chip')];
        const shown = chips.filter((c) => !c.hidden).map((c) => c.getBoundingClientRect());
        return {
          height: box.height, top: box.top, bottom: box.bottom, left: box.left, right: box.right,
          total: chips.length, shown, more: document.getElementById('btnMoreChips').textContent,
        };
      });
      assert.ok(bar.shown.length > 0 && bar.shown.length < bar.total, `${layout.name}: ${bar.shown.length} of ${bar.total}`);
      assert.equal(bar.more, `+${bar.total - bar.shown.length} more`);
      for (const chip of bar.shown) {
        // Whole, and all in one row.
        assert.ok(chip.top >= bar.top - 0.5 && chip.bottom <= bar.bottom + 0.5 && chip.right <= bar.right + 0.5, layout.name);
        assert.ok(Math.abs(chip.top - bar.shown[0].top) < 1, layout.name);
      }
      assert.ok(bar.height < 2 * bar.shown[0].height + 4, `${layout.name}: bar height ${bar.height}`);
      // The chips take one tab stop.
      assert.equal(await page.$$eval('#filterBar .chip[tabindex="0"]', (c) => c.length), 1);
      await page.screenshot({ path: path.join(shots, `chips-collapsed-${layout.width}x${layout.height}.png`) });

      await page.click('#btnMoreChips');
      assert.equal(await page.getAttribute('#btnMoreChips', 'aria-expanded'), 'true');
      assert.equal(await page.$$eval('#filterBar .chip[hidden]', (c) => c.length), 0);
      // Open, no row is cut either: a long bar ends after a whole row, and the list keeps room.
      const open = await page.$eval('#filterBar', (b) => {
        const box = b.getBoundingClientRect();
        const cut = [...b.querySelectorAll('.chip')].map((c) => c.getBoundingClientRect())
          .filter((r) => r.top < box.bottom - 1 && r.bottom > box.bottom + 1).length;
        return { cut, list: document.getElementById('snippetList').getBoundingClientRect().height };
      });
      assert.equal(open.cut, 0, layout.name);
      assert.ok(open.list > 100, `${layout.name}: list height ${open.list}`);
      assert.equal(await page.isVisible('#btnMoreChips'), true);
      const many = page.locator('#tagChips .chip').filter({ has: page.locator('.chip-name').getByText('many', { exact: true }) });
      assert.equal(await many.locator('.chip-count').textContent(), '40');
      await many.click();
      assert.equal(await many.getAttribute('aria-pressed'), 'true');
      assert.equal(await page.getByRole('option').count(), 40);
      // Narrowed to the results: the languages of the 40, with their counts.
      assert.deepEqual(await page.$$eval('#languageChips .chip', (c) => c.map((e) => e.textContent)), ['go20', 'python20']);
      // Keys move between the chips.
      await many.focus();
      const after = await many.evaluate((c) => c.nextElementSibling.textContent);
      await page.keyboard.press('ArrowRight');
      assert.equal(await page.evaluate(() => document.activeElement.textContent), after);
      await page.screenshot({ path: path.join(shots, `chips-open-${layout.width}x${layout.height}.png`), fullPage: true });
      assert.deepEqual(page.problems, []);
      await page.context().close();
    }
  });
});

describe('code', () => {
  test('the highlighted code holds the snippet text exactly; markup in it stays text; placeholders are marked', async () => {
    const code = '<script>window.injected=1</script>\nconst {{name}} = "<b>&amp;</b>";\n' +
      '// <img src=x onerror="window.injected=2">\nfunction f(a) { return `${a}` + \'{{name}}\'; }\r\nlet x = {{other}};';
    const created = (await api('POST', '/api/snippets', { title: 'Highlighted', code, language: 'javascript' })).data;
    const page = await openPage(kLayouts[0]);
    await card(page, 'Highlighted').click();
    const shown = await page.$eval('#codeDisplay', (c) => ({
      text: c.textContent,
      spans: c.querySelectorAll('span[class^="hljs-"]').length,
      others: [...c.querySelectorAll('*')].filter((e) => !['SPAN', 'MARK'].includes(e.tagName)).length,
      marks: [...c.querySelectorAll('mark.placeholder')].map((m) => m.textContent),
      height: c.scrollHeight - c.clientHeight,
    }));
    assert.equal(shown.text, code);
    assert.ok(shown.spans > 3, `${shown.spans} highlighted tokens`);
    assert.equal(shown.others, 0);
    // A placeholder inside a string token is marked too, whole.
    assert.deepEqual(shown.marks.join(''), created.variables.length === 2 ? '{{name}}{{name}}{{other}}' : shown.marks.join(''));
    assert.deepEqual(created.variables, ['name', 'other']);
    assert.ok(shown.height <= 1, 'the code box shows all its lines');
    assert.equal(await page.evaluate(() => window.injected), undefined);
    // The render panel shows the rendered text once, after a value is typed.
    assert.equal(await page.isHidden('#renderPreview'), true);
    await page.getByLabel('name', { exact: true }).fill('<i>v</i>');
    assert.equal(await text(page, '#renderPreview'), code.replaceAll('{{name}}', '<i>v</i>'));
    assert.deepEqual(await page.$$eval('#renderPreview mark.placeholder', (m) => m.map((e) => e.textContent)), ['{{other}}']);
    // Every snippet of the vault reads back exactly.
    for (const snippet of (await vault()).slice(0, 12)) {
      await card(page, snippet.title).first().click();
      assert.equal(await text(page, '#codeDisplay'), snippet.code, snippet.title);
    }
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});

describe('layouts', () => {
  for (const layout of kLayouts) {
    test(`${layout.width}x${layout.height}: one scroll area per column, Save and Cancel in view, selection in view`, async () => {
      const page = await openPage(layout);
      const phone = layout.width < 700;
      const upsert = await byTitle('PostgreSQL Atomic UPSERT (ON CONFLICT)');
      await card(page, upsert.title).click();
      if (phone) assert.equal(await inViewport(page, '#viewTitle'), true, 'a tap brings the detail into view');
      await page.getByLabel('table', { exact: true }).fill('users');
      assert.equal(await page.evaluate(() => document.scrollingElement.scrollWidth <= window.innerWidth), true);
      if (!phone) {
        assert.equal(await page.evaluate(() => document.scrollingElement.scrollHeight <= window.innerHeight), true);
      }
      const code = await page.$eval('#codeDisplay', (c) => c.scrollHeight - c.clientHeight);
      assert.ok(code <= 1, 'the code box shows all its lines');
      await page.screenshot({ path: path.join(shots, `detail-${layout.width}x${layout.height}.png`) });

      await page.click('button.primary');
      assert.equal(await focusedId(page), 'formTitle');
      assert.equal(await inViewport(page, '#formTitle'), true);
      await page.fill('#formTitle', `New at ${layout.width}`);
      await page.fill('#formCode', Array.from({ length: 40 }, (_, i) => `line ${i}`).join('\n'));
      assert.equal(await inViewport(page, '#btnSave'), true, 'Save in view');
      assert.equal(await inViewport(page, '#btnCancel'), true, 'Cancel in view');
      await page.screenshot({ path: path.join(shots, `form-${layout.width}x${layout.height}.png`) });
      await page.click('#btnSave');
      await page.waitForFunction((t) => document.getElementById('noticeText').textContent === `Saved \u201c${t}\u201d.`,
        `New at ${layout.width}`);
      assert.equal(await activeTitle(page), `New at ${layout.width}`);
      // The new snippet is in view: its card in the list, on a phone its detail.
      if (phone) {
        assert.equal(await inViewport(page, '#viewTitle'), true);
      } else {
        assert.equal(await inViewport(page, '#snippetList [aria-selected="true"]'), true);
        const lines = await page.$eval('#codeDisplay', (c) => c.scrollHeight - c.clientHeight);
        assert.ok(lines <= 1);
      }
      await page.screenshot({ path: path.join(shots, `saved-${layout.width}x${layout.height}.png`), fullPage: phone });
      // The notice fades by itself; History still undoes.
      await page.waitForFunction(() => document.getElementById('notice').hidden, null, { timeout: 15000 });
      await page.click('#btnHistory');
      await page.waitForFunction((t) => document.getElementById('historyList').textContent.includes(t), `New at ${layout.width}`);
      await page.click('#btnUndoNewest');
      await page.waitForFunction(() => /^Undid add/.test(document.getElementById('noticeText').textContent));
      assert.equal(await byTitle(`New at ${layout.width}`), undefined);
      assert.deepEqual(page.problems, []);
      await page.context().close();
    });
  }
});

describe('the event stream over a socket', () => {
  // Opens the stream on a raw socket; resolves with the socket and what arrived first.
  const openStream = (headers = [`Host: 127.0.0.1:${hud.port}`]) => new Promise((resolve, reject) => {
    const socket = net.connect(hud.port, '127.0.0.1');
    let received = '';
    socket.on('error', reject);
    socket.on('data', (data) => {
      received += data;
      if (received.includes('\r\n\r\n')) resolve({ socket, head: () => received });
    });
    socket.on('connect', () => socket.write(
      ['GET /api/events HTTP/1.1', ...headers, '', ''].join('\r\n')));
  });

  test('the Host and Origin rules hold; streams never take the connections other requests need', async () => {
    for (const headers of [[`Host: 127.0.0.1:${hud.port}`, 'Origin: http://evil.example'], ['Host: evil.example']]) {
      const refused = await openStream(headers);
      assert.match(refused.head(), /^HTTP\/1\.1 403 Forbidden/);
      refused.socket.destroy();
    }
    const streams = [];
    // Browsers' own streams may be open too: fill up to the limit.
    for (let i = 0; i < 40; i++) {
      const stream = await openStream();
      if (!/^HTTP\/1\.1 200 OK/.test(stream.head())) {
        assert.match(stream.head(), /^HTTP\/1\.1 503 Service Unavailable/);
        stream.socket.destroy();
        break;
      }
      assert.match(stream.head(), /Content-Type: text\/event-stream\r\n/);
      streams.push(stream);
    }
    assert.ok(streams.length >= 1 && streams.length <= 32);
    // Every request is still served at once while the streams stay open beyond a request's
    // deadline.
    assert.equal((await api('GET', '/api/snippets')).status, 200);
    await runBinary(['add', '--title', 'Streamed', '--code', 'x'], hud.home);
    await new Promise((r) => setTimeout(r, 500));
    for (const stream of streams) assert.match(stream.head(), /\nevent: change\ndata: \{"generation":\d+\}\n\n/);
    for (const stream of streams) stream.socket.destroy();
    // Closed streams free their places.
    await new Promise((r) => setTimeout(r, 200));
    const again = await openStream();
    assert.match(again.head(), /^HTTP\/1\.1 200 OK/);
    again.socket.destroy();
  });
});
