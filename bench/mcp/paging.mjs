// The cost of one page of the MCP server's lists on vaults of 1,000, 10,000 and 100,000
// snippets (bench/gen_vault.py): list_snippets (50 a page), prompts/list and resources/list,
// the first page and the median of the later pages reached by following nextCursor, for one
// binary or two side by side (NEW and OLD, interleaved page by page; every page of OLD must
// be byte for byte the page of NEW, or the run fails). Each figure is printed with the load
// average. Usage (from the repository root):
//
//   node bench/mcp/paging.mjs NEW [OLD] [--sizes 1000,10000,100000] [--pages 20]
import { spawn, spawnSync } from 'node:child_process';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { loadavg, tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : fallback;
};
const binaries = args.filter((arg, i) => !arg.startsWith('--') && !args[i - 1]?.startsWith('--'));
const sizes = option('--sizes', '1000,10000,100000').split(',').map(Number);
const pages = Number(option('--pages', 20));
const load = () => loadavg().map((x) => x.toFixed(2)).join(' ');

class LineClient {
  constructor(binary, env) {
    this.child = spawn(binary, ['mcp'], { env, stdio: ['pipe', 'pipe', 'ignore'] });
    this.buffer = '';
    this.waiting = new Map();
    this.nextId = 1;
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
          this.lastLine = line;
          resolve(message);
        }
      }
    });
  }

  request(method, params) {
    const id = this.nextId++;
    return new Promise((resolve) => {
      this.waiting.set(id, resolve);
      this.child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
    });
  }

  async start() {
    await this.request('initialize', {
      protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'paging', version: '1' },
    });
    this.child.stdin.write(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }) + '\n');
  }

  close() {
    this.child.stdin.end();
    this.child.kill();
  }
}

// One list walked a page at a time: each call returns [milliseconds, next cursor].
const lists = {
  list_snippets: async (client, cursor) => {
    const answer = await client.request('tools/call', {
      name: 'list_snippets', arguments: cursor ? { cursor } : {},
    });
    if (!answer.result || answer.result.isError) throw new Error(JSON.stringify(answer).slice(0, 300));
    return answer.result.structuredContent?.nextCursor;
  },
  'prompts/list': async (client, cursor) => {
    const answer = await client.request('prompts/list', cursor ? { cursor } : {});
    if (!answer.result) throw new Error(JSON.stringify(answer).slice(0, 300));
    return answer.result.nextCursor;
  },
  'resources/list': async (client, cursor) => {
    const answer = await client.request('resources/list', cursor ? { cursor } : {});
    if (!answer.result) throw new Error(JSON.stringify(answer).slice(0, 300));
    return answer.result.nextCursor;
  },
};

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function main() {
  const work = await mkdtemp(path.join(tmpdir(), 'tarnwick-paging-bench-'));
  try {
    console.log(`load average before: ${load()}`);
    for (const size of sizes) {
      const clients = [];
      for (const [i, binary] of binaries.entries()) {
        const home = path.join(work, `home-${size}-${i}`);
        const data = path.join(home, '.tarnwick_snippet_studio');
        await mkdir(data, { recursive: true });
        const made = spawnSync('python3', [path.join(here, '..', 'gen_vault.py'), String(size),
          path.join(data, 'vault.json')]);
        if (made.status !== 0) throw new Error(`gen_vault.py failed: ${made.stderr}`);
        const client = new LineClient(path.resolve(binary), { HOME: home, PATH: process.env.PATH });
        await client.start();
        clients.push([i === 0 ? 'new' : 'old', client]);
      }
      console.log(`\n${size} snippets (load ${load()})`);
      for (const [name, walk] of Object.entries(lists)) {
        const times = clients.map(() => []);
        const cursors = clients.map(() => undefined);
        const answers = clients.map(() => '');
        for (let page = 0; page < pages; page++) {
          for (const [c, [, client]] of clients.entries()) {
            if (page > 0 && cursors[c] === undefined) continue;
            const began = performance.now();
            cursors[c] = await walk(client, cursors[c]);
            times[c].push(performance.now() - began);
            answers[c] = client.lastLine;
          }
          // The two did the same work only when they answered the same bytes.
          if (clients.length === 2 && answers[0] !== answers[1]) {
            throw new Error(`${name} page ${page + 1}: the answers differ:\n${answers[0].slice(0, 300)}` +
              `\n${answers[1].slice(0, 300)}`);
          }
        }
        if (clients.length === 2) console.log(`  ${name}: every page the same bytes from both`);
        for (const [c, [label]] of clients.entries()) {
          const later = times[c].slice(1);
          console.log(`  ${label} ${name.padEnd(15)} first ${times[c][0].toFixed(2)} ms, later ` +
            `${later.length ? median(later).toFixed(2) : '-'} ms (median of ${later.length}; ` +
            `load ${load()})`);
        }
      }
      for (const [, client] of clients) client.close();
    }
  } finally {
    await rm(work, { recursive: true, force: true });
  }
}

await main();
