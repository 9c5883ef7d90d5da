// The vault file that a first start writes, byte for byte: the contract the seed set and
// the vault encoding must meet. For tests.
#pragma once

#include <string_view>

namespace tarnwick::engine {

// Holds the expected vault as one raw string, a JSON array of five records, for exact comparison.
// Being raw, it keeps \n and \r\n inside the code fields as JSON escapes, not line breaks. The
// vault delimiter is needed because the text itself contains )" , as in 8080)", which would end a
// plain raw string. Whitespace counts: two-space indents, an empty list as [] on one line, and no
// newline after the last bracket. Key order is fixed too. In these records variables names each
// placeholder once, in order of first use: id_col appears three times in the SQL but is listed
// once.
inline constexpr std::string_view kSeedVaultText = R"vault([
  {
    "id": "seed-docker-kill",
    "title": "Kill Port Conflicts & Free Socket",
    "code": "tarnwick-container kill {{port}}",
    "language": "bash",
    "tags": [
      "docker",
      "port",
      "kill"
    ],
    "description": "Instantly terminates rogue zombie processes locking dev ports (3000, 8080)",
    "is_template": true,
    "variables": [
      "port"
    ],
    "usage_count": 42,
    "created_at": "2026-11-05T00:00:00Z",
    "updated_at": "2026-11-05T00:00:00Z"
  },
  {
    "id": "seed-cors-headers",
    "title": "Universal CORS Response Headers",
    "code": "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS\r\nAccess-Control-Allow-Headers: Content-Type, Authorization\r\nConnection: close\r\n\r\n",
    "language": "http",
    "tags": [
      "cors",
      "api",
      "security"
    ],
    "description": "Permissive zero-friction CORS headers for web extensions and local dev HUDs",
    "is_template": false,
    "variables": [],
    "usage_count": 28,
    "created_at": "2026-11-05T00:00:00Z",
    "updated_at": "2026-11-05T00:00:00Z"
  },
  {
    "id": "seed-git-undo",
    "title": "Undo Last Commit (Keep Changes Staged)",
    "code": "git reset --soft HEAD~1",
    "language": "bash",
    "tags": [
      "git",
      "undo",
      "commit"
    ],
    "description": "Safely uncommits the last git commit while keeping all edits staged in workspace",
    "is_template": false,
    "variables": [],
    "usage_count": 55,
    "created_at": "2026-11-05T00:00:00Z",
    "updated_at": "2026-11-05T00:00:00Z"
  },
  {
    "id": "seed-sql-upsert",
    "title": "PostgreSQL Atomic UPSERT (ON CONFLICT)",
    "code": "INSERT INTO {{table}} ({{id_col}}, {{val_col}}, updated_at)\nVALUES ({{id_val}}, {{val_val}}, NOW())\nON CONFLICT ({{id_col}}) DO UPDATE\nSET {{val_col}} = EXCLUDED.{{val_col}},\n    updated_at = NOW();",
    "language": "sql",
    "tags": [
      "sql",
      "postgres",
      "upsert"
    ],
    "description": "Atomic idempotency query avoiding race conditions and duplicate key errors",
    "is_template": true,
    "variables": [
      "table",
      "id_col",
      "val_col",
      "id_val",
      "val_val"
    ],
    "usage_count": 31,
    "created_at": "2026-11-05T00:00:00Z",
    "updated_at": "2026-11-05T00:00:00Z"
  },
  {
    "id": "seed-py-retry",
    "title": "Exponential Backoff HTTP Request with Jitter",
    "code": "import time, random, urllib.request\n\ndef fetch_with_retry(url, max_attempts=5):\n    for attempt in range(max_attempts):\n        try:\n            req = urllib.request.Request(url, headers={'User-Agent': 'TarnwickEngine/1.0'})\n            with urllib.request.urlopen(req, timeout=10) as resp:\n                return resp.read()\n        except Exception as e:\n            if attempt == max_attempts - 1:\n                raise e\n            sleep_sec = (2 ** attempt) + random.uniform(0.1, 1.0)\n            time.sleep(sleep_sec)",
    "language": "python",
    "tags": [
      "python",
      "retry",
      "backoff",
      "network"
    ],
    "description": "Zero-dependency pure standard-library exponential retry loop",
    "is_template": false,
    "variables": [],
    "usage_count": 19,
    "created_at": "2026-11-05T00:00:00Z",
    "updated_at": "2026-11-05T00:00:00Z"
  }
])vault";

}  // namespace tarnwick::engine
