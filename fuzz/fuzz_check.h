// Checks inside fuzz targets: a broken property prints what was being checked
// and aborts, which libFuzzer reports as a crash and saves the input that
// caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tarnwick::fuzz {

[[noreturn]] inline void fail(const char* condition, std::string_view context, const char* file,
                              int line) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n  context: %.*s\n", file, line, condition,
               static_cast<int>(context.size() > 2000 ? 2000 : context.size()), context.data());
  std::abort();
}

}  // namespace tarnwick::fuzz

#define FUZZ_CHECK(condition, context)                                                   \
  do {                                                                                   \
    if (!(condition)) ::tarnwick::fuzz::fail(#condition, (context), __FILE__, __LINE__); \
  } while (false)

#define FUZZ_FAIL(context) ::tarnwick::fuzz::fail("unreachable", (context), __FILE__, __LINE__)
