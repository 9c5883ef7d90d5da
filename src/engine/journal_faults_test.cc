// The journal under failures of the system, made in process by a FaultEnv: an append that
// fails leaves the file as a reader sees it unchanged, and the next append numbers on.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/journal.h"
#include "support/fault_env.h"
#include "support/temp_dir.h"

namespace tarnwick::engine {
namespace {

using tarnwick::testing::EnvOp;
using tarnwick::testing::Fault;
using tarnwick::testing::fault_text;
using tarnwick::testing::FaultEnv;
using tarnwick::testing::FaultRule;
using tarnwick::testing::read_file;
using tarnwick::testing::TempDir;
using tarnwick::testing::write_file;

JournalEntry added(std::string id) {
  JournalEntry e;
  e.source = "console";
  e.op = "add";
  e.id = id;
  Snippet s;
  s.id = std::move(id);
  s.title = "T";
  s.code = "echo t";
  s.language = "bash";
  s.created_at = "2026-01-01T00:00:00+00:00";
  s.updated_at = s.created_at;
  e.after = std::move(s);
  return e;
}

std::vector<std::uint64_t> seqs(const std::vector<JournalEntry>& entries) {
  std::vector<std::uint64_t> out;
  for (const JournalEntry& e : entries) out.push_back(e.seq);
  return out;
}

struct AppendFaultRow {
  const char* name;
  FaultRule rule;
  // Whether the failed append leaves a torn last line (a short write whose rest never came).
  bool torn;
};

// Each row fails one call of an append of a journal that holds two entries. The append
// reports the system's text on the journal's path; a reader still sees the two entries;
// the next append (the fault gone) cuts off what the failed one left and numbers on from 3.
TEST(JournalFaultsTest, AFailedAppendLeavesTheJournalAsItWas) {
  const AppendFaultRow rows[] = {
      {"append: ENOSPC",
       {.op = EnvOp::kAppend, .file = "journal.jsonl", .fault = Fault::kNoSpace},
       false},
      {"append: EIO", {.op = EnvOp::kAppend, .file = "journal.jsonl", .fault = Fault::kIo}, false},
      {"append: a short write, then ENOSPC",
       {.op = EnvOp::kAppend, .file = "journal.jsonl", .fault = Fault::kShortWrite},
       true},
      {"looking at the journal: EACCES",
       {.op = EnvOp::kStamp, .file = "journal.jsonl", .fault = Fault::kDenied},
       false},
      {"opening the journal: EMFILE",
       {.op = EnvOp::kOpen, .file = "journal.jsonl", .fault = Fault::kTooManyFiles},
       false},
      {"reading its end: EIO",
       {.op = EnvOp::kRead, .file = "journal.jsonl", .fault = Fault::kIo},
       false},
  };
  for (const AppendFaultRow& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::filesystem::path path = dir / "journal.jsonl";
    {
      Journal before(path);
      std::vector<JournalEntry> two = {added("a-1")};
      ASSERT_TRUE(before.append(two).ok());
      std::vector<JournalEntry> one = {added("a-2")};
      ASSERT_TRUE(before.append(one).ok());
    }
    const std::string bytes = read_file(path);

    FaultEnv env;
    Journal journal(path, env);
    env.fail(row.rule);
    std::vector<JournalEntry> lost = {added("lost")};
    Result<void> appended = journal.append(lost);
    ASSERT_FALSE(appended.ok());
    EXPECT_EQ(env.injected(), 1U);
    EXPECT_EQ(appended.error().message,
              path.string() + ": " + std::string(fault_text(row.rule.fault)));
    if (row.torn) {
      EXPECT_GT(read_file(path).size(), bytes.size());
      EXPECT_EQ(read_file(path).substr(0, bytes.size()), bytes);
    } else {
      EXPECT_EQ(read_file(path), bytes);
    }
    Result<std::vector<JournalEntry>> seen = Journal(path).read();
    ASSERT_TRUE(seen.ok()) << seen.error().message;
    EXPECT_EQ(seqs(*seen), (std::vector<std::uint64_t>{1, 2}));

    env.heal();
    std::vector<JournalEntry> later = {added("a-3")};
    ASSERT_TRUE(journal.append(later).ok());
    Result<std::vector<JournalEntry>> after = Journal(path).read();
    ASSERT_TRUE(after.ok()) << after.error().message;
    EXPECT_EQ(seqs(*after), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(after->back().id, "a-3");
    EXPECT_EQ(read_file(path).substr(0, bytes.size()), bytes);
  }
}

// An unreadable journal is moved aside; when the move itself fails, the read fails with
// the system's error and the journal stays where it was, byte for byte.
TEST(JournalFaultsTest, AFailedMoveAsideKeepsTheJournal) {
  TempDir dir;
  const std::filesystem::path path = dir / "journal.jsonl";
  write_file(path, "not a journal\n");
  FaultEnv env;
  env.fail({.op = EnvOp::kRename, .file = "journal.jsonl", .fault = Fault::kDenied});
  Journal journal(path, env);
  Result<std::vector<JournalEntry>> read = journal.read();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message, path.string() + ": Permission denied");
  EXPECT_EQ(read.error().kind, ErrorKind::kSystem);
  EXPECT_EQ(read_file(path), "not a journal\n");
  EXPECT_FALSE(journal.refused_copy().has_value());

  env.heal();
  read = journal.read();
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_TRUE(read->empty());
  ASSERT_TRUE(journal.refused_copy().has_value());
  EXPECT_EQ(read_file(*journal.refused_copy()), "not a journal\n");
}

}  // namespace
}  // namespace tarnwick::engine
