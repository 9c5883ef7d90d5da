#!/usr/bin/env python3
"""Whole-process comparisons of the console and of the HUD's memory, on generated vaults of
1,000, 10,000 and 100,000 snippets (bench/gen_vault.py), in one run so that the figures share
the machine's load:

  - `status`, `list`, `search docker` and `show ID` against `grep -c '"id"' vault.json`
    started directly (no shell: the floor of any process that reads the whole file; its
    output read through a pipe and checked to be the number of snippets), as the
    median of ROUNDS runs each, the commands interleaved round by round so that a change of
    load meets all of them alike, and their ratio;
  - peak RSS (GNU time's %M) of status, list, search, render and `list --json` against the
    budget of 4 x file + 10 MB;
  - peak RSS of the HUD after GET /api/snippets and after a search matching every snippet.

The load average is printed with every figure (as it was when that figure was taken). Given a second binary (OLD), each figure is
shown for both.

Usage: bench/console_compare.py BINARY [OLD] [--sizes 1000,10000,100000] [--rounds 15]
"""
import argparse
import filecmp
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def run_once(argv, env, expect=None):
    """Wall seconds of one process. Its output goes into a pipe that is read, never to
    /dev/null: GNU grep stops at the first match when its output is /dev/null. `expect`,
    when given, is the output the process must give (so that the floor did its work)."""
    start = time.perf_counter()
    done = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise SystemExit(f"{argv} exited with {done.returncode}")
    if expect is not None and done.stdout != expect:
        raise SystemExit(f"{argv} printed {done.stdout[:80]!r}, expected {expect!r}")
    return elapsed


def peak_rss_kib(argv, env):
    """Peak RSS of one process, as GNU time reports it (a child of time's own small image,
    not of this interpreter's)."""
    with tempfile.NamedTemporaryFile("r") as report:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name, *argv], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        return int(report.read().split()[-1])


def median_time(argv, env, rounds):
    run_once(argv, env)  # Warm the page cache and the dynamic loader.
    return statistics.median(run_once(argv, env) for _ in range(rounds))


def interleaved_medians(commands, env, rounds, reset=None, expect=None):
    """The median wall time of each of `commands` (name -> argv), run round by round: one
    run of each command per round, in the same order, so that they share the machine's
    load. `reset` runs (untimed) before each run of a command that changes the vault."""
    expect = expect or {}
    for name, argv in commands.items():  # Warm the page cache and the dynamic loader.
        run_once(argv, env, expect.get(name))
        if reset:
            reset()
    times = {name: [] for name in commands}
    for _ in range(rounds):
        for name, argv in commands.items():
            times[name].append(run_once(argv, env, expect.get(name)))
            if reset:
                reset()
    return {name: statistics.median(t) for name, t in times.items()}, loadavg()


def make_home(root, count):
    home = os.path.join(root, f"home-{count}")
    data = os.path.join(home, ".tarnwick_snippet_studio")
    os.makedirs(data)
    vault = os.path.join(data, "vault.json")
    subprocess.run([sys.executable, os.path.join(HERE, "gen_vault.py"), str(count), vault],
                   check=True)
    return home, vault


def hud_rss(binary, env):
    proc = subprocess.Popen([binary, "ui", "--port", "0"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        line = proc.stdout.readline()
        port = re.search(r"127\.0\.0\.1:(\d+)", line).group(1)

        def peak():
            with open(f"/proc/{proc.pid}/status") as f:
                return int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1))

        figures = {"start": peak()}
        for name, path in (("/api/snippets", "/api/snippets"),
                           ("/api/search?q=run", "/api/search?q=run")):
            with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}") as reply:
                reply.read()
            figures[name] = peak()
        return figures
    finally:
        proc.kill()
        proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("old", nargs="?")
    parser.add_argument("--sizes", default="1000,10000,100000")
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()
    binaries = [("new", os.path.abspath(args.binary))]
    if args.old:
        binaries.append(("old", os.path.abspath(args.old)))
    root = tempfile.mkdtemp(prefix="tarnwick-console-bench.")
    try:
        print(f"load average before: {loadavg()}; {os.cpu_count()} cores")
        for count in [int(n) for n in args.sizes.split(",")]:
            home, vault = make_home(root, count)
            size = os.path.getsize(vault)
            budget_kib = (4 * size + 10 * 1024 * 1024) // 1024
            env = {"PATH": os.environ["PATH"], "HOME": home, "NO_COLOR": "1"}
            data = os.path.dirname(vault)
            pristine = vault + ".pristine"
            shutil.copy(vault, pristine)

            def reset():
                # search and show count uses: every run starts from the same files.
                for leftover in ("vault.json.uses", "journal.jsonl"):
                    path = os.path.join(data, leftover)
                    if os.path.exists(path):
                        os.remove(path)
                if not filecmp.cmp(vault, pristine, shallow=False):
                    shutil.copy(pristine, vault)

            some_id = "00000000-0000-4000-8000-000000000001"
            commands = {"grep -c": ["grep", "-c", '"id"', vault]}
            for label, binary in binaries:
                for command in (["status"], ["list"], ["search", "docker"], ["show", some_id]):
                    commands[f"{label} {' '.join(command[:1])}"] = [binary, *command]
            medians, load = interleaved_medians(commands, env, args.rounds, reset,
                                                {"grep -c": f"{count}\n".encode()})
            floor = medians.pop("grep -c")
            print(f"\n{count} snippets, {size / 1e6:.1f} MB; "
                  f"grep -c: {floor * 1e3:.1f} ms; load {load}")
            for name, took in medians.items():
                print(f"  {name:<14} {took * 1e3:7.1f} ms  {took / floor:5.2f} x grep  "
                      f"(load {load})")
            for label, binary in binaries:
                rss = {}
                for command in (["status"], ["list"], ["list", "--json"],
                                ["search", "docker"], ["render", "00000000-0000-4000-8000-"
                                                       "000000000001", "--vars", "target=x"]):
                    # search and render count uses: a copy of the vault keeps the runs equal.
                    shutil.copy(vault, vault + ".keep")
                    rss[" ".join(command[:2] if command[0] == "list" else command[:1])] = \
                        peak_rss_kib([binary, *command], env)
                    os.replace(vault + ".keep", vault)
                    for leftover in ("vault.json.uses", "journal.jsonl"):
                        path = os.path.join(os.path.dirname(vault), leftover)
                        if os.path.exists(path):
                            os.remove(path)
                print(f"  {label} peak RSS (budget {budget_kib / 1024:.0f} MB): " +
                      ", ".join(f"{k} {v / 1024:.0f} MB" for k, v in rss.items()) +
                      f" (load {loadavg()})")
                if count <= 10000:
                    hud = hud_rss(binary, env)
                    print(f"  {label} HUD peak RSS: " +
                          ", ".join(f"{k} {v / 1024:.0f} MB" for k, v in hud.items()) +
                          f" (budget {budget_kib / 1024:.0f} MB; load {loadavg()})")
        print(f"\nload average after: {loadavg()}")
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
