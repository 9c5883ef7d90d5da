// The MCP server at the protocol versions after 2024-11-05: version negotiation, tool titles,
// hints and output schemas (checked by the official SDK client), failures as isError results,
// paging, update_snippet, templates as prompts and snippets as resources. Starts the binary from TARNWICK_BINARY with the argument "mcp" in
// a bare environment whose HOME is a fresh directory holding the vault.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const binary = process.env.TARNWICK_BINARY;
const skip = !binary && 'TARNWICK_BINARY is not set';

async function freshHome(t) {
  const home = await mkdtemp(path.join(tmpdir(), 'tarnwick-mcp-current-'));
  t.after(() => rm(home, { recursive: true, force: true }));
  return home;
}

function environment(home) {
  return { HOME: home, PATH: process.env.PATH ?? '/usr/bin:/bin' };
}

// The server's output for these request lines, split into lines.
function exchange(home, requests) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, ['mcp'], { env: environment(home) });
    let out = '';
    let err = '';
    child.stdout.on('data', (chunk) => { out += chunk; });
    child.stderr.on('data', (chunk) => { err += chunk; });
    child.on('error', reject);
    child.on('close', (code) => {
      assert.equal(code, 0);
      assert.equal(err, '');
      resolve(out.split('\n').filter((line) => line !== ''));
    });
    child.stdin.end(requests.map((request) => JSON.stringify(request)).join('\n') + '\n');
  });
}

async function startClient(home) {
  const transport = new StdioClientTransport({
    command: binary, args: ['mcp'], env: environment(home), stderr: 'pipe',
  });
  const client = new Client({ name: 'tarnwick-e2e', version: '1.0.0' });
  const errors = [];
  client.onerror = (error) => errors.push(error);
  await client.connect(transport);
  return { client, errors };
}

function textOf(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

test('initialize answers the version asked for, or the newest', { skip }, async (t) => {
  const home = await freshHome(t);
  const cases = [
    ['2025-11-25', '2025-11-25'], ['2025-06-18', '2025-06-18'], ['2025-03-26', '2025-03-26'],
    ['2024-11-05', '2024-11-05'], ['1999-12-31', '2025-11-25'],
  ];
  for (const [asked, answered] of cases) {
    const [line] = await exchange(home, [{
      jsonrpc: '2.0', id: 1, method: 'initialize',
      params: { protocolVersion: asked, capabilities: {}, clientInfo: { name: 'e2e', version: '1' } },
    }]);
    const { result } = JSON.parse(line);
    assert.equal(result.protocolVersion, answered, asked);
    assert.equal(typeof result.instructions, answered === '2024-11-05' ? 'undefined' : 'string');
  }
});

test('a 2024-11-05 session reads exactly as before', { skip }, async (t) => {
  const home = await freshHome(t);
  const lines = await exchange(home, [
    { jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2024-11-05' } },
    { jsonrpc: '2.0', method: 'notifications/initialized' },
    { jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'list_snippets' } },
    { jsonrpc: '2.0', id: 3, method: 'tools/call',
      params: { name: 'delete_snippet', arguments: { id: 'nope' } } },
    { jsonrpc: '2.0', id: 4, method: 'prompts/list' },
  ]);
  assert.deepEqual(lines, [
    '{"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",'
      + '"serverInfo":{"name":"tarnwick-snippet-studio-mcp","version":"1.0.0"}}}',
    '{"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"Unknown tool: list_snippets"}}',
    '{"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"Snippet \'nope\' not found."}}',
    '{"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found"}}',
  ]);
});

test('an SDK client at the newest version', { skip }, async (t) => {
  const home = await freshHome(t);
  const { client, errors } = await startClient(home);
  t.after(() => client.close());

  await t.test('reads the instructions', () => {
    assert.match(client.getInstructions(), /search_snippets/);
  });

  await t.test('sees titles, hints and output schemas', async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((tool) => [tool.name, tool.title]), [
      ['search_snippets', 'Search snippets'], ['save_snippet', 'Save snippet'],
      ['get_snippet', 'Get snippet'], ['render_template', 'Render template'],
      ['delete_snippet', 'Delete snippet'], ['vault_status', 'Vault status'],
      ['list_snippets', 'List snippets'], ['update_snippet', 'Update snippet'],
    ]);
    const byName = Object.fromEntries(tools.map((tool) => [tool.name, tool]));
    assert.equal(byName.delete_snippet.annotations.destructiveHint, true);
    assert.equal(byName.vault_status.annotations.readOnlyHint, true);
    assert.equal(byName.list_snippets.annotations.readOnlyHint, true);
    assert.equal(byName.save_snippet.annotations.destructiveHint, false);
    assert.deepEqual(byName.render_template.outputSchema.required, ['text', 'unfilled']);
  });

  await t.test('gets structured results the SDK validates against the schemas', async () => {
    // The SDK checks structuredContent against each tool's outputSchema and throws on a
    // mismatch.
    const status = await client.callTool({ name: 'vault_status', arguments: {} });
    assert.equal(status.structuredContent.total_snippets, 5);
    assert.deepEqual(JSON.parse(textOf(status)), status.structuredContent);
    const found = await client.callTool({
      name: 'search_snippets', arguments: { query: '', limit: 2 },
    });
    assert.equal(found.structuredContent.total, 5);
    assert.equal(found.structuredContent.snippets.length, 2);
    const got = await client.callTool({
      name: 'get_snippet', arguments: { id_or_title: 'seed-git-undo' },
    });
    assert.equal(got.structuredContent.id, 'seed-git-undo');
    // fuzzy: a mistyped tag finds the snippet the exact search misses.
    const exact = await client.callTool({ name: 'search_snippets', arguments: { query: 'dockr' } });
    assert.equal(exact.structuredContent.total, 0);
    const fuzzy = await client.callTool({
      name: 'search_snippets', arguments: { query: 'dockr', fuzzy: true },
    });
    assert.equal(fuzzy.structuredContent.snippets[0].id, 'seed-docker-kill');
    assert.match(textOf(fuzzy), /^Found 1 matching snippets:\n\n1\. \[BASH\] Kill Port/);
  });

  await t.test('sees failures as isError results with their text', async () => {
    const cases = [
      [{ name: 'delete_snippet', arguments: { id: 'nope' } }, "Snippet 'nope' not found."],
      [{ name: 'no_such_tool', arguments: {} }, 'Unknown tool: no_such_tool'],
      [{ name: 'save_snippet', arguments: { code: 'x' } }, "Missing 'title'"],
      [{ name: 'get_snippet', arguments: { id_or_title: 'nope' } }, "Snippet 'nope' not found"],
    ];
    for (const [call, text] of cases) {
      const result = await client.callTool(call);
      assert.equal(result.isError, true, text);
      assert.equal(textOf(result), text);
    }
  });

  await t.test('offers the templates as prompts and counts a rendered use', async () => {
    assert.deepEqual(client.getServerCapabilities(), {
      completions: {}, prompts: { listChanged: true }, resources: { listChanged: true }, tools: {},
    });
    const { prompts, nextCursor } = await client.listPrompts();
    assert.equal(nextCursor, undefined);
    assert.deepEqual(prompts.map((prompt) => prompt.name),
      ['kill-port-conflicts-free-socket-seed-doc', 'postgresql-atomic-upsert-on-conflict-seed-sql']);
    assert.equal(prompts[0].title, 'Kill Port Conflicts & Free Socket');
    assert.deepEqual(prompts[0].arguments, [{ name: 'port', required: true }]);
    const usage = async () => (await client.callTool({
      name: 'list_snippets', arguments: { tag: 'docker' },
    })).structuredContent.snippets[0].usage_count;
    const before = await usage();
    const rendered = await client.getPrompt({
      name: 'kill-port-conflicts-free-socket-seed-doc', arguments: { port: '5432' },
    });
    assert.deepEqual(rendered.messages,
      [{ role: 'user', content: { type: 'text', text: 'tarnwick-container kill 5432' } }]);
    assert.equal(await usage(), before + 1);
    await assert.rejects(client.getPrompt({ name: 'no-such-prompt' }), (error) => {
      assert.equal(error.code, -32602);
      assert.match(error.message, /Unknown prompt: no-such-prompt/);
      return true;
    });
  });

  await t.test('offers the snippets as resources, read without counting a use', async () => {
    const { resources } = await client.listResources();
    assert.equal(resources.length, 5);
    assert.deepEqual(resources[0], {
      uri: 'snippet:///seed-docker-kill', name: 'Kill Port Conflicts & Free Socket',
      mimeType: 'application/x-sh',
    });
    const before = (await client.callTool({ name: 'get_snippet',
      arguments: { id_or_title: 'seed-py-retry' } })).structuredContent.usage_count;
    const read = await client.readResource({ uri: 'snippet:///seed-py-retry' });
    assert.equal(read.contents.length, 1);
    assert.equal(read.contents[0].mimeType, 'text/x-python');
    assert.match(read.contents[0].text, /^import /);
    const after = (await client.callTool({ name: 'get_snippet',
      arguments: { id_or_title: 'seed-py-retry' } })).structuredContent.usage_count;
    assert.equal(after, before + 1);  // The get between counted; the read did not.
    await assert.rejects(client.readResource({ uri: 'snippet:///nope' }), /Resource not found/);
  });

  await t.test('pages through 12 snippets five at a time, each once', async () => {
    for (let i = 0; i < 7; i += 1) {
      const saved = await client.callTool({
        name: 'save_snippet', arguments: { title: `Extra ${i}`, code: 'true', language: 'bash' },
      });
      assert.equal(saved.isError, undefined);
    }
    const before = (await client.callTool({ name: 'list_snippets', arguments: { limit: 50 } }))
      .structuredContent.snippets;
    assert.equal(before.length, 12);
    const ids = [];
    const sizes = [];
    let cursor;
    do {
      const page = await client.callTool({
        name: 'list_snippets', arguments: cursor ? { limit: 5, cursor } : { limit: 5 },
      });
      sizes.push(page.structuredContent.snippets.length);
      ids.push(...page.structuredContent.snippets.map((snippet) => snippet.id));
      cursor = page.structuredContent.nextCursor;
    } while (cursor && sizes.length < 5);
    assert.deepEqual(sizes, [5, 5, 2]);
    assert.deepEqual(ids, before.map((snippet) => snippet.id));
    assert.equal(new Set(ids).size, 12);
    // Listing counted no use.
    const after = (await client.callTool({ name: 'list_snippets', arguments: {} }))
      .structuredContent.snippets;
    assert.deepEqual(after.map((snippet) => snippet.usage_count),
      before.map((snippet) => snippet.usage_count));
  });

  await t.test('updates a snippet, then gets it', async () => {
    const updated = await client.callTool({
      name: 'update_snippet',
      arguments: { id: 'seed-docker-kill', title: 'Free a port', tags: ['net'] },
    });
    assert.equal(updated.structuredContent.title, 'Free a port');
    const got = await client.callTool({
      name: 'get_snippet', arguments: { id_or_title: 'free a port' },
    });
    assert.equal(got.structuredContent.id, 'seed-docker-kill');
    assert.deepEqual(got.structuredContent.tags, ['net']);
    assert.equal(got.structuredContent.code, 'tarnwick-container kill {{port}}');
  });

  await t.test('reports no protocol errors', () => {
    assert.deepEqual(errors, []);
  });
});

test('templates with defaults through the SDK client', { skip }, async (t) => {
  const home = await freshHome(t);
  const { client, errors } = await startClient(home);
  t.after(() => client.close());
  const saved = await client.callTool({
    name: 'save_snippet',
    arguments: {
      title: 'Kube logs', language: 'bash',
      code: 'kubectl logs -f {{pod}} -c {{container=app}} -n {{ns=prod}}',
    },
  });
  const id = saved.structuredContent.id;
  assert.deepEqual(saved.structuredContent.variables, ['pod', 'container', 'ns']);

  const { prompts } = await client.listPrompts();
  const prompt = prompts.find((candidate) => candidate.title === 'Kube logs');
  assert.deepEqual(prompt.arguments, [
    { name: 'pod', required: true },
    { name: 'container', required: false, description: 'Default: app' },
    { name: 'ns', required: false, description: 'Default: prod' },
  ]);
  const got = await client.getPrompt({ name: prompt.name, arguments: { pod: 'web-7f9', ns: 'dev' } });
  assert.equal(got.messages[0].content.text, 'kubectl logs -f web-7f9 -c app -n dev');
  await assert.rejects(client.getPrompt({ name: prompt.name, arguments: { ns: 'x' } }), (error) => {
    assert.equal(error.code, -32602);
    assert.match(error.message, /Missing argument 'pod'/);
    return true;
  });

  // The SDK validates structuredContent against the tool's outputSchema.
  const left = await client.callTool({ name: 'render_template', arguments: { id, variables: {} } });
  assert.deepEqual(left.structuredContent,
    { text: 'kubectl logs -f {{pod}} -c app -n prod', unfilled: ['pod'] });
  assert.match(textOf(left), /Unfilled placeholders \(no value and no default\): pod$/);
  const filled = await client.callTool({
    name: 'render_template', arguments: { id, variables: { pod: 'p', container: 'c' } },
  });
  assert.equal(textOf(filled), 'kubectl logs -f p -c c -n prod');
  assert.deepEqual(filled.structuredContent.unfilled, []);
  assert.deepEqual(errors, []);
});

// A cursor is an offset into the list as it is when the next page is asked for: a page after
// another process changed the vault is the one a client that just started gets for the same
// cursor, for list_snippets, prompts and resources alike, and one whose offset the shortened
// list no longer reaches is refused.
test('later pages after another process changes the vault', { skip }, async (t) => {
  const home = await freshHome(t);
  const { client, errors } = await startClient(home);
  t.after(() => client.close());
  for (let i = 0; i < 60; i += 1) {
    const saved = await client.callTool({
      name: 'save_snippet',
      arguments: { title: `Step ${i % 7}`, code: `run {{target}} --step ${i}`, language: 'bash' },
    });
    assert.equal(saved.isError, undefined);
  }
  const lists = {
    snippets: async (c, cursor) => (await c.callTool({
      name: 'list_snippets', arguments: cursor ? { limit: 20, cursor } : { limit: 20 },
    })).structuredContent,
    prompts: (c, cursor) => c.listPrompts(cursor ? { cursor } : {}),
    resources: (c, cursor) => c.listResources(cursor ? { cursor } : {}),
  };
  const firsts = {};
  for (const [name, page] of Object.entries(lists)) firsts[name] = await page(client);
  const resourcesBefore = [...firsts.resources.resources,
    ...(await lists.resources(client, firsts.resources.nextCursor)).resources];
  assert.equal(resourcesBefore.length, 65);

  // Another process deletes the first resource and counts uses that reorder list_snippets.
  const other = await startClient(home);
  const first = resourcesBefore[0].uri.slice('snippet:///'.length);
  assert.equal((await other.client.callTool({ name: 'delete_snippet', arguments: { id: first } }))
    .isError, undefined);
  for (let i = 0; i < 3; i += 1) {
    await other.client.callTool({ name: 'get_snippet', arguments: { id_or_title: 'seed-py-retry' } });
  }
  await other.client.close();

  const fresh = await startClient(home);
  t.after(() => fresh.client.close());
  for (const [name, page] of Object.entries(lists)) {
    const later = await page(client, firsts[name].nextCursor);
    assert.deepEqual(later, await page(fresh.client, firsts[name].nextCursor), name);
  }
  const secondResources = await lists.resources(client, firsts.resources.nextCursor);
  assert.deepEqual(secondResources.resources, resourcesBefore.slice(51));

  // Deleting all but ten from a third process leaves the cursor o50 past the end.
  const third = await startClient(home);
  for (const resource of resourcesBefore.slice(11)) {
    await third.client.callTool({
      name: 'delete_snippet', arguments: { id: resource.uri.slice('snippet:///'.length) },
    });
  }
  await third.client.close();
  await assert.rejects(lists.resources(client, firsts.resources.nextCursor),
    /Invalid cursor: 'o50'/);
  assert.equal((await lists.resources(client)).resources.length, 10);
  assert.deepEqual(errors, []);
});
