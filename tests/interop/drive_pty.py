#!/usr/bin/env python3
"""Runs a command on a new pseudo-terminal (its controlling terminal, so /dev/tty is the
pty), answers each expected prompt, and prints what the command wrote to standard output
(a pipe, as a shell key binding reads it). Exits with the command's status.

Usage: drive_pty.py STDOUT_FILE PROMPT ANSWER [PROMPT ANSWER]... -- COMMAND...
The terminal's text is written to STDOUT_FILE.tty for the caller to check."""
import os
import select
import sys
import time


def main():
    split = sys.argv.index("--")
    out_file = sys.argv[1]
    pairs = sys.argv[2:split]
    command = sys.argv[split + 1:]
    dialogue = list(zip(pairs[0::2], pairs[1::2]))

    read_end, write_end = os.pipe()
    pid, master = os.forkpty()
    if pid == 0:
        os.close(read_end)
        os.dup2(write_end, 1)
        os.execvp(command[0], command)
    os.close(write_end)
    screen = b""
    output = b""
    deadline = time.monotonic() + 60
    open_fds = {master, read_end}
    while open_fds and time.monotonic() < deadline:
        ready, _, _ = select.select(list(open_fds), [], [], 0.2)
        for fd in ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                open_fds.discard(fd)
                continue
            if fd == master:
                screen += chunk
            else:
                output += chunk
        while dialogue and dialogue[0][0].encode() in screen:
            prompt, answer = dialogue.pop(0)
            # Only what follows the prompt may match the next one.
            screen = screen.split(prompt.encode(), 1)[1]
            with open(out_file + ".tty", "ab") as log:
                log.write(prompt.encode() + b"|")
            os.write(master, answer.encode() + b"\r")
    _, status = os.waitpid(pid, 0)
    with open(out_file, "wb") as out:
        out.write(output)
    if dialogue:
        sys.stderr.write("prompts never shown: %r\nterminal: %r\n" % (dialogue, screen))
        sys.exit(99)
    sys.exit(os.waitstatus_to_exitcode(status))


main()
