#include "common/env.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fault_env.h"
#include "support/temp_dir.h"

namespace tarnwick::platform {
namespace {

using tarnwick::testing::EnvOp;
using tarnwick::testing::Fault;
using tarnwick::testing::FaultEnv;
using tarnwick::testing::TempDir;

// The real Env is the platform's functions: what it writes it reads back, and its clock
// is the system's.
TEST(EnvTest, TheRealOneWritesAndReadsTheFiles) {
  TempDir dir;
  Env& env = real_env();
  const std::filesystem::path file = dir / "vault.json";
  ASSERT_TRUE(env.replace_file_durably(file, "[]").ok());
  ASSERT_TRUE(env.append_durably(dir / "log", "one\n").ok());
  Result<std::string> text = env.read_file(file);
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(*text, "[]");
  Result<OpenFile> opened = env.open(dir / "log");
  ASSERT_TRUE(opened.ok());
  Result<std::string> log = env.read_all(*opened);
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(*log, "one\n");
  Result<std::optional<FileStamp>> stamp = env.stamp(file);
  ASSERT_TRUE(stamp.ok() && stamp->has_value());
  EXPECT_EQ((*stamp)->size, 2U);
  EXPECT_GT(env.now_unix_nanoseconds(), 0);
}

// Which calls a rule fails: the Nth of those on its file, or every one; calls on other
// files, and every call after heal(), go through.
TEST(EnvTest, AFaultEnvFailsTheCallsItsRulesName) {
  struct Row {
    const char* name;
    std::size_t nth;
    std::vector<bool> failed;  // For five appends to "journal.jsonl".
  };
  const Row rows[] = {
      {"the first", 1, {true, false, false, false, false}},
      {"the third", 3, {false, false, true, false, false}},
      {"every one", 0, {true, true, true, true, true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    FaultEnv env;
    env.fail({.op = EnvOp::kAppend, .file = "journal.jsonl", .nth = row.nth, .fault = Fault::kIo});
    std::vector<bool> failed;
    std::string written;
    for (int i = 0; i < 5; ++i) {
      const std::string line = std::to_string(i) + "\n";
      failed.push_back(!env.append_durably(dir / "journal.jsonl", line).ok());
      if (!failed.back()) written += line;
      EXPECT_TRUE(env.append_durably(dir / "other.jsonl", line).ok());
    }
    EXPECT_EQ(failed, row.failed);
    EXPECT_EQ(testing::read_file(dir / "journal.jsonl"), written);
    EXPECT_EQ(env.calls(EnvOp::kAppend, "journal.jsonl"), 5U);
    EXPECT_EQ(env.calls(EnvOp::kAppend), 10U);
    env.heal();
    EXPECT_TRUE(env.append_durably(dir / "journal.jsonl", "after\n").ok());
  }
}

}  // namespace
}  // namespace tarnwick::platform
