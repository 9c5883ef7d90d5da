// The reader over the JSONTestSuite parsing corpus: every file's verdict and error text as
// expected.tsv lists them, and a stable compact rendering of every accepted file. Without the
// corpus the test skips, except under CI (CI set to anything but "", "0" or "false"), where a
// skipped corpus would let the gate pass without checking anything: there it fails.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/utf8.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tarnwick::json {
namespace {

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool under_ci() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  const std::string_view value(ci);
  return !value.empty() && value != "0" && value != "false";
}

TEST(ConformanceTest, VerdictsAndErrorTextsOnTheTestSuite) {
  const char* root = std::getenv("JSON_TEST_SUITE_DIR");
  if (root == nullptr || *root == '\0') {
    if (under_ci()) FAIL() << "JSON_TEST_SUITE_DIR is not set under CI";
    GTEST_SKIP() << "JSON_TEST_SUITE_DIR is not set; the JSONTestSuite cases were not checked";
  }
  std::filesystem::path dir(root);
  if (!std::filesystem::is_directory(dir / "test_parsing") ||
      !std::filesystem::exists(dir / "expected.tsv")) {
    if (under_ci()) FAIL() << "no JSONTestSuite cases at " << dir << " under CI";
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
    if (!utf8::is_valid(bytes)) {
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
