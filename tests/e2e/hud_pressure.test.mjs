// The Web HUD short of descriptors: run under a limit of 128 open files, it keeps serving
// real requests while a flood of connections that never send anything is held against it,
// without spinning, and every change it acknowledges during the flood is saved.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { request, startHud } from './hud_support.mjs';

const kIdleConnections = 400;
const kClockTicks = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));

let hud;

before(async () => {
  hud = await startHud([], { wrapper: ['prlimit', '--nofile=128:128'] });
});

after(async () => {
  await hud?.stop();
});

/** Processor time the server has used so far, in seconds (user and system). */
function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / kClockTicks;
}

/**
 * Holds `count` connections that send nothing; each one the server closes is opened again
 * at once, so the flood stays at full strength. Resolves once all are connected.
 */
async function holdIdleConnections(port, count) {
  const sockets = new Set();
  let flooding = true;
  let reopened = 0;
  const open = () => new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    sockets.add(socket);
    socket.on('error', () => {});
    socket.once('connect', resolve);
    socket.once('close', () => {
      sockets.delete(socket);
      resolve();
      if (flooding) {
        reopened += 1;
        open();
      }
    });
  });
  await Promise.all(Array.from({ length: count }, open));
  return {
    reopened: () => reopened,
    stop() {
      flooding = false;
      for (const socket of sockets) socket.destroy();
    },
  };
}

test('400 idle connections deny nobody, cost little, and lose no acknowledged change', { timeout: 30000 }, async (t) => {
  const { port, child, home } = hud;
  const flood = await holdIdleConnections(port, kIdleConnections);
  const startCpu = cpuSeconds(child.pid);
  const startTime = performance.now();

  const timed = async (method, target, options) => {
    const sent = performance.now();
    const reply = await request(port, method, target, options);
    return { ...reply, seconds: (performance.now() - sent) / 1000 };
  };
  const search = await timed('GET', '/api/search?q=x');
  const posts = await Promise.all(Array.from({ length: 8 }, (_, i) =>
    timed('POST', '/api/snippets', { body: JSON.stringify({ title: `during the flood ${i}` }) })));
  // Measure the flood over at least 1.5 s, the requests included.
  const rest = 1500 - (performance.now() - startTime);
  if (rest > 0) await new Promise((resolve) => setTimeout(resolve, rest));
  const cores = (cpuSeconds(child.pid) - startCpu) / ((performance.now() - startTime) / 1000);
  const reopened = flood.reopened();
  flood.stop();
  t.diagnostic(`search answered in ${search.seconds.toFixed(3)} s; server used ${cores.toFixed(2)} cores; ` +
    `${reopened} idle connections shed and reopened`);

  assert.equal(search.status, '200 OK');
  assert.ok(search.seconds < 2, `the search was answered after ${search.seconds} s`);
  assert.ok(Array.isArray(JSON.parse(search.text)));
  assert.ok(reopened > 0, 'the server shed none of the idle connections');
  assert.ok(cores < 0.5, `the server used ${cores.toFixed(2)} cores during the flood`);

  const acknowledged = [];
  for (const post of posts) {
    assert.equal(post.status, '200 OK', post.text);
    assert.ok(post.seconds < 2, `a save was answered after ${post.seconds} s`);
    acknowledged.push(JSON.parse(post.text).id);
  }
  const dataDirectory = path.join(home, '.tarnwick_snippet_studio');
  const onDisk = JSON.parse(readFileSync(path.join(dataDirectory, 'vault.json'), 'utf8'));
  const storedIds = new Set(onDisk.map((snippet) => snippet.id));
  for (const id of acknowledged) assert.ok(storedIds.has(id), `${id} is not in the vault`);
  const listed = JSON.parse((await request(port, 'GET', '/api/snippets')).text);
  assert.equal(listed.length, onDisk.length);
  // Nothing was taken for unreadable and moved aside.
  assert.deepEqual(readdirSync(dataDirectory).filter((name) => name.includes('refused')), []);
});
