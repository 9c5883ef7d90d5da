// MCP over Streamable HTTP at the Web HUD's /mcp, against the real binary: the TypeScript
// SDK's StreamableHTTPClientTransport at each version the server speaks over HTTP, raw
// requests for the refusals, and the JSON-RPC strictness of newer sessions over stdio and
// HTTP alike.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import {
  PromptListChangedNotificationSchema, ResourceListChangedNotificationSchema,
} from '@modelcontextprotocol/sdk/types.js';

import { binary, exchange, runBinary, startHud } from './hud_support.mjs';

const JSON_AND_SSE = 'application/json, text/event-stream';

// A fetch that asks for `version` in initialize, as a client of that version would.
function fetchAsking(version) {
  return (url, init) => {
    if (init?.method === 'POST' && typeof init.body === 'string') {
      const message = JSON.parse(init.body);
      if (message.method === 'initialize') {
        message.params.protocolVersion = version;
        return fetch(url, { ...init, body: JSON.stringify(message) });
      }
    }
    return fetch(url, init);
  };
}

// Resolves when the notification arrives, or rejects after `ms`.
function arrival(client, schema, ms) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${schema.shape.method.value} in ${ms} ms`)), ms);
    client.setNotificationHandler(schema, () => {
      clearTimeout(timer);
      resolve();
    });
  });
}

function textOf(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

// A raw POST to /mcp; resolves with the status, the headers and the body text.
async function post(port, body, headers = {}) {
  const response = await fetch(`http://127.0.0.1:${port}/mcp`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Accept: JSON_AND_SSE, ...headers },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });
  return { status: response.status, headers: response.headers, body: await response.text() };
}

async function initializeRaw(port, version) {
  const reply = await post(port, {
    jsonrpc: '2.0', id: 1, method: 'initialize',
    params: { protocolVersion: version, capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
  });
  assert.equal(reply.status, 200, reply.body);
  const session = reply.headers.get('mcp-session-id');
  assert.match(session, /^[0-9a-f]{32}$/);
  return session;
}

for (const version of ['2025-11-25', '2025-06-18', '2025-03-26']) {
  test(`an SDK client over Streamable HTTP at ${version}`, async (t) => {
    const hud = await startHud();
    t.after(() => hud.stop());
    const transport = new StreamableHTTPClientTransport(
      new URL(`http://127.0.0.1:${hud.port}/mcp`), { fetch: fetchAsking(version) });
    const client = new Client({ name: 'tarnwick-e2e', version: '1.0.0' });
    const errors = [];
    client.onerror = (error) => errors.push(error);
    await client.connect(transport);
    t.after(() => client.close());

    await t.test('initializes a session at the version asked for', () => {
      assert.equal(transport.protocolVersion, version);
      assert.match(transport.sessionId, /^[0-9a-f]{32}$/);
      assert.equal(client.getServerVersion().name, 'tarnwick-snippet-studio-mcp');
      assert.deepEqual(client.getServerCapabilities().resources, { listChanged: true });
    });

    await t.test('runs every tool it lists', async () => {
      const names = (await client.listTools()).tools.map((tool) => tool.name).sort();
      assert.deepEqual(names, ['delete_snippet', 'get_snippet', 'list_snippets', 'render_template',
        'save_snippet', 'search_snippets', 'update_snippet', 'vault_status']);
      const saved = await client.callTool({ name: 'save_snippet',
        arguments: { title: 'Greet', code: 'echo hi {{who}}', language: 'bash' } });
      const id = saved.structuredContent.id;
      assert.match(textOf(saved), /^Snippet saved successfully! ID: /);
      const found = await client.callTool({ name: 'search_snippets', arguments: { query: 'greet' } });
      assert.match(textOf(found), /^Found 1 matching snippets:/);
      const got = await client.callTool({ name: 'get_snippet', arguments: { id_or_title: 'greet' } });
      assert.equal(got.structuredContent.id, id);
      const rendered = await client.callTool({ name: 'render_template',
        arguments: { id, variables: { who: 'Ada' } } });
      assert.equal(textOf(rendered), 'echo hi Ada');
      const updated = await client.callTool({ name: 'update_snippet',
        arguments: { id, title: 'Greet someone' } });
      assert.equal(updated.structuredContent.title, 'Greet someone');
      const status = await client.callTool({ name: 'vault_status', arguments: {} });
      assert.equal(status.structuredContent.total_snippets, 6);
      const deleted = await client.callTool({ name: 'delete_snippet', arguments: { id } });
      assert.equal(textOf(deleted), `Snippet '${id}' deleted successfully.`);
      const missing = await client.callTool({ name: 'search_snippets', arguments: {} });
      assert.equal(missing.isError, true);
      assert.equal(textOf(missing), "Missing 'query'");
    });

    await t.test('journals its changes as mcp-http', async () => {
      const journal = await readFile(path.join(hud.home, '.tarnwick_snippet_studio', 'journal.jsonl'), 'utf8');
      // The record of the examples' installation aside: it is no change of a snippet.
      const sources = journal.trim().split('\n').map((line) => JSON.parse(line))
        .filter((entry) => entry.op !== 'seed').map((entry) => entry.source);
      assert.deepEqual(sources, ['mcp-http', 'mcp-http', 'mcp-http']);
    });

    await t.test('pages through the vault', async () => {
      const ids = [];
      let cursor;
      let pages = 0;
      do {
        const page = await client.callTool({
          name: 'list_snippets', arguments: cursor ? { limit: 2, cursor } : { limit: 2 },
        });
        ids.push(...page.structuredContent.snippets.map((snippet) => snippet.id));
        cursor = page.structuredContent.nextCursor;
        pages += 1;
      } while (cursor && pages < 5);
      assert.equal(pages, 3);
      assert.equal(new Set(ids).size, 5);
    });

    await t.test('offers templates as prompts and snippets as resources', async () => {
      const { prompts } = await client.listPrompts();
      assert.ok(prompts.length > 0);
      const prompt = await client.getPrompt({ name: prompts[0].name,
        arguments: Object.fromEntries(prompts[0].arguments.map((argument) => [argument.name, 'x'])) });
      assert.equal(prompt.messages.length, 1);
      const { resources } = await client.listResources();
      assert.equal(resources.length, 5);
      const read = await client.readResource({ uri: 'snippet:///seed-git-undo' });
      assert.equal(read.contents[0].uri, 'snippet:///seed-git-undo');
    });

    await t.test('hears on its GET stream of a template the console adds', async () => {
      const prompts = arrival(client, PromptListChangedNotificationSchema, 3000);
      const resources = arrival(client, ResourceListChangedNotificationSchema, 3000);
      const added = await runBinary(['add', '--title', 'Wave', '--code', 'echo {{name}}'], hud.home);
      assert.equal(added.status, 0, added.stderr);
      await Promise.all([prompts, resources]);
      assert.equal((await client.listResources()).resources.length, 6);
    });

    await t.test('ends the session', async () => {
      const session = transport.sessionId;
      await transport.terminateSession();
      const after = await post(hud.port, { jsonrpc: '2.0', id: 2, method: 'ping' },
        { 'Mcp-Session-Id': session, 'MCP-Protocol-Version': version });
      assert.equal(after.status, 404);
    });

    await t.test('reports no protocol errors', () => {
      assert.deepEqual(errors, []);
    });
  });
}

test('refusals of /mcp over raw HTTP', async (t) => {
  const hud = await startHud();
  t.after(() => hud.stop());
  const session = await initializeRaw(hud.port, '2025-11-25');
  const ping = { jsonrpc: '2.0', id: 2, method: 'ping' };
  const cases = [
    // [what, headers, body, status, body pattern]
    ['no session id', {}, ping, 400, /"code":-32000,"message":"Bad Request: the Mcp-Session-Id header is required/],
    ['an unknown session id', { 'Mcp-Session-Id': 'f'.repeat(32) }, ping, 404, /"code":-32001,"message":"Session not found: f{32}"/],
    ['an unknown protocol version', { 'Mcp-Session-Id': session, 'MCP-Protocol-Version': '1999-01-01' }, ping, 400,
      /"message":"Bad Request: unsupported MCP-Protocol-Version: 1999-01-01"/],
    ['another origin', { 'Mcp-Session-Id': session, Origin: 'http://evil.example' }, ping, 403, /^Forbidden: origin not allowed\n$/],
    ['a body that is not JSON', { 'Mcp-Session-Id': session, 'Content-Type': 'text/plain' }, ping, 415, /Unsupported Media Type/],
    ['no event streams accepted', { 'Mcp-Session-Id': session, Accept: 'application/json' }, ping, 406, /Not Acceptable/],
    ['a text that is no JSON', { 'Mcp-Session-Id': session }, 'hello', 400,
      /^\{"error":\{"code":-32700,"message":"Parse error: expected value at line 1 column 1"\},"id":null,"jsonrpc":"2.0"\}$/],
    ['no session id and not initialize', {}, { jsonrpc: '2.0', method: 'notifications/initialized' }, 400, /Mcp-Session-Id/],
    ['the right session and version', { 'Mcp-Session-Id': session, 'MCP-Protocol-Version': '2025-11-25' }, ping, 200,
      /^\{"jsonrpc":"2\.0","id":2,"result":\{\}\}$/],
  ];
  for (const [what, headers, body, status, pattern] of cases) {
    const reply = await post(hud.port, body, headers);
    assert.equal(reply.status, status, `${what}: ${reply.body}`);
    assert.match(reply.body, pattern, what);
  }
  // fetch sends its own Host; a name that is not this computer's is refused before the body.
  const body = JSON.stringify(ping);
  const rebound = await exchange(hud.port, [`POST /mcp HTTP/1.1\r\nHost: evil.example\r\n`
    + `Content-Type: application/json\r\nAccept: ${JSON_AND_SSE}\r\nMcp-Session-Id: ${session}\r\n`
    + `Content-Length: ${body.length}\r\n\r\n${body}`]);
  assert.match(rebound.toString(), /^HTTP\/1\.1 403 Forbidden\r\n[^]*\r\n\r\nForbidden: the Host is not this computer\n$/);
  const url = `http://127.0.0.1:${hud.port}/mcp`;
  const get = await fetch(url, { headers: { Accept: 'text/event-stream' } });
  assert.equal(get.status, 400, 'GET without a session');
  const put = await fetch(url, { method: 'PUT', headers: { 'Mcp-Session-Id': session } });
  assert.equal(put.status, 405);
  assert.equal(put.headers.get('allow'), 'GET, POST, DELETE, OPTIONS');
  const ended = await fetch(url, { method: 'DELETE', headers: { 'Mcp-Session-Id': session } });
  assert.equal(ended.status, 200);
  const again = await fetch(url, { method: 'DELETE', headers: { 'Mcp-Session-Id': session } });
  assert.equal(again.status, 404);
});

test('a change heard while no GET stream is open comes before the next answer', async (t) => {
  const hud = await startHud();
  t.after(() => hud.stop());
  const session = await initializeRaw(hud.port, '2025-11-25');
  const added = await runBinary(['add', '--title', 'Wave', '--code', 'echo {{name}}'], hud.home);
  assert.equal(added.status, 0, added.stderr);
  const headers = { 'Mcp-Session-Id': session, 'MCP-Protocol-Version': '2025-11-25' };
  const ping = (id) => post(hud.port, { jsonrpc: '2.0', id, method: 'ping' }, headers);
  let reply = await ping(2);
  // The vault watch reports a burst a moment after it ends.
  for (let i = 0; i < 30 && reply.headers.get('content-type') === 'application/json'; i += 1) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    reply = await ping(3 + i);
  }
  assert.equal(reply.headers.get('content-type'), 'text/event-stream');
  const id = JSON.parse(reply.body.split('\n').filter((line) => line.startsWith('data: ')).at(-1).slice(6)).id;
  assert.equal(reply.body,
    'data: {"jsonrpc":"2.0","method":"notifications/prompts/list_changed"}\n\n'
    + 'data: {"jsonrpc":"2.0","method":"notifications/resources/list_changed"}\n\n'
    + `event: message\ndata: {"jsonrpc":"2.0","id":${id},"result":{}}\n\n`);
  // Told once: the next answer is plain JSON again.
  assert.equal((await ping(99)).headers.get('content-type'), 'application/json');
});

// The answer lines of a stdio server to `lines` after an initialize at `version` (none: no
// initialize), the initialize's own answer left out.
function stdioAnswers(home, version, lines) {
  const input = version
    ? [JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: version } }), ...lines]
    : lines;
  return new Promise((resolve, reject) => {
    const child = spawn(binary, ['mcp'], { env: { HOME: home, PATH: process.env.PATH } });
    let out = '';
    child.stdout.on('data', (chunk) => { out += chunk; });
    child.on('error', reject);
    child.on('close', () => {
      const answers = out.split('\n').filter((line) => line !== '');
      resolve(version ? answers.slice(1) : answers);
    });
    child.stdin.end(input.join('\n') + '\n');
  });
}

const invalid = (id, message) =>
  `{"jsonrpc":"2.0","id":${id},"error":{"code":-32600,"message":"Invalid Request: ${message}"}}`;

// Newer sessions hold every message to JSON-RPC 2.0, over stdio and HTTP alike: each row is
// a message, the version of its session, and its answer (null: none).
const strictness = [
  ['2025-06-18', '{"jsonrpc":"2.0","id":{},"method":"ping"}', invalid('null', 'the id must be a string or an integer')],
  ['2025-06-18', '{"jsonrpc":"2.0","id":1.5,"method":"ping"}', invalid('null', 'the id must be a string or an integer')],
  ['2025-06-18', '{"jsonrpc":"2.0","id":null,"method":"ping"}', invalid('null', 'the id must be a string or an integer')],
  ['2025-11-25', '{"jsonrpc":"2.0","id":true,"method":"ping"}', invalid('null', 'the id must be a string or an integer')],
  ['2025-06-18', '{"jsonrpc":"1.0","id":7,"method":"ping"}', invalid('7', '\\"jsonrpc\\" must be \\"2.0\\"')],
  ['2025-06-18', '{"id":7,"method":"ping"}', invalid('7', '\\"jsonrpc\\" must be \\"2.0\\"')],
  ['2025-06-18', '{"jsonrpc":"2.0","id":7}', invalid('7', 'a request needs a \\"method\\"')],
  ['2025-06-18', '{"jsonrpc":"2.0","id":7,"method":5}', invalid('7', 'the method must be a string')],
  ['2025-06-18', '5', invalid('null', 'a message must be an object')],
  ['2025-06-18', '{"jsonrpc":"2.0","id":9,"result":{}}', null],
  ['2025-11-25', '{"jsonrpc":"2.0","id":9,"error":{"code":-1,"message":"no"}}', null],
  ['2025-06-18', '{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}}', null],
  ['2025-06-18', '{"jsonrpc":"2.0","id":"a","method":"ping"}', '{"jsonrpc":"2.0","id":"a","result":{}}'],
  ['2025-06-18', '[{"jsonrpc":"2.0","id":1,"method":"ping"}]', invalid('null', 'a batch is not accepted at 2025-06-18')],
  ['2025-11-25', '[]', invalid('null', 'a batch is not accepted at 2025-11-25')],
  ['2025-06-18', '{"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"2025-03-26"}}',
    invalid('3', 'the session is already initialized at 2025-06-18')],
  ['2025-03-26', '[{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/x"},{"jsonrpc":"2.0","id":{},"method":"ping"}]',
    `[{"jsonrpc":"2.0","id":1,"result":{}},${invalid('null', 'the id must be a string or an integer')}]`],
  ['2025-03-26', '[]', invalid('null', 'the batch is empty')],
  ['2025-03-26', '[{"jsonrpc":"2.0","method":"notifications/x"},{"jsonrpc":"2.0","id":4,"result":{}}]', null],
];

test('newer sessions answer JSON-RPC strictly, over stdio and HTTP', async (t) => {
  const home = await mkdtemp(path.join(tmpdir(), 'tarnwick-strict-'));
  t.after(() => rm(home, { recursive: true, force: true }));
  const hud = await startHud();
  t.after(() => hud.stop());
  const sessions = {};
  for (const [version, message, answer] of strictness) {
    assert.deepEqual(await stdioAnswers(home, version, [message]), answer === null ? [] : [answer],
      `stdio ${version}: ${message}`);
    sessions[version] ??= await initializeRaw(hud.port, version);
    const reply = await post(hud.port, message,
      { 'Mcp-Session-Id': sessions[version], 'MCP-Protocol-Version': version });
    assert.equal(reply.status, answer === null ? 202 : 200, `HTTP ${version}: ${message}`);
    assert.equal(reply.body, answer ?? '', `HTTP ${version}: ${message}`);
  }
  // A second initialize left the session at its version.
  const after = await post(hud.port, '{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"search_snippets","arguments":{}}}',
    { 'Mcp-Session-Id': sessions['2025-06-18'] });
  assert.match(after.body, /"isError":true/);
});

test('sessions of the oldest version, or none, keep their answers', async (t) => {
  const home = await mkdtemp(path.join(tmpdir(), 'tarnwick-strict-'));
  t.after(() => rm(home, { recursive: true, force: true }));
  const loose = '{"jsonrpc":"1.0","id":{},"method":"ping"}';
  for (const version of [undefined, '2024-11-05']) {
    assert.deepEqual(await stdioAnswers(home, version, [loose]), ['{"jsonrpc":"2.0","id":{},"result":{}}']);
    if (!version) continue;
    // A second initialize neither fails nor moves the session to a newer version.
    const [again, listed] = await stdioAnswers(home, version, [
      '{"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2025-06-18"}}',
      '{"jsonrpc":"2.0","id":3,"method":"prompts/list"}',
    ]);
    assert.match(again, /"protocolVersion":"2024-11-05"/);
    assert.equal(listed, '{"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found"}}');
  }
});

// Sessions of one server share what it keeps of the vault between pages: several of them
// walking every list at once while another saves snippets each get pages that follow on from
// their cursors, and once the saving is over every walk gives the same lists. Under
// ThreadSanitizer (scripts/test) a race stops the server, and the walks fail with it.
test('concurrency: sessions page through the lists while another saves', async (t) => {
  const hud = await startHud();
  t.after(() => hud.stop());
  const connect = async () => {
    const client = new Client({ name: 'tarnwick-e2e', version: '1.0.0' });
    await client.connect(new StreamableHTTPClientTransport(
      new URL(`http://127.0.0.1:${hud.port}/mcp`)));
    t.after(() => client.close());
    return client;
  };
  const writer = await connect();
  const save = async (i) => {
    const saved = await writer.callTool({ name: 'save_snippet',
      arguments: { title: `Task ${i}`, code: `make {{goal}} -j${i}`, language: 'bash' } });
    assert.equal(saved.isError, undefined);
  };
  for (let i = 0; i < 60; i += 1) await save(i);

  const walks = {
    snippets: async (client) => {
      const ids = [];
      let cursor;
      do {
        const page = (await client.callTool({ name: 'list_snippets',
          arguments: cursor ? { limit: 10, cursor } : { limit: 10 } })).structuredContent;
        assert.ok(page.snippets.length > 0);
        ids.push(...page.snippets.map((snippet) => snippet.id));
        cursor = page.nextCursor;
      } while (cursor);
      return ids;
    },
    prompts: async (client) => {
      const names = [];
      let cursor;
      do {
        const page = await client.listPrompts(cursor ? { cursor } : {});
        names.push(...page.prompts.map((prompt) => prompt.name));
        cursor = page.nextCursor;
      } while (cursor);
      return names;
    },
    resources: async (client) => {
      const uris = [];
      let cursor;
      do {
        const page = await client.listResources(cursor ? { cursor } : {});
        uris.push(...page.resources.map((resource) => resource.uri));
        cursor = page.nextCursor;
      } while (cursor);
      return uris;
    },
  };
  const readers = await Promise.all([connect(), connect(), connect()]);
  const saving = (async () => { for (let i = 60; i < 90; i += 1) await save(i); })();
  await Promise.all([saving, ...readers.map(async (client) => {
    for (let round = 0; round < 3; round += 1) {
      for (const walk of Object.values(walks)) await walk(client);
    }
  })]);

  for (const [name, walk] of Object.entries(walks)) {
    const quiet = await Promise.all(readers.map(walk));
    assert.equal(quiet[0].length, name === 'prompts' ? 92 : 95, name);
    assert.equal(new Set(quiet[0]).size, quiet[0].length, name);
    for (const other of quiet.slice(1)) assert.deepEqual(other, quiet[0], name);
  }
});
