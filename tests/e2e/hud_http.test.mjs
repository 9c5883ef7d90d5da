// The Web HUD over real loopback sockets: reply bytes, request framing and its limits,
// the Host and Origin checks, editing, rendering, history and undo, 100 Continue,
// concurrency, and the bind failure.
import assert from 'node:assert/strict';
import { readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';

import { bannerFor, exchange, parseReply, request, runBinary, startHud } from './hud_support.mjs';

const kToolOrigin = 'http://tool.example:8080';
let hud;
let port;
// Every reply head seen by the suite, to check that none grants access to every origin.
const heads = [];

async function send(method, target, options) {
  const reply = await request(port, method, target, options);
  heads.push(reply.head);
  return reply;
}

async function raw(parts, options) {
  const bytes = await exchange(port, parts, options);
  heads.push(parseReply(bytes).head);
  return bytes.toString('utf8');
}

async function listIds() {
  const reply = await send('GET', '/api/snippets');
  assert.equal(reply.status, '200 OK');
  return JSON.parse(reply.text).map((snippet) => snippet.id);
}

async function storedSnippet(id) {
  const reply = await send('GET', '/api/snippets');
  return JSON.parse(reply.text).find((snippet) => snippet.id === id);
}

before(async () => {
  hud = await startHud(['--allow-origin', kToolOrigin]);
  port = hud.port;
});

after(async () => {
  await hud?.stop();
});

describe('start-up', () => {
  test('the banner names the port actually bound', () => {
    assert.notEqual(port, 0);
    assert.equal(hud.output().stdout, bannerFor(port));
  });

  test('NO_COLOR takes the colours off the banner, as off the console', async () => {
    const plain = await startHud([], { env: { NO_COLOR: '1' } });
    try {
      assert.equal(plain.output().stdout, `[TARNWICK SNIPPET STUDIO] Web HUD Live: http://127.0.0.1:${plain.port}\n`);
    } finally {
      await plain.stop();
    }
  });

  test('a second ui on the busy port fails with the bind error and status 1', async () => {
    const second = await runBinary(['ui', '--port', String(port)], hud.home);
    assert.equal(second.status, 1);
    assert.equal(second.stdout, '');
    assert.equal(second.stderr, `Error: "Failed to bind on 127.0.0.1:${port}: Address already in use"\n`);
    // The first one still serves.
    assert.equal((await send('OPTIONS', '/')).status, '200 OK');
  });

  test('after kill -9 the port binds again at once, despite its connections in TIME_WAIT', async () => {
    const crashed = await startHud();
    const { status } = await request(crashed.port, 'OPTIONS', '/');
    assert.equal(status, '200 OK');
    // The server closed that connection first, so its side lingers in TIME_WAIT.
    const portHex = crashed.port.toString(16).toUpperCase().padStart(4, '0');
    const timeWait = readFileSync('/proc/net/tcp', 'utf8').split('\n')
      .map((line) => line.trim().split(/\s+/))
      .filter(([, local, , state]) => local === `0100007F:${portHex}` && state === '06');
    assert.ok(timeWait.length > 0, 'no connection of the crashed server is in TIME_WAIT');
    const exited = new Promise((resolve) => crashed.child.once('exit', resolve));
    crashed.child.kill('SIGKILL');
    await exited;
    const restarted = await startHud([], { home: crashed.home, port: crashed.port });
    try {
      assert.equal(restarted.output().stdout, bannerFor(crashed.port));
      assert.equal((await request(crashed.port, 'OPTIONS', '/')).status, '200 OK');
    } finally {
      await restarted.stop();
      rmSync(crashed.home, { recursive: true, force: true });
    }
  });
});

describe('reply bytes', () => {
  test('preflight, 404 and bare request lines', async () => {
    assert.equal(await raw(['OPTIONS /nothing-here HTTP/1.1\r\n\r\n']),
      'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    const notFound =
      'HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n\r\nNot Found';
    assert.equal(await raw(['GET /missing HTTP/1.1\r\nHost: localhost\r\n\r\n']), notFound);
    assert.equal(await raw(['GET /missing HTTP/1.1\n\n']), notFound);
    assert.equal(await raw(['   GET /missing\r\n\r\n']), notFound);
    assert.equal(await raw(['get / HTTP/1.1\r\n\r\n']), notFound);
    assert.equal(await raw(['DELETE /api/snippets/ HTTP/1.1\r\n\r\n']),
      'HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 29\r\n' +
      'Connection: close\r\n\r\n{"error":"Snippet not found"}');
  });

  test('the page, with its length in bytes and no framing by other sites', async () => {
    for (const target of ['/', '/index.html']) {
      const reply = parseReply(await exchange(port, [`GET ${target}\r\n\r\n`]));
      assert.equal(reply.status, '200 OK');
      assert.deepEqual(reply.headers, [
        'Content-Type: text/html; charset=utf-8',
        `Content-Length: ${reply.body.length}`,
        'X-Frame-Options: DENY',
        "Content-Security-Policy: frame-ancestors 'none'",
        'Connection: close',
      ]);
      assert.match(reply.body.toString('utf8'), /^<!DOCTYPE html>/);
      assert.match(reply.body.toString('utf8'), /Sub-ms Code Snippet &amp; Context Engine/);
    }
    // The API's replies are no pages: they carry neither line.
    const list = parseReply(await exchange(port, ['GET /api/snippets\r\n\r\n']));
    assert.equal(list.status, '200 OK');
    assert.ok(!list.head.includes('X-Frame-Options') && !list.head.includes('frame-ancestors'));
  });

  test('an allowed origin is named, with Vary and the two allow lines', async () => {
    for (const origin of [`http://127.0.0.1:${port}`, `http://localhost:${port}`, kToolOrigin]) {
      assert.equal(await raw([`OPTIONS /api/snippets HTTP/1.1\r\nOrigin: ${origin}\r\n\r\n`]),
        'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n' +
        `Access-Control-Allow-Origin: ${origin}\r\nVary: Origin\r\n` +
        'Access-Control-Allow-Methods: GET, POST, DELETE, OPTIONS\r\n' +
        'Access-Control-Allow-Headers: Content-Type, Authorization\r\nConnection: close\r\n\r\n');
    }
  });

  test('Content-Length counts UTF-8 bytes', async () => {
    const reply = await send('POST', '/api/snippets', { body: JSON.stringify({ title: 'dash \u2014 here' }) });
    assert.equal(reply.status, '200 OK');
    assert.ok(reply.headers.includes(`Content-Length: ${Buffer.byteLength(reply.text)}`));
    assert.equal(JSON.parse(reply.text).title, 'dash \u2014 here');
  });

  test('requests that are not requests get no reply, and serving goes on', async () => {
    assert.equal(await raw([], { endAfter: true }), '');
    assert.equal(await raw(['GET\r\n\r\n']), '');
    assert.equal(await raw(['\r\nGET / HTTP/1.1\r\n\r\n']), '');
    assert.equal((await send('OPTIONS', '/')).status, '200 OK');
  });
});

// A reply far larger than the socket takes at once: whatever the reader's pace, every byte
// arrives, in order, with the length the head announced.
describe('a reply larger than the socket buffers', () => {
  let big;
  let expected;
  before(async () => {
    big = await startHud([]);
    const code = 'x'.repeat(900 * 1024);
    for (let i = 0; i < 8; i++) {
      const made = await request(big.port, 'POST', '/api/snippets',
        { body: JSON.stringify({ title: `big ${i}`, code: `${i}${code}`, language: 'text' }) });
      assert.equal(made.status, '200 OK');
    }
    expected = (await request(big.port, 'GET', '/api/snippets')).body;
    assert.ok(expected.length > 7 * 1024 * 1024);
    const stored = JSON.parse(expected.toString('utf8'));
    for (let i = 0; i < 8; i++) {
      assert.equal(stored.find((snippet) => snippet.title === `big ${i}`)?.code, `${i}${code}`);
    }
  });
  after(async () => {
    await big?.stop();
  });

  // Reads the reply of one GET, holding off `waitMs` before the first read and pausing
  // `biteMs` after every chunk.
  const fetchAtPace = (waitMs, biteMs) => new Promise((resolve, reject) => {
    const socket = net.connect(big.port, '127.0.0.1');
    const received = [];
    socket.pause();
    socket.on('data', (data) => {
      received.push(data);
      if (biteMs > 0) {
        socket.pause();
        setTimeout(() => socket.resume(), biteMs);
      }
    });
    socket.on('error', reject);
    socket.on('close', () => resolve(Buffer.concat(received)));
    socket.on('connect', () => {
      socket.write(`GET /api/snippets HTTP/1.1\r\nHost: 127.0.0.1:${big.port}\r\n\r\n`);
      setTimeout(() => socket.resume(), waitMs);
    });
  });

  const cases = [
    { reader: 'reads at once', waitMs: 0, biteMs: 0 },
    { reader: 'waits 500 ms before its first read', waitMs: 500, biteMs: 0 },
    { reader: 'pauses after every chunk', waitMs: 100, biteMs: 2 },
  ];
  for (const { reader, waitMs, biteMs } of cases) {
    test(`a reader that ${reader} gets every byte`, async () => {
      const reply = parseReply(await fetchAtPace(waitMs, biteMs));
      assert.equal(reply.status, '200 OK');
      assert.ok(reply.headers.includes(`Content-Length: ${expected.length}`), reply.head);
      assert.equal(reply.body.length, expected.length);
      assert.ok(reply.body.equals(expected), 'the body differs from the one read at once');
    });
  }
});

describe('reading the whole request', () => {
  test('a body that arrives in a later segment is stored byte for byte', async () => {
    const body = JSON.stringify({ title: 'late body', code: 'echo "caf\u00e9" \u2014 {{x}}' });
    const head = `POST /api/snippets HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n` +
      `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n`;
    const bytes = Buffer.from(body);
    const reply = parseReply(await exchange(port, [head, bytes.subarray(0, 5), bytes.subarray(5)], { pauseMs: 50 }));
    assert.equal(reply.status, '200 OK');
    const created = JSON.parse(reply.body.toString('utf8'));
    const stored = await storedSnippet(created.id);
    assert.equal(stored.title, 'late body');
    assert.equal(stored.code, 'echo "caf\u00e9" \u2014 {{x}}');
  });

  test('a 100 KiB body is stored byte for byte', async () => {
    const line = 'SELECT * FROM t WHERE name = \'\u00e9\u00e8\u2014\' AND x < 10;\n';
    const code = line.repeat(Math.ceil(100 * 1024 / Buffer.byteLength(line)));
    const reply = await send('POST', '/api/snippets', { body: JSON.stringify({ title: 'big', code, language: 'sql' }) });
    assert.equal(reply.status, '200 OK');
    const stored = await storedSnippet(JSON.parse(reply.text).id);
    assert.equal(stored.code, code);
  });

  test('a body past 1 MiB is refused with 413 and nothing is stored', async () => {
    const before = await listIds();
    const body = JSON.stringify({ title: 'too big', code: 'x'.repeat(2 * 1024 * 1024) });
    const reply = await send('POST', '/api/snippets', { body });
    assert.equal(reply.status, '413 Payload Too Large');
    assert.ok(reply.headers.includes('Connection: close'));
    assert.ok(reply.headers.includes('Content-Type: text/plain'));
    assert.deepEqual(await listIds(), before);
  });

  test('framing refusals: cut short, chunked, repeated or bad length, head too large, bare CR, NUL', async () => {
    const before = await listIds();
    const cases = [
      [['POST /api/snippets HTTP/1.1\r\nContent-Length: 20\r\n\r\n{"title":'], true, '400 Bad Request'],
      [['POST /api/snippets HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n'], false, '411 Length Required'],
      [['POST /api/snippets HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}'], false, '400 Bad Request'],
      [['POST /api/snippets HTTP/1.1\r\nContent-Length: 2x\r\n\r\n{}'], false, '400 Bad Request'],
      [[`GET / HTTP/1.1\r\nX-Fill: ${'a'.repeat(9000)}\r\n\r\n`], false, '431 Request Header Fields Too Large'],
      // A bare CR would hide the Origin from the check inside another header's value.
      [['POST /api/snippets HTTP/1.1\r\nX: y\rOrigin: http://evil.test\r\nContent-Length: 2\r\n\r\n{}'], false, '400 Bad Request'],
      [['POST /api/snippets HTTP/1.1\r\nX-A\0: 1\r\nContent-Length: 2\r\n\r\n{}'], false, '400 Bad Request'],
    ];
    for (const [parts, endAfter, status] of cases) {
      const reply = parseReply(await exchange(port, parts, { endAfter }));
      heads.push(reply.head);
      assert.equal(reply.status, status, parts[0].slice(0, 60));
      assert.ok(reply.headers.includes('Connection: close'));
    }
    assert.deepEqual(await listIds(), before);
  });

  test('a head ended by the peer without a blank line is served', async () => {
    assert.equal(await raw(['OPTIONS / HTTP/1.1\r\n'], { endAfter: true }),
      'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
  });
});

describe('who may talk to the HUD', () => {
  test('a foreign Host or Origin is refused with 403 and changes nothing', async () => {
    const before = await listIds();
    const attempts = [
      ['POST', '/api/snippets', ['Host: evil.example'], '{"title":"rebound"}'],
      ['POST', '/api/webhook/save', ['Host: evil.example:' + port], '{"code":"x"}'],
      ['DELETE', '/api/snippets/seed-git-undo', ['Host: attacker.test'], undefined],
      ['POST', '/api/snippets', ['Origin: http://evil.example'], '{"title":"cross-site"}'],
      ['DELETE', '/api/snippets/seed-git-undo', ['Origin: null'], undefined],
      ['POST', '/api/snippets', [`Origin: http://127.0.0.1:${port + 1}`], '{"title":"other port"}'],
      ['GET', '/api/snippets', ['Origin: http://evil.example'], undefined],
      ['OPTIONS', '/api/snippets', ['Origin: http://evil.example'], undefined],
    ];
    for (const [method, target, headers, body] of attempts) {
      const lines = [`${method} ${target} HTTP/1.1`, ...headers];
      if (body !== undefined) lines.push(`Content-Length: ${body.length}`);
      const reply = parseReply(await exchange(port, [lines.join('\r\n') + '\r\n\r\n' + (body ?? '')]));
      heads.push(reply.head);
      assert.equal(reply.status, '403 Forbidden', lines.join(' | '));
      assert.ok(!reply.head.includes('Access-Control'), reply.head);
      assert.ok(reply.headers.includes('Connection: close'));
    }
    assert.deepEqual(await listIds(), before);
  });

  test('loopback Hosts, the own origin and an allowed origin are served', async () => {
    for (const host of ['127.0.0.1', `localhost:${port}`, '[::1]:1']) {
      const reply = parseReply(await exchange(port, [`GET /api/snippets HTTP/1.1\r\nHost: ${host}\r\n\r\n`]));
      heads.push(reply.head);
      assert.equal(reply.status, '200 OK');
      assert.ok(!reply.head.includes('Access-Control'));
    }
    const reply = await send('POST', '/api/webhook/save', {
      headers: [`Origin: ${kToolOrigin}`, 'Content-Type: application/json'],
      body: '{"code":"from the tool"}',
    });
    assert.equal(reply.status, '200 OK');
    assert.ok(reply.headers.includes(`Access-Control-Allow-Origin: ${kToolOrigin}`));
    assert.equal((await storedSnippet(JSON.parse(reply.text).id)).code, 'from the tool');
  });
});

describe('concurrency', () => {
  test('a silent connection does not hold up another client', async () => {
    const silent = net.connect(port, '127.0.0.1');
    const partial = net.connect(port, '127.0.0.1');
    await Promise.all([silent, partial].map((s) => new Promise((r) => s.once('connect', r))));
    partial.write('POST /api/snippets HTTP/1.1\r\nContent-Length: 100\r\n\r\n{"ti');
    let silentClosed = false;
    silent.on('close', () => { silentClosed = true; });
    const reply = await send('GET', '/api/search?q=docker');
    assert.equal(reply.status, '200 OK');
    assert.deepEqual(JSON.parse(reply.text).map((s) => s.id), ['seed-docker-kill']);
    assert.equal(silentClosed, false);
    silent.destroy();
    partial.destroy();
  });

  test('the 10 s deadline closes a request that stops halfway, and one never begun, unanswered', { timeout: 15000 }, async () => {
    const started = Date.now();
    const closedAfter = (socket) => new Promise((resolve) => {
      const received = [];
      socket.on('data', (data) => received.push(data));
      socket.on('close', () => resolve({ ms: Date.now() - started, bytes: Buffer.concat(received) }));
    });
    const partial = net.connect(port, '127.0.0.1');
    partial.on('connect', () => partial.write('POST /api/snippets HTTP/1.1\r\nContent-Length: 10\r\n\r\n{"t'));
    const silent = net.connect(port, '127.0.0.1');
    const [cut, never] = await Promise.all([closedAfter(partial), closedAfter(silent)]);
    for (const closed of [cut, never]) {
      assert.ok(closed.ms >= 9500 && closed.ms < 13000, `closed after ${closed.ms} ms`);
      assert.equal(closed.bytes.length, 0);
    }
  });

  test('200 concurrent creates are all stored', async () => {
    const titles = Array.from({ length: 200 }, (_, i) => `concurrent ${i}`);
    const replies = await Promise.all(titles.map((title) =>
      send('POST', '/api/snippets', { body: JSON.stringify({ title, code: `echo ${title}` }) })));
    const ids = new Set();
    for (const reply of replies) {
      assert.equal(reply.status, '200 OK');
      ids.add(JSON.parse(reply.text).id);
    }
    assert.equal(ids.size, 200);
    const stored = JSON.parse((await send('GET', '/api/snippets')).text);
    const storedTitles = new Set(stored.filter((s) => ids.has(s.id)).map((s) => s.title));
    assert.deepEqual([...storedTitles].sort(), [...titles].sort());
  });
});

describe('editing, rendering, history and undo', () => {
  const json = (reply) => JSON.parse(reply.text);
  const history = async (limit = 100) => json(await send('GET', `/api/history?limit=${limit}`));

  test('PUT changes the given fields and answers with the snippet as stored', async () => {
    const before = await storedSnippet('seed-git-undo');
    const reply = await send('PUT', '/api/snippets/seed-git-undo',
      { body: JSON.stringify({ title: 'Uncommit \u2014 keep staged', tags: ['git', 'undo'], usage_count: 0 }) });
    assert.equal(reply.status, '200 OK');
    assert.ok(reply.headers.includes(`Content-Length: ${Buffer.byteLength(reply.text)}`));
    const stored = await storedSnippet('seed-git-undo');
    assert.deepEqual(json(reply), stored);
    assert.deepEqual({ ...stored, updated_at: before.updated_at },
      { ...before, title: 'Uncommit \u2014 keep staged', tags: ['git', 'undo'] });
    const [entry] = await history(1);
    assert.deepEqual([entry.source, entry.op, entry.id, entry.before.title, entry.after.title],
      ['hud', 'update', 'seed-git-undo', before.title, 'Uncommit \u2014 keep staged']);
  });

  test('POST .../render fills the values, lists the unfilled names and counts one use', async () => {
    const before = await storedSnippet('seed-sql-upsert');
    const reply = await send('POST', '/api/snippets/seed-sql-upsert/render',
      { body: JSON.stringify({ variables: { table: 'users', id_col: 'id', extra: 'unused' } }) });
    assert.equal(reply.status, '200 OK');
    assert.equal(reply.text,
      '{"text":"INSERT INTO users (id, {{val_col}}, updated_at)\\nVALUES ({{id_val}}, {{val_val}}, NOW())\\n' +
      'ON CONFLICT (id) DO UPDATE\\nSET {{val_col}} = EXCLUDED.{{val_col}},\\n    updated_at = NOW();",' +
      '"unfilled":["val_col","id_val","val_val"]}');
    assert.equal((await storedSnippet('seed-sql-upsert')).usage_count, before.usage_count + 1);
  });

  test('refusals of the new routes: exact replies, nothing changed', async () => {
    const vaultBefore = JSON.parse((await send('GET', '/api/snippets')).text);
    const historyBefore = await history();
    const json404 = '{"error":"Snippet not found"}';
    const cases = [
      ['PUT', '/api/snippets/no-such-id', '{"title":"x"}', '404 Not Found', json404],
      ['PUT', '/api/snippets/seed-git-undo', '[1]', '400 Bad Request', '{"error":"The body must be a JSON object"}'],
      ['PUT', '/api/snippets/seed-git-undo', '{"title":', '400 Bad Request',
        '{"error":"The body is not JSON: EOF while parsing a value at line 1 column 9"}'],
      ['PUT', '/api/snippets/seed-git-undo', '{"tags":"a,b"}', '400 Bad Request', '{"error":"tags must be an array of strings"}'],
      ['PUT', '/api/snippets/seed-git-undo', '{"code":null}', '400 Bad Request', '{"error":"code must be a string"}'],
      ['POST', '/api/snippets/no-such-id/render', '{}', '404 Not Found', json404],
      ['POST', '/api/snippets/seed-docker-kill/render', '{"variables":{"port":8080}}', '400 Bad Request',
        '{"error":"variables.port must be a string"}'],
      ['POST', '/api/snippets/seed-docker-kill/render', '', '400 Bad Request',
        '{"error":"The body is not JSON: EOF while parsing a value at line 1 column 0"}'],
      ['GET', '/api/history?limit=0', undefined, '400 Bad Request', '{"error":"limit must be a whole number from 1 to 10000"}'],
      ['PUT', '/api/snippets', '{}', '404 Not Found', 'Not Found'],
    ];
    for (const [method, target, body, status, text] of cases) {
      const reply = await send(method, target, { body });
      assert.equal(reply.status, status, `${method} ${target} ${body}`);
      assert.equal(reply.text, text, `${method} ${target} ${body}`);
    }
    assert.deepEqual(JSON.parse((await send('GET', '/api/snippets')).text), vaultBefore);
    assert.deepEqual(await history(), historyBefore);
  });

  test('history lists the newest entries as the console prints them; undo takes the newest back', async () => {
    const printed = await runBinary(['history', '-n', '3', '--json'], hud.home);
    assert.equal(printed.status, 0);
    const reply = await send('GET', '/api/history?limit=3');
    assert.equal(reply.status, '200 OK');
    assert.equal(reply.text + '\n', printed.stdout);

    const renamed = await storedSnippet('seed-git-undo');
    const [newest] = await history(1);
    const undone = await send('POST', '/api/undo');
    assert.equal(undone.status, '200 OK');
    assert.deepEqual(json(undone), newest);
    const back = await storedSnippet('seed-git-undo');
    assert.equal(back.title, newest.before.title);
    assert.equal(back.usage_count, renamed.usage_count);
    const [entry] = await history(1);
    assert.deepEqual([entry.source, entry.op, entry.undoes], ['hud', 'undo', newest.seq]);
  });

  test('undo with nothing to undo is 409 with the reason', async () => {
    const fresh = await startHud();
    try {
      const bytes = await exchange(fresh.port, [`POST /api/undo HTTP/1.1\r\nHost: 127.0.0.1:${fresh.port}\r\nContent-Length: 0\r\n\r\n`]);
      assert.equal(bytes.toString('utf8'),
        'HTTP/1.1 409 Conflict\r\nContent-Type: application/json\r\nContent-Length: 27\r\n' +
        'Connection: close\r\n\r\n{"error":"Nothing to undo"}');
    } finally {
      await fresh.stop();
    }
  });

  test('a foreign Host or Origin is refused on every new route, and nothing changes', async () => {
    const vaultBefore = JSON.parse((await send('GET', '/api/snippets')).text);
    const historyBefore = await history();
    const routes = [
      ['PUT', '/api/snippets/seed-git-undo', '{"title":"taken over"}'],
      ['POST', '/api/snippets/seed-docker-kill/render', '{"variables":{"port":"1"}}'],
      ['GET', '/api/history?limit=5', undefined],
      ['POST', '/api/undo', ''],
    ];
    const strangers = [['Host: evil.example'], [`Host: 127.0.0.1:${port}`, 'Origin: http://evil.example'],
      [`Host: 127.0.0.1:${port}`, 'Origin: null']];
    for (const [method, target, body] of routes) {
      for (const headers of strangers) {
        const lines = [`${method} ${target} HTTP/1.1`, ...headers];
        if (body !== undefined) lines.push(`Content-Length: ${Buffer.byteLength(body)}`);
        const reply = parseReply(await exchange(port, [lines.join('\r\n') + '\r\n\r\n' + (body ?? '')]));
        heads.push(reply.head);
        assert.equal(reply.status, '403 Forbidden', lines.join(' | '));
        assert.ok(!reply.head.includes('Access-Control'), reply.head);
        assert.ok(!reply.body.toString('utf8').includes('"seq"'), 'no history leaks');
      }
    }
    assert.deepEqual(JSON.parse((await send('GET', '/api/snippets')).text), vaultBefore);
    assert.deepEqual(await history(), historyBefore);
  });
});

// Sends `head`, then waits for the server's first answer: a 100 Continue is answered with
// `body`, anything else ends the request. Resolves with the interim bytes (empty without
// a 100) and the final reply.
function sendExpectingContinue(head, body) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    let received = Buffer.alloc(0);
    let interim = null;
    socket.on('error', reject);
    socket.on('connect', () => socket.write(head));
    socket.on('data', (data) => {
      received = Buffer.concat([received, data]);
      if (interim !== null) return;
      const end = received.indexOf('\r\n\r\n');
      if (end < 0) return;
      const first = received.subarray(0, end + 4).toString('latin1');
      if (first.startsWith('HTTP/1.1 100 ')) {
        interim = first;
        received = received.subarray(end + 4);
        socket.write(body);
      } else {
        interim = '';
        socket.end();
      }
    });
    socket.on('close', () => resolve({ interim: interim ?? '', reply: parseReply(received) }));
  });
}

describe('Expect: 100-continue', () => {
  const headFor = (method, target, length, extra = []) =>
    [`${method} ${target} HTTP/1.1`, `Host: 127.0.0.1:${port}`, 'Expect: 100-continue',
      ...extra, `Content-Length: ${length}`].join('\r\n') + '\r\n\r\n';

  test('the 100 comes before the body is sent, then the final reply', async () => {
    const cases = [
      ['POST', '/api/snippets', JSON.stringify({ title: 'after 100', code: 'echo \u00e9' })],
      ['PUT', '/api/snippets/seed-py-retry', JSON.stringify({ description: 'edited after 100' })],
    ];
    for (const [method, target, body] of cases) {
      const { interim, reply } = await sendExpectingContinue(headFor(method, target, Buffer.byteLength(body)), body);
      heads.push(reply.head);
      assert.equal(interim, 'HTTP/1.1 100 Continue\r\n\r\n', target);
      assert.equal(reply.status, '200 OK', target);
    }
    assert.equal((await storedSnippet('seed-py-retry')).description, 'edited after 100');
  });

  test('a request refused from its head gets its final answer and no 100', async () => {
    const cases = [
      [['POST /api/snippets HTTP/1.1', 'Host: evil.example', 'Expect: 100-continue', 'Content-Length: 2'], '403 Forbidden'],
      [['POST /api/snippets HTTP/1.1', `Host: 127.0.0.1:${port}`, `Origin: http://evil.example`,
        'Expect: 100-continue', 'Content-Length: 2'], '403 Forbidden'],
      [['POST /api/snippets HTTP/1.1', `Host: 127.0.0.1:${port}`, 'Expect: 100-continue',
        `Content-Length: ${2 * 1024 * 1024}`], '413 Payload Too Large'],
    ];
    const before = await listIds();
    for (const [lines, status] of cases) {
      const { interim, reply } = await sendExpectingContinue(lines.join('\r\n') + '\r\n\r\n', '{}');
      heads.push(reply.head);
      assert.equal(interim, '', lines.join(' | '));
      assert.equal(reply.status, status, lines.join(' | '));
    }
    assert.deepEqual(await listIds(), before);
  });

  test('no 100 when there is no body to wait for', async () => {
    const body = '{"title":"sent at once"}';
    for (const bytes of [headFor('POST', '/api/snippets', Buffer.byteLength(body)) + body,
      headFor('GET', '/api/snippets', 0)]) {
      const text = (await exchange(port, [bytes])).toString('utf8');
      heads.push(parseReply(Buffer.from(text)).head);
      assert.match(text, /^HTTP\/1\.1 200 OK\r\n/);
      assert.ok(!text.includes('100 Continue'));
    }
  });
});

test('no reply grants access to every origin', () => {
  assert.ok(heads.length > 30);
  for (const head of heads) assert.ok(!head.includes('Access-Control-Allow-Origin: *'), head);
});
