// The Web HUD's memory under a flood of request bodies: 200 connections each announce a
// body of 1 MiB and send all of it but the last byte, so that none completes. The bodies
// share one budget of 64 MiB: the connections past it are answered 503 and nothing of
// theirs is kept, the server's peak size stays near the budget, and once the flood has
// closed the memory goes back to the system. With a sanitizer build (whose allocator keeps
// freed memory in quarantine) only the refusals and the service are checked.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import { after, before, test } from 'node:test';

import { binary, request, startHud } from './hud_support.mjs';

const kConnections = 200;
const kBodyBytes = 1024 * 1024;
const kBudgetBytes = 64 * 1024 * 1024;
const sanitized = readFileSync(binary).includes('__asan_init');

let hud;

before(async () => {
  hud = await startHud();
});

after(async () => {
  await hud?.stop();
});

/** A field of /proc/PID/status in bytes (VmRSS, VmHWM). */
function memory(pid, field) {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith(`${field}:`));
  return Number(line.split(/\s+/)[1]) * 1024;
}

/**
 * Opens a connection that sends a PUT head announcing kBodyBytes and then all but the last
 * byte. Resolves once everything is written or the server answered, with the socket and what
 * came back so far (a getter).
 */
function floodOne(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    const received = [];
    let settled = false;
    const done = () => {
      if (settled) return;
      settled = true;
      resolve({ socket, reply: () => Buffer.concat(received).toString('latin1') });
    };
    socket.on('data', (data) => {
      received.push(data);
      done();
    });
    socket.on('error', done);
    socket.on('close', done);
    socket.on('connect', () => {
      const head = `PUT /api/snippets/seed-git-undo HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n` +
        `Content-Type: application/json\r\nContent-Length: ${kBodyBytes}\r\n\r\n`;
      socket.write(head);
      socket.write(Buffer.alloc(kBodyBytes - 1, 0x20), done);
    });
  });
}

test('bodies share one budget, refusals keep nothing, and memory goes back after the flood', { timeout: 60000 }, async () => {
  const { port, child, home } = hud;
  const vaultPath = `${home}/.tarnwick_snippet_studio/vault.json`;
  const vaultBefore = readFileSync(vaultPath, 'utf8');
  // Warm up: the page and a list, so that the baseline holds what serving costs anyway.
  assert.equal((await request(port, 'GET', '/')).status, '200 OK');
  assert.equal((await request(port, 'GET', '/api/snippets')).status, '200 OK');
  const baseline = memory(child.pid, 'VmRSS');

  const flood = await Promise.all(Array.from({ length: kConnections }, () => floodOne(port)));
  // Give the server a moment to take in what was written.
  await new Promise((resolve) => setTimeout(resolve, 500));
  const busy = flood.filter((c) => c.reply().startsWith('HTTP/1.1 503 Service Unavailable'));
  const unanswered = flood.filter((c) => c.reply() === '');
  // At most the budget's worth of bodies is taken in; every other one is refused.
  assert.ok(unanswered.length <= kBudgetBytes / kBodyBytes, `${unanswered.length} bodies held`);
  assert.ok(busy.length >= kConnections - kBudgetBytes / kBodyBytes, `${busy.length} refused`);
  assert.equal(busy.length + unanswered.length, kConnections);
  // The server still answers while the flood holds its budget.
  const during = await request(port, 'GET', '/api/snippets');
  assert.equal(during.status, '200 OK');
  const peak = memory(child.pid, 'VmHWM');

  for (const { socket } of flood) socket.destroy();
  // The sweep hands freed memory back within a second or two of the crowd leaving.
  await new Promise((resolve) => setTimeout(resolve, 3000));
  const afterwards = memory(child.pid, 'VmRSS');
  assert.equal(readFileSync(vaultPath, 'utf8'), vaultBefore, 'nothing of the flood was stored');
  assert.equal((await request(port, 'GET', '/api/snippets')).status, '200 OK');
  if (sanitized) return;
  const mib = (bytes) => `${(bytes / 1048576).toFixed(1)} MiB`;
  // Without the budget the flood would take 200 MiB; with it the bodies take 64 MiB.
  assert.ok(peak - baseline < kBudgetBytes + 48 * 1048576,
    `peak ${mib(peak)} against ${mib(baseline)} before the flood`);
  assert.ok(afterwards - baseline < 24 * 1048576,
    `${mib(afterwards)} after the flood against ${mib(baseline)} before`);
});
