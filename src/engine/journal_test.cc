#include "engine/journal.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/platform.h"
#include "engine/seed.h"
#include "support/temp_dir.h"

namespace tarnwick::engine {
namespace {

using tarnwick::testing::read_file;
using tarnwick::testing::TempDir;
using tarnwick::testing::write_file;

Snippet small_snippet() {
  Snippet s;
  s.id = "a-1";
  s.title = "T";
  s.code = "echo {{x}}";
  s.language = "bash";
  s.tags = {"t"};
  s.is_template = true;
  s.variables = {"x"};
  s.usage_count = 3;
  s.created_at = "2026-01-01T00:00:00+00:00";
  s.updated_at = "2026-01-02T00:00:00+00:00";
  return s;
}

JournalEntry entry(std::string op, std::optional<Snippet> before, std::optional<Snippet> after) {
  JournalEntry e;
  e.source = "console";
  e.op = std::move(op);
  e.id = "a-1";
  e.before = std::move(before);
  e.after = std::move(after);
  return e;
}

// Guards the line format: members in their order, null for a missing snapshot, one line
// feed; and that every kind of entry reads back as it was written.
TEST(JournalTest, LinesRoundTrip) {
  JournalEntry add = entry("add", std::nullopt, small_snippet());
  add.seq = 7;
  add.time = "2026-12-20T10:00:00+00:00";
  EXPECT_EQ(encode_journal_line(add),
            R"({"seq":7,"time":"2026-12-20T10:00:00+00:00","source":"console","op":"add",)"
            R"("id":"a-1","undoes":null,"before":null,"after":{"id":"a-1","title":"T",)"
            R"("code":"echo {{x}}","language":"bash","tags":["t"],"description":"",)"
            R"("is_template":true,"variables":["x"],"usage_count":3,)"
            R"("created_at":"2026-01-01T00:00:00+00:00","updated_at":"2026-01-02T00:00:00+00:00"}})"
            "\n");
  Snippet edited = small_snippet();
  edited.title = "Ünïcode \"quoted\"\n";
  JournalEntry update = entry("update", small_snippet(), edited);
  update.seq = 8;
  JournalEntry removed = entry("delete", edited, std::nullopt);
  removed.seq = 9;
  JournalEntry undo = entry("undo", std::nullopt, edited);
  undo.seq = 10;
  undo.undoes = 9;
  const std::vector<JournalEntry> all = {add, update, removed, undo};
  std::string text;
  for (const JournalEntry& e : all) text += encode_journal_line(e);
  Result<std::vector<JournalEntry>> decoded = decode_journal(text);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  EXPECT_EQ(*decoded, all);
}

// Guards the reading rules: a torn last line is an interrupted append and is ignored;
// anything wrong before it refuses the journal, naming the line.
TEST(JournalTest, TornLastLineIsIgnoredAndABadLineIsNamed) {
  JournalEntry first = entry("add", std::nullopt, small_snippet());
  first.seq = 1;
  JournalEntry second = first;
  second.seq = 2;
  const std::string good = encode_journal_line(first) + encode_journal_line(second);
  struct Case {
    std::string text;
    std::size_t entries;  // When accepted.
    std::string error;    // When refused.
  };
  const std::vector<Case> cases = {
      {"", 0, ""},
      {good, 2, ""},
      {good + R"({"seq":3,"time":"x","sou)", 2, ""},
      {good.substr(0, good.size() - 1), 1, ""},
      {"{broken\n" + good, 0, "line 1: "},
      {encode_journal_line(first) + "[]\n" + encode_journal_line(second), 0,
       "line 2: not an object"},
      {encode_journal_line(second) + encode_journal_line(first), 0,
       "line 2: seq 1 does not follow 2"},
      {std::string("\xff\n"), 0, "line 1: not UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::vector<JournalEntry>> decoded = decode_journal(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded.ok()) << decoded.error().message;
      EXPECT_EQ(decoded->size(), c.entries);
    } else {
      ASSERT_FALSE(decoded.ok());
      EXPECT_EQ(decoded.error().message.rfind(c.error, 0), 0u) << decoded.error().message;
    }
  }
}

// Guards the numbering across processes (two objects on one file) and appends after a
// crash: the torn line is cut off, never continued.
TEST(JournalTest, AppendsNumberOnAndCutATornLine) {
  TempDir dir;
  const std::filesystem::path path = dir / "journal.jsonl";
  Journal one(path), other(path);
  std::vector<JournalEntry> batch = {entry("add", std::nullopt, small_snippet()),
                                     entry("delete", small_snippet(), std::nullopt)};
  ASSERT_TRUE(one.append(batch).ok());
  EXPECT_EQ(batch[0].seq, 1u);
  EXPECT_EQ(batch[1].seq, 2u);
  std::vector<JournalEntry> next = {entry("restore", std::nullopt, small_snippet())};
  ASSERT_TRUE(other.append(next).ok());
  EXPECT_EQ(next[0].seq, 3u);

  write_file(path, read_file(path) + R"({"seq":4,"ti)");
  std::vector<JournalEntry> after_crash = {entry("undo", std::nullopt, std::nullopt)};
  ASSERT_TRUE(one.append(after_crash).ok());
  EXPECT_EQ(after_crash[0].seq, 4u);
  Result<std::vector<JournalEntry>> all = one.read();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ(all->back().op, "undo");
  EXPECT_FALSE(one.refused_copy().has_value());
}

// Guards the vault against its journal: an unreadable journal is kept aside and the
// journal starts again, instead of stopping every change.
TEST(JournalTest, UnreadableJournalIsMovedAside) {
  TempDir dir;
  const std::filesystem::path path = dir / "journal.jsonl";
  write_file(path, "not json\n");
  Journal journal(path);
  std::vector<JournalEntry> batch = {entry("add", std::nullopt, small_snippet())};
  ASSERT_TRUE(journal.append(batch).ok());
  EXPECT_EQ(batch[0].seq, 1u);
  ASSERT_TRUE(journal.refused_copy().has_value());
  EXPECT_EQ(read_file(*journal.refused_copy()), "not json\n");
  EXPECT_EQ(journal.read()->size(), 1u);
}

// Guards the bound: past the margin, only the newest entries are kept, numbered as they
// were, and a batch that the bound would cut is kept whole, so that undo takes it all back.
TEST(JournalTest, KeepsTheNewestEntriesAndWholeBatches) {
  TempDir dir;
  Journal journal(dir / "journal.jsonl");
  std::vector<JournalEntry> older(600, entry("add", std::nullopt, std::nullopt));
  ASSERT_TRUE(journal.append(older).ok());
  std::vector<JournalEntry> newer(Journal::kMaxEntries + 401,
                                  entry("add", std::nullopt, std::nullopt));
  ASSERT_TRUE(journal.append(newer).ok());
  Result<std::vector<JournalEntry>> all = journal.read();
  ASSERT_TRUE(all.ok());
  // The newest kMaxEntries start inside the second batch: it stays whole, the first goes.
  ASSERT_EQ(all->size(), newer.size());
  EXPECT_EQ(all->front().seq, 601u);
  EXPECT_EQ(all->front().batch, 601u);
  EXPECT_EQ(all->back().seq, 600 + newer.size());
  EXPECT_EQ(all->back().batch, 601u);
}

}  // namespace
}  // namespace tarnwick::engine
