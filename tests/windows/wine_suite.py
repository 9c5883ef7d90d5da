#!/usr/bin/env python3
"""The Windows program under Wine, against the Linux program as the reference.

Usage: wine_suite.py <tarnwick-snippet.exe> <Linux tarnwick-snippet>

The Linux program's own suites pin its bytes (console tables, MCP lines, HUD replies); here
each case runs on both, from the same starting vault, and the bytes must be equal once the
few things that differ by nature are masked (random ids, clock times, the measured search
time, the data directory's path). WINEPREFIX must name a prepared prefix; the Windows
program keeps its vault in that prefix's %LOCALAPPDATA%, as it would on Windows.

Where Wine differs from Windows: Wine sets LOCALAPPDATA from the prefix's profile and does
not take it from the Linux environment, so the cases clear that directory between runs
instead of pointing it elsewhere; a killed process is a Linux SIGKILL of the Wine
process, which stops it as TerminateProcess would; and Wine's connection table
(GetExtendedTcpTable) names no owning process (pid 0), so the HUD, which serves only
connections whose owner is its own user, refuses every connection there: the suite checks
that refusal, and the routes are checked by the Linux suites.
"""
import json
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

EXE, LINUX = sys.argv[1], sys.argv[2]
WINE = shutil.which("wine") or "wine"
PASSED = 0
FAILED = 0


def report(name, ok, detail=""):
    global PASSED, FAILED
    if ok:
        PASSED += 1
        print(f"ok - {name}")
    else:
        FAILED += 1
        print(f"not ok - {name}\n{detail}")


# Wine turns each directory of PATH into a Windows one at every start, which takes seconds
# for a long PATH full of tool managers' directories: the Windows runs get a short one.
WINE_PATH = "/usr/local/bin:/usr/bin:/bin"


def windows_data_dir():
    env = dict(os.environ, PATH=WINE_PATH)
    out = subprocess.run([WINE, "cmd", "/c", "echo %LOCALAPPDATA%"], capture_output=True,
                         text=True, check=True, env=env).stdout.strip()
    unix = subprocess.run(["winepath", "-u", out], capture_output=True, text=True,
                          check=True, env=env).stdout.strip()
    return out, os.path.join(unix, ".tarnwick_snippet_studio")


WINDOWS_BASE, WINDOWS_DATA = windows_data_dir()
LINUX_BASE = tempfile.mkdtemp(prefix="tarnwick-wine-")
LINUX_DATA = os.path.join(LINUX_BASE, ".tarnwick_snippet_studio")


def reset(vault_text=None):
    for data in (WINDOWS_DATA, LINUX_DATA):
        shutil.rmtree(data, ignore_errors=True)
        if vault_text is not None:
            os.makedirs(data)
            with open(os.path.join(data, "vault.json"), "w", encoding="utf-8") as f:
                f.write(vault_text)


def environment(windows):
    env = dict(os.environ)
    for name in ("NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE", "EDITOR", "VISUAL"):
        env.pop(name, None)
    if windows:
        env["PATH"] = WINE_PATH
    else:
        env["LOCALAPPDATA"] = LINUX_BASE
    return env


def command(windows, args):
    return ([WINE, EXE] if windows else [LINUX]) + args


UUID = re.compile(rb"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
# RFC 3339 in UTC, the file-name form, and history's local time to the second.
TIME = re.compile(rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00|\d{8}T\d{6}\.\d{9}Z"
                  rb"|\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")
SHORT_ID = re.compile(rb"\(ID: [0-9a-f]{8}\)")
MEASURED = re.compile(rb"\(< [0-9.]+ ?ms\)|[0-9]+\.[0-9]+ ?ms")


def masked(data, windows):
    # The data directory's path, then the random and the measured parts.
    base = (WINDOWS_BASE if windows else LINUX_BASE).encode()
    data = data.replace(base, b"<BASE>")
    if windows:
        # The same path in JSON text, its backslashes escaped.
        data = data.replace(base.replace(b"\\", b"\\\\"), b"<BASE>")
        data = re.sub(rb"<BASE>[^\s\"']*",
                      lambda m: m.group(0).replace(b"\\\\", b"/").replace(b"\\", b"/"), data)
    # The seq of a snippet's first appearance keeps ids apart without their values.
    ids = {}
    data = UUID.sub(lambda m: b"<ID%d>" % ids.setdefault(m.group(0), len(ids)), data)
    data = TIME.sub(b"<TIME>", data)
    data = SHORT_ID.sub(b"(ID: <SHORT>)", data)
    return MEASURED.sub(b"<MEASURED>", data)


def run_both(args, stdin=b""):
    results = []
    for windows in (True, False):
        done = subprocess.run(command(windows, args), input=stdin, capture_output=True,
                              env=environment(windows), timeout=60)
        results.append((done.returncode, masked(done.stdout, windows),
                        masked(done.stderr, windows)))
    return results


def same(name, args, stdin=b""):
    (w_status, w_out, w_err), (l_status, l_out, l_err) = run_both(args, stdin)
    ok = (w_status, w_out, w_err) == (l_status, l_out, l_err) and b"\r" not in w_out
    detail = (f"  args: {args}\n  windows: {w_status} {w_out!r} {w_err!r}\n"
              f"  linux:   {l_status} {l_out!r} {l_err!r}")
    report(name, ok, detail)


SIGMA_TITLE = "ΣΟΦΙΑΣ Straße İstanbul"


def console_cases():
    # One fresh seeded vault per group; the rows of a group run in order on both.
    groups = [
        ("screens", None, [["--version"], ["--help"], ["help", "add"], ["status"],
                           ["status", "--json"], ["frobnicate"], ["add", "--title"]]),
        ("reading the seeds", None, [["list"], ["list", "--json"], ["search", "docker"],
                                     ["search", "--json", "port"], ["show", "seed-doc"],
                                     ["render", "seed-doc", "--vars", "port=8080"],
                                     ["render", "seed-doc", "port=8080"],
                                     ["show", "no-such-id"], ["list", "--tag", "git"]]),
        ("changes and their history", None, [
            ["add", "--title", SIGMA_TITLE, "--code", "echo 'ünïcödé' && dir", "--tags",
             "Tag,ΤΑΓ", "-l", "powershell"],
            ["search", "σοφιας"], ["search", "STRASSE"], ["list", "--language", "powershell"],
            ["delete", "seed-doc"], ["history"], ["undo"], ["history"], ["list"]]),
        ("a refused vault", "{not json", [["list"], ["status"]]),
        ("an emptied vault", "[]", [["status"], ["list", "--json"]]),
    ]
    for group, vault, rows in groups:
        reset(vault)
        for args in rows:
            same(f"console, {group}: {' '.join(args)}", args)
    # The refused copy is named by the clock; both kept one.
    reset()


def editor_case():
    # The editor runs through cmd.exe as the user wrote the command (a quoted path with a
    # space here, a .cmd script), with the form's path as its argument.
    reset()
    drive_c = os.path.join(os.environ["WINEPREFIX"], "drive_c")
    tools = os.path.join(drive_c, "my tools")
    os.makedirs(tools, exist_ok=True)
    lines = ["title: From the editor", "language: bash", "tags: x, y", "description: d", "---",
             "echo one"]
    script = "@echo off\r\n" + "".join(
        f'{">" if i == 0 else ">>"} "%~1" echo {line}\r\n' for i, line in enumerate(lines))
    with open(os.path.join(tools, "edit form.cmd"), "w", encoding="ascii", newline="") as f:
        f.write(script)
    env = environment(True)
    env["EDITOR"] = '"C:\\my tools\\edit form.cmd"'
    edited = subprocess.run(command(True, ["edit", "seed-doc"]), capture_output=True, env=env,
                            timeout=60)
    shown = subprocess.run(command(True, ["list", "--tag", "x"]), capture_output=True,
                           env=environment(True), timeout=60)
    ok = (edited.returncode == 0 and
          edited.stdout == b"SUCCESS: Updated snippet 'From the editor' [bash]\nID: seed-docker-kill\n"
          and b"From the editor" in shown.stdout)
    report("edit runs the user's editor command through cmd.exe with the form's path", ok,
           f"  {edited.returncode} {edited.stdout!r} {edited.stderr!r}\n  {shown.stdout!r}")
    shutil.rmtree(tools, ignore_errors=True)


MCP_LINES = [
    {"jsonrpc": "2.0", "id": 1, "method": "initialize",
     "params": {"protocolVersion": "2025-03-26", "capabilities": {},
                "clientInfo": {"name": "wine-suite", "version": "1"}}},
    {"jsonrpc": "2.0", "method": "notifications/initialized"},
    {"jsonrpc": "2.0", "id": 2, "method": "tools/list"},
    {"jsonrpc": "2.0", "id": 3, "method": "tools/call",
     "params": {"name": "search_snippets", "arguments": {"query": "docker"}}},
    {"jsonrpc": "2.0", "id": 4, "method": "tools/call",
     "params": {"name": "save_snippet",
                "arguments": {"title": SIGMA_TITLE, "code": "x\r\ny", "language": "text"}}},
    {"jsonrpc": "2.0", "id": 5, "method": "tools/call",
     "params": {"name": "search_snippets", "arguments": {"query": "σοφιας"}}},
]


def mcp_case():
    reset()
    text = "".join(json.dumps(line, ensure_ascii=False) + "\n" for line in MCP_LINES)
    (w_status, w_out, w_err), (l_status, l_out, l_err) = run_both(["mcp"], text.encode())
    replies = [json.loads(line) for line in w_out.decode().splitlines() if line]
    ids = [reply.get("id") for reply in replies]
    tools = [tool["name"] for tool in replies[1]["result"]["tools"]] if len(replies) > 1 else []
    ok = (w_out == l_out and w_status == l_status == 0 and b"\r\n" not in w_out
          and ids == [1, 2, 3, 4, 5] and "search_snippets" in tools)
    report("MCP over stdio: initialize, tools/list, searches and a save, as on Linux", ok,
           f"  windows: {w_out!r}\n  linux:   {l_out!r}\n  stderr: {w_err!r}")


def mcp_live_case():
    # A newer session hears of a change made by another process: the serve loop waits on the
    # stdin reader's event and the directory watch at once.
    reset()
    process = subprocess.Popen(command(True, ["mcp"]), stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               env=environment(True))
    replies = []
    try:
        for line in MCP_LINES[:2]:
            process.stdin.write((json.dumps(line) + "\n").encode())
        process.stdin.flush()
        replies.append(process.stdout.readline())
        subprocess.run(command(True, ["add", "--title", "From another process", "--code", "x"]),
                       capture_output=True, env=environment(True), timeout=60)
        # The notifications come without being asked for; a ping after them shows the loop
        # still answers.
        deadline = time.time() + 20
        notices = []
        while time.time() < deadline and len(notices) < 2:
            line = process.stdout.readline()
            if not line:
                break
            notices.append(json.loads(line).get("method"))
        process.stdin.write(b'{"jsonrpc":"2.0","id":9,"method":"ping"}\n')
        process.stdin.flush()
        pong = process.stdout.readline()
    finally:
        process.kill()
        process.wait()
    ok = (notices == ["notifications/prompts/list_changed",
                      "notifications/resources/list_changed"]
          and pong == b'{"jsonrpc":"2.0","id":9,"result":{}}\n')
    report("MCP live updates: another process's change is announced", ok,
           f"  {replies!r} {notices!r} {pong!r}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def curl(port, path):
    done = subprocess.run(["curl", "-sS", "-i", "--max-time", "10",
                           f"http://127.0.0.1:{port}{path}"], capture_output=True, timeout=30)
    return done.stdout


def start_hud(windows, port):
    process = subprocess.Popen(command(windows, ["ui", "--port", str(port)]),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=environment(windows))
    deadline = time.time() + 30
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return process
        except OSError:
            time.sleep(0.2)
    return process


def hud_case():
    reset()
    ports = {True: free_port(), False: free_port()}
    servers = {windows: start_hud(windows, port) for windows, port in ports.items()}
    try:
        # The Linux HUD serves this user's curl; the Windows one cannot learn who owns the
        # other end under Wine (its connection table names no process) and so refuses it,
        # closing unanswered, as it would any connection of another user on Windows.
        linux_reply = curl(ports[False], "/api/search?q=docker")
        report("the Linux HUD serves its own user's curl",
               linux_reply.startswith(b"HTTP/1.1 200 OK"), f"  {linux_reply[:200]!r}")
        for path in ("/api/snippets", "/"):
            stranger = curl(ports[True], path)
            report(f"the Windows HUD under Wine closes GET {path} whose owner it cannot tell",
                   stranger == b"", f"  {stranger[:200]!r}")
        # A second server on a port in use must fail to bind, not share the port.
        second = subprocess.run(command(True, ["ui", "--port", str(ports[True])]),
                                capture_output=True, env=environment(True), timeout=60)
        report("a second HUD on the same port is refused", second.returncode == 1,
               f"  {second.returncode} {second.stderr!r}")
    finally:
        for server in servers.values():
            server.kill()
            server.wait()


def feed(process, text):
    try:
        process.stdin.write(text.encode())
        process.stdin.close()
    except OSError:
        pass  # Killed before it read everything.


def durability_case():
    # Saves killed while their temporary file exists (after a random number of saves) leave
    # the old or the new vault: whole JSON, loaded without a warning, and no temporary left
    # once the program has started again.
    random.seed(1)
    problems = []
    interrupted = 0
    big = "x" * 1_000_000  # Each save writes megabytes: the temporary lives long enough to see.
    attempts = 6
    for attempt in range(attempts):
        reset()
        subprocess.run(command(True, ["status"]), capture_output=True, env=environment(True),
                       timeout=60)
        lines = [json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                             "params": {"protocolVersion": "2024-11-05", "capabilities": {},
                                        "clientInfo": {"name": "crash", "version": "1"}}})]
        for n in range(12):
            lines.append(json.dumps({"jsonrpc": "2.0", "id": n + 2, "method": "tools/call",
                                     "params": {"name": "save_snippet",
                                                "arguments": {"title": f"t{attempt}-{n}",
                                                              "code": big}}}))
        process = subprocess.Popen(command(True, ["mcp"]), stdin=subprocess.PIPE,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   env=environment(True))
        # Written from a thread: the pipe takes 64 KiB at a time, and the watching starts now.
        feeder = threading.Thread(target=feed, args=(process, "\n".join(lines) + "\n"))
        feeder.start()
        # Kill at the k-th temporary seen, or after a random pause if none is seen in time.
        wanted = random.randint(1, 6)
        seen = set()
        deadline = time.time() + 20
        while time.time() < deadline and process.poll() is None:
            names = {name for name in os.listdir(WINDOWS_DATA) if ".tmp-" in name}
            seen |= names
            if len(seen) >= wanted and names:
                break
            time.sleep(0.001)
        process.kill()
        process.wait()
        feeder.join()
        vault = os.path.join(WINDOWS_DATA, "vault.json")
        interrupted += any(".tmp-" in name for name in os.listdir(WINDOWS_DATA))
        try:
            with open(vault, encoding="utf-8") as f:
                snippets = json.load(f)
            if not isinstance(snippets, list) or len(snippets) < 5:
                problems.append(f"attempt {attempt}: {len(snippets)} snippets")
        except (OSError, ValueError) as error:
            problems.append(f"attempt {attempt}: {error}")
        listed = subprocess.run(command(True, ["status"]), capture_output=True,
                                env=environment(True), timeout=60)
        if listed.returncode != 0 or listed.stderr:
            problems.append(f"attempt {attempt}: status said {listed.returncode} {listed.stderr!r}")
        leftovers = [name for name in os.listdir(WINDOWS_DATA) if ".tmp-" in name]
        if leftovers:
            problems.append(f"attempt {attempt}: temporaries left after a start: {leftovers}")
    # A kill that never met a save would prove nothing.
    if interrupted == 0:
        problems.append("no kill landed inside a save")
    print(f"  ({interrupted} of {attempts} kills landed inside a save, leaving its temporary)")
    report("a save killed midway leaves the old or the new vault", not problems,
           "\n".join("  " + p for p in problems))


def main():
    try:
        console_cases()
        editor_case()
        mcp_case()
        mcp_live_case()
        hud_case()
        durability_case()
    finally:
        reset()
        shutil.rmtree(LINUX_BASE, ignore_errors=True)
    print(f"wine: {PASSED} passed, {FAILED} failed")
    return 0 if FAILED == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
