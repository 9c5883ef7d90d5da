// The MCP server driven by the official TypeScript SDK client over stdio, as an AI assistant
// would start it: the binary from TARNWICK_BINARY with the argument "mcp" and a bare
// environment whose HOME is a fresh directory holding the vault. The client asks for the
// 2024-11-05 protocol, so this suite pins the server as every older client knows it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';

const binary = process.env.TARNWICK_BINARY;

async function startClient(home) {
  const transport = new StdioClientTransport({
    command: binary,
    args: ['mcp'],
    env: { HOME: home, PATH: process.env.PATH ?? '/usr/bin:/bin' },
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (chunk) => { stderr += chunk; });
  // The SDK always asks for its newest version; the initialize request is rewritten on its
  // way out to ask for the oldest one.
  const send = transport.send.bind(transport);
  transport.send = (message, options) => send(message.method === 'initialize'
    ? { ...message, params: { ...message.params, protocolVersion: '2024-11-05' } }
    : message, options);
  const errors = [];
  const client = new Client({ name: 'tarnwick-e2e', version: '1.0.0' });
  client.onerror = (error) => errors.push(error);
  await client.connect(transport);
  return { client, transport, errors, stderr: () => stderr };
}

function textOf(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  assert.equal(result.isError, undefined);
  return result.content[0].text;
}

test('an SDK client uses every tool over stdio', { skip: !binary && 'TARNWICK_BINARY is not set' },
  async (t) => {
    const home = await mkdtemp(path.join(tmpdir(), 'tarnwick-mcp-e2e-'));
    t.after(() => rm(home, { recursive: true, force: true }));
    const { client, transport, errors, stderr } = await startClient(home);

    assert.deepEqual(client.getServerVersion(),
      { name: 'tarnwick-snippet-studio-mcp', version: '1.0.0' });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });

    await t.test('lists the six tools in order', async () => {
      const { tools } = await client.listTools();
      assert.deepEqual(tools.map((tool) => tool.name), [
        'search_snippets', 'save_snippet', 'get_snippet', 'render_template', 'delete_snippet',
        'vault_status',
      ]);
      assert.deepEqual(tools[1].inputSchema.required, ['title', 'code', 'language']);
      assert.deepEqual(tools[1].inputSchema.properties.tags,
        { description: 'Searchable tags', items: { type: 'string' }, type: 'array' });
      assert.deepEqual(tools[5].inputSchema, { properties: {}, type: 'object' });
    });

    await t.test('answers ping', async () => {
      assert.deepEqual(await client.ping(), {});
    });

    await t.test('searches', async () => {
      const text = textOf(await client.callTool({
        name: 'search_snippets', arguments: { query: 'docker' },
      }));
      assert.equal(text, 'Found 1 matching snippets:\n\n' +
        '1. [BASH] Kill Port Conflicts & Free Socket (ID: seed-docker-kill)\n' +
        '```bash\ntarnwick-container kill {{port}}\n```\n' +
        'Instantly terminates rogue zombie processes locking dev ports (3000, 8080)\n\n');
      assert.equal(textOf(await client.callTool({
        name: 'search_snippets', arguments: { query: 'zzz' },
      })), "No snippets found matching query 'zzz'");
    });

    let savedId;
    await t.test('saves, fetches, renders and deletes a template', async () => {
      const saved = textOf(await client.callTool({
        name: 'save_snippet',
        arguments: {
          title: 'Tail a log', code: 'tail -n {{lines}} {{file}}', language: 'Bash',
          tags: ['logs', 7, 'shell'], description: 'Follow the end of a log',
        },
      }));
      const match = saved.match(
        /^Snippet saved successfully! ID: ([0-9a-f-]{36}), Title: 'Tail a log', Language: bash, IsTemplate: true$/);
      assert.ok(match, saved);
      savedId = match[1];

      const fetched = JSON.parse(textOf(await client.callTool({
        name: 'get_snippet', arguments: { id_or_title: 'TAIL A LOG' },
      })));
      assert.equal(fetched.id, savedId);
      assert.deepEqual(fetched.tags, ['logs', 'shell']);
      assert.deepEqual(fetched.variables, ['lines', 'file']);
      assert.equal(fetched.usage_count, 0);

      assert.equal(textOf(await client.callTool({
        name: 'render_template',
        arguments: { id: savedId, variables: { lines: 50, file: '/var/log/syslog' } },
      })), 'tail -n 50 /var/log/syslog');

      const again = JSON.parse(textOf(await client.callTool({
        name: 'get_snippet', arguments: { id_or_title: savedId },
      })));
      assert.equal(again.usage_count, 2);

      assert.equal(textOf(await client.callTool({
        name: 'delete_snippet', arguments: { id: savedId },
      })), `Snippet '${savedId}' deleted successfully.`);
    });

    await t.test('reports the vault', async () => {
      const report = textOf(await client.callTool({ name: 'vault_status', arguments: {} }));
      assert.deepEqual(JSON.parse(report), {
        cloud_egress: '0.00 Bytes (100% On-Device Private)',
        languages: { bash: 2, http: 1, python: 1, sql: 1 },
        latency: '< 0.4ms Sub-Millisecond Search',
        total_snippets: 5,
      });
      assert.ok(report.startsWith('{\n  "cloud_egress": '), report);
    });

    await t.test('a failing tool surfaces as an error with its text', async () => {
      await assert.rejects(
        client.callTool({ name: 'delete_snippet', arguments: { id: savedId } }),
        (error) => {
          assert.ok(error instanceof McpError, String(error));
          assert.equal(error.code, -32603);
          assert.match(error.message, new RegExp(`Snippet '${savedId}' not found\\.$`));
          return true;
        });
      await assert.rejects(client.callTool({ name: 'no_such_tool', arguments: {} }),
        /Unknown tool: no_such_tool/);
      await assert.rejects(client.callTool({ name: 'save_snippet', arguments: { code: 'x' } }),
        /Missing 'title'/);
    });

    await t.test('exits promptly and cleanly when the client closes', async () => {
      // The transport keeps the child private; its exit status shows whether the server
      // ended on its own at end of input or had to be signalled.
      const child = transport._process;
      assert.ok(child, 'the transport has no child process');
      const exited = new Promise((resolve) => {
        child.once('exit', (code, signal) => resolve({ code, signal }));
      });
      const started = performance.now();
      await client.close();
      assert.deepEqual(await exited, { code: 0, signal: null });
      assert.ok(performance.now() - started < 1500, 'the server did not end at end of input');
    });

    assert.deepEqual(errors, []);
    assert.equal(stderr(), '');

    // Every counted use went to the vault file.
    const vault = JSON.parse(await readFile(
      path.join(home, '.tarnwick_snippet_studio', 'vault.json'), 'utf8'));
    assert.equal(vault.find((snippet) => snippet.id === 'seed-docker-kill').usage_count, 43);
    assert.equal(vault.find((snippet) => snippet.id === savedId), undefined);
  });
