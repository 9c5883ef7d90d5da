#!/usr/bin/env bash
# Use counts across kill -9: MCP servers answering search_snippets, console searches and
# console adds run side by side on one vault and are killed at random moments, again and
# again. Afterwards every use that was acknowledged (an MCP answer read, a console search
# that exited 0) is counted once and none twice: the count lies between the acknowledged
# uses and those plus the ones under way when their process was killed. Every acknowledged
# add is in the vault, nothing was moved aside, and the next save folds every pending use
# once and leaves no uses file.
#
# Usage: tests/fault/uses_crash.sh path/to/tarnwick-snippet [ROUNDS]
set -euo pipefail

binary=$(realpath "${1:?usage: uses_crash.sh path/to/tarnwick-snippet [ROUNDS]}")
rounds=${2:-40}
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-uses-crash.XXXXXX")
cleanup() { [[ -n "${TARNWICK_KEEP_FAULT_DIR:-}" ]] && echo "kept $work" || rm -rf "$work"; }
trap cleanup EXIT
# shellcheck source=tests/fault/common.sh
source "$(dirname "$0")/common.sh"

home="$work/home"
mkdir -p "$home"
run "$home" status >/dev/null

# "docker" finds one seed snippet and "postgres" another.
verdict=$(BINARY="$binary" HOME_DIR="$home" ROUNDS="$rounds" python3 - <<'PY'
import json, os, random, signal, subprocess, threading, time

binary, home, rounds = os.environ["BINARY"], os.environ["HOME_DIR"], int(os.environ["ROUNDS"])
env = {"PATH": os.environ["PATH"], "HOME": home, "NO_COLOR": "1",
       "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "")}
lock = threading.Lock()
tally = {"mcp_acked": 0, "mcp_open": 0, "search_acked": 0, "search_open": 0,
         "adds_acked": set(), "adds_tried": 0, "problems": []}

def mcp_round(deadline):
    proc = subprocess.Popen([binary, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env)
    killer = threading.Timer(deadline, lambda: proc.send_signal(signal.SIGKILL))
    killer.start()
    try:
        proc.stdin.write(b'{"jsonrpc":"2.0","id":0,"method":"initialize","params":'
                         b'{"protocolVersion":"2024-11-05","capabilities":{},'
                         b'"clientInfo":{"name":"crash","version":"1"}}}\n')
        proc.stdin.flush()
        if not proc.stdout.readline():
            return
        n = 0
        while True:
            n += 1
            call = {"jsonrpc": "2.0", "id": n, "method": "tools/call",
                    "params": {"name": "search_snippets", "arguments": {"query": "docker"}}}
            with lock:
                tally["mcp_open"] += 1
            proc.stdin.write((json.dumps(call) + "\n").encode())
            proc.stdin.flush()
            line = proc.stdout.readline()
            if not line:
                return
            answer = json.loads(line)
            with lock:
                tally["mcp_open"] -= 1
                if "result" in answer and not answer["result"].get("isError"):
                    tally["mcp_acked"] += 1
                else:
                    tally["problems"].append("an MCP search failed: " + line.decode()[:200])
    except (BrokenPipeError, OSError, ValueError):
        pass
    finally:
        killer.cancel()
        proc.kill()
        proc.wait()

def console_round(kind, i, deadline):
    if kind == "add":
        args = [binary, "add", "-t", f"crash add {i}", "-c", f"echo {i}"]
    else:
        args = [binary, "search", "postgres", "--json"]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    try:
        out, err = proc.communicate(timeout=deadline)
    except subprocess.TimeoutExpired:
        proc.send_signal(signal.SIGKILL)
        proc.communicate()
    with lock:
        if kind == "add":
            tally["adds_tried"] += 1
            if proc.returncode == 0:
                tally["adds_acked"].add(f"crash add {i}")
        elif proc.returncode == 0:
            tally["search_acked"] += 1
        else:
            tally["search_open"] += 1
        if proc.returncode not in (0, -signal.SIGKILL):
            tally["problems"].append(f"{kind} exited {proc.returncode}: {err.decode()[:200]}")

def worker(kind, seed):
    rng = random.Random(seed)
    for i in range(rounds):
        if kind == "mcp":
            mcp_round(rng.uniform(0.01, 0.4))
        else:
            console_round(kind, seed * 100000 + i, rng.uniform(0.002, 0.08))

threads = [threading.Thread(target=worker, args=(kind, seed))
           for seed, kind in enumerate(["mcp", "mcp", "search", "add"], start=1)]
for t in threads:
    t.start()
for t in threads:
    t.join()

listed = subprocess.run([binary, "list", "--json"], capture_output=True, env=env, check=True)
snippets = json.loads(listed.stdout)
counts = {s["id"]: s["usage_count"] for s in snippets}
titles = {s["title"] for s in snippets}
# The seeds' counts before the run: docker-kill 42, sql-upsert 31; the first status
# counted nothing.
docker = counts["seed-docker-kill"] - 42
postgres = counts["seed-sql-upsert"] - 31
problems = tally["problems"]
low, high = tally["mcp_acked"], tally["mcp_acked"] + tally["mcp_open"]
if not low <= docker <= high:
    problems.append(f"docker counted {docker}, acknowledged {low}, at most {high}")
low, high = tally["search_acked"], tally["search_acked"] + tally["search_open"]
if not low <= postgres <= high:
    problems.append(f"postgres counted {postgres}, acknowledged {low}, at most {high}")
lost = tally["adds_acked"] - titles
if lost:
    problems.append(f"acknowledged adds missing: {sorted(lost)[:5]}")
print(json.dumps({"problems": problems, "docker": docker, "postgres": postgres,
                  "mcp_acked": tally["mcp_acked"], "search_acked": tally["search_acked"],
                  "adds": len(tally["adds_acked"]), "adds_tried": tally["adds_tried"]}))
PY
)
echo "$verdict"
problems=$(python3 -c 'import json,sys; print("\n".join(json.loads(sys.argv[1])["problems"]))' "$verdict")
[[ -z $problems ]] || fail "uses across kill -9" "$problems"
data="$home/.tarnwick_snippet_studio"
for refused in "$data"/*.refused-*; do
  [[ -e $refused ]] && fail "nothing moved aside" "$refused"
done
# A use costs one append: a clean exit folds nothing. The next save that rewrites the
# vault anyway (an add) folds every pending use in, and counts each once.
run "$home" search docker >/dev/null
[[ -e "$data/vault.json.uses" ]] || fail "a use is an append" "no uses file after a search"
count_of='import json,sys; print([s["usage_count"] for s in json.load(sys.stdin) if s["id"] == "seed-docker-kill"][0])'
before=$(run "$home" list --json | python3 -c "$count_of")
run "$home" add -t "last fold" -c "echo fold" >/dev/null
[[ -e "$data/vault.json.uses" ]] && fail "a save folds the uses" "the uses file is still there"
after=$(python3 -c "$count_of" <"$data/vault.json")
[[ $after == "$before" ]] || fail "the fold counts each use once" "vault holds $after, $before shown before"
if ((failures > 0)); then
  echo "uses_crash: $failures failed"
  exit 1
fi
echo "uses_crash: every acknowledged use counted once"
