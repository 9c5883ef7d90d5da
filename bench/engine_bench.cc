// Engine benchmarks on generated vaults: search at 1,000 / 10,000 / 100,000
// snippets, the forgiving search at 1,000 / 10,000, load of 10,000 beside decoding alone and beside
// reading and validating the same file, encoding 10,000, and add on 10,000 (one durable save)
// beside a plain write-and-fsync loop of the same bytes; the journal of a change of 10,000
// snippets written and read.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "common/platform.h"
#include "common/utf8.h"
#include "engine/journal.h"
#include "engine/snippet_engine.h"
#include "engine/vault_file.h"

namespace {

using tarnwick::engine::Snippet;
using tarnwick::engine::SnippetEngine;

// Words as they occur in snippet titles and code, most frequent first; drawn
// with a Zipf law so that common words are common and query words are
// moderately rare.
const char* const kWords[] = {
    "the",         "return",    "if",       "for",       "in",        "to",          "a",
    "of",          "and",       "is",       "def",       "const",     "let",         "var",
    "function",    "import",    "from",     "with",      "as",        "not",         "new",
    "self",        "this",      "true",     "false",     "null",      "none",        "value",
    "name",        "data",      "result",   "list",      "string",    "int",         "file",
    "path",        "error",     "print",    "log",       "get",       "set",         "add",
    "remove",      "update",    "delete",   "create",    "read",      "write",       "open",
    "close",       "user",      "config",   "request",   "response",  "server",      "client",
    "query",       "table",     "select",   "where",     "insert",    "into",        "values",
    "join",        "order",     "group",    "by",        "limit",     "index",       "key",
    "map",         "filter",    "reduce",   "sort",      "merge",     "split",       "parse",
    "format",      "json",      "yaml",     "xml",       "html",      "http",        "url",
    "api",         "token",     "auth",     "login",     "session",   "cookie",      "header",
    "body",        "status",    "code",     "message",   "event",     "handler",     "callback",
    "promise",     "async",     "await",    "thread",    "lock",      "mutex",       "queue",
    "stack",       "cache",     "buffer",   "stream",    "socket",    "port",        "host",
    "docker",      "container", "image",    "volume",    "network",   "deploy",      "build",
    "test",        "check",     "assert",   "mock",      "fixture",   "setup",       "teardown",
    "install",     "package",   "module",   "class",     "struct",    "enum",        "interface",
    "type",        "trait",     "impl",     "match",     "case",      "switch",      "break",
    "continue",    "while",     "loop",     "range",     "iter",      "next",        "yield",
    "lambda",      "closure",   "scope",    "global",    "local",     "env",         "variable",
    "argument",    "option",    "flag",     "command",   "shell",     "bash",        "script",
    "process",     "signal",    "kill",     "exit",      "retry",     "backoff",     "timeout",
    "delay",       "sleep",     "timer",    "clock",     "date",      "time",        "zone",
    "locale",      "unicode",   "encode",   "decode",    "hash",      "crypto",      "random",
    "seed",        "sample",    "matrix",   "vector",    "array",     "tensor",      "model",
    "train",       "predict",   "score",    "metric",    "plot",      "chart",       "render",
    "template",    "layout",    "style",    "color",     "font",      "border",      "margin",
    "padding",     "flex",      "grid",     "button",    "input",     "form",        "submit",
    "validate",    "schema",    "migrate",  "upsert",    "conflict",  "commit",      "rollback",
    "transaction", "branch",    "rebase",   "stash",     "cherry",    "pick",        "tag",
    "release",     "version",   "semver",   "changelog", "license",   "readme",      "docs",
    "comment",     "todo",      "fixme",    "debug",     "trace",     "profile",     "benchmark",
    "optimize",    "memory",    "leak",     "pointer",   "reference", "borrow",      "owner",
    "lifetime",    "generic",   "macro",    "compile",   "link",      "binary",      "archive",
    "compress",    "zip",       "tar",      "gzip",      "upload",    "download",    "bucket",
    "storage",     "disk",      "mount",    "partition", "kernel",    "driver",      "device",
    "sensor",      "pixel",     "frame",    "audio",     "video",     "codec",       "subtitle",
    "webhook",     "cron",      "schedule", "worker",    "job",       "pipeline",    "stage",
    "artifact",    "secret",    "vault",    "policy",    "role",      "permission",  "grant",
    "revoke",      "audit",     "firewall", "proxy",     "nginx",     "certificate", "renew",
    "postgres",    "sqlite",    "redis",    "kafka",     "rabbit",    "elastic",     "graphql",
    "grpc",        "protobuf",  "regex",    "glob",      "wildcard",  "escape",      "quote",
    "jitter",      "throttle",  "debounce", "paginate",  "cursor",    "offset",      "snapshot",
    "restore",     "backup",    "replica",  "shard",     "cluster",
};
// The table's order sets how often each word is drawn, so moving an entry changes every generated
// vault and the number of hits the benchmark queries get.
constexpr std::size_t kWordCount = std::size(kWords);
// Generator::snippet draws an index from 0 to 9 into this table, so its length of ten and that
// range have to change together.
const char* const kLanguages[] = {"bash", "python", "sql",  "javascript", "go",
                                  "rust", "yaml",   "http", "c++",        "typescript"};

// Makes snippets out of one random stream. Every title, code text, tag and number takes its draws
// from the same random_, so adding, dropping or reordering a draw anywhere changes everything
// generated after it, and with it the figures of all the benchmarks.
class Generator {
 public:
  // zipf_ starts as a default distribution and gets its real weights in the body, since they have
  // to be computed from the length of kWords first.
  explicit Generator(unsigned seed) : random_(seed) {
    std::vector<double> weights;
    // The word at index i weighs 1 / (i + 1)^1.1: "the" at index 0 weighs 1, "return" at index 1
    // about 0.47, and "timeout" at index 167 about 0.0036. The weights need not add up to 1,
    // because discrete_distribution divides by their sum.
    for (std::size_t i = 0; i < kWordCount; ++i) weights.push_back(1.0 / std::pow(i + 1.0, 1.1));
    zipf_ = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  }

  // The distribution yields an index from 0 to kWordCount - 1, one weight per word, so the lookup
  // stays inside the table.
  std::string word() { return kWords[zipf_(random_)]; }

  // A made-up identifier such as "tovaren2": real code is full of names no
  // other snippet uses.
  std::string identifier() {
    static const char* const kSyllables[] = {"ka",  "to", "vi", "ren", "mo", "sul", "dax", "pe",
                                             "lin", "qo", "fa", "zer", "bu", "nix", "ho",  "gri"};
    // The range matches the 16 syllables, and the same distribution also serves as the dice below:
    // a value under 6 adds a third syllable (6 in 16), one under 4 adds a number (4 in 16). That
    // number is itself a pick from 0 to 15, so it may have two digits.
    std::uniform_int_distribution<int> pick(0, 15);
    std::string id = kSyllables[pick(random_)];
    id += kSyllables[pick(random_)];
    if (pick(random_) < 6) id += kSyllables[pick(random_)];
    if (pick(random_) < 4) id += std::to_string(pick(random_));
    return id;
  }

  // Returns between min_bytes and max_bytes bytes: words are appended until a randomly chosen
  // target is reached, and whatever the last word adds beyond max_bytes is cut off. With code set,
  // made-up identifiers and code-like separators are mixed in; otherwise the text is plain words
  // with a capital at the start.
  std::string text(std::size_t min_bytes, std::size_t max_bytes, bool code) {
    std::size_t target = std::uniform_int_distribution<std::size_t>(min_bytes, max_bytes)(random_);
    std::string out;
    while (out.size() < target) {
      if (!out.empty()) {
        // In code, one separator in twenty is a line break with indentation, one an opening
        // parenthesis and one an underscore, which joins two words into one longer name; the other
        // 17 are spaces. The draw is made for prose too, where the result is always a space.
        int r = std::uniform_int_distribution<int>(0, 19)(random_);
        if (code && r == 0) {
          out += "\n    ";
        } else if (code && r == 1) {
          out += "(";
        } else if (code && r == 2) {
          out += "_";
        } else {
          out += ' ';
        }
      }
      // Four in ten code words are identifiers. For prose the && stops before the draw, so no
      // random number is used up there.
      std::string w =
          code && std::uniform_int_distribution<int>(0, 9)(random_) < 4 ? identifier() : word();
      // Runs for the first word only, while out is still empty. The arithmetic needs a lowercase
      // ASCII first letter, which each entry of kWords has: 't' - 'a' + 'A' gives 'T'.
      if (!code && out.empty()) w[0] = static_cast<char>(w[0] - 'a' + 'A');
      out += w;
    }
    // The last word can overshoot: with a target of 58 and a maximum of 60, 55 bytes plus a space
    // and "container" make 65, cut back to 60. All the pieces are ASCII, so the cut can't split a
    // UTF-8 sequence.
    if (out.size() > max_bytes) out.resize(max_bytes);
    return out;
  }

  // Builds snippet number n. Only the id depends on n; the other drawn fields depend on how far
  // the random stream has advanced, so snippets have to be made in the same order to come out the
  // same.
  Snippet snippet(std::size_t n) {
    Snippet s;
    // The id takes 36 characters and the terminating zero, in the 8-4-4-4-12 grouping of a UUID.
    // The two remainders keep the numbers within 8 and 12 hex digits, so the length is fixed. For
    // n = 1 it is 00000001-0000-4000-8000-000000001eef, as 7919 is 1eef in hex. Ids are distinct
    // for every n below 2^32.
    char id[40];
    std::snprintf(id, sizeof id, "%08zx-0000-4000-8000-%012zx", n % 0x100000000,
                  (n * 7919) % 0x1000000000000);
    s.id = id;
    s.title = text(20, 60, false);
    s.code = text(50, 2000, true);
    s.language = kLanguages[std::uniform_int_distribution<std::size_t>(0, 9)(random_)];
    // A braced list is evaluated from left to right, so the three draws have a fixed order. The
    // same word may come up more than once.
    s.tags = {word(), word(), word()};
    s.description = text(20, 120, false);
    s.usage_count = std::uniform_int_distribution<std::uint64_t>(0, 100)(random_);
    s.created_at = "2026-11-05T00:00:00.123456789+00:00";
    s.updated_at = s.created_at;
    return s;
  }

 private:
  std::mt19937_64 random_;
  std::discrete_distribution<std::size_t> zipf_;
};

// Starts a new Generator on each call, so equal counts give equal snippets, and a smaller vault is
// the beginning of a larger one: generate(1000) equals the first 1,000 of generate(10000).
std::vector<Snippet> generate(std::size_t count) {
  // The seed is what makes runs comparable. The engine's numbers are fixed by the C++ standard but
  // those of the distributions are not, so another standard library may generate a different vault
  // from the same seed.
  Generator g(20261220);
  std::vector<Snippet> list;
  list.reserve(count);
  for (std::size_t i = 0; i < count; ++i) list.push_back(g.snippet(i));
  return list;
}

// A directory under the temporary directory, removed at exit.
class BenchDir {
 public:
  BenchDir() {
    std::string pattern = (tarnwick::platform::temp_directory() / "engine-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X characters in place, which is why it gets the
    // string's own buffer and why path_ is taken from pattern only afterwards.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~BenchDir() {
    // With an error_code, remove_all reports a failed deletion there instead of throwing
    // filesystem_error out of the destructor; the directory then stays behind.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The directory is created on first use and removed when the function's static object is destroyed
// at normal exit. A run that ends in std::abort skips that and leaves it on disk.
BenchDir& bench_dir() {
  static BenchDir dir;
  return dir;
}

// The vault file of `count` generated snippets (written once per size).
std::filesystem::path vault_of(std::size_t count) {
  // The library may call a benchmark function several times while it settles on an iteration
  // count, and several benchmarks use the same size; the map keeps generation and encoding to once
  // per size. The files are shared, so a benchmark that changes a vault has to work on a copy, as
  // BM_Add does.
  static std::map<std::size_t, std::filesystem::path> made;
  auto found = made.find(count);
  if (found != made.end()) return found->second;
  // One directory per size, such as "10000", beside the "add-10000" and "plain-10000" that BM_Add
  // and BM_PlainWriteAndFsync use, so the names don't collide.
  std::filesystem::path dir = bench_dir().path() / std::to_string(count);
  std::filesystem::create_directories(dir);
  std::filesystem::path vault = dir / "vault.json";
  if (!tarnwick::platform::replace_file_durably(vault,
                                                tarnwick::engine::encode_vault(generate(count)))
           .ok()) {
    std::abort();
  }
  // Recorded only after the write succeeded, so a path found in the map stands for a complete
  // file.
  made[count] = vault;
  return vault;
}

// Keeps one loaded engine per size for the whole process, shared by BM_Search, BM_FuzzySearch and
// BM_CopyResults. They may only query it: an added snippet would change the results of those that
// run later. The reference stays valid while other sizes are added, because the map holds
// pointers.
SnippetEngine& loaded_engine(std::size_t count) {
  static std::map<std::size_t, std::unique_ptr<SnippetEngine>> engines;
  // operator[] inserts a null pointer for a new size, and that null is what triggers the load
  // below.
  auto& engine = engines[count];
  if (!engine) {
    engine = std::make_unique<SnippetEngine>(vault_of(count));
    if (!engine->load().ok()) std::abort();
  }
  return *engine;
}

void BM_Search(benchmark::State& state, const char* query) {
  auto count = static_cast<std::size_t>(state.range(0));
  SnippetEngine& engine = loaded_engine(count);
  // The engine builds its search data by the second query; time the steady
  // state.
  (void)engine.search(query);
  (void)engine.search(query);
  // Filled in from the last pass and shown as a counter beside the time, since the cost of a
  // search can only be judged together with the number of snippets it returned.
  std::size_t results = 0;
  for (auto _ : state) {
    // found lives inside the loop body, so freeing the results is part of the measured time.
    auto found = engine.search(query);
    results = found.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["results"] = static_cast<double>(results);
}
// Each Arg is one run and reaches the function as state.range(0); the report lists it as, for
// example, BM_Search/one_word/1000.
BENCHMARK_CAPTURE(BM_Search, one_word, "timeout")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Search, three_words, "parse json timeout")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);

// The forgiving search (engine/fuzzy.h) over every title and its tags, with the slips it
// is for: a letter left out, two swapped, words in another order. Budget: 5 ms at 10,000.
void BM_FuzzySearch(benchmark::State& state, const char* query) {
  auto count = static_cast<std::size_t>(state.range(0));
  SnippetEngine& engine = loaded_engine(count);
  // Unlike BM_Search there is no warm-up query, so anything the engine prepares during a first
  // forgiving search falls into the timed loop.
  std::size_t results = 0;
  for (auto _ : state) {
    auto found = engine.search_fuzzy(query, 20);
    results = found.total;
    benchmark::DoNotOptimize(found);
  }
  state.counters["results"] = static_cast<double>(results);
}
// "timeout" without its first e; the correct word is in kWords.
BENCHMARK_CAPTURE(BM_FuzzySearch, missing_letter, "timout")
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);
// "parse json" with the words reversed and two letters of "json" swapped.
BENCHMARK_CAPTURE(BM_FuzzySearch, swapped_words, "josn parse")
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);
// Two slips in one query, "retry" with its last letters swapped and "backoff" short of an f,
// followed by a correct "delay".
BENCHMARK_CAPTURE(BM_FuzzySearch, three_words, "retyr backof delay")
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

// A console search: the first query after load, answered without the derived
// search data. The floor under a search that returns many snippets: copying the
// same results.
void BM_CopyResults(benchmark::State& state, const char* query) {
  auto count = static_cast<std::size_t>(state.range(0));
  // The search runs once, outside the loop; only the copying is timed. The queries are those of
  // BM_Search, so the figures of equal name and size can be set side by side.
  const std::vector<Snippet> results = loaded_engine(count).search(query);
  for (auto _ : state) {
    // A deep copy: each pass allocates the vector and the strings of its snippets anew, and frees
    // them at the end of the body.
    std::vector<Snippet> copy = results;
    benchmark::DoNotOptimize(copy);
  }
  state.counters["results"] = static_cast<double>(results.size());
}
BENCHMARK_CAPTURE(BM_CopyResults, one_word, "timeout")
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CopyResults, three_words, "parse json timeout")
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

// Times the first query an engine answers after loading. An engine can give that answer only once,
// so every pass builds and loads a new one with the clock stopped.
void BM_FirstSearchAfterLoad(benchmark::State& state) {
  std::filesystem::path vault = vault_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = std::make_unique<SnippetEngine>(vault);
    if (!engine->load().ok()) state.SkipWithError("the vault was not loaded");
    state.ResumeTiming();
    auto found = engine->search("timeout");
    benchmark::DoNotOptimize(found);
    state.PauseTiming();
    // The engine is destroyed with the clock stopped, so its teardown doesn't count. found is
    // freed after the clock resumes and does.
    engine.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstSearchAfterLoad)->Arg(10000)->Unit(benchmark::kMillisecond);

// The engine is constructed, loaded and destroyed within the timed body, so the figure includes
// freeing the loaded snippets.
void BM_Load(benchmark::State& state) {
  std::filesystem::path vault = vault_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    SnippetEngine engine(vault);
    if (!engine.load().ok()) state.SkipWithError("the vault was not loaded");
    benchmark::DoNotOptimize(engine);
  }
  // Total bytes over all passes, from which the library reports a rate. BM_DecodeVault and
  // BM_ReadAndValidate count the same file, so the three rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(std::filesystem::file_size(vault)));
}
BENCHMARK(BM_Load)->Arg(10000)->Unit(benchmark::kMillisecond);

// The share of load that is decoding: the same bytes decoded into snippets.
void BM_DecodeVault(benchmark::State& state) {
  std::filesystem::path vault = vault_of(static_cast<std::size_t>(state.range(0)));
  // Read before the loop, so no file access is timed, unlike in BM_Load and BM_ReadAndValidate.
  const std::string bytes = *tarnwick::platform::read_file(vault);
  for (auto _ : state) {
    auto decoded = tarnwick::engine::decode_vault(bytes);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeVault)->Arg(10000)->Unit(benchmark::kMillisecond);

// The share of a save that is encoding: the same snippets written as the vault
// text.
void BM_EncodeVault(benchmark::State& state) {
  // The snippets are those that vault_of encodes for the same count, so the text produced here
  // equals the contents of that vault file.
  const std::vector<Snippet> snippets = generate(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = tarnwick::engine::encode_vault(snippets);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeVault)->Arg(10000)->Unit(benchmark::kMillisecond);

// The floor for load: the same file read whole and validated as UTF-8.
void BM_ReadAndValidate(benchmark::State& state) {
  std::filesystem::path vault = vault_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // The file is read again in every pass, so opening it and allocating the buffer belong to this
    // floor just as they do to a load.
    auto bytes = tarnwick::platform::read_file(vault);
    bool valid = tarnwick::utf8::is_valid(*bytes);
    benchmark::DoNotOptimize(valid);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(std::filesystem::file_size(vault)));
}
BENCHMARK(BM_ReadAndValidate)->Arg(10000)->Unit(benchmark::kMillisecond);

// Times add on a loaded engine, including the save it makes. The snippets added by earlier passes
// stay in the vault, so later passes work on a slightly larger one.
void BM_Add(benchmark::State& state) {
  // A vault of its own: every add makes it grow by one.
  auto count = static_cast<std::size_t>(state.range(0));
  std::filesystem::path dir = bench_dir().path() / ("add-" + std::to_string(count));
  std::filesystem::create_directories(dir);
  // The library may call this function again with more iterations. Overwriting puts the vault back
  // to count snippets each time; without that option the second call would throw because the file
  // exists.
  std::filesystem::copy_file(vault_of(count), dir / "vault.json",
                             std::filesystem::copy_options::overwrite_existing);
  SnippetEngine engine(dir / "vault.json");
  if (!engine.load().ok()) {
    // SkipWithError only marks the run as failed, so the return is needed to keep the loop from
    // being entered.
    state.SkipWithError("the vault was not loaded");
    return;
  }
  // Gives each pass a title of its own, "Benchmark snippet 0", then 1 and so on. It can restart at
  // 0 on every call because the vault is copied afresh.
  int n = 0;
  for (auto _ : state) {
    auto added = engine.add("Benchmark snippet " + std::to_string(n++), "echo {{name}}", "bash",
                            {"bench", "add", "save"}, "one durable save");
    benchmark::DoNotOptimize(added);
  }
}
BENCHMARK(BM_Add)->Arg(10000)->Unit(benchmark::kMillisecond);

// The floor for add: the same bytes written and fsynced with a plain loop.
void BM_PlainWriteAndFsync(benchmark::State& state) {
  auto count = static_cast<std::size_t>(state.range(0));
  std::string bytes = *tarnwick::platform::read_file(vault_of(count));
  std::filesystem::path target = bench_dir().path() / ("plain-" + std::to_string(count));
  for (auto _ : state) {
    // O_TRUNC empties the same file in each pass, so every pass writes the full contents from the
    // start.
    int fd = open(target.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    // write may take fewer bytes than it is offered, so the loop moves p forward and goes on with
    // the rest: if 4,096 of 10,000 bytes are taken, the next call offers 5,904.
    while (left > 0) {
      ssize_t n = write(fd, p, left);
      // A failed open ends here too, since write on descriptor -1 returns -1.
      if (n <= 0) std::abort();
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    // Without this the loop would time little more than copying into the page cache, which is no
    // measure for a save that waits for the disk.
    fsync(fd);
    close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_PlainWriteAndFsync)->Arg(10000)->Unit(benchmark::kMillisecond);

// The journal of one change of every snippet (a sync's merge): its "update" lines written,
// then read back.
std::vector<tarnwick::engine::JournalEntry> journal_of(std::size_t count) {
  // The snippets are only raw material: each is copied into its entry's before, changed, then
  // moved into after, so this list is left with moved-from elements.
  std::vector<Snippet> snippets = generate(count);
  std::vector<tarnwick::engine::JournalEntry> entries(count);
  for (std::size_t i = 0; i < count; ++i) {
    tarnwick::engine::JournalEntry& entry = entries[i];
    // Sequence numbers start at 1: snippet 0 gets 1 and, of 10,000, the last gets 10,000.
    entry.seq = i + 1;
    entry.time = "2026-12-20T10:00:00.123456+00:00";
    entry.source = "sync";
    entry.op = std::string(tarnwick::engine::op_name(tarnwick::engine::JournalOp::kUpdate));
    // Id and before have to be copied ahead of the title change and the move below. A title "Parse
    // json" then stands unchanged in before and as "Parse json (merged)" in after, under the same
    // id.
    entry.id = snippets[i].id;
    // The same number on every entry marks them all as parts of one change.
    entry.batch = 1;
    entry.before = snippets[i];
    snippets[i].title += " (merged)";
    entry.after = std::move(snippets[i]);
  }
  return entries;
}

// The entries are built once, outside the loop, so only their encoding and the joining of the
// lines are timed.
void BM_EncodeJournal(benchmark::State& state) {
  const auto entries = journal_of(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Starts empty in each pass, so the reallocations while the text grows are part of the figure.
    std::string text;
    for (const auto& entry : entries) text += tarnwick::engine::encode_journal_line(entry);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeJournal)->Arg(10000)->Unit(benchmark::kMillisecond);

// The journal text is encoded once before the loop, from the same entries as in BM_EncodeJournal,
// so both report their rate over the same number of bytes for a given count.
void BM_DecodeJournal(benchmark::State& state) {
  std::string text;
  for (const auto& entry : journal_of(static_cast<std::size_t>(state.range(0))))
    text += tarnwick::engine::encode_journal_line(entry);
  for (auto _ : state) {
    auto decoded = tarnwick::engine::decode_journal(text);
    if (!decoded.ok()) state.SkipWithError("the journal was not read");
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_DecodeJournal)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

// `engine_bench --write-vault=PATH [COUNT]` writes a generated vault of COUNT
// (default 10,000) snippets to PATH and exits, for whole-process timing.
int main(int argc, char** argv) {
  constexpr std::string_view kWriteVault = "--write-vault=";
  // Checked before the benchmark library sees the arguments, because ReportUnrecognizedArguments
  // would reject this option. Only the first argument is looked at, so the option has to come
  // first and COUNT right after it.
  if (argc >= 2 && std::string_view(argv[1]).starts_with(kWriteVault)) {
    std::filesystem::path target(std::string_view(argv[1]).substr(kWriteVault.size()));
    std::size_t count = argc >= 3 ? std::stoul(argv[2]) : 10000;
    // The same generator and seed as in the benchmarks, so a file of 10,000 snippets holds the
    // same bytes as the vault BM_Load reads.
    std::string text = tarnwick::engine::encode_vault(generate(count));
    // The exit status tells a calling script whether the vault was written: 0 if so, 1 if not.
    return tarnwick::platform::replace_file_durably(target, text).ok() ? 0 : 1;
  }
  // Initialize takes the options it knows out of argv, so whatever is left for the next line is a
  // mistyped or unknown argument, and the program stops with 1 before running anything.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
