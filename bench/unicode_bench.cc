// Lower-casing through the generated Unicode tables beside ICU's own case mapping, on the
// same text: 1 MiB of mixed Latin, Greek and Cyrillic words, and one short title.
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <unicode/ucasemap.h>

#include "common/unicode.h"

namespace {

// Repeats the eight words in turn and stops at the first whole word that reaches the size. The
// text may run a few bytes over but never ends inside a UTF-8 character. The Greek words end in
// capital sigma, whose full lower-case form depends on its place in the word.
std::string mixed_text(std::size_t bytes) {
  constexpr std::string_view kWords[] = {"Docker ", "ΣΟΦΟΣ ", "Привет ", "Kill-Port ",
                                         "Straße ", "ΌΣΟΣ ",  "SELECT ", "Ärger "};
  std::string text;
  for (std::size_t i = 0; text.size() < bytes; ++i) text += kWords[i % std::size(kWords)];
  return text;
}

// Built on first use and kept until exit, so views of it stay valid.
const std::string& megabyte() {
  static const std::string text = mixed_text(1 << 20);
  return text;
}

constexpr std::string_view kTitle = "Kill Port Conflicts & Free Socket";

void lower_with_tables(benchmark::State& state, std::string_view text) {
  for (auto _ : state) benchmark::DoNotOptimize(tarnwick::unicode::to_lower(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void lower_with_icu(benchmark::State& state, std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &status);
  std::string out;
  for (auto _ : state) {
    // Restores the room that the cut below took away: 115 bytes for the 33-byte title. The
    // capacity is kept between passes, but refilling the added bytes is timed.
    out.resize(text.size() * 3 + 16);
    // ICU functions return at once when handed a failed status, so it is cleared before each call.
    status = U_ZERO_ERROR;
    const int32_t length =
        ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                             static_cast<int32_t>(text.size()), &status);
    out.resize(static_cast<std::size_t>(length));
    benchmark::DoNotOptimize(out);
  }
  ucasemap_close(map);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_LowerTablesMegabyte(benchmark::State& state) {
  lower_with_tables(state, megabyte());
}
void BM_LowerIcuMegabyte(benchmark::State& state) {
  lower_with_icu(state, megabyte());
}
void BM_LowerTablesTitle(benchmark::State& state) {
  lower_with_tables(state, kTitle);
}
void BM_LowerIcuTitle(benchmark::State& state) {
  lower_with_icu(state, kTitle);
}

}  // namespace

BENCHMARK(BM_LowerTablesMegabyte)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LowerIcuMegabyte)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LowerTablesTitle);
BENCHMARK(BM_LowerIcuTitle);

BENCHMARK_MAIN();
