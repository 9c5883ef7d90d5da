// The shares of a sync that are the program's own work, on a vault of bench/gen_vault.py
// (SYNC_BENCH_VAULT names the file): the three-way merge of 10 changes on each side, and
// the remote's text decoded. `bench/sync_compare.py` times the whole sync against git.
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/platform.h"
#include "engine/vault_file.h"
#include "sync/merge.h"

namespace {

using tarnwick::engine::Snippet;

const std::string& vault_text() {
  static const std::string text = [] {
    const char* path = std::getenv("SYNC_BENCH_VAULT");
    if (path == nullptr) return std::string();
    auto read = tarnwick::platform::read_file(path);
    return read.ok() ? std::move(read.value()) : std::string();
  }();
  return text;
}

std::vector<Snippet> edited(std::vector<Snippet> vault, std::size_t first, const char* label) {
  for (std::size_t k = 0; k < 10 && first + k < vault.size(); ++k) {
    vault[first + k].title = std::string(label) + " " + std::to_string(k);
    vault[first + k].updated_at = "2026-12-30T00:00:00Z";
  }
  return vault;
}

void BM_Merge(benchmark::State& state) {
  auto base = tarnwick::engine::decode_vault(vault_text());
  if (!base.ok() || base->empty()) {
    state.SkipWithError("SYNC_BENCH_VAULT names no vault");
    return;
  }
  const std::vector<Snippet> ours = edited(*base, base->size() / 2, "here");
  const std::vector<Snippet> theirs = edited(*base, 100, "there");
  for (auto _ : state) {
    auto merged = tarnwick::sync::merge_vaults(*base, ours, theirs);
    benchmark::DoNotOptimize(merged);
  }
}
BENCHMARK(BM_Merge)->Unit(benchmark::kMillisecond);

void BM_DecodeRemote(benchmark::State& state) {
  if (vault_text().empty()) {
    state.SkipWithError("SYNC_BENCH_VAULT names no vault");
    return;
  }
  for (auto _ : state) {
    auto decoded = tarnwick::engine::decode_vault(vault_text());
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_DecodeRemote)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
