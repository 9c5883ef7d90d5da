#!/usr/bin/env python3
"""Types keys into a real interactive shell on a new pseudo-terminal and prints what the
terminal showed after them, with escape sequences taken out, as one text.

Usage: keys_in_shell.py SHELL SETUP KEYS...
SHELL is bash, zsh or fish; SETUP a file of shell code run at start-up (the shell reads no
start-up file of its own). Each KEYS argument is sent once the terminal has been quiet for a
moment; \\t (Tab), \\r (Enter), \\x01 (Ctrl-A) and the like are written as Python escapes.
The prompt is "READY> "; the shell's environment is the caller's."""
import os
import re
import select
import sys
import tempfile
import time

PROMPT = "READY> "


def shell_command(shell, setup, home):
    if shell == "bash":
        rc = os.path.join(home, "bashrc")
        with open(rc, "w") as f:
            f.write("PS1=%r\nsource %r\n" % (PROMPT, setup))
        return ["bash", "--noprofile", "--rcfile", rc, "-i"]
    if shell == "zsh":
        with open(os.path.join(home, ".zshrc"), "w") as f:
            f.write("PS1=%r\nHISTSIZE=100\nbindkey -e\nautoload -Uz compinit\n"
                    "compinit -u -d %r\nsource %r\n" % (PROMPT, os.path.join(home, "zcompdump"), setup))
        os.environ["ZDOTDIR"] = home
        return ["zsh", "-i"]
    if shell == "fish":
        init = ("function fish_prompt; printf %%s %r; end; function fish_greeting; end; "
                "source %r" % (PROMPT, setup))
        os.environ["XDG_CONFIG_HOME"] = os.path.join(home, "config")
        os.environ["XDG_DATA_HOME"] = os.path.join(home, "data")
        return ["fish", "--no-config", "-i", "-C", init]
    raise SystemExit("unknown shell " + shell)


def read_until_quiet(master, quiet=0.6, limit=15.0):
    out = b""
    start = time.monotonic()
    last = start
    while time.monotonic() - start < limit:
        ready, _, _ = select.select([master], [], [], 0.05)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
            last = time.monotonic()
        elif time.monotonic() - last > quiet and out:
            break
        elif time.monotonic() - last > quiet * 4:
            break
    return out


def plain(data):
    text = data.decode("utf-8", "replace")
    text = re.sub(r"\x1b\][^\x07\x1b]*(\x07|\x1b\\)", "", text)  # OSC
    text = re.sub(r"\x1b\[[0-9;?=>]*[ -/]*[@-~]", "", text)     # CSI
    text = re.sub(r"\x1b[()][0-9A-Za-z]", "", text)
    text = re.sub(r"\x1b[=>78DEHMNOZc]", "", text)
    return text.replace("\r", "")


def main():
    shell, setup, keys = sys.argv[1], sys.argv[2], sys.argv[3:]
    home = tempfile.mkdtemp(prefix="keys-in-shell-")
    argv = shell_command(shell, os.path.abspath(setup), home)
    os.environ["TERM"] = "xterm"
    pid, master = os.forkpty()
    if pid == 0:
        os.execvp(argv[0], argv)
    os.set_blocking(master, True)
    # A wide terminal: listings come one entry a line.
    import fcntl
    import struct
    import termios
    fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 200, 0, 0))
    seen = b""
    deadline = time.monotonic() + 20
    while PROMPT.encode() not in seen and time.monotonic() < deadline:
        seen += read_until_quiet(master, 0.3, 2)
    shown = b""
    for key in keys:
        os.write(master, key.encode().decode("unicode_escape").encode("latin-1"))
        shown += read_until_quiet(master)
    os.write(master, b"\x03")
    read_until_quiet(master, 0.3, 2)
    os.write(master, b"exit\r")
    read_until_quiet(master, 0.3, 3)
    try:
        os.kill(pid, 9)
    except OSError:
        pass
    os.waitpid(pid, 0)
    sys.stdout.write(plain(shown))


main()
