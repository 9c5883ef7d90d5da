// Agreement with the reference reader over the JSONTestSuite parsing corpus: every file's
// verdict and error text, and a stable compact rendering of every accepted file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "json/reader.h"
#include "json/writer.h"

namespace tarnwick::json {
namespace {

// Strict UTF-8 well-formedness (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < bytes.size()) {
    unsigned lead = at(i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (bytes.size() - i < length || at(i + 1) < low || at(i + 1) > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (at(i + k) < 0x80 || at(i + k) > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ConformanceTest, AgreesWithTheReferenceOnTheTestSuite) {
  const char* root = std::getenv("JSON_TEST_SUITE_DIR");
  if (root == nullptr || *root == '\0') {
    GTEST_SKIP() << "JSON_TEST_SUITE_DIR is not set; the JSONTestSuite cases were not checked";
  }
  std::filesystem::path dir(root);
  if (!std::filesystem::is_directory(dir / "test_parsing") ||
      !std::filesystem::exists(dir / "expected.tsv")) {
    GTEST_SKIP() << "no JSONTestSuite cases at " << dir << "; they were not checked";
  }

  std::map<std::string, std::string> expected;
  std::istringstream table(read_bytes(dir / "expected.tsv"));
  std::string line;
  std::getline(table, line);  // The header.
  while (std::getline(table, line)) {
    std::size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    expected[line.substr(0, tab)] = line.substr(tab + 1);
  }

  int files = 0;
  int agreed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "test_parsing")) {
    std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    ++files;
    auto want = expected.find(name);
    ASSERT_NE(want, expected.end()) << "no expected verdict";
    std::string bytes = read_bytes(entry.path());
    std::string got;
    if (!is_valid_utf8(bytes)) {
      got = "rejected: invalid utf-8";
    } else {
      Result<Value> value = parse(bytes);
      got = value ? "accepted" : "rejected: " + value.error().message;
      if (value) {
        std::string once = to_compact(*value);
        Result<Value> again = parse(once);
        ASSERT_TRUE(again.ok()) << once;
        EXPECT_EQ(to_compact(*again), once);
      }
    }
    EXPECT_EQ(got, want->second);
    if (got == want->second) ++agreed;
  }
  EXPECT_EQ(files, static_cast<int>(expected.size()));
  EXPECT_EQ(agreed, files);
}

}  // namespace
}  // namespace tarnwick::json
