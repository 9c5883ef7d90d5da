#!/usr/bin/env python3
"""`sync` of a vault of 10,000 snippets (bench/gen_vault.py) with 10 changes made on each
side since the last sync, against the same git work done by hand on a copy of the file
(`git fetch`, `git commit` of the changed file, `git push`, in one shell), for one binary
or two side by side (NEW and OLD, interleaved round by round). Each round: machine B edits
10 snippets and syncs (not timed), machine A edits 10 others (not timed), then A's sync is
timed: its fetch, merge, commit, push and local save. The hand-made round edits 10 snippets
of its file (not timed) and times the three git commands. A second hand-made round does the
same git work as the sync, the other side's change included: another clone commits and pushes
10 edits (not timed), then this one's fetch brings them in, and a rebase merges them with its
own commit before the push. Medians of ROUNDS rounds, each printed with the load average.

Usage: bench/sync_compare.py NEW [OLD] [--rounds 5] [--snippets 10000]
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
# The first snippet that this side's rounds edit (the other side's start at 100): the middle
# of the vault, set from --snippets.
HERE_FIRST = 5000


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def run(argv, env, cwd=None):
    done = subprocess.run(argv, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode != 0:
        raise SystemExit(f"{argv} exited with {done.returncode}: {done.stderr[-400:]!r}")
    return done


def timed(argv, env, cwd=None):
    start = time.perf_counter()
    run(argv, env, cwd)
    return time.perf_counter() - start


def base_env(home):
    return {"PATH": os.environ["PATH"], "HOME": home, "NO_COLOR": "1",
            "GIT_AUTHOR_NAME": "bench", "GIT_AUTHOR_EMAIL": "bench@localhost",
            "GIT_COMMITTER_NAME": "bench", "GIT_COMMITTER_EMAIL": "bench@localhost"}


class Machines:
    """Two homes of one binary that sync through one bare remote."""

    def __init__(self, root, label, binary, template):
        self.binary = binary
        remote = os.path.join(root, f"{label}-remote.git")
        run(["git", "init", "--quiet", "--bare", remote], base_env(root))
        self.homes = []
        for side in ("a", "b"):
            home = os.path.join(root, f"{label}-{side}")
            data = os.path.join(home, ".tarnwick_snippet_studio")
            os.makedirs(data)
            shutil.copy(template, os.path.join(data, "vault.json"))
            run([binary, "sync", "init", remote], base_env(home))
            self.homes.append(home)
        self.round = 0

    def edit(self, home, first):
        for k in range(10):
            some_id = f"00000000-0000-4000-8000-{first + k:012d}"
            run([self.binary, "edit", some_id, "-t", f"edited {self.round} {k}"], base_env(home))

    def step(self):
        self.round += 1
        a, b = self.homes
        self.edit(b, 100 + self.round * 20)
        run([self.binary, "sync"], base_env(b))
        self.edit(a, HERE_FIRST + self.round * 20)
        return timed([self.binary, "sync"], base_env(a))


class ByHand:
    """A clone holding the vault file, committed and pushed with git's own commands."""

    def __init__(self, root, template):
        self.env = base_env(root)
        remote = os.path.join(root, "hand-remote.git")
        run(["git", "init", "--quiet", "--bare", remote], self.env)
        self.work = os.path.join(root, "hand-work")
        run(["git", "clone", "--quiet", remote, self.work], self.env)
        self.vault = os.path.join(self.work, "vault.json")
        shutil.copy(template, self.vault)
        run(["git", "add", "vault.json"], self.env, self.work)
        run(["git", "commit", "--quiet", "-m", "start"], self.env, self.work)
        run(["git", "push", "--quiet", "origin", "HEAD"], self.env, self.work)
        self.round = 0

    def step(self):
        self.round += 1
        with open(self.vault, encoding="utf-8") as f:
            snippets = json.load(f)
        for k in range(10):
            snippets[HERE_FIRST + self.round * 20 + k]["title"] = f"edited {self.round} {k}"
        with open(self.vault, "w", encoding="utf-8") as f:
            f.write(json.dumps(snippets, indent=2, ensure_ascii=False))
        return timed(["sh", "-c", "git fetch --quiet origin && git commit --quiet -am sync && "
                      "git push --quiet origin HEAD"], self.env, self.work)


class ByHandBothSides(ByHand):
    """ByHand, with another clone that pushes its own 10 edits first: the fetch brings them
    in, and git's rebase merges them with this side's commit."""

    def __init__(self, root, template):
        sub = os.path.join(root, "both")
        os.makedirs(sub)
        super().__init__(sub, template)
        self.other = os.path.join(sub, "other-work")
        run(["git", "clone", "--quiet", os.path.join(sub, "hand-remote.git"), self.other],
            self.env)
        self.branch = run(["git", "branch", "--show-current"], self.env,
                          self.work).stdout.decode().strip()

    @staticmethod
    def edit(path, first, label):
        with open(path, encoding="utf-8") as f:
            snippets = json.load(f)
        for k in range(10):
            snippets[first + k]["title"] = f"edited {label} {k}"
        with open(path, "w", encoding="utf-8") as f:
            f.write(json.dumps(snippets, indent=2, ensure_ascii=False))

    def step(self):
        self.round += 1
        run(["git", "pull", "--quiet", "--rebase"], self.env, self.other)
        self.edit(os.path.join(self.other, "vault.json"), 100 + self.round * 20,
                  f"there {self.round}")
        run(["git", "commit", "--quiet", "-am", "there"], self.env, self.other)
        run(["git", "push", "--quiet", "origin", "HEAD"], self.env, self.other)
        self.edit(self.vault, HERE_FIRST + self.round * 20, f"here {self.round}")
        elapsed = timed(["sh", "-c", "git fetch --quiet origin && git commit --quiet -am sync && "
                         f"git rebase --quiet origin/{self.branch} && git push --quiet origin HEAD"],
                        self.env, self.work)
        with open(self.vault, encoding="utf-8") as f:
            titles = [s["title"] for s in json.load(f)]
        if f"edited there {self.round} 0" not in titles or f"edited here {self.round} 0" not in titles:
            raise SystemExit("the hand-made rebase lost a side's change")
        return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("old", nargs="?")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--snippets", type=int, default=10_000)
    args = parser.parse_args()
    global HERE_FIRST
    HERE_FIRST = args.snippets // 2
    if HERE_FIRST < 100 + (args.rounds + 1) * 20 or args.snippets < HERE_FIRST + (args.rounds + 1) * 20:
        raise SystemExit("--snippets is too small for that many rounds")
    root = tempfile.mkdtemp(prefix="tarnwick-sync-bench.")
    try:
        template = os.path.join(root, "vault.json")
        subprocess.run([sys.executable, os.path.join(HERE, "gen_vault.py"), str(args.snippets),
                        template], check=True)
        print(f"load average before: {loadavg()}; {os.cpu_count()} cores; "
              f"{args.snippets} snippets, {os.path.getsize(template) / 1e6:.1f} MB")
        sides = [("by hand (fetch, commit, push)", ByHand(root, template)),
                 ("by hand, both sides' changes", ByHandBothSides(root, template)),
                 ("new sync", Machines(root, "new", os.path.abspath(args.binary), template))]
        if args.old:
            sides.append(("old sync", Machines(root, "old", os.path.abspath(args.old), template)))
        times = {name: [] for name, _ in sides}
        for _ in range(args.rounds):
            for name, side in sides:
                times[name].append(side.step())
        floor = statistics.median(times[sides[0][0]])
        load = loadavg()
        for name, got in times.items():
            median = statistics.median(got)
            print(f"  {name:<30} {median * 1e3:8.1f} ms  {median / floor:5.2f} x by hand  "
                  f"(load {load})")
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
