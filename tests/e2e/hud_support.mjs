// Starting the real binary's Web HUD on a free port, and talking to it over raw sockets.
import { spawn } from 'node:child_process';
import { accessSync, constants, mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';

export const binary = process.env.TARNWICK_BINARY;
if (!binary) throw new Error('set TARNWICK_BINARY to the built tarnwick-snippet');

export const bannerFor = (port) =>
  `\x1b[1;32m[TARNWICK SNIPPET STUDIO]\x1b[0m Web HUD Live: \x1b[1;36mhttp://127.0.0.1:${port}\x1b[0m\n`;

/**
 * Runs `tarnwick-snippet ui --port 0 ...extraArgs` with HOME at a fresh directory. `wrapper`
 * is a command line that runs the binary (`['prlimit', '--nofile=128:128']`) and execs it, so
 * that the child's pid stays the server's; `port` replaces the 0.
 */
export async function startHud(extraArgs = [], { home, wrapper = [], port: wanted = 0, env = {} } = {}) {
  const ownHome = home ?? mkdtempSync(path.join(tmpdir(), 'tarnwick-hud-'));
  const command = [...wrapper, binary, 'ui', '--port', String(wanted), ...extraArgs];
  const child = spawn(command[0], command.slice(1), {
    env: { PATH: process.env.PATH, HOME: ownHome, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stderr.on('data', (data) => { stderr += data; });
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no banner; stderr: ${stderr}`)), 10000);
    child.stdout.on('data', (data) => {
      stdout += data;
      const match = /http:\/\/127\.0\.0\.1:(\d+)(?:\x1b\[0m)?\n/.exec(stdout);
      if (match) {
        clearTimeout(timer);
        resolve(Number(match[1]));
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`ui exited with ${code}; stderr: ${stderr}`));
    });
  });
  return {
    port,
    home: ownHome,
    child,
    output: () => ({ stdout, stderr }),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        await exited;
      }
      if (!home) rmSync(ownHome, { recursive: true, force: true });
    },
  };
}

/** Runs the binary to completion; resolves with its exit status and output. */
export function runBinary(args, home) {
  return new Promise((resolve) => {
    const child = spawn(binary, args, {
      env: { PATH: process.env.PATH, HOME: home },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (data) => { stdout += data; });
    child.stderr.on('data', (data) => { stderr += data; });
    child.on('exit', (status) => resolve({ status, stdout, stderr }));
  });
}

/**
 * Sends `parts` (strings or Buffers) over one connection, waiting `pauseMs` between them,
 * then ends the sending side when `endAfter` is set. Resolves with every byte received
 * until the server closed.
 */
export function exchange(port, parts, { pauseMs = 0, endAfter = false } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    const received = [];
    socket.on('data', (data) => received.push(data));
    socket.on('error', reject);
    socket.on('close', () => resolve(Buffer.concat(received)));
    socket.on('connect', async () => {
      for (let i = 0; i < parts.length; i++) {
        if (i > 0 && pauseMs > 0) await new Promise((r) => setTimeout(r, pauseMs));
        socket.write(parts[i]);
      }
      if (endAfter) socket.end();
    });
  });
}

/** Splits a reply into its head (status line and header lines) and its body. */
export function parseReply(bytes) {
  const text = bytes.toString('latin1');
  const end = text.indexOf('\r\n\r\n');
  if (end < 0) return { status: null, headers: [], head: text, body: Buffer.alloc(0) };
  const lines = text.slice(0, end).split('\r\n');
  return {
    status: lines[0].replace(/^HTTP\/1\.1 /, ''),
    head: text.slice(0, end + 4),
    headers: lines.slice(1),
    body: bytes.subarray(end + 4),
  };
}

/** Sends one request built from its parts; Content-Length is added for a body. */
export async function request(port, method, target, { body, headers = [] } = {}) {
  const payload = body === undefined ? Buffer.alloc(0) : Buffer.from(body);
  const lines = [`${method} ${target} HTTP/1.1`, `Host: 127.0.0.1:${port}`, ...headers];
  if (body !== undefined) lines.push(`Content-Length: ${payload.length}`);
  const head = Buffer.from(lines.join('\r\n') + '\r\n\r\n');
  const reply = parseReply(await exchange(port, [Buffer.concat([head, payload])]));
  return { ...reply, text: reply.body.toString('utf8') };
}

/** The chromium to drive: CHROMIUM_PATH, else the first chromium on the PATH. */
export function findChromium() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // Not here; keep looking.
      }
    }
  }
  throw new Error('chromium not found: install it or set CHROMIUM_PATH');
}
