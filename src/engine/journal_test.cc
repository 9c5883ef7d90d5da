#include "engine/journal.h"

#include <optional>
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
// were, their lines as they were written.
TEST(JournalTest, KeepsTheNewestEntries) {
  TempDir dir;
  const std::filesystem::path path = dir / "journal.jsonl";
  std::string text;
  for (std::uint64_t seq = 1; seq <= Journal::kMaxEntries + 1'000; ++seq) {
    JournalEntry e = entry("add", std::nullopt, small_snippet());
    e.seq = seq;
    e.time = "2026-12-20T10:00:00+00:00";
    text += encode_journal_line(e);
  }
  write_file(path, text);
  Journal journal(path);
  std::vector<JournalEntry> one = {entry("delete", small_snippet(), std::nullopt)};
  ASSERT_TRUE(journal.append(one).ok());
  Result<std::vector<JournalEntry>> all = journal.read();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), Journal::kMaxEntries);
  EXPECT_EQ(all->front().seq, 1'002u);
  EXPECT_EQ(all->back().seq, Journal::kMaxEntries + 1'001);
  EXPECT_TRUE(read_file(path).ends_with(encode_journal_line(all->back())));
}

// Guards the cap rule: a batch that the bound would cut is kept whole.
TEST(JournalTest, TheCapKeepsWholeBatches) {
  auto heads = [](std::initializer_list<std::optional<std::uint64_t>> batches) {
    std::vector<JournalLineHead> out;
    std::uint64_t seq = 0;
    for (const std::optional<std::uint64_t>& batch : batches) {
      out.push_back(JournalLineHead{
          .seq = ++seq, .op = "add", .id = "x", .undoes = std::nullopt, .batch = batch});
    }
    return out;
  };
  struct Case {
    std::vector<JournalLineHead> heads;
    std::size_t first;
  } cases[] = {
      {heads({std::nullopt, std::nullopt}), 0},
      {heads({std::nullopt, std::nullopt, std::nullopt, std::nullopt}), 1},
      {heads({std::nullopt, 2, 2, 2}), 1},
      {heads({1, 1, 1, 4}), 0},
      {heads({std::nullopt, 2, 2, 4, 4}), 1},
      {heads({1, 1, std::nullopt, 4, 4}), 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_kept_entry(c.heads, 3), c.first) << c.heads.size();
  }
}

// Guards reading from the end: the newest entries, the entries of one id, and what an
// undo takes back (the newest open change with its batch, past the changes taken back)
// come out as a reading of the whole journal gives them; a line that the head reader
// cannot read (escapes in its id) is decoded whole.
TEST(JournalTest, ReadsFromTheEndAsTheWholeJournalReads) {
  TempDir dir;
  const std::filesystem::path path = dir / "journal.jsonl";
  Journal journal(path);
  auto append = [&](std::vector<JournalEntry> entries) {
    ASSERT_TRUE(journal.append(entries).ok());
  };
  JournalEntry escaped = entry("add", std::nullopt, small_snippet());
  escaped.id = "q\"uote";
  append({entry("add", std::nullopt, small_snippet())});        // 1
  append({escaped});                                            // 2
  append({entry("update", small_snippet(), small_snippet()),    // 3 (batch 3)
          entry("update", small_snippet(), small_snippet())});  // 4
  JournalEntry undo = entry("undo", std::nullopt, std::nullopt);
  undo.undoes = 4;
  append({undo});  // 5
  Result<std::vector<JournalEntry>> open = journal.open_change();
  ASSERT_TRUE(open.ok());
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ(open->front().seq, 3u);
  JournalEntry undo3 = undo;
  undo3.undoes = 3;
  append({undo3});  // 6
  open = journal.open_change();
  ASSERT_TRUE(open.ok());
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ(open->front().seq, 2u);

  Result<std::vector<JournalEntry>> newest = journal.newest(3, std::nullopt);
  ASSERT_TRUE(newest.ok());
  ASSERT_EQ(newest->size(), 3u);
  EXPECT_EQ(newest->front().seq, 6u);
  EXPECT_EQ(newest->back().seq, 4u);
  Result<std::vector<JournalEntry>> of_quote = journal.newest(10, "q\"uote");
  ASSERT_TRUE(of_quote.ok());
  ASSERT_EQ(of_quote->size(), 1u);
  EXPECT_EQ(of_quote->front().seq, 2u);
  Result<std::vector<std::string>> ids = journal.ids();
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, (std::vector<std::string>{"a-1", "q\"uote", "a-1", "a-1", "a-1", "a-1"}));

  // A torn last line is left out; an unreadable line met on the way reads the journal
  // whole, which sets it aside.
  write_file(path, read_file(path) + R"({"seq":7,"ti)");
  newest = journal.newest(1, std::nullopt);
  ASSERT_TRUE(newest.ok());
  ASSERT_EQ(newest->size(), 1u);
  EXPECT_EQ(newest->front().seq, 6u);
  write_file(path, read_file(path) + "\nnot json\n");
  newest = journal.newest(1, std::nullopt);
  ASSERT_TRUE(newest.ok());
  EXPECT_TRUE(newest->empty());
  EXPECT_TRUE(journal.refused_copy().has_value());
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

// Guards the head reader on the fields of a seed record and of a delete: a line with a
// "reason" or a "place" is read from its start as its whole decoding reads it, and the
// readers from the end leave the seed record out where they list changes of snippets.
TEST(JournalTest, HeadsOfSeedAndDeleteLinesAndSeedsLeftOut) {
  JournalEntry seed = entry("seed", std::nullopt, std::nullopt);
  seed.id = "";
  seed.reason = "missing file";
  JournalEntry removed = entry("delete", small_snippet(), std::nullopt);
  removed.place = 12;
  removed.batch = 7;
  for (JournalEntry* e : {&seed, &removed}) {
    e->seq = 9;
    e->time = "2026-12-20T10:00:00+00:00";
    std::string line = encode_journal_line(*e);
    line.pop_back();
    std::optional<JournalLineHead> head = read_journal_head(line);
    ASSERT_TRUE(head.has_value()) << line;
    EXPECT_EQ(head->op, e->op);
    EXPECT_EQ(head->id, e->id);
    EXPECT_EQ(head->batch, e->batch);
    Result<JournalEntry> whole = decode_journal_line(line);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(*whole, *e);
  }

  TempDir dir;
  Journal journal(dir / "journal.jsonl");
  seed.batch.reset();
  std::vector<JournalEntry> first = {seed};
  ASSERT_TRUE(journal.append(first).ok());
  Result<std::vector<JournalEntry>> open = journal.open_change();
  ASSERT_TRUE(open.ok());
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ(open->front().op, "seed");
  std::vector<JournalEntry> then = {entry("add", std::nullopt, small_snippet())};
  ASSERT_TRUE(journal.append(then).ok());
  Result<std::vector<JournalEntry>> newest = journal.newest(10, std::nullopt);
  ASSERT_TRUE(newest.ok());
  ASSERT_EQ(newest->size(), 1u);
  EXPECT_EQ(newest->front().op, "add");
  Result<std::vector<std::string>> ids = journal.ids();
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, std::vector<std::string>{"a-1"});
  Result<std::optional<JournalEntry>> last = journal.last();
  ASSERT_TRUE(last.ok() && last->has_value());
  EXPECT_EQ((*last)->op, "add");
}

// Guards the file format: lines as the journal has always written them (every member an
// entry can have, escapes, an op of a newer version) read back and are written again byte
// for byte, and the fast head reader agrees with the whole decoding.
TEST(JournalTest, WrittenLinesReadBackAndAreWrittenAgainByteForByte) {
  const std::string snippet =
      R"({"id":"a-1","title":"T \"q\"\n\u0001","code":"echo {{x}}","language":"bash",)"
      R"("tags":["t"],"description":"","is_template":true,"variables":["x"],"usage_count":3,)"
      R"("created_at":"2026-01-01T00:00:00+00:00","updated_at":"2026-01-02T00:00:00+00:00"})";
  const std::string head = R"({"seq":9,"time":"2026-12-20T10:00:00+00:00","source":"hud",)";
  struct Case {
    std::string line;
    std::optional<JournalOp> op;  // None: an op this version does not write.
  };
  const std::vector<Case> cases = {
      {head + R"("op":"add","id":"a-1","undoes":null,"before":null,"after":)" + snippet + "}",
       JournalOp::kAdd},
      {head + R"("op":"update","id":"a-1","undoes":null,"batch":8,"before":)" + snippet +
           R"(,"after":)" + snippet + "}",
       JournalOp::kUpdate},
      {head + R"("op":"delete","id":"a-1","undoes":null,"batch":8,"place":12,"before":)" + snippet +
           R"(,"after":null})",
       JournalOp::kDelete},
      {head + R"("op":"restore","id":"a-1","undoes":null,"before":null,"after":)" + snippet + "}",
       JournalOp::kRestore},
      {head + R"("op":"undo","id":"a-1","undoes":7,"before":)" + snippet + R"(,"after":null})",
       JournalOp::kUndo},
      {head + R"("op":"seed","id":"","undoes":null,"reason":"first start","before":null,)"
              R"("after":null})",
       JournalOp::kSeed},
      {head + R"("op":"merge","id":"a\"2","undoes":null,"before":null,"after":)" + snippet + "}",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Result<JournalEntry> entry = decode_journal_line(c.line);
    ASSERT_TRUE(entry.ok()) << entry.error().message;
    EXPECT_EQ(encode_journal_line(*entry), c.line + "\n");
    for (const auto& [op, name] : kJournalOps) EXPECT_EQ(entry->is(op), c.op == op) << name;
    std::optional<JournalLineHead> fast = read_journal_head(c.line);
    if (fast) {
      EXPECT_EQ(fast->seq, entry->seq);
      EXPECT_EQ(fast->op, entry->op);
      EXPECT_EQ(fast->id, entry->id);
      EXPECT_EQ(fast->undoes, entry->undoes);
      EXPECT_EQ(fast->batch, entry->batch);
    } else {
      // Only a line whose head holds an escape is left to the whole decoding.
      EXPECT_EQ(entry->id, "a\"2");
    }
  }
}

// Guards the reading rules of one line: what every line must have and the type of each
// member are checked, members of later versions are skipped.
TEST(JournalTest, LineRulesOfTheRecord) {
  const std::string head = R"("time":"t","source":"hud","op":"add","id":"a-1")";
  struct Case {
    std::string line;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {R"({"seq":1,)" + head + R"(,"undoes":null,"before":null,"after":null})", true},
      {R"({"seq":1,)" + head + R"(,"before":null,"after":null})", true},
      {R"({"seq":1,)" + head + R"(,"later":{"a":[1]},"before":null,"after":null})", true},
      {R"({"seq":1,)" + head + R"(,"before":null})", false},
      {R"({)" + head + R"(,"before":null,"after":null})", false},
      {R"({"seq":-1,)" + head + R"(,"before":null,"after":null})", false},
      {R"({"seq":1,)" + head + R"(,"undoes":"7","before":null,"after":null})", false},
      {R"({"seq":1,)" + head + R"(,"place":1.5,"before":null,"after":null})", false},
      {R"({"seq":1,)" + head + R"(,"op":"add","before":null,"after":null})", false},
      {R"({"seq":1,)" + head + R"(,"before":[],"after":null})", false},
      {R"({"seq":1,)" + head + R"(,"before":null,"after":{"id":"x"}})", false},
      {R"({"seq":1,)" + head + R"(,"before":null,"after":null}x)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(decode_journal_line(c.line).ok(), c.accepted);
  }
}

}  // namespace
}  // namespace tarnwick::engine
