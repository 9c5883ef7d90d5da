#!/usr/bin/env python3
"""The pick key bindings in real interactive bash, zsh and fish on a pseudo-terminal: a
command line is typed, Ctrl-X Ctrl-P picks a template from the numbered list, its values
are typed (with echo, line editing, a default taken or changed, Ctrl-C), and the line the
shell then runs writes what was inserted into a file, which is compared byte for byte.

Usage: widget_tests.py PROGRAM_DIR (a directory holding tarnwick-snippet alone). Needs
HOME to hold a vault whose templates are the ones below. Prints one line per failure and
a summary; exits 1 when anything failed."""
import os
import re
import select
import shutil
import sys
import tempfile
import time

LEFT = "\x1b[D"
CTRL_C = "\x03"
CTRL_U = "\x15"
PICK_KEY = "\x18\x10"  # Ctrl-X Ctrl-P
EDIT_KEY = "\x18\x05"  # Ctrl-X Ctrl-E


class Session:
    """One interactive shell on a new pseudo-terminal."""

    def __init__(self, argv, env):
        self.pid, self.master = os.forkpty()
        if self.pid == 0:
            os.execvpe(argv[0], argv, env)
        self.screen = b""

    def read_for(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if ready:
                try:
                    chunk = os.read(self.master, 65536)
                except OSError:
                    return
                if not chunk:
                    return
                self.screen += chunk

    def wait_for(self, pattern, seconds=20):
        """The match of `pattern` (a regular expression over the terminal's bytes) after
        what earlier waits consumed; None when it never came."""
        end = time.monotonic() + seconds
        while True:
            found = re.search(pattern.encode(), self.screen)
            if found:
                self.screen = self.screen[found.end():]
                return found
            if time.monotonic() > end:
                return None
            self.read_for(0.05)

    def send(self, text):
        # Key by key, as typed: some line editors read a burst as a paste.
        for key in re.findall(r"\x1b\[.|\x18.|.", text, re.S):
            os.write(self.master, key.encode())
            time.sleep(0.02)

    def close(self):
        try:
            os.kill(self.pid, 9)
        except ProcessLookupError:
            pass
        os.waitpid(self.pid, 0)
        os.close(self.master)


def start(shell, program_dir, scratch):
    env = dict(os.environ)
    env["PATH"] = program_dir + ":/usr/bin:/bin"
    env["TERM"] = "xterm"
    env.pop("FZF_DEFAULT_OPTS", None)
    if shell == "bash":
        env["PS1"] = "$ "
        env["INPUTRC"] = "/dev/null"
        argv = ["bash", "--norc", "--noprofile", "-i"]
        load = "source <(tarnwick-snippet completions bash --widget)\r"
    elif shell == "zsh":
        env["PS1"] = "%% "
        argv = ["zsh", "-f", "-i"]
        load = "source <(tarnwick-snippet completions zsh --widget)\r"
    else:
        env["XDG_CONFIG_HOME"] = os.path.join(scratch, "config")
        env["XDG_DATA_HOME"] = os.path.join(scratch, "data")
        argv = ["fish", "--no-config", "-i"]
        load = "tarnwick-snippet completions fish --widget | source\r"
    session = Session(argv, env)
    session.read_for(0.5)
    session.send(load)
    session.send("echo READY$((40+2))\r" if shell != "fish" else "echo READY(math 40+2)\r")
    if not session.wait_for("READY42"):
        raise RuntimeError("%s did not start: %r" % (shell, session.screen[-400:]))
    session.read_for(0.3)
    return session


def pick_number(session, title):
    """Waits for the numbered list and answers with the number of `title`."""
    listing = session.wait_for(r"((?:.|\n)*?)Pick a snippet \(1-\d+\): ")
    if not listing:
        return False
    found = re.search(rb"(\d+)\. " + re.escape(title.encode()), listing.group(1))
    if not found:
        return False
    session.send(found.group(1).decode() + "\r")
    return True


# Each case: the template picked, the dialogue (prompt awaited, keys sent), what the
# inserted text must be between the typed "A" and "Z", and what the terminal must have
# shown (the typed value echoed) when it is not None.
CASES = [
    ("typed value with a correction", "Kill Port",
     [("port: ", "80x\x7f80\r")], "Atarnwick-container kill 8080Z", "80x"),
    ("defaults taken and changed", "Kube logs",
     [("pod: ", "web-7f9\r"), ("container: app", "\r"), ("ns: prod", CTRL_U + "dev\r")],
     "Akubectl logs -f web-7f9 -c app -n devZ", None),
    ("Ctrl-C leaves the line as it was", "Kill Port",
     [("port: ", "99" + CTRL_C)], "AZ", None),
    ("a value of two lines from the editor", "Kill Port",
     [("port: ", "1" + EDIT_KEY)], "Atarnwick-container kill first\nsecondZ", "2 lines"),
]


def run_case(shell, program_dir, scratch, case):
    name, title, dialogue, expected, shown = case
    out = os.path.join(scratch, "out-%s.txt" % shell)
    if os.path.exists(out):
        os.remove(out)
    session = start(shell, program_dir, scratch)
    try:
        # printf '[%s]' "A|Z" > out, the cursor put between A and Z.
        session.send("printf '[%%s]' \"AZ\" > %s" % out + LEFT * (len(out) + 5))
        session.read_for(0.3)
        session.send(PICK_KEY)
        if not pick_number(session, title):
            return "the list was not shown: %r" % session.screen[-300:]
        seen = b""
        for prompt, keys in dialogue:
            if not session.wait_for(re.escape(prompt)):
                return "prompt %r never shown: %r" % (prompt, session.screen[-300:])
            session.send(keys)
            session.read_for(0.2)
            seen += session.screen
        session.read_for(0.5)
        if shown is not None and shown.encode() not in seen + session.screen:
            return "the terminal never showed %r: %r" % (shown, seen[-300:])
        session.send("\r")
        session.send("echo DONE$((1+2))\r" if shell != "fish" else "echo DONE(math 1+2)\r")
        if not session.wait_for("DONE3"):
            return "the line never ran: %r" % session.screen[-300:]
        try:
            with open(out, "rb") as f:
                got = f.read().decode()
        except FileNotFoundError:
            return "the line wrote nothing: %r" % session.screen[-300:]
        if got != "[" + expected + "]":
            return "inserted %r, wanted %r" % (got, "[" + expected + "]")
        return None
    finally:
        session.close()


def main():
    program_dir = os.path.abspath(sys.argv[1])
    scratch = tempfile.mkdtemp()
    editor = os.path.join(scratch, "editor")
    with open(editor, "w") as f:
        f.write("#!/bin/sh\nprintf 'first\\nsecond\\n' >\"$1\"\n")
    os.chmod(editor, 0o755)
    os.environ["VISUAL"] = editor
    passed = failed = 0
    try:
        for shell in ("bash", "zsh", "fish"):
            if not shutil.which(shell):
                print("(%s is not installed: its key binding is not tried)" % shell)
                continue
            for case in CASES:
                fault = run_case(shell, program_dir, scratch, case)
                if fault:
                    failed += 1
                    print("FAIL %s widget: %s\n  %s" % (shell, case[0], fault))
                else:
                    passed += 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("%d passed, %d failed" % (passed, failed))
    sys.exit(1 if failed else 0)


main()
