// The MCP server's live updates and completions at the newest protocol version, through the
// official SDK client: the console, run as its own process on the same vault, adds a
// template while a session runs, and the session hears of it; prompt arguments and snippet
// ids are completed. Starts the binary from TARNWICK_BINARY in a bare environment whose HOME
// is a fresh directory holding the vault.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import {
  PromptListChangedNotificationSchema, ResourceListChangedNotificationSchema,
} from '@modelcontextprotocol/sdk/types.js';

const binary = process.env.TARNWICK_BINARY;
const skip = !binary && 'TARNWICK_BINARY is not set';
const run = promisify(execFile);

function environment(home) {
  return { HOME: home, PATH: process.env.PATH ?? '/usr/bin:/bin' };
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

test('an SDK client at the newest version hears of changes and gets completions', { skip }, async (t) => {
  const home = await mkdtemp(path.join(tmpdir(), 'tarnwick-mcp-live-'));
  t.after(() => rm(home, { recursive: true, force: true }));
  const transport = new StdioClientTransport({
    command: binary, args: ['mcp'], env: environment(home), stderr: 'pipe',
  });
  const client = new Client({ name: 'tarnwick-e2e', version: '1.0.0' });
  const errors = [];
  client.onerror = (error) => errors.push(error);
  await client.connect(transport);
  t.after(() => client.close());

  await t.test('declares list changes and completions', () => {
    const capabilities = client.getServerCapabilities();
    assert.deepEqual(capabilities.prompts, { listChanged: true });
    assert.deepEqual(capabilities.resources, { listChanged: true });
    assert.deepEqual(capabilities.completions, {});
  });

  let greet = '';
  await t.test('is told within 2 s when the console adds a template', async () => {
    // The session has read the vault before the console changes it.
    assert.equal((await client.listPrompts()).prompts.length, 2);
    const prompts = arrival(client, PromptListChangedNotificationSchema, 2000);
    const resources = arrival(client, ResourceListChangedNotificationSchema, 2000);
    const added = await run(binary, ['add', '--title', 'Greet someone', '--code', 'echo hi {{who}}'],
      { env: environment(home) });
    assert.equal(added.stderr, '');
    await Promise.all([prompts, resources]);
    const names = (await client.listPrompts()).prompts.map((prompt) => prompt.name);
    // Named by its title and the start of its id, which add printed.
    const id = added.stdout.match(/ID: (\S+)/)[1];
    greet = `greet-someone-${id.slice(0, 8)}`;
    assert.ok(names.includes(greet), names.join(' '));
  });

  await t.test('completes a prompt argument and a snippet id', async () => {
    const argument = await client.complete({
      ref: { type: 'ref/prompt', name: greet }, argument: { name: 'who', value: '' },
    });
    assert.deepEqual(argument.completion, { values: [], total: 0, hasMore: false });
    const id = await client.complete({
      ref: { type: 'ref/resource', uri: 'snippet:///{id}' }, argument: { name: 'id', value: 'seed-p' },
    });
    assert.deepEqual(id.completion, { values: ['seed-py-retry'], total: 1, hasMore: false });
    await assert.rejects(client.complete({
      ref: { type: 'ref/prompt', name: 'no-such-prompt' }, argument: { name: 'x', value: '' },
    }), (error) => {
      assert.equal(error.code, -32602);
      assert.match(error.message, /Unknown prompt: no-such-prompt/);
      return true;
    });
  });

  await t.test('reports no protocol errors', () => {
    assert.deepEqual(errors, []);
  });
});
