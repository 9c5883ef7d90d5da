#!/usr/bin/env python3
"""Whole-process costs of the console's changes, uses and journal reads, each against its
floor, for one binary or for two side by side (NEW and OLD: the same commands, interleaved
round by round so that they share the machine's load):

  - uses: `show ID -v target=x` (which counts a use; every generated snippet is a
    template) against `search` for a word that matches nothing (which reads the vault
    and counts nothing), on vaults of 10,000 and 100,000 snippets;
  - journal: `history`, `undo` and `add`/`edit`/`delete` on a vault of 1,000 snippets with
    a fresh journal and with one aged by some 10,500 changes (about 30 MB);
  - scale: `add`, `edit`, `delete` and `undo` on a vault of 100,000 snippets against a plain
    durable rewrite of the same file (`cat vault > tmp && sync tmp && mv tmp vault`), with
    the peak RSS of each (GNU time's %M) against the file's size.

Vaults come from bench/gen_vault.py. Every figure is a median of ROUNDS runs and is printed
with the load average.

Usage: bench/change_compare.py NEW [OLD] [--rounds 7] [--only uses,journal,scale]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def timed(argv, env, check=True):
    """Wall seconds and peak RSS (KiB) of one process, through GNU time."""
    with tempfile.NamedTemporaryFile("r") as report:
        start = time.perf_counter()
        done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name, *argv], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
        if check and done.returncode != 0:
            raise SystemExit(f"{argv} exited with {done.returncode}: {done.stderr[-300:]!r}")
        return elapsed, int(report.read().split()[-1])


def make_vault(path, count):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run([sys.executable, os.path.join(HERE, "gen_vault.py"), str(count), path],
                   check=True)


def aged_journal(vault, path, entries):
    """A journal of `entries` updates of the vault's snippets, as the engine writes them."""
    with open(vault, encoding="utf-8") as f:
        snippets = json.load(f)
    with open(path, "w", encoding="utf-8") as out:
        for seq in range(1, entries + 1):
            before = snippets[seq % len(snippets)]
            after = dict(before, title=before["title"] + " (edited)")
            line = {"seq": seq, "time": "2026-12-01T00:00:00+00:00", "source": "console",
                    "op": "update", "id": before["id"], "undoes": None,
                    "before": before, "after": after}
            out.write(json.dumps(line, ensure_ascii=False, separators=(",", ":")) + "\n")


class Home:
    """One binary's data directory, its files made from a template directory."""

    def __init__(self, root, name, template):
        self.home = os.path.join(root, name)
        self.data = os.path.join(self.home, ".tarnwick_snippet_studio")
        shutil.copytree(template, self.data)
        self.vault = os.path.join(self.data, "vault.json")
        self.env = {"PATH": os.environ["PATH"], "HOME": self.home, "NO_COLOR": "1"}


def interleave(runs, rounds):
    """Runs each (name, step) of `runs` once per round, in order; a step returns (seconds,
    KiB) or None (not measured). Returns name -> (median seconds, max KiB)."""
    times, peaks = {}, {}
    for _ in range(rounds):
        for name, step in runs:
            got = step()
            if got is None:
                continue
            times.setdefault(name, []).append(got[0])
            peaks[name] = max(peaks.get(name, 0), got[1])
    return {name: (statistics.median(t), peaks[name]) for name, t in times.items()}


def report(title, figures, floor_name, size=None):
    load = loadavg()
    floor = figures[floor_name][0] if floor_name else None
    print(f"\n{title} (load {load})")
    for name, (seconds, kib) in figures.items():
        line = f"  {name:<26} {seconds * 1e3:8.1f} ms"
        if floor:
            line += f"  {seconds / floor:5.2f} x {floor_name}"
        if size:
            line += f"  peak {kib / 1024:6.0f} MB = {kib * 1024 / size:4.2f} x file"
        print(line + f"  (load {load})")


def uses_bench(root, binaries, rounds):
    for count in (10_000, 100_000):
        template = os.path.join(root, f"uses-{count}")
        make_vault(os.path.join(template, "vault.json"), count)
        some_id = "00000000-0000-4000-8000-000000000001"
        runs = []
        for label, binary in binaries:
            home = Home(root, f"uses-{count}-{label}", template)
            runs.append((f"{label} show ID",
                         lambda b=binary, h=home: timed([b, "show", some_id, "-v", "target=x"], h.env)))
            runs.append((f"{label} search (no match)",
                         lambda b=binary, h=home: timed([b, "search", "zzqqxj"], h.env)))
        report(f"uses: {count} snippets, {os.path.getsize(template + '/vault.json') / 1e6:.1f} MB",
               interleave(runs, rounds), None)


def change_steps(label, binary, home, with_history):
    """One round of changes: add, edit (a title that alternates), delete, undo (which
    brings the deleted snippet back), and history."""
    state = {"round": 0}
    target = "00000000-0000-4000-8000-000000000003"
    edited = "00000000-0000-4000-8000-000000000002"

    def add():
        return timed([binary, "add", "-t", f"bench {state['round']}", "-c", "echo bench"], home.env)

    def edit():
        state["round"] += 1
        return timed([binary, "edit", edited, "-t", f"edited {state['round'] % 2}"], home.env)

    def delete():
        return timed([binary, "delete", target], home.env)

    def undo():
        return timed([binary, "undo"], home.env)

    steps = [(f"{label} add", add), (f"{label} edit", edit), (f"{label} delete", delete),
             (f"{label} undo", undo)]
    if with_history:
        steps.append((f"{label} history", lambda: timed([binary, "history"], home.env)))
    return steps


def journal_bench(root, binaries, rounds):
    for age, entries in (("fresh", 0), ("aged", 10_500)):
        template = os.path.join(root, f"journal-{age}")
        make_vault(os.path.join(template, "vault.json"), 1_000)
        if entries:
            aged_journal(os.path.join(template, "vault.json"),
                         os.path.join(template, "journal.jsonl"), entries)
        runs = []
        for label, binary in binaries:
            runs += change_steps(label, binary, Home(root, f"journal-{age}-{label}", template),
                                 True)
        journal = os.path.join(template, "journal.jsonl")
        size = os.path.getsize(journal) / 1e6 if os.path.exists(journal) else 0
        report(f"journal {age}: 1000 snippets, journal {size:.1f} MB", interleave(runs, rounds),
               None)


def scale_bench(root, binaries, rounds):
    count = 100_000
    template = os.path.join(root, "scale")
    make_vault(os.path.join(template, "vault.json"), count)
    floor_home = Home(root, "scale-floor", template)
    tmp = floor_home.vault + ".tmp"
    floor_cmd = ["sh", "-c", f"cat '{floor_home.vault}' > '{tmp}' && sync '{tmp}' && "
                 f"mv '{tmp}' '{floor_home.vault}'"]
    runs = [("rewrite (cat, sync, mv)", lambda: timed(floor_cmd, floor_home.env))]
    for label, binary in binaries:
        runs += change_steps(label, binary, Home(root, f"scale-{label}", template), False)
    report(f"scale: {count} snippets", interleave(runs, rounds), "rewrite (cat, sync, mv)",
           os.path.getsize(floor_home.vault))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("old", nargs="?")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--only", default="uses,journal,scale")
    args = parser.parse_args()
    binaries = [("new", os.path.abspath(args.binary))]
    if args.old:
        binaries.append(("old", os.path.abspath(args.old)))
    root = tempfile.mkdtemp(prefix="tarnwick-change-bench.")
    try:
        print(f"load average before: {loadavg()}; {os.cpu_count()} cores")
        parts = args.only.split(",")
        if "uses" in parts:
            uses_bench(root, binaries, args.rounds)
        if "journal" in parts:
            journal_bench(root, binaries, args.rounds)
        if "scale" in parts:
            scale_bench(root, binaries, args.rounds)
        print(f"\nload average after: {loadavg()}")
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
