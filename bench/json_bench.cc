// Throughput of the JSON layer on a vault-shaped document: 10,000 snippet objects, about
// 5 MB, in the vault file's pretty rendering. UTF-8 validation of the same bytes, which
// every reading of the vault runs first, is the floor the other figures are read against.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/utf8.h"
#include "engine/snippet.h"
#include "engine/vault_file.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"

namespace {

using tarnwick::engine::kSnippetRecord;
using tarnwick::engine::Snippet;
using tarnwick::json::Value;

using Records = tarnwick::Result<std::vector<Snippet>>;

// A fixed pseudo-random sequence, so every run measures the same document.
struct Sequence {
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  std::uint64_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  }
  std::string_view pick(std::initializer_list<std::string_view> items) {
    return items.begin()[next() % items.size()];
  }
};

std::string words(Sequence& seq, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ' ';
    out +=
        seq.pick({"git",     "reset", "docker",     "kill",         "select",    "from",  "where",
                  "ünïcode", "—",     "the",        "quick",        "container", "build", "--force",
                  "|",       "grep",  "\"quoted\"", "path/to/file", "{{name}}",  "$HOME", "echo",
                  "for",     "in",    "do",         "done"});
  }
  return out;
}

std::string make_vault_document() {
  Sequence seq;
  std::vector<Snippet> snippets(10000);
  for (std::size_t i = 0; i < snippets.size(); ++i) {
    Snippet& s = snippets[i];
    s.id = "0c8f" + std::to_string(100000 + i) + "-6b1e-4a8d-9c3f-5e2a7d10b4f6";
    s.code = words(seq, 5 + static_cast<int>(seq.next() % 10));
    for (std::uint64_t line = seq.next() % 3; line > 0; --line) {
      s.code += "\n\t" + words(seq, 8);
    }
    s.description = words(seq, 3 + static_cast<int>(seq.next() % 8));
    s.title = words(seq, 5);
    s.language = seq.pick({"bash", "sql", "python", "text"});
    for (std::uint64_t tags = seq.next() % 4; tags > 0; --tags) {
      s.tags.emplace_back(seq.pick({"git", "docker", "db", "ops", "shell"}));
    }
    s.usage_count = seq.next() % 1000;
    // Both timestamp forms occur in real files.
    s.created_at = seq.pick({"2026-11-05T00:00:00Z", "2026-12-20T06:15:42.123456700+00:00"});
    s.updated_at = s.created_at;
  }
  return tarnwick::engine::encode_vault(snippets);
}

const std::string& vault_document() {
  static const std::string document = make_vault_document();
  return document;
}

void BM_Utf8ValidationFloor(benchmark::State& state) {
  const std::string& text = vault_document();
  for (auto _ : state) {
    benchmark::DoNotOptimize(tarnwick::utf8::is_valid(text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["document_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_Utf8ValidationFloor);

void BM_DecodeSnippetRecords(benchmark::State& state) {
  const std::string& text = vault_document();
  for (auto _ : state) {
    std::optional<Records> records;
    records.emplace(tarnwick::json::decode_record_array(text, kSnippetRecord));
    if (!records->ok() || (*records)->size() != 10000) state.SkipWithError("document refused");
    benchmark::DoNotOptimize(*records);
    // Freeing the result is not part of reading it.
    state.PauseTiming();
    records.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeSnippetRecords);

// The same records handed over one at a time and moved out, as the vault loader takes
// them; this includes freeing them.
void BM_DecodeSnippetRecordStream(benchmark::State& state) {
  const std::string& text = vault_document();
  for (auto _ : state) {
    std::size_t count = 0;
    std::string kept;
    auto decoded =
        tarnwick::json::decode_record_stream(text, kSnippetRecord, [&](Snippet& snippet) {
          kept = std::move(snippet.code);
          ++count;
        });
    if (!decoded.ok() || count != 10000) state.SkipWithError("document refused");
    benchmark::DoNotOptimize(kept);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeSnippetRecordStream);

void BM_ParseValue(benchmark::State& state) {
  const std::string& text = vault_document();
  for (auto _ : state) {
    std::optional<tarnwick::Result<Value>> value;
    value.emplace(tarnwick::json::parse(text));
    if (!value->ok()) state.SkipWithError("document refused");
    benchmark::DoNotOptimize(*value);
    state.PauseTiming();
    value.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseValue);

void BM_RenderPretty(benchmark::State& state) {
  auto value = tarnwick::json::parse(vault_document());
  if (!value.ok()) {
    state.SkipWithError("document refused");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::optional<std::string> text;
    text.emplace(tarnwick::json::to_pretty(*value));
    bytes = text->size();
    benchmark::DoNotOptimize(*text);
    state.PauseTiming();
    text.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RenderPretty);

// The same records as the HUD and the MCP tools answer with them: each snippet's compact
// object form, one array for all.
void BM_RenderSnippetsCompact(benchmark::State& state) {
  auto snippets = tarnwick::engine::decode_vault(vault_document());
  if (!snippets.ok()) {
    state.SkipWithError("document refused");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = tarnwick::engine::to_compact_json(*snippets);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RenderSnippetsCompact);

}  // namespace

BENCHMARK_MAIN();
