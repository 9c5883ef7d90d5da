// MCP round trips through pipes: start-up to the `initialize` answer, and sequential search
// calls on a store of N entries, for tarnwick-snippet's server and for the MCP project's own
// Node.js memory server, as the point of comparison. Usage (from the repository root):
//
//   (cd bench/mcp && npm ci)        # the comparison server, once
//   node bench/mcp/driver.mjs build/release/tarnwick-snippet [--calls 1000] [--entries 1000]
//       [--starts 20] [--only tarnwick|memory] [--read-only-vault]
//
// Each server also answers the same number of searches that match nothing (the scan without
// any use to count, hence without a save).
// --read-only-vault makes the vault's directory read-only so that every save fails at once
// (for root, whom permissions do not stop, the directory is also made immutable with
// chattr): the difference to a normal run is what the per-call save costs.
import { spawn, spawnSync } from 'node:child_process';
import { chmod, mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : fallback;
};
const binary = args.find((arg, i) => !arg.startsWith('--') && !args[i - 1]?.startsWith('--'));
const calls = Number(option('--calls', 1000));
const entries = Number(option('--entries', 1000));
const starts = Number(option('--starts', 20));
const only = option('--only', null);
const readOnlyVault = args.includes('--read-only-vault');

const verbs = ['kill', 'restart', 'deploy', 'retry', 'cache', 'parse', 'backup', 'rotate'];
const nouns = ['docker container', 'postgres table', 'git branch', 'http request',
  'redis key', 'log file', 'tls cert', 'cron job', 'python venv', 'nginx site'];
const languages = ['bash', 'sql', 'python', 'typescript', 'http'];
const queries = ['docker', 'retry http', 'postgres', 'log file', 'git', 'deploy nginx',
  'cache redis', 'cert'];

function entry(i) {
  const verb = verbs[i % verbs.length];
  const noun = nouns[Math.floor(i / verbs.length) % nouns.length];
  return {
    title: `${verb} ${noun} ${i}`,
    code: `# ${verb} the ${noun}\nrun --${verb} "${noun}" --id ${i} {{target}}\necho done`,
    language: languages[i % languages.length],
    tags: [verb, noun.split(' ')[0], `t${i % 50}`],
    description: `How to ${verb} a ${noun} without downtime (variant ${i})`,
  };
}

function vaultText(count) {
  const snippets = [];
  for (let i = 0; i < count; i++) {
    const e = entry(i);
    snippets.push({
      id: `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`,
      title: e.title, code: e.code, language: e.language, tags: e.tags,
      description: e.description, is_template: true, variables: ['target'],
      usage_count: i % 97, created_at: '2026-11-05T00:00:00Z', updated_at: '2026-11-05T00:00:00Z',
    });
  }
  return JSON.stringify(snippets, null, 2);
}

function memoryText(count) {
  const lines = [];
  for (let i = 0; i < count; i++) {
    const e = entry(i);
    lines.push(JSON.stringify({
      type: 'entity', name: e.title, entityType: e.language,
      observations: [e.description, e.code, ...e.tags],
    }));
  }
  return lines.join('\n') + '\n';
}

function setImmutable(dir, on) {
  const done = spawnSync('chattr', [on ? '+i' : '-i', dir], { stdio: 'inherit' });
  if (done.status !== 0) throw new Error(`chattr failed on ${dir}`);
}

// One server process spoken to line by line: each request waits for its answer.
class LineClient {
  constructor(command, argv, env) {
    this.child = spawn(command, argv, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.buffer = '';
    this.waiting = new Map();
    this.nextId = 1;
    this.stderr = '';
    this.child.stderr.on('data', (chunk) => { this.stderr += chunk; });
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (chunk) => {
      this.buffer += chunk;
      let lf;
      while ((lf = this.buffer.indexOf('\n')) >= 0) {
        const line = this.buffer.slice(0, lf);
        this.buffer = this.buffer.slice(lf + 1);
        if (line.trim() === '') continue;
        const message = JSON.parse(line);
        const resolve = this.waiting.get(message.id);
        if (resolve) {
          this.waiting.delete(message.id);
          resolve(message);
        }
      }
    });
    this.exited = new Promise((resolve) => this.child.once('exit', resolve));
  }

  request(method, params) {
    const id = this.nextId++;
    return new Promise((resolve) => {
      this.waiting.set(id, resolve);
      this.child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
    });
  }

  notify(method) {
    this.child.stdin.write(JSON.stringify({ jsonrpc: '2.0', method }) + '\n');
  }

  async close() {
    this.child.stdin.end();
    await this.exited;
  }
}

const initializeParams = {
  protocolVersion: '2024-11-05', capabilities: {}, clientInfo: { name: 'bench', version: '1' },
};

async function measure(name, startServer, tool, argumentsFor) {
  const startTimes = [];
  for (let i = 0; i < starts; i++) {
    const began = performance.now();
    const client = startServer();
    const answer = await client.request('initialize', initializeParams);
    startTimes.push(performance.now() - began);
    if (!answer.result) throw new Error(`${name}: initialize failed: ${JSON.stringify(answer)}`);
    await client.close();
  }
  startTimes.sort((a, b) => a - b);

  const client = startServer();
  await client.request('initialize', initializeParams);
  client.notify('notifications/initialized');
  // A few calls to warm up before the clock starts.
  for (let i = 0; i < 10; i++) {
    await client.request('tools/call', { name: tool, arguments: argumentsFor(i) });
  }
  const began = performance.now();
  let answerBytes = 0;
  for (let i = 0; i < calls; i++) {
    const answer = await client.request('tools/call', { name: tool, arguments: argumentsFor(i) });
    if (!answer.result) throw new Error(`${name}: call failed: ${JSON.stringify(answer)}`);
    answerBytes += answer.result.content[0].text.length;
  }
  const seconds = (performance.now() - began) / 1000;
  // The same scan with queries that match nothing: no uses to count, so no save.
  const unmatchedBegan = performance.now();
  for (let i = 0; i < calls; i++) {
    await client.request('tools/call', { name: tool, arguments: { query: `zq${i % 8}x` } });
  }
  const unmatchedSeconds = (performance.now() - unmatchedBegan) / 1000;
  await client.close();
  if (client.stderr && name === 'tarnwick') throw new Error(`stderr: ${client.stderr}`);
  const result = {
    name,
    startup_median_ms: startTimes[Math.floor(starts / 2)],
    startup_min_ms: startTimes[0],
    calls_per_second: calls / seconds,
    mean_call_ms: (seconds * 1000) / calls,
    mean_answer_chars: Math.round(answerBytes / calls),
    unmatched_mean_call_ms: (unmatchedSeconds * 1000) / calls,
  };
  console.log(JSON.stringify(result));
  return result;
}

async function main() {
  const work = await mkdtemp(path.join(tmpdir(), 'tarnwick-mcp-bench-'));
  const results = {};
  try {
    if (only !== 'memory') {
      if (!binary) throw new Error('usage: driver.mjs <tarnwick-snippet binary> [options]');
      const dataDir = path.join(work, 'home', '.tarnwick_snippet_studio');
      await mkdir(dataDir, { recursive: true });
      const vaultPath = path.join(dataDir, 'vault.json');
      await writeFile(vaultPath, vaultText(entries));
      if (readOnlyVault) {
        // The lock file must exist already: it cannot be created in the locked directory.
        await writeFile(path.join(dataDir, 'vault.json.lock'), '');
        await chmod(dataDir, 0o555);
        if (process.getuid?.() === 0) setImmutable(dataDir, true);
      }
      const env = { HOME: path.join(work, 'home'), PATH: process.env.PATH };
      try {
        results.tarnwick = await measure('tarnwick',
          () => new LineClient(path.resolve(binary), ['mcp'], env),
          'search_snippets', (i) => ({ query: queries[i % queries.length] }));
      } finally {
        if (readOnlyVault) {
          if (process.getuid?.() === 0) setImmutable(dataDir, false);
          await chmod(dataDir, 0o755);
        }
      }
    }
    if (only !== 'tarnwick') {
      const memoryPath = path.join(work, 'memory.jsonl');
      await writeFile(memoryPath, memoryText(entries));
      const server = path.join(here, 'node_modules', '@modelcontextprotocol', 'server-memory',
        'dist', 'index.js');
      const env = { HOME: work, PATH: process.env.PATH, MEMORY_FILE_PATH: memoryPath };
      results.memory = await measure('memory',
        () => new LineClient(process.execPath, [server], env),
        'search_nodes', (i) => ({ query: queries[i % queries.length] }));
    }
    if (results.tarnwick && results.memory) {
      console.log(JSON.stringify({
        calls_ratio_tarnwick_over_memory:
          results.tarnwick.calls_per_second / results.memory.calls_per_second,
        startup_ratio_memory_over_tarnwick:
          results.memory.startup_median_ms / results.tarnwick.startup_median_ms,
      }));
    }
  } finally {
    await rm(work, { recursive: true, force: true });
  }
}

await main();
