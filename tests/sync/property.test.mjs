// Three machines (three data directories: two by HOME, one by LOCALAPPDATA) share one bare
// repository on disk. A few hundred random operations (add, edit, delete, use) run on random
// machines, interleaved with random syncs (some of them two at once, or at once with a use
// on the same machine); then rounds of syncs until the machines agree.
// Afterwards all three vaults are the same bytes, every snippet added anywhere and never
// deleted is there, every edit that nobody replaced knowingly is there (in place or in a
// conflict copy), and every use of a snippet that was never deleted is counted. Some syncs
// are killed on the way (see stopSteps); what they did counts once all the same.
//
// The binary is TARNWICK_BINARY; SYNC_PROPERTY_SEED picks another sequence of operations and
// SYNC_PROPERTY_STEPS another length. With SYNC_PROPERTY_ENCRYPT=1 the remote is encrypted: the
// first machine makes the key, the others take it from `sync key export`, and the remote
// must end holding the sealed vault alone, with none of the vault's texts in any commit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const binary = process.env.TARNWICK_BINARY ?? 'build/dev/tarnwick-snippet';
const seed = Number(process.env.SYNC_PROPERTY_SEED ?? 20261220);
const steps = Number(process.env.SYNC_PROPERTY_STEPS ?? 260);
const encrypted = process.env.SYNC_PROPERTY_ENCRYPT === '1';
const kCopySuffix = ' (conflict copy)';

// A small seeded generator (mulberry32), so that a failing sequence can be run again.
function generator(state) {
  return () => {
    state = (state + 0x6d2b79f5) | 0;
    let t = Math.imul(state ^ (state >>> 15), 1 | state);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// A title without the marks that conflicts added.
function original(title) {
  while (title.endsWith(kCopySuffix)) title = title.slice(0, -kCopySuffix.length);
  return title;
}

test(`three machines that sync in any order agree and lose nothing (seed ${seed}${
  encrypted ? ', encrypted remote' : ''})`, async (t) => {
  const root = mkdtempSync(path.join(tmpdir(), 'tarnwick-sync-'));
  try {
    const remote = path.join(root, 'remote.git');
    execFileSync('git', ['init', '--quiet', '--bare', remote]);
    const machines = [0, 1, 2].map((n) => {
      const base = path.join(root, `machine-${n}`);
      mkdirSync(base);
      const env = { PATH: process.env.PATH ?? '/usr/bin:/bin', NO_COLOR: '1' };
      if (n === 2) {
        env.LOCALAPPDATA = base;
        env.HOME = path.join(root, 'unused-home');
      } else {
        env.HOME = base;
      }
      return { n, env, vault: path.join(base, '.tarnwick_snippet_studio', 'vault.json') };
    });
    const run = (machine, args) => {
      const ran = spawnSync(binary, args, { env: machine.env, encoding: 'utf8' });
      assert.equal(ran.status, 0,
        `machine ${machine.n}: ${args.join(' ')} (seed ${seed}):\n${ran.stdout}${ran.stderr}`);
      return ran.stdout;
    };
    // Two commands at once, to race two syncs against the remote, or a sync against a
    // change of the vault it is merging into.
    let retried = 0;     // Syncs that lost a race and merged again.
    let overlapped = 0;  // Syncs that met a change of their own vault.
    let killed = 0;      // Syncs killed on the way.
    // The steps a sync can be killed at. Not inside the local save ("before-save"): a change
    // made after that kill and before the next sync cannot be told from one made after a
    // save that went through.
    const stopSteps = ['before-push', 'after-push', 'after-save', 'after-base'];
    const runTogether = async (jobs) => {
      const ended = await Promise.all(jobs.map(([machine, args]) => new Promise((done) => {
        const child = spawn(binary, args, { env: machine.env });
        let said = '';
        child.stdout.on('data', (chunk) => { said += chunk; });
        child.stderr.on('data', (chunk) => { said += chunk; });
        child.on('close', (status) => done({ machine, args, status, said }));
      })));
      for (const { machine, args, status, said } of ended) {
        if (said.includes('merged again')) ++retried;
        if (said.includes('changed here while it synced')) ++overlapped;
        assert.equal(status, 0, `machine ${machine.n}: ${args.join(' ')} (seed ${seed}):\n${said}`);
      }
    };
    const vaultOf = (machine) => JSON.parse(readFileSync(machine.vault, 'utf8'));

    if (encrypted) {
      const keyFile = path.join(root, 'sync.key');
      run(machines[0], ['sync', 'init', '--encrypt', remote]);
      run(machines[0], ['sync', 'key', 'export', keyFile]);
      for (const machine of machines.slice(1)) {
        run(machine, ['sync', 'init', '--key', keyFile, remote]);
      }
    } else {
      for (const machine of machines) run(machine, ['sync', 'init', remote]);
    }
    const uses = new Map();  // id -> the count every machine must end with.
    for (const s of vaultOf(machines[0])) uses.set(s.id, s.usage_count);
    const added = new Set(uses.keys());
    const deleted = new Set();
    const edits = [];             // { id, field, value }
    const replaced = new Set();   // Values that a machine saw and replaced or deleted.
    const random = generator(seed);
    const pick = (list) => list[Math.floor(random() * list.length)];
    let syncs = 0;

    for (let step = 0; step < steps; ++step) {
      const machine = pick(machines);
      const roll = random();
      if (roll < 0.18) {
        const out = run(machine, ['add', '-t', `title ${step}`, '-c', `echo ${step}`,
          '-d', `description ${step}`]);
        const id = /ID: ([0-9a-f-]{36})/.exec(out)[1];
        added.add(id);
        uses.set(id, 0);
        continue;
      }
      if (roll >= 0.8) {
        const together = random();
        if (together < 0.2) {
          const other = machines[(machine.n + 1 + Math.floor(random() * 2)) % 3];
          await runTogether([[machine, ['sync']], [other, ['sync']]]);
          syncs += 2;
        } else if (together < 0.3 && vaultOf(machine).length > 0) {
          const target = pick(vaultOf(machine));
          await runTogether([[machine, ['sync']], [machine, ['show', target.id]]]);
          if (uses.has(target.id)) uses.set(target.id, uses.get(target.id) + 1);
          ++syncs;
        } else if (together < 0.45) {
          // A sync killed at a step (a build with assertions stops there; a release build
          // runs it through): the machine goes on, and a later sync finishes it.
          const step = pick(stopSteps);
          const ran = spawnSync(binary, ['sync'],
            { env: { ...machine.env, TARNWICK_SYNC_STOP_AT: step }, encoding: 'utf8' });
          assert.ok(ran.status === 0 || ran.signal === 'SIGKILL',
            `machine ${machine.n}: sync stopped at ${step} (seed ${seed}):\n${ran.stdout}${ran.stderr}`);
          if (ran.signal === 'SIGKILL') ++killed;
          ++syncs;
        } else {
          run(machine, ['sync']);
          ++syncs;
        }
        continue;
      }
      const snippets = vaultOf(machine);
      if (snippets.length === 0) continue;
      const target = pick(snippets);
      if (roll < 0.5) {
        const field = random() < 0.6 ? 'title' : 'description';
        const value = `${field} edit ${step}`;
        replaced.add(field === 'title' ? original(target.title) : target.description);
        run(machine, ['edit', target.id, `--${field}`, value]);
        edits.push({ id: target.id, field, value });
      } else if (roll < 0.58) {
        replaced.add(original(target.title));
        replaced.add(target.description);
        deleted.add(target.id);
        run(machine, ['delete', target.id]);
      } else {
        run(machine, ['show', target.id]);
        if (uses.has(target.id)) uses.set(target.id, uses.get(target.id) + 1);
      }
    }

    // Rounds of syncs until every machine holds the same bytes: a machine's sync brings
    // what the others pushed before it, so two rounds suffice unless a round reorders.
    let rounds = 0;
    let texts;
    do {
      for (const machine of machines) run(machine, ['sync']);
      ++rounds;
      texts = machines.map((m) => readFileSync(m.vault, 'utf8'));
    } while (rounds < 5 && !texts.every((t) => t === texts[0]));
    assert.ok(texts.every((t) => t === texts[0]), `vaults differ after ${rounds} rounds`);
    assert.ok(syncs > 10, 'the random sequence synced too seldom to test anything');

    const final = JSON.parse(texts[0]);
    const copies = final.filter((s) => s.title.endsWith(kCopySuffix)).length;
    t.diagnostic(`${steps} steps, ${syncs} syncs, ${rounds} final rounds, ${final.length} ` +
      `snippets, ${copies} conflict copies, ${deleted.size} deleted, ${retried} syncs merged ` +
      `again, ${overlapped} met a change made meanwhile, ${killed} killed on the way`);
    const byId = new Map(final.map((s) => [s.id, s]));
    for (const id of added) {
      if (!deleted.has(id)) assert.ok(byId.has(id), `snippet ${id} was lost (seed ${seed})`);
    }
    for (const edit of edits) {
      if (replaced.has(edit.value)) continue;
      const found = edit.field === 'title'
        ? final.some((s) => original(s.title) === edit.value)
        : final.some((s) => s.description === edit.value);
      assert.ok(found, `the edit '${edit.value}' of ${edit.id} was lost (seed ${seed})`);
    }
    for (const [id, count] of uses) {
      if (deleted.has(id)) continue;
      assert.equal(byId.get(id).usage_count, count, `uses of ${id} (seed ${seed})`);
    }
    // The vault went out in its own form, and nothing else did.
    const tree = execFileSync('git', ['--git-dir', remote, 'ls-tree', '--name-only', 'main'],
      { encoding: 'utf8' });
    if (encrypted) {
      assert.equal(tree, 'vault.sealed\n');
      const history = execFileSync('git', ['--git-dir', remote, 'log', '-p', '--all', '--text'],
        { encoding: 'latin1', maxBuffer: 1 << 28 });
      for (const s of final) {
        assert.ok(!history.includes(s.title), `the title '${s.title}' is in the remote`);
        assert.ok(!history.includes(s.code), `the code of ${s.id} is in the remote`);
      }
    } else {
      assert.equal(tree, 'vault.json\n');
      const pushed = execFileSync('git', ['--git-dir', remote, 'show', 'main:vault.json'],
        { encoding: 'utf8' });
      assert.equal(pushed, texts[0]);
    }
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
