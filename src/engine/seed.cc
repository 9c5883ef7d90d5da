/*
 * Builds the starter list that `SnippetEngine::load` installs when the vault file is missing, is
 * refused or decodes to an empty list. `seed_snippets` makes each record through the local `seed`
 * helper, and the order of the returned list becomes the order in the vault. Template flags and
 * variable names are written by hand, so a change to a snippet's placeholders must change them
 * too. Edits to the values also belong in `kSeedVaultText`, which spells out the resulting file.
 */
#include "engine/seed.h"

namespace tarnwick::engine {

namespace {

// Fixed rather than read from the clock, so that the seeded vault comes out byte for byte the same
// whenever it is written.
constexpr const char* kSeedTime = "2026-11-05T00:00:00Z";

// Five of the parameters are plain strings, so two of them passed in the wrong order still
// compile.
Snippet seed(std::string id, std::string title, std::string code, std::string language,
             std::vector<std::string> tags, std::string description, bool is_template,
             std::vector<std::string> variables, std::uint64_t usage_count) {
  Snippet s;
  s.id = std::move(id);
  s.title = std::move(title);
  s.code = std::move(code);
  s.language = std::move(language);
  s.tags = std::move(tags);
  s.description = std::move(description);
  s.is_template = is_template;
  s.variables = std::move(variables);
  s.usage_count = usage_count;
  s.created_at = kSeedTime;
  s.updated_at = kSeedTime;
  return s;
}

}  // namespace

// The values are fixed data, installed as they stand: nothing here is computed
// from the code.
std::vector<Snippet> seed_snippets() {
  std::vector<Snippet> seeds;
  // Adjacent literals join with nothing between them: the space after `locking` is what separates
  // it from `dev`.
  seeds.push_back(seed("seed-docker-kill", "Kill Port Conflicts & Free Socket",
                       "tarnwick-container kill {{port}}", "bash", {"docker", "port", "kill"},
                       "Instantly terminates rogue zombie processes locking "
                       "dev ports (3000, 8080)",
                       true, {"port"}, 42));
  // Each header line ends in CRLF, and the last bare CRLF is the blank line that closes an HTTP
  // header block.
  seeds.push_back(seed("seed-cors-headers", "Universal CORS Response Headers",
                       "HTTP/1.1 200 OK\r\n"
                       "Access-Control-Allow-Origin: *\r\n"
                       "Access-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS\r\n"
                       "Access-Control-Allow-Headers: Content-Type, Authorization\r\n"
                       "Connection: close\r\n"
                       "\r\n",
                       "http", {"cors", "api", "security"},
                       "Permissive zero-friction CORS headers for web extensions and local "
                       "dev HUDs",
                       false, {}, 28));
  seeds.push_back(seed("seed-git-undo", "Undo Last Commit (Keep Changes Staged)",
                       "git reset --soft HEAD~1", "bash", {"git", "undo", "commit"},
                       "Safely uncommits the last git commit while keeping all edits "
                       "staged in workspace",
                       false, {}, 55));
  // The names stand in the order `extract_variables` would give: table, id_col and val_col from
  // the first line, id_val and val_val from the second; the later repeats add nothing.
  seeds.push_back(seed("seed-sql-upsert", "PostgreSQL Atomic UPSERT (ON CONFLICT)",
                       "INSERT INTO {{table}} ({{id_col}}, {{val_col}}, updated_at)\n"
                       "VALUES ({{id_val}}, {{val_val}}, NOW())\n"
                       "ON CONFLICT ({{id_col}}) DO UPDATE\n"
                       "SET {{val_col}} = EXCLUDED.{{val_col}},\n"
                       "    updated_at = NOW();",
                       "sql", {"sql", "postgres", "upsert"},
                       "Atomic idempotency query avoiding race conditions and duplicate "
                       "key errors",
                       true, {"table", "id_col", "val_col", "id_val", "val_val"}, 31));
  // With the default five attempts the script sleeps after the first four failures, for 1, 2, 4
  // and 8 seconds plus 0.1 to 1.0 each time, and raises the fifth failure again.
  seeds.push_back(seed("seed-py-retry", "Exponential Backoff HTTP Request with Jitter",
                       "import time, random, urllib.request\n"
                       "\n"
                       "def fetch_with_retry(url, max_attempts=5):\n"
                       "    for attempt in range(max_attempts):\n"
                       "        try:\n"
                       "            req = urllib.request.Request(url, "
                       "headers={'User-Agent': 'TarnwickEngine/1.0'})\n"
                       "            with urllib.request.urlopen(req, timeout=10) as resp:\n"
                       "                return resp.read()\n"
                       "        except Exception as e:\n"
                       "            if attempt == max_attempts - 1:\n"
                       "                raise e\n"
                       "            sleep_sec = (2 ** attempt) + random.uniform(0.1, 1.0)\n"
                       "            time.sleep(sleep_sec)",
                       "python", {"python", "retry", "backoff", "network"},
                       "Zero-dependency pure standard-library exponential retry loop", false, {},
                       19));
  return seeds;
}

}  // namespace tarnwick::engine
