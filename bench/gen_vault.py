#!/usr/bin/env python3
"""Writes a vault of N generated snippets (about 1.5 KB each, as the MCP driver's, with
some escapes in titles and code) to PATH in the vault's own pretty layout.

Usage: bench/gen_vault.py N PATH"""
import json
import sys

VERBS = ["kill", "restart", "deploy", "retry", "cache", "parse", "backup", "rotate"]
NOUNS = ["docker container", "postgres table", "git branch", "http request", "redis key",
         "log file", "tls cert", "cron job", "python venv", "nginx site"]
LANGUAGES = ["bash", "sql", "python", "typescript", "http"]


def snippet(i):
    verb = VERBS[i % len(VERBS)]
    noun = NOUNS[(i // len(VERBS)) % len(NOUNS)]
    body = "\n".join(f'run --{verb} "{noun}" --step {k} --id {i} {{{{target}}}}'
                     for k in range(16))
    return {
        "id": f"00000000-0000-4000-8000-{i:012d}",
        "title": f"{verb} {noun} {i}" + (" \u00e9t\u00e9 \"quoted\"" if i % 7 == 0 else ""),
        "code": f"# {verb} the {noun}\n{body}\necho done",
        "language": LANGUAGES[i % len(LANGUAGES)],
        "tags": [verb, noun.split(" ")[0], f"t{i % 50}"],
        "description": f"How to {verb} a {noun} without downtime (variant {i})",
        "is_template": True,
        "variables": ["target"],
        "usage_count": i % 97,
        "created_at": "2026-11-05T00:00:00Z",
        "updated_at": "2026-11-05T00:00:00Z",
    }


def main():
    count, path = int(sys.argv[1]), sys.argv[2]
    text = json.dumps([snippet(i) for i in range(count)], indent=2, ensure_ascii=False)
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)


if __name__ == "__main__":
    main()
