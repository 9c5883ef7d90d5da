#!/usr/bin/env python3
"""Runs an interactive shell on a new pseudo-terminal and types lines into it as a person
would: each line of standard input is typed, a tab in it pressed as the Tab key (the driver
waits for the shell to finish answering it), then Enter; the next line is typed once the
prompt is shown again. The first line is typed when the shell has gone quiet after starting,
so it can set the prompt. At the end of input the shell is told to exit.

Usage: type_in_shell.py SCREEN_FILE PROMPT -- SHELL [ARG]... <lines
Everything the terminal showed is written to SCREEN_FILE. Exits 0, or 99 when a prompt
never came."""
import os
import select
import sys
import time


def read_until(master, screen, done, limit=30.0):
    """Reads the terminal until done(screen) holds or `limit` seconds passed."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if done(screen):
            return screen, True
        ready, _, _ = select.select([master], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                return screen, done(screen)
            if not chunk:
                return screen, done(screen)
            screen += chunk
    return screen, done(screen)


def quiet(master, screen, gap=0.6, limit=15.0):
    """Reads until the terminal shows nothing new for `gap` seconds."""
    deadline = time.monotonic() + limit
    last = time.monotonic()
    while time.monotonic() < deadline and time.monotonic() - last < gap:
        ready, _, _ = select.select([master], [], [], 0.05)
        if ready:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            screen += chunk
            last = time.monotonic()
    return screen


def main():
    split = sys.argv.index("--")
    screen_file, prompt = sys.argv[1], sys.argv[2].encode()
    command = sys.argv[split + 1:]
    lines = sys.stdin.read().splitlines()
    pid, master = os.forkpty()
    if pid == 0:
        os.execvp(command[0], command)
    screen = quiet(master, b"", gap=1.0)
    ok = True
    for line in lines:
        seen = screen.count(prompt)
        parts = line.split("\t")
        for part in parts[:-1]:
            os.write(master, part.encode() + b"\t")
            screen = quiet(master, screen)
        os.write(master, parts[-1].encode() + b"\r")
        screen, ok = read_until(master, screen, lambda s: s.count(prompt) > seen)
        if not ok:
            break
    os.write(master, b"exit\r")
    screen, _ = read_until(master, screen, lambda s: False, limit=3.0)
    try:
        os.kill(pid, 9)
    except ProcessLookupError:
        pass
    os.waitpid(pid, 0)
    with open(screen_file, "wb") as out:
        out.write(screen)
    if not ok:
        sys.stderr.write("the prompt %r never came back; terminal: %r\n" % (prompt, screen[-400:]))
        sys.exit(99)


main()
