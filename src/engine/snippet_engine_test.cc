#include "engine/snippet_engine.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/platform.h"
#include "engine/engine_impl.h"
#include "engine/engine_testing.h"
#include "engine/journal.h"
#include "engine/seed.h"
#include "engine/vault_file.h"
#include "support/seed_vault_text.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tarnwick::engine {
namespace {

using tarnwick::testing::names_in;
using tarnwick::testing::read_file;
using tarnwick::testing::TempDir;
using tarnwick::testing::write_file;

constexpr const char* kChildVaultVariable = "TARNWICK_ENGINE_CHILD_VAULT";
constexpr const char* kChildTagVariable = "TARNWICK_ENGINE_CHILD_TAG";

std::vector<std::string> ids_of(const std::vector<Snippet>& snippets) {
  std::vector<std::string> ids;
  for (const Snippet& s : snippets) ids.push_back(s.id);
  return ids;
}

Snippet plain_snippet(std::string id, std::string title) {
  Snippet s;
  s.id = std::move(id);
  s.title = std::move(title);
  s.code = "code of " + s.id;
  s.language = "text";
  s.usage_count = 1;
  s.created_at = "c";
  s.updated_at = "u";
  return s;
}

// The use counts that a newly loaded engine shows for the vault, in vault order:
// the file's own with the uses still pending beside it.
std::vector<std::uint64_t> counts_seen_anew(const std::filesystem::path& vault) {
  SnippetEngine fresh(vault);
  EXPECT_TRUE(fresh.load().ok());
  std::vector<std::uint64_t> counts;
  for (const Snippet& s : fresh.snippets_in_vault_order()) counts.push_back(s.usage_count);
  return counts;
}

std::vector<std::uint64_t> counts_in_file(const std::filesystem::path& vault) {
  const std::vector<Snippet> snippets = decode_vault(read_file(vault)).value();
  std::vector<std::uint64_t> counts;
  for (const Snippet& s : snippets) counts.push_back(s.usage_count);
  return counts;
}

// Starts this test binary again, running only `filter`, with the vault named in
// the environment. Returns the child's pid.
pid_t spawn_child(const std::string& filter, const std::filesystem::path& vault,
                  const std::string& tag = "") {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.rfind("GTEST_", 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back(std::string(kChildVaultVariable) + "=" + vault.string());
  env.push_back(std::string(kChildTagVariable) + "=" + tag);
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=" + filter};
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's test report is of no interest here.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int wait_for(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// Adds snippets titled "item-<n>" in a loop, each add one save, until killed.
[[noreturn]] void save_forever(SnippetEngine& engine) {
  std::size_t next = engine.search("").size() - 5;
  for (int i = 0;; ++i) {
    (void)engine.add("item-" + std::to_string(next++), std::string(20 + i % 50, 'x'), "text", {"t"},
                     "");
  }
}

// ---- Children, run only by the persistence tests below. ----

// Adds 200 snippets titled "<tag>-<n>".
TEST(EngineChild, AddMany) {
  const char* vault = std::getenv(kChildVaultVariable);
  if (vault == nullptr) GTEST_SKIP() << "runs only as a child of EnginePersistenceTest";
  std::string tag = std::getenv(kChildTagVariable);
  SnippetEngine engine(vault);
  EXPECT_TRUE(engine.load().ok());
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(engine.add(tag + "-" + std::to_string(i), "code", "text", {tag}, "").ok());
  }
}

// Adds, edits, deletes and undoes, 40 rounds, on snippets titled "<tag>-<n>".
TEST(EngineChild, ChangeAndUndo) {
  const char* vault = std::getenv(kChildVaultVariable);
  if (vault == nullptr) GTEST_SKIP() << "runs only as a child of EnginePersistenceTest";
  std::string tag = std::getenv(kChildTagVariable);
  SnippetEngine engine(vault);
  ASSERT_TRUE(engine.load().ok());
  for (int i = 0; i < 40; ++i) {
    auto added = engine.add(tag + "-" + std::to_string(i), "code", "text", {tag}, "");
    ASSERT_TRUE(added.ok());
    // The other process's undo may have taken the add back already: then the
    // snippet is gone, and only that failure is allowed.
    const std::string gone = "Snippet " + added->id + " not found";
    SnippetChanges rename;
    rename.title = tag + "-" + std::to_string(i) + "-edited";
    Result<Snippet> updated = engine.update(added->id, rename);
    if (!updated.ok()) {
      ASSERT_EQ(updated.error().message, gone);
    }
    if (i % 3 == 0) {
      ASSERT_TRUE(engine.remove(added->id).ok());
    }
    // Undos take changes back in order, whichever process made them, so the
    // snippet is always as the change being undone left it.
    Result<std::vector<JournalEntry>> undone = engine.undo();
    ASSERT_TRUE(undone.ok()) << undone.error().message;
  }
}

// ---- Load. ----

TEST(EngineLoadTest, FirstStartWritesTheSeedSet) {
  TempDir dir;
  SnippetEngine engine(dir / "vault.json");
  EXPECT_TRUE(engine.load().ok());
  EXPECT_EQ(read_file(dir / "vault.json"), kSeedVaultText);
  EXPECT_EQ(engine.search(""),
            (std::vector<Snippet>{seed_snippets()[2], seed_snippets()[0], seed_snippets()[3],
                                  seed_snippets()[1], seed_snippets()[4]}));
  EXPECT_EQ(engine.refused_copy(), std::nullopt);
}

TEST(EngineLoadTest, AcceptedVaultIsKeptByteForByte) {
  TempDir dir;
  // Pretty but not in our layout, with an unknown key: it stays as it is until
  // a change.
  const std::string text =
      " [ "
      "{\"id\":\"x\",\"title\":\"T\",\"code\":\"c\",\"language\":\"L\","
      "\"tags\":[],"
      "\"description\":\"\",\"is_template\":false,\"variables\":[],\"usage_"
      "count\":2,"
      "\"created_at\":\"words\",\"updated_at\":\"u\",\"extra\":null} ]\n";
  write_file(dir / "vault.json", text);
  SnippetEngine engine(dir / "vault.json");
  EXPECT_TRUE(engine.load().ok());
  EXPECT_EQ(read_file(dir / "vault.json"), text);
  ASSERT_TRUE(engine.get("x").has_value());
  EXPECT_EQ(engine.get("x")->language, "L");
  EXPECT_TRUE(engine.record_use("x").ok());
  EXPECT_EQ(read_file(dir / "vault.json"), text);
  EXPECT_TRUE(engine.fold_uses().ok());
  auto reread = decode_vault(read_file(dir / "vault.json"));
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ((*reread)[0].usage_count, 3u);
  EXPECT_EQ((*reread)[0].created_at, "words");
  EXPECT_EQ(read_file(dir / "vault.json").find("extra"), std::string::npos);
}

TEST(EngineLoadTest, EmptyArrayIsReplacedBySeedsWithoutACopy) {
  TempDir dir;
  write_file(dir / "vault.json", "[]");
  SnippetEngine engine(dir / "vault.json");
  EXPECT_TRUE(engine.load().ok());
  EXPECT_EQ(read_file(dir / "vault.json"), kSeedVaultText);
  EXPECT_EQ(engine.refused_copy(), std::nullopt);
  // The installation is recorded, with its reason.
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"journal.jsonl", "vault.json", "vault.json.lock"}));
  Result<std::vector<JournalEntry>> journal = decode_journal(read_file(dir / "journal.jsonl"));
  ASSERT_TRUE(journal.ok());
  ASSERT_EQ(journal->size(), 1u);
  EXPECT_EQ(journal->front().op, "seed");
  EXPECT_EQ(journal->front().reason, std::string(kSeedFirstStart));
}

// Guards the rule that a vault that cannot be read is moved aside, never
// overwritten.
TEST(EngineLoadTest, RefusedVaultIsMovedAsideWithItsBytes) {
  const std::string rows[] = {
      "[{\"id\":1}]",  // wrong shape
      "not json at all",
      "[" + std::string("\"\xFF\"") + "]",  // invalid UTF-8
      "\xEF\xBB\xBF[]",                     // byte-order mark
      "",                                   // empty file
  };
  const std::regex refused_name(R"(vault\.json\.refused-\d{8}T\d{6}\.\d{9}Z)");
  for (const std::string& bytes : rows) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    TempDir dir;
    write_file(dir / "vault.json", bytes);
    SnippetEngine engine(dir / "vault.json");
    EXPECT_TRUE(engine.load().ok());
    std::optional<std::filesystem::path> copy = engine.refused_copy();
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->parent_path(), dir.path());
    EXPECT_TRUE(std::regex_match(copy->filename().string(), refused_name)) << *copy;
    EXPECT_EQ(read_file(*copy), bytes);
    EXPECT_EQ(read_file(dir / "vault.json"), kSeedVaultText);
    EXPECT_EQ(names_in(dir.path()).size(), 4u);  // vault, lock, refused copy, journal
    Result<std::vector<JournalEntry>> journal = decode_journal(read_file(dir / "journal.jsonl"));
    ASSERT_TRUE(journal.ok());
    ASSERT_EQ(journal->size(), 1u);
    EXPECT_EQ(journal->front().reason, std::string(kSeedRefusedFile));
  }
}

TEST(EngineLoadTest, StaleTemporariesAreRemoved) {
  TempDir dir;
  write_file(dir / "vault.json", std::string(kSeedVaultText));
  write_file(dir / "vault.json.tmp-deadbeef", "[{\"torn");
  SnippetEngine engine(dir / "vault.json");
  EXPECT_TRUE(engine.load().ok());
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"vault.json", "vault.json.lock"}));
}

// ---- Operations. ----

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : vault_(dir_ / "vault.json"), engine_(vault_) { EXPECT_TRUE(engine_.load().ok()); }

  std::optional<platform::FileStamp> stamp() { return platform::stamp(vault_).value(); }

  TempDir dir_;
  std::filesystem::path vault_;
  SnippetEngine engine_;
};

TEST_F(EngineTest, AddMakesACompleteSnippetAtTheEnd) {
  auto added = engine_.add("My title", "run {{ name }} then {{name}} and {{other}}", "PyTHON",
                           {"B", "a", "B"}, "desc");
  ASSERT_TRUE(added.ok());
  const Snippet& s = *added;
  EXPECT_TRUE(std::regex_match(s.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-["
                                                "89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << s.id;
  EXPECT_EQ(s.title, "My title");
  EXPECT_EQ(s.language, "python");
  EXPECT_EQ(s.tags, (std::vector<std::string>{"B", "a", "B"}));
  EXPECT_EQ(s.description, "desc");
  EXPECT_TRUE(s.is_template);
  EXPECT_EQ(s.variables, (std::vector<std::string>{"name", "other"}));
  EXPECT_EQ(s.usage_count, 0u);
  EXPECT_EQ(s.created_at, s.updated_at);
  EXPECT_TRUE(std::regex_match(
      s.created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")))
      << s.created_at;

  auto file = decode_vault(read_file(vault_));
  ASSERT_TRUE(file.ok());
  ASSERT_EQ(file->size(), 6u);
  EXPECT_EQ(file->back(), s);

  auto plain = engine_.add("", "", "", {}, "");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->is_template);
  EXPECT_TRUE(plain->variables.empty());
  EXPECT_NE(plain->id, s.id);
}

// Guards an import: duplicates of the vault and of earlier snippets are skipped with their
// reason, the rest lands with one save and one journal entry each, and undo takes them back
// one at a time, newest first.
TEST_F(EngineTest, AddSnippetsSkipsDuplicatesAndIsOneSave) {
  engine_.set_change_source(ChangeSource::kImport);
  Snippet kept;
  kept.id = "kept-id";
  kept.title = "Kept";
  kept.code = "echo kept";
  kept.language = "bash";
  kept.usage_count = 7;
  kept.created_at = "2026-01-01T00:00:00Z";
  kept.updated_at = "2026-01-02T00:00:00Z";
  Snippet fresh;
  fresh.title = "Fresh";
  fresh.code = "echo {{who}}";
  Snippet same_id = fresh;
  same_id.id = "kept-id";  // Earlier in the list.
  same_id.title = "Other";
  Snippet same_content = *engine_.get("seed-py-retry");
  same_content.id.clear();
  Snippet repeated = fresh;  // The same title and code as `fresh`, earlier in the list.

  const std::optional<platform::FileStamp> before = stamp();
  Result<AddedSnippets> outcome =
      engine_.add_snippets({kept, fresh, same_id, same_content, repeated});
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  ASSERT_EQ(outcome->added.size(), 2u);
  EXPECT_EQ(outcome->added[0], kept);  // Id, counts and times as given.
  EXPECT_EQ(outcome->added[1].title, "Fresh");
  EXPECT_FALSE(outcome->added[1].id.empty());
  EXPECT_FALSE(outcome->added[1].created_at.empty());
  const std::vector<std::pair<std::string, SkipReason>> skipped_rows = {
      {"Other", SkipReason::kSameId},
      {same_content.title, SkipReason::kSameTitleAndCode},
      {"Fresh", SkipReason::kSameTitleAndCode},
  };
  ASSERT_EQ(outcome->skipped.size(), skipped_rows.size());
  for (std::size_t i = 0; i < skipped_rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcome->skipped[i].first.title, skipped_rows[i].first);
    EXPECT_EQ(outcome->skipped[i].second, skipped_rows[i].second);
  }
  EXPECT_NE(stamp(), before);
  std::vector<Snippet> file = decode_vault(read_file(vault_)).value();
  ASSERT_EQ(file.size(), 7u);
  EXPECT_EQ(file[5], kept);
  EXPECT_EQ(file[6], outcome->added[1]);

  Result<std::vector<JournalEntry>> journal = engine_.history(std::nullopt, 10);
  ASSERT_TRUE(journal.ok());
  ASSERT_EQ(journal->size(), 2u);
  for (const JournalEntry& entry : *journal) {
    EXPECT_EQ(entry.source, "import");
    EXPECT_EQ(entry.op, "add");
  }

  // Nothing new: nothing written.
  const std::optional<platform::FileStamp> after = stamp();
  Result<AddedSnippets> again = engine_.add_snippets({kept});
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->added.empty());
  EXPECT_EQ(stamp(), after);

  // One undo takes the whole import back, newest first.
  Result<std::vector<JournalEntry>> undone = engine_.undo();
  ASSERT_TRUE(undone.ok()) << undone.error().message;
  ASSERT_EQ(undone->size(), 2u);
  EXPECT_EQ((*undone)[0].id, outcome->added[1].id);
  EXPECT_EQ((*undone)[1].id, "kept-id");
  EXPECT_EQ(engine_.count(), 5u);
  EXPECT_EQ(engine_.undo().error().message, "Nothing to undo");
  EXPECT_EQ(engine_.undo().error().kind, ErrorKind::kConflict);
}

// A batch is taken back whole or not at all: when one of its snippets changed since, the
// undo is refused and nothing of the batch is reverted.
TEST_F(EngineTest, UndoOfABatchIsAllOrNothing) {
  Snippet one;
  one.title = "One";
  one.code = "1";
  Snippet two;
  two.title = "Two";
  two.code = "2";
  Result<AddedSnippets> imported = engine_.add_snippets({one, two});
  ASSERT_TRUE(imported.ok()) << imported.error().message;
  Result<std::vector<JournalEntry>> journal = engine_.history(std::nullopt, 10);
  ASSERT_TRUE(journal.ok());
  ASSERT_EQ(journal->size(), 2u);
  EXPECT_EQ((*journal)[0].batch, (*journal)[1].seq);
  EXPECT_EQ((*journal)[1].batch, (*journal)[1].seq);

  // A change the journal does not know: another program rewrote the second snippet.
  std::vector<Snippet> file = decode_vault(read_file(vault_)).value();
  file.back().code = "changed by hand";
  const std::string edited = encode_vault(file);
  write_file(vault_, edited);
  Result<std::vector<JournalEntry>> refused = engine_.undo();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("the snippet was changed since"), std::string::npos);
  EXPECT_EQ(read_file(vault_), edited);
  EXPECT_EQ(engine_.count(), 7u);
  EXPECT_EQ(engine_.history(std::nullopt, 10)->size(), 2u);
}

// An entry of an op this version does not write (a newer version's) is listed as it stands
// and taken back as any change is, by its snapshots.
TEST_F(EngineTest, AnOpOfANewerVersionIsListedAndTakenBack) {
  Result<Snippet> added = engine_.add("Merged", "m", "", {}, "");
  ASSERT_TRUE(added.ok()) << added.error().message;
  const std::filesystem::path journal = dir_ / "journal.jsonl";
  std::string text = read_file(journal);
  const std::size_t op = text.rfind(R"("op":"add")");
  ASSERT_NE(op, std::string::npos);
  text.replace(op, std::string_view(R"("op":"add")").size(), R"("op":"merge")");
  write_file(journal, text);

  Result<std::vector<JournalEntry>> listed = engine_.history(std::nullopt, 1);
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().op, "merge");
  Result<std::vector<JournalEntry>> undone = engine_.undo();
  ASSERT_TRUE(undone.ok()) << undone.error().message;
  ASSERT_EQ(undone->size(), 1u);
  EXPECT_EQ(undone->front().op, "merge");
  EXPECT_FALSE(engine_.get(added->id).has_value());
  EXPECT_EQ(engine_.count(), 5u);
  EXPECT_EQ(engine_.history(std::nullopt, 1)->front().undoes, listed->front().seq);
}

// Guards the one gate of every change: texts that are not UTF-8 are refused by every
// mutation, with the field named, and nothing is written.
TEST_F(EngineTest, ChangesTheReaderWouldRefuseAreRefusedWhole) {
  const std::string before = read_file(vault_);
  Snippet bad;
  bad.id = "bad-1";
  bad.title = "fine";
  bad.tags = {"ok", "caf\xE9"};
  struct Row {
    const char* door;
    std::function<Result<void>()> change;
    std::string said;
  };
  auto as_void = [](auto result) -> Result<void> {
    if (!result.ok()) return result.error();
    return {};
  };
  SnippetChanges code;
  code.code = "echo \xFF";
  // A language that ends in the lead byte of a longer character, past the short-string
  // buffer, where lower-casing it would read beyond its end.
  const std::string cut_language = std::string(20, 'a') + "\xF4";
  SnippetChanges language;
  language.language = cut_language;
  const Row rows[] = {
      {"add's language", [&] { return as_void(engine_.add("t", "x", cut_language, {}, "")); },
       "the language is not valid UTF-8 (byte 21)"},
      {"update's language", [&] { return as_void(engine_.update("seed-git-undo", language)); },
       "the language is not valid UTF-8 (byte 21)"},
      {"add", [&] { return as_void(engine_.add("caf\xE9", "x", "bash", {}, "")); },
       "the title is not valid UTF-8 (byte 4)"},
      {"update", [&] { return as_void(engine_.update("seed-git-undo", code)); },
       "the code is not valid UTF-8 (byte 6)"},
      {"import", [&] { return as_void(engine_.add_snippets({bad})); },
       "the tag 2 is not valid UTF-8 (byte 4)"},
      {"replace", [&] { return as_void(engine_.replace_with({bad})); },
       "the tag 2 is not valid UTF-8 (byte 4)"},
      {"merge",
       [&] {
         return as_void(engine_.replace_all([&](const std::vector<Snippet>& current) {
           std::vector<Snippet> next = current;
           next[0].description = "\xC3";
           return next;
         }));
       },
       "the description is not valid UTF-8 (byte 1)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.door);
    Result<void> result = row.change();
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().message.find(row.said), std::string::npos) << result.error().message;
    EXPECT_EQ(read_file(vault_), before);
    EXPECT_EQ(engine_.snippets_in_vault_order(), seed_snippets());
  }
  EXPECT_EQ(decode_journal(read_file(dir_ / "journal.jsonl"))->size(), 1u);  // The seeding.
}

// The property behind the gate: random changes with arbitrary bytes through every public
// mutation, and afterwards a fresh load accepts the file and equals the list in memory.
TEST_F(EngineTest, RandomChangesWithAnyBytesLeaveAVaultThatReadsBack) {
  std::mt19937 random(20261229);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n)(random);
  };
  auto text = [&] {
    std::string out(pick(6), 'a');
    for (char& c : out) c = static_cast<char>(pick(4) == 0 ? 0x80 + pick(0x7F) : 0x20 + pick(0x5E));
    if (pick(8) == 0) out += "\xE2\x82";  // A character cut short.
    return out;
  };
  auto some_id = [&] {
    std::vector<Snippet> all = engine_.snippets_in_vault_order();
    return all.empty() || pick(4) == 0 ? text() : all[pick(all.size() - 1)].id;
  };
  auto snippet = [&] {
    Snippet s;
    if (pick(1) == 0) s.id = some_id();
    s.title = text();
    s.code = text();
    s.language = text();
    s.tags = {text()};
    s.variables = {text()};
    return s;
  };
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE(step);
    switch (pick(7)) {
      case 0:
        (void)engine_.add(text(), text(), text(), {text(), text()}, text());
        break;
      case 1:
        (void)engine_.add_snippets({snippet(), snippet()});
        break;
      case 2: {
        SnippetChanges changes;
        changes.title = text();
        if (pick(1) == 0) changes.tags = std::vector<std::string>{text()};
        (void)engine_.update(some_id(), changes);
        break;
      }
      case 3:
        (void)engine_.remove(some_id());
        break;
      case 4:
        if (pick(9) == 0) (void)engine_.replace_with({snippet(), snippet()});
        break;
      case 5:
        (void)engine_.undo();
        break;
      case 6:
        (void)engine_.restore(some_id());
        break;
      default:
        (void)engine_.record_use(some_id());
        break;
    }
  }
  ASSERT_TRUE(decode_vault(read_file(vault_)).ok());
  ASSERT_TRUE(decode_journal(read_file(dir_ / "journal.jsonl")).ok());
  SnippetEngine fresh(vault_);
  ASSERT_TRUE(fresh.load().ok());
  EXPECT_EQ(fresh.snippets_in_vault_order(), engine_.snippets_in_vault_order());
  // With the pending uses folded in, the file alone holds it all.
  ASSERT_TRUE(engine_.fold_uses().ok());
  EXPECT_EQ(decode_vault(read_file(vault_)).value(), engine_.snippets_in_vault_order());
}

TEST_F(EngineTest, AddLowerCasesLanguageWithFullMapping) {
  const std::pair<std::string, std::string> rows[] = {
      {"SQL", "sql"},
      {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x9F\xCE\xA3", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xBF\xCF\x82"},
      {"\xC3\x89", "\xC3\xA9"},
  };
  for (const auto& [given, stored] : rows) {
    SCOPED_TRACE(given);
    EXPECT_EQ(engine_.add("t", "c", given, {}, "")->language, stored);
  }
}

TEST_F(EngineTest, GetIsExactAndFirstOfDuplicates) {
  std::vector<Snippet> list = {plain_snippet("dup", "first"), plain_snippet("other", "o"),
                               plain_snippet("dup", "second")};
  ASSERT_TRUE(engine_.save(list).ok());
  ASSERT_TRUE(engine_.get("dup").has_value());
  EXPECT_EQ(engine_.get("dup")->title, "first");
  EXPECT_EQ(engine_.get("DUP"), std::nullopt);
  EXPECT_EQ(engine_.get("du"), std::nullopt);
  EXPECT_EQ(engine_.get(""), std::nullopt);
  EXPECT_EQ(engine_.search("").size(), 3u);  // both duplicates are in the list
}

TEST_F(EngineTest, RemoveTakesEveryDuplicateAndUnknownWritesNothing) {
  std::vector<Snippet> list = {plain_snippet("dup", "first"), plain_snippet("other", "o"),
                               plain_snippet("dup", "second")};
  ASSERT_TRUE(engine_.save(list).ok());
  ASSERT_TRUE(engine_.get("other").has_value());  // reads the saved file
  auto before = stamp();
  auto unknown = engine_.remove("nobody");
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(*unknown);
  EXPECT_EQ(stamp(), before);

  auto removed = engine_.remove("dup");
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  EXPECT_EQ(ids_of(engine_.search("")), std::vector<std::string>{"other"});
  EXPECT_EQ(ids_of(decode_vault(read_file(vault_)).value()), std::vector<std::string>{"other"});
  // The derived search data follows removals.
  EXPECT_TRUE(engine_.search("first").empty());
  EXPECT_EQ(ids_of(engine_.search("o")), std::vector<std::string>{"other"});
}

TEST_F(EngineTest, RecordUseCountsWithoutTouchingUpdatedAt) {
  auto before = stamp();
  EXPECT_TRUE(engine_.record_use("no-such-id").ok());
  EXPECT_EQ(stamp(), before);
  EXPECT_TRUE(engine_.record_use("seed-git-undo").ok());
  Snippet s = *engine_.get("seed-git-undo");
  EXPECT_EQ(s.usage_count, 56u);
  EXPECT_EQ(s.updated_at, "2026-11-05T00:00:00Z");
  EXPECT_EQ(counts_seen_anew(vault_)[2], 56u);
}

// Guards the uses file: a record_uses call appends one line beside the vault and
// writes no vault, whatever the number of ids; the process's fold on its way out
// is one save that takes the uses in and removes the file.
TEST_F(EngineTest, RecordUsesAppendsAndTheFoldSavesOnce) {
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir_.path().c_str(), IN_MOVED_TO), 0);
  auto renames_to_vault = [&] {
    int count = 0;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      ssize_t n = read(watch, buffer, sizeof buffer);
      if (n <= 0) break;
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        if (event->len > 0 && std::string(event->name) == "vault.json") ++count;
        p += sizeof(inotify_event) + event->len;
      }
    }
    return count;
  };
  const std::vector<std::string> ids = {"seed-git-undo", "seed-py-retry", "seed-git-undo",
                                        "unknown"};
  const std::string before = read_file(vault_);
  const std::filesystem::path uses = dir_ / "vault.json.uses";
  EXPECT_TRUE(engine_.record_uses(ids).ok());
  EXPECT_TRUE(engine_.record_uses(ids).ok());
  EXPECT_EQ(renames_to_vault(), 0);
  EXPECT_EQ(read_file(vault_), before);
  const std::string line = "[\"seed-git-undo\",\"seed-py-retry\",\"seed-git-undo\",\"unknown\"]\n";
  const std::string text = read_file(uses);
  EXPECT_EQ(text.substr(text.find('\n') + 1), line + line);
  EXPECT_EQ(engine_.get("seed-git-undo")->usage_count, 59u);
  EXPECT_EQ(engine_.get("seed-py-retry")->usage_count, 21u);
  const std::vector<std::string> unknown = {"a", "b"};
  EXPECT_TRUE(engine_.record_uses(unknown).ok());
  EXPECT_TRUE(engine_.record_uses({}).ok());
  EXPECT_EQ(read_file(uses), text);
  EXPECT_TRUE(engine_.fold_uses().ok());
  EXPECT_EQ(renames_to_vault(), 1);
  EXPECT_FALSE(std::filesystem::exists(uses));
  EXPECT_EQ(counts_in_file(vault_)[2], 59u);
  EXPECT_EQ(counts_in_file(vault_)[4], 21u);
  EXPECT_TRUE(engine_.fold_uses().ok());
  EXPECT_EQ(renames_to_vault(), 0);
  close(watch);
}

// Guards exactly-once counting across a crash between a fold and the removal of
// the uses it folded: the uses file left behind names the version before the
// fold, so no engine counts it again, and the next use starts a file of its own.
TEST_F(EngineTest, UsesLeftBehindByAFoldCountNothing) {
  const std::filesystem::path uses = dir_ / "vault.json.uses";
  const std::vector<std::string> ids = {"seed-git-undo"};
  ASSERT_TRUE(engine_.record_uses(ids).ok());
  const std::string left_behind = read_file(uses);
  ASSERT_TRUE(engine_.fold_uses().ok());
  write_file(uses, left_behind);
  EXPECT_EQ(counts_seen_anew(vault_)[2], 56u);
  EXPECT_EQ(engine_.get("seed-git-undo")->usage_count, 56u);
  ASSERT_TRUE(engine_.record_uses(ids).ok());
  EXPECT_EQ(counts_seen_anew(vault_)[2], 57u);
  EXPECT_NE(read_file(uses), left_behind + "[\"seed-git-undo\"]\n");
}

// Guards the fold by size: uses past 64 KiB are folded into the vault at once.
TEST_F(EngineTest, LongUsesFileIsFolded) {
  const std::filesystem::path uses = dir_ / "vault.json.uses";
  const std::vector<std::string> ids(3000, "seed-git-undo");
  ASSERT_TRUE(engine_.record_uses(ids).ok());
  EXPECT_TRUE(std::filesystem::exists(uses));
  ASSERT_TRUE(engine_.record_uses(ids).ok());
  EXPECT_FALSE(std::filesystem::exists(uses));
  EXPECT_EQ(counts_in_file(vault_)[2], 6055u);
  EXPECT_EQ(engine_.get("seed-git-undo")->usage_count, 6055u);
}

// Guards an unreadable uses file: it is kept aside, never dropped in silence
// and never counted, whether a load or a later use finds it; a torn last line
// is an append cut short and is left out.
TEST(EngineUsesTest, UnreadableUsesFileIsKeptAside) {
  TempDir dir;
  const std::filesystem::path vault = dir / "vault.json";
  const std::filesystem::path uses = dir / "vault.json.uses";
  SnippetEngine engine(vault);
  ASSERT_TRUE(engine.load().ok());
  const std::vector<std::string> ids = {"seed-git-undo"};
  ASSERT_TRUE(engine.record_uses(ids).ok());
  const std::string good = read_file(uses);
  write_file(uses, good + "[\"seed-git-undo\"");
  EXPECT_EQ(counts_seen_anew(vault)[2], 56u);

  for (bool at_load : {true, false}) {
    SCOPED_TRACE(at_load ? "at load" : "at a use");
    const std::string broken = good + "not json\n";
    SnippetEngine other(vault);
    if (!at_load) {
      ASSERT_TRUE(other.load().ok());
    }
    write_file(uses, broken);
    if (at_load) {
      ASSERT_TRUE(other.load().ok());
    } else {
      ASSERT_TRUE(other.record_uses(ids).ok());
    }
    ASSERT_TRUE(other.uses_refused_copy().has_value());
    EXPECT_EQ(other.uses_refused_copy()->parent_path(), dir.path());
    EXPECT_EQ(read_file(*other.uses_refused_copy()), broken);
    EXPECT_EQ(other.get("seed-git-undo")->usage_count, at_load ? 55u : 56u);
    std::filesystem::remove(*other.uses_refused_copy());
    std::filesystem::remove(uses);
  }
}

// Guards the pieces a save keeps: after appends, uses, updates, removals, undos and a
// reload of a file changed elsewhere, each save writes exactly the encoding of the list.
TEST_F(EngineTest, EverySaveWritesTheEncodingOfTheList) {
  auto saved_is_the_list = [&] {
    EXPECT_EQ(read_file(vault_), encode_vault(engine_.snippets_in_vault_order()));
  };
  auto added = engine_.add("first", "echo 1", "bash", {}, "");
  ASSERT_TRUE(added.ok());
  saved_is_the_list();
  const std::vector<std::string> ids = {"seed-git-undo", added->id};
  ASSERT_TRUE(engine_.record_uses(ids).ok());
  ASSERT_TRUE(engine_.fold_uses().ok());
  saved_is_the_list();
  SnippetChanges changes;
  changes.title = "renamed";
  ASSERT_TRUE(engine_.update("seed-py-retry", changes).ok());
  saved_is_the_list();
  ASSERT_TRUE(engine_.remove("seed-cors-headers").ok());
  saved_is_the_list();
  ASSERT_TRUE(engine_.undo().ok());
  saved_is_the_list();
  {
    SnippetEngine other(vault_);
    ASSERT_TRUE(other.load().ok());
    ASSERT_TRUE(other.update("seed-git-undo", changes).ok());
  }
  ASSERT_TRUE(engine_.add("second", "echo 2", "bash", {}, "").ok());
  saved_is_the_list();
  EXPECT_EQ(engine_.get("seed-git-undo")->title, "renamed");
}

// Guards the count of many ids at once (a console search records every result):
// repeats count again, unknown ids count nothing, and of two snippets with one
// id only the first is counted.
TEST_F(EngineTest, RecordUsesOfManyIdsCountsTheFirstOfDuplicates) {
  std::vector<Snippet> list = decode_vault(read_file(vault_)).value();
  ASSERT_GE(list.size(), 3u);
  Snippet twin = list[0];
  twin.usage_count = 0;
  list.push_back(twin);
  ASSERT_TRUE(engine_.save(list).ok());
  const std::vector<std::string> ids = {list[0].id, list[1].id, list[0].id, "unknown",
                                        list[2].id, list[0].id, list[1].id};
  EXPECT_TRUE(engine_.record_uses(ids).ok());
  std::vector<std::uint64_t> expected;
  for (const Snippet& s : list) expected.push_back(s.usage_count);
  expected[0] += 3;
  expected[1] += 2;
  expected[2] += 1;
  EXPECT_EQ(counts_seen_anew(vault_), expected);
}

// A sync's merge: one save, one journal entry per snippet changed, each taken back by undo.
TEST_F(EngineTest, ReplaceAllIsOneSaveJournaledAndUndoneSnippetBySnippet) {
  engine_.set_change_source(ChangeSource::kSync);
  const std::vector<Snippet> seeds = engine_.snippets_in_vault_order();
  std::vector<Snippet> merged = seeds;
  merged.erase(merged.begin() + 1);            // seed-cors-headers deleted,
  merged[0].title = "Kill what holds a port";  // seed-docker-kill changed,
  merged[1].usage_count += 5;                  // seed-git-undo used (not journaled),
  Snippet added = seeds[4];                    // one added.
  added.id = "from-elsewhere";
  merged.push_back(added);

  const auto before = stamp();
  std::size_t calls = 0;
  Result<bool> replaced = engine_.replace_all([&](const std::vector<Snippet>& current) {
    ++calls;
    EXPECT_EQ(current, seeds);
    return merged;
  });
  ASSERT_TRUE(replaced.ok()) << replaced.error().message;
  EXPECT_TRUE(*replaced);
  EXPECT_EQ(calls, 1u);
  EXPECT_NE(stamp(), before);
  EXPECT_EQ(decode_vault(read_file(vault_)).value(), merged);

  Result<std::vector<JournalEntry>> history = engine_.history(std::nullopt, 10);
  ASSERT_TRUE(history.ok());
  std::vector<std::string> journaled;
  for (const JournalEntry& e : *history) journaled.push_back(e.source + " " + e.op + " " + e.id);
  EXPECT_EQ(journaled,
            (std::vector<std::string>{"sync delete seed-cors-headers", "sync add from-elsewhere",
                                      "sync update seed-docker-kill"}));

  // The same list again changes nothing and writes nothing.
  const auto after = stamp();
  Result<bool> again =
      engine_.replace_all([](const std::vector<Snippet>& current) { return current; });
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(stamp(), after);

  // One undo takes the whole sync back.
  Result<std::vector<JournalEntry>> undone = engine_.undo();
  ASSERT_TRUE(undone.ok()) << undone.error().message;
  EXPECT_EQ(undone->size(), 3u);
  std::vector<Snippet> restored = engine_.snippets_in_vault_order();
  // Uses counted stay counted; a deleted snippet comes back to its place.
  std::vector<Snippet> expected = seeds;
  expected[2].usage_count += 5;
  EXPECT_EQ(restored, expected);
}

// Guards the move of a vault by export and import: an example the vault holds as installed
// takes the imported version of its id (counts and times included), an edited one is kept,
// and one undo takes it all back.
TEST_F(EngineTest, AddSnippetsReplacesExamplesHeldAsInstalled) {
  SnippetChanges mine;
  mine.title = "Mine";
  ASSERT_TRUE(engine_.update("seed-git-undo", mine).ok());
  ASSERT_TRUE(engine_.record_use("seed-sql-upsert").ok());  // Uses do not make it the user's.
  const std::vector<Snippet> before = engine_.snippets_in_vault_order();
  Snippet exported_upsert = *engine_.get("seed-sql-upsert");
  exported_upsert.code = "UPSERT";
  exported_upsert.usage_count = 900;
  exported_upsert.updated_at = "2027-01-01T00:00:00+00:00";
  Snippet exported_undo = *engine_.get("seed-git-undo");
  exported_undo.title = "Theirs";
  Result<AddedSnippets> outcome = engine_.add_snippets({exported_upsert, exported_undo});
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_TRUE(outcome->added.empty());
  ASSERT_EQ(outcome->replaced.size(), 1u);
  ASSERT_EQ(outcome->skipped.size(), 1u);
  EXPECT_EQ(outcome->skipped[0].second, SkipReason::kSameId);
  std::vector<Snippet> expected = before;
  expected[3] = exported_upsert;
  EXPECT_EQ(engine_.snippets_in_vault_order(), expected);
  EXPECT_EQ(decode_vault(read_file(vault_)).value(), expected);
  ASSERT_TRUE(engine_.undo().ok());
  // Undo keeps use counts as they are now (uses are not journaled).
  std::vector<Snippet> undone_expected = before;
  undone_expected[3].usage_count = exported_upsert.usage_count;
  EXPECT_EQ(engine_.snippets_in_vault_order(), undone_expected);
}

// Guards import --replace: the vault becomes the file as one change, one undo takes it
// back whole and in order, and a file with an id twice changes nothing.
TEST_F(EngineTest, ReplaceWithIsOneChangeThatUndoTakesBack) {
  const std::vector<Snippet> before = engine_.snippets_in_vault_order();
  Snippet mine = before[1];
  mine.title = "Mine";
  Snippet fresh;
  fresh.title = "Fresh";
  Result<bool> replaced = engine_.replace_with({fresh, mine});
  ASSERT_TRUE(replaced.ok()) << replaced.error().message;
  std::vector<Snippet> now = engine_.snippets_in_vault_order();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[1], mine);
  EXPECT_EQ(now[0].title, "Fresh");
  EXPECT_FALSE(now[0].id.empty());
  Result<bool> twice = engine_.replace_with({mine, mine});
  ASSERT_FALSE(twice.ok());
  EXPECT_NE(twice.error().message.find(mine.id), std::string::npos);
  EXPECT_EQ(engine_.snippets_in_vault_order(), now);
  ASSERT_TRUE(engine_.undo().ok());
  EXPECT_EQ(engine_.snippets_in_vault_order(), before);
}

// The front ends answer by the kind of a refusal: an id that names no snippet, or a change
// the vault's present state does not allow.
TEST_F(EngineTest, RefusalsCarryTheirKind) {
  SnippetChanges changes;
  changes.title = "t";
  auto updated = engine_.update("no-such-id", changes);
  ASSERT_FALSE(updated.ok());
  EXPECT_EQ(updated.error().message, "Snippet no-such-id not found");
  EXPECT_EQ(updated.error().kind, ErrorKind::kNotFound);
  auto rendered = engine_.render("no-such-id", {});
  ASSERT_FALSE(rendered.ok());
  EXPECT_EQ(rendered.error().message, "Snippet no-such-id not found");
  EXPECT_EQ(rendered.error().kind, ErrorKind::kNotFound);
  EXPECT_EQ(engine_.restore("no-such-id").error().kind, ErrorKind::kNotFound);
  ASSERT_TRUE(engine_.remove("seed-git-undo").ok());
  ASSERT_TRUE(engine_.restore("seed-git-undo").ok());
  auto again = engine_.restore("seed-git-undo");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "Snippet seed-git-undo exists; nothing to restore");
  EXPECT_EQ(again.error().kind, ErrorKind::kConflict);
}

TEST_F(EngineTest, DamagedEngineRefusesEverything) {
  const std::string before = read_file(vault_);
  damage_for_testing(engine_);
  auto added = engine_.add("t", "c", "l", {}, "");
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().message, kPoisonedLock);
  EXPECT_EQ(added.error().kind, ErrorKind::kDamaged);
  auto removed = engine_.remove("seed-git-undo");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().message, kPoisonedLock);
  EXPECT_EQ(engine_.get("seed-git-undo"), std::nullopt);
  EXPECT_TRUE(engine_.search("").empty());
  EXPECT_EQ(engine_.count(), 0u);
  auto used = engine_.record_use("seed-git-undo");
  ASSERT_FALSE(used.ok());
  EXPECT_EQ(used.error().message, kPoisonedLock);
  EXPECT_EQ(read_file(vault_), before);
}

// Guards poison-on-throw: a change that fails with an exception halfway (here
// after it has appended, as an allocation failing in the middle of a change
// would) lets the exception out; the half-made change is neither saved nor
// shown, and the engine refuses everything after it. The file is sound: another
// engine reads it as it was.
TEST_F(EngineTest, ExceptionInsideAChangeDamagesTheEngine) {
  const std::string before = read_file(vault_);
  auto half_made = [](SnippetList& list, EngineTesting::Rollback&) -> bool {
    list.snippets.push_back(plain_snippet("half", "Half made"));
    throw std::bad_alloc();
  };
  EXPECT_THROW((void)EngineTesting::mutate(engine_, half_made), std::bad_alloc);
  EXPECT_EQ(engine_.count(), 0u);
  EXPECT_TRUE(engine_.search("").empty());
  EXPECT_TRUE(engine_.search("half made").empty());
  EXPECT_EQ(engine_.get("half"), std::nullopt);
  auto added = engine_.add("t", "c", "l", {}, "");
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().message, kPoisonedLock);
  EXPECT_EQ(read_file(vault_), before);
  SnippetEngine fresh(vault_);
  ASSERT_TRUE(fresh.load().ok());
  EXPECT_EQ(fresh.count(), decode_vault(before).value().size());
}

// Guards the locking: operations from several threads at once lose nothing and
// the file ends at the newest state.
TEST_F(EngineTest, ConcurrentOperationsFromSeveralThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i) {
        auto added = engine_.add("thread " + std::to_string(t) + " item " + std::to_string(i),
                                 "echo {{x}}", "bash", {"t"}, "");
        ASSERT_TRUE(added.ok());
        EXPECT_TRUE(engine_.get(added->id).has_value());
        EXPECT_FALSE(engine_.search("thread item").empty());
        EXPECT_TRUE(engine_.record_use("seed-git-undo").ok());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(engine_.search("").size(), 45u);
  EXPECT_EQ(engine_.get("seed-git-undo")->usage_count, 95u);
  auto file = decode_vault(read_file(vault_));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->size(), 45u);
  EXPECT_EQ(counts_seen_anew(vault_)[2], 95u);
}

// ---- Persistence on real files. ----

// Guards atomic saves: a process killed at any moment leaves a whole vault that
// was saved.
TEST(EnginePersistenceTest, KilledSaverNeverLeavesATornVault) {
  TempDir dir;
  const std::filesystem::path vault = dir / "vault.json";
  std::mt19937 random(20261220);
  // The saver is a fork of this process with a loaded engine, so kills land
  // among the saves from the first moment; starting the whole test binary 500
  // times would take far longer.
  SnippetEngine engine(vault);
  EXPECT_TRUE(engine.load().ok());
  // Kills up to 4 ms after the fork; on a machine so loaded (or a build so slow) that no save
  // has finished in that time after 50 rounds, the window doubles, so that kills also land
  // after saves.
  int max_delay_us = 4000;
  std::size_t longest = 0;
  for (int round = 0; round < 500; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round % 50 == 49 && longest <= 5 && max_delay_us < 256000) max_delay_us *= 2;
    (void)engine.get("");  // Brings the engine to what the last saver left.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) save_forever(engine);
    std::uniform_int_distribution<int> delay_us(0, max_delay_us);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    kill(pid, SIGKILL);
    wait_for(pid);
    if (!platform::exists(vault)) continue;  // killed before the first save
    std::string bytes = read_file(vault);
    auto decoded = decode_vault(bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message << " in " << bytes.size() << " bytes";
    ASSERT_GE(decoded->size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) ASSERT_EQ((*decoded)[i].id, seed_snippets()[i].id);
    // Every saved state is the seeds followed by item-0 ... item-(n-1).
    for (std::size_t i = 5; i < decoded->size(); ++i) {
      ASSERT_EQ((*decoded)[i].title, "item-" + std::to_string(i - 5));
    }
    ASSERT_GE(decoded->size(),
              longest);  // a save never goes back to an older state
    longest = decoded->size();
    // The journal names no change the vault does not hold: every add in it is
    // in the vault as it was added (a kill between a save and its append
    // leaves a change without its entry, never the other way round). A torn
    // last line is left out.
    auto journal = decode_journal(read_file(dir / "journal.jsonl"));
    ASSERT_TRUE(journal.ok()) << journal.error().message;
    for (const JournalEntry& entry : *journal) {
      if (entry.op == "seed") continue;
      ASSERT_EQ(entry.op, "add");
      ASSERT_TRUE(entry.after.has_value());
      auto held = std::find_if(decoded->begin(), decoded->end(),
                               [&](const Snippet& s) { return s.id == entry.id; });
      ASSERT_NE(held, decoded->end()) << entry.id;
      ASSERT_EQ(*held, *entry.after);
    }
  }
  EXPECT_GT(longest, 5u) << "no kill landed after a save";
  SnippetEngine fresh(vault);
  EXPECT_TRUE(fresh.load().ok());
  EXPECT_EQ(fresh.refused_copy(), std::nullopt);
  for (const std::string& name : names_in(dir.path())) {
    EXPECT_TRUE(name == "vault.json" || name == "vault.json.lock" || name == "journal.jsonl")
        << name;
  }
}

// Guards the inter-process lock with reload: no process's additions are lost.
TEST(EnginePersistenceTest, TwoProcessesAddingLoseNothing) {
  TempDir dir;
  const std::filesystem::path vault = dir / "vault.json";
  pid_t a = spawn_child("EngineChild.AddMany", vault, "alpha");
  pid_t b = spawn_child("EngineChild.AddMany", vault, "beta");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  int status_a = wait_for(a), status_b = wait_for(b);
  ASSERT_TRUE(WIFEXITED(status_a) && WEXITSTATUS(status_a) == 0);
  ASSERT_TRUE(WIFEXITED(status_b) && WEXITSTATUS(status_b) == 0);
  auto decoded = decode_vault(read_file(vault));
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  EXPECT_EQ(decoded->size(), 405u);
  std::set<std::string> titles;
  for (const Snippet& s : *decoded) titles.insert(s.title);
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(titles.count("alpha-" + std::to_string(i))) << i;
    EXPECT_TRUE(titles.count("beta-" + std::to_string(i))) << i;
  }
  EXPECT_EQ(titles.size(), 405u);
}

// Guards the journal against concurrent changes and undos: replaying it from the
// seed set gives the vault exactly, use counts aside.
TEST(EnginePersistenceTest, TwoProcessesChangingAndUndoingAgreeWithTheJournal) {
  TempDir dir;
  const std::filesystem::path vault = dir / "vault.json";
  {
    SnippetEngine first(vault);
    ASSERT_TRUE(first.load().ok());
  }
  pid_t a = spawn_child("EngineChild.ChangeAndUndo", vault, "alpha");
  pid_t b = spawn_child("EngineChild.ChangeAndUndo", vault, "beta");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  int status_a = wait_for(a), status_b = wait_for(b);
  ASSERT_TRUE(WIFEXITED(status_a) && WEXITSTATUS(status_a) == 0);
  ASSERT_TRUE(WIFEXITED(status_b) && WEXITSTATUS(status_b) == 0);
  auto decoded = decode_vault(read_file(vault));
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  auto journal = decode_journal(read_file(dir / "journal.jsonl"));
  ASSERT_TRUE(journal.ok()) << journal.error().message;
  // Each process: 40 adds and 40 undos, and up to 40 edits and 14 deletes.
  EXPECT_GE(journal->size(), 2u * 40 * 2);
  EXPECT_LE(journal->size(), 2u * (40 * 3 + 14) + 1);  // And the record of the seeds.
  std::map<std::string, Snippet> replayed;
  for (const Snippet& s : seed_snippets()) replayed[s.id] = s;
  for (const JournalEntry& entry : *journal) {
    if (entry.after) {
      replayed[entry.id] = *entry.after;
    } else {
      replayed.erase(entry.id);
    }
  }
  std::map<std::string, Snippet> held;
  for (Snippet s : *decoded) {
    s.usage_count = replayed.count(s.id) ? replayed[s.id].usage_count : s.usage_count;
    held[s.id] = s;
  }
  EXPECT_EQ(held.size(), decoded->size());
  EXPECT_EQ(held, replayed);
}

// Guards reads and mutations against a file another engine changed meanwhile.
TEST(EnginePersistenceTest, LongRunningEngineSeesOthersChanges) {
  TempDir dir;
  const std::filesystem::path vault = dir / "vault.json";
  SnippetEngine server(vault);
  EXPECT_TRUE(server.load().ok());
  ASSERT_EQ(server.search("").size(), 5u);

  SnippetEngine cli(vault);
  EXPECT_TRUE(cli.load().ok());
  auto added = cli.add("Added elsewhere", "echo hi", "bash", {"x"}, "");
  ASSERT_TRUE(added.ok());

  EXPECT_EQ(server.count(), 6u);
  ASSERT_TRUE(server.get(added->id).has_value());
  EXPECT_EQ(ids_of(server.search("elsewhere")), std::vector<std::string>{added->id});
  // A use counted by the server keeps what the other engine added.
  EXPECT_TRUE(server.record_use("seed-git-undo").ok());
  auto decoded = decode_vault(read_file(vault));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->size(), 6u);
  EXPECT_EQ(decoded->back().id, added->id);
  EXPECT_EQ(counts_seen_anew(vault)[2], 56u);
  // Each engine counts the other's pending uses.
  EXPECT_EQ(cli.get("seed-git-undo")->usage_count, 56u);

  // And the other way round: a removal by the server is seen by the other
  // engine.
  ASSERT_TRUE(server.remove(added->id).value());
  EXPECT_EQ(cli.get(added->id), std::nullopt);
  EXPECT_TRUE(cli.record_use("seed-py-retry").ok());
  decoded = decode_vault(read_file(vault));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->size(), 5u);
  EXPECT_EQ(counts_seen_anew(vault)[2], 56u);
  EXPECT_EQ(counts_seen_anew(vault)[4], 20u);
  EXPECT_EQ(server.get("seed-py-retry")->usage_count, 20u);
}

// A refused file found while mutating is moved aside too, and the engine's list
// is written.
TEST(EnginePersistenceTest, FileBrokenWhileRunningIsMovedAsideOnChange) {
  TempDir dir;
  const std::filesystem::path vault = dir / "vault.json";
  SnippetEngine engine(vault);
  EXPECT_TRUE(engine.load().ok());
  write_file(vault, "{broken");
  // Reads keep answering from memory.
  EXPECT_EQ(engine.search("").size(), 5u);
  EXPECT_EQ(read_file(vault), "{broken");
  EXPECT_TRUE(engine.record_use("seed-git-undo").ok());
  ASSERT_TRUE(engine.refused_copy().has_value());
  EXPECT_EQ(read_file(*engine.refused_copy()), "{broken");
  auto decoded = decode_vault(read_file(vault));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ((*decoded)[2].usage_count, 56u);
}

// Guards vaults kept as links (dotfiles in a repository): every save goes to
// the link's target, so the link stays a link and the target sees the change;
// a refused target is moved aside beside itself.
TEST(EnginePersistenceTest, LinkedVaultStaysLinked) {
  TempDir dir;
  std::filesystem::create_directories(dir / "dotfiles");
  const std::filesystem::path target = dir / "dotfiles" / "vault.json";
  const std::filesystem::path data = dir / "data";
  std::filesystem::create_directories(data);
  const std::filesystem::path link = data / "vault.json";
  write_file(target, std::string(kSeedVaultText));
  std::filesystem::create_symlink("../dotfiles/vault.json", link);
  {
    SnippetEngine engine(link);
    ASSERT_TRUE(engine.load().ok());
    ASSERT_TRUE(engine.add("Linked", "echo linked", "bash", {}, "").ok());
  }
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_NE(read_file(target).find("\"title\": \"Linked\""), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(data / "vault.json.lock"));

  write_file(target, "{broken");
  SnippetEngine engine(link);
  ASSERT_TRUE(engine.load().ok());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_file(target), kSeedVaultText);
  ASSERT_TRUE(engine.refused_copy().has_value());
  EXPECT_EQ(engine.refused_copy()->parent_path(), std::filesystem::canonical(target.parent_path()));
  EXPECT_EQ(read_file(*engine.refused_copy()), "{broken");
}

// Guards the counter's top: a use of a snippet counted 2^64-1 times leaves it
// there (and writes nothing), instead of wrapping it to zero.
TEST(EnginePersistenceTest, UsageCountSaturates) {
  TempDir dir;
  const std::filesystem::path vault = dir / "vault.json";
  std::string text(kSeedVaultText);
  const std::string count = "\"usage_count\": 55,";
  ASSERT_NE(text.find(count), std::string::npos);
  text.replace(text.find(count), count.size(), "\"usage_count\": 18446744073709551615,");
  write_file(vault, text);
  SnippetEngine engine(vault);
  ASSERT_TRUE(engine.load().ok());
  ASSERT_TRUE(engine.record_use("seed-git-undo").ok());
  EXPECT_EQ(engine.get("seed-git-undo")->usage_count, 18446744073709551615u);
  EXPECT_EQ(read_file(vault), text);
  // Another snippet in the same call still counts.
  const std::vector<std::string> both = {"seed-git-undo", "seed-py-retry"};
  ASSERT_TRUE(engine.record_uses(both).ok());
  EXPECT_EQ(engine.get("seed-git-undo")->usage_count, 18446744073709551615u);
  EXPECT_EQ(engine.get("seed-py-retry")->usage_count, 20u);
}

// Runs `check` where the directory cannot be written: directly after making it
// read-only, or, as root (who may write anywhere), in a child that gives up
// root. Returns the check's status, or 77 when root cannot be given up.
int in_unwritable_directory(const std::filesystem::path& dir, const std::function<int()>& check) {
  if (geteuid() != 0) {
    EXPECT_EQ(chmod(dir.c_str(), 0555), 0);
    int status = check();
    EXPECT_EQ(chmod(dir.c_str(), 0755), 0);
    return status;
  }
  EXPECT_EQ(chmod(dir.c_str(), 0755), 0);
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(77);
    _exit(check());
  }
  int status = wait_for(pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Guards honest save failures: a change whose save fails is reported, taken
// back in memory (so no later save writes it), and the file is left as it was;
// a vault that cannot be locked is not loaded at all.
TEST(EnginePersistenceTest, ReadOnlyDirectoryRefusesChangesAndKeepsMemoryEqualToDisk) {
  TempDir dir;
  const std::filesystem::path vault = dir / "vault.json";
  const std::filesystem::path lock = dir / "vault.json.lock";
  write_file(vault, std::string(kSeedVaultText));
  ASSERT_EQ(chmod(vault.c_str(), 0644), 0);

  // No lock file, and none can be made: nothing may run.
  int status = in_unwritable_directory(dir.path(), [&] {
    SnippetEngine engine(vault);
    Result<void> loaded = engine.load();
    if (loaded.ok()) return 10;
    if (loaded.error().message !=
        "could not lock the vault: " + lock.string() + ": Permission denied")
      return 11;
    return 0;
  });
  if (status == 77) GTEST_SKIP() << "cannot drop root privileges here";
  EXPECT_EQ(status, 0);

  // An existing lock file still locks in a directory that cannot be written.
  write_file(lock, "");
  ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
  status = in_unwritable_directory(dir.path(), [&] {
    SnippetEngine engine(vault);
    if (!engine.load().ok()) return 20;
    auto added = engine.add("Only in memory", "code", "text", {}, "");
    if (added.ok()) return 21;
    const std::string& message = added.error().message;
    if (message.rfind("could not save the vault: " + (dir / "vault.json.tmp-").string(), 0) != 0)
      return 22;
    if (!ends_with(message, ": Permission denied")) return 23;
    if (added.error().kind != ErrorKind::kSystem) return 24;
    for (const Snippet& found : engine.search("only in memory")) {
      if (found.title == "Only in memory") return 25;
    }
    if (engine.count() != 5) return 25;
    if (engine.record_use("seed-git-undo").ok()) return 26;
    if (engine.get("seed-git-undo")->usage_count != 55) return 27;
    if (engine.remove("seed-git-undo").ok()) return 28;
    if (engine.count() != 5 || engine.search("")[0].id != "seed-git-undo") return 29;
    // The removed snippet is back in the search caches too, in its place.
    if (engine.search("git undo").at(0).id != "seed-git-undo") return 30;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(vault), kSeedVaultText);
}

// Guards the way back of an undo whose save fails: an undo that changes, removes and puts
// back snippets at their places (of a sync's batch) leaves the list as it was, in memory as
// on disk.
TEST(EnginePersistenceTest, UndoWhoseSaveFailsLeavesTheListAsItWas) {
  TempDir dir;
  const std::filesystem::path vault = dir / "vault.json";
  std::vector<Snippet> start;
  for (const char* id : {"a", "b", "c", "d"}) start.push_back(plain_snippet(id, id));
  write_file(vault, encode_vault(start));
  std::vector<Snippet> merged;
  {
    SnippetEngine engine(vault);
    ASSERT_TRUE(engine.load().ok());
    ASSERT_TRUE(engine
                    .replace_all([](const std::vector<Snippet>& now) {
                      std::vector<Snippet> next = {now[0], now[2], plain_snippet("e", "e")};
                      next[0].title = "a merged";
                      return next;
                    })
                    .ok());
    merged = engine.snippets_in_vault_order();
  }
  ASSERT_EQ(ids_of(merged), (std::vector<std::string>{"a", "c", "e"}));
  for (const char* name : {"vault.json", "vault.json.lock", "journal.jsonl"}) {
    ASSERT_EQ(chmod((dir / name).c_str(), 0666), 0) << name;
  }
  const int status = in_unwritable_directory(dir.path(), [&] {
    SnippetEngine engine(vault);
    if (!engine.load().ok()) return 10;
    if (engine.undo().ok()) return 11;
    if (engine.snippets_in_vault_order() != merged) return 12;
    return 0;
  });
  if (status == 77) GTEST_SKIP() << "cannot drop root privileges here";
  EXPECT_EQ(status, 0);
  SnippetEngine engine(vault);
  ASSERT_TRUE(engine.load().ok());
  EXPECT_EQ(engine.snippets_in_vault_order(), merged);
  // And where it can be saved, the undo puts b and d back at their places.
  ASSERT_TRUE(engine.undo().ok());
  EXPECT_EQ(engine.snippets_in_vault_order(), start);
  EXPECT_EQ(read_file(vault), encode_vault(start));
}

// Guards poison-on-throw on the way back: when a save fails and taking the
// change back fails with an exception, the exception goes out and the engine
// refuses everything after.
TEST(EnginePersistenceTest, ExceptionTakingBackAFailedSaveDamagesTheEngine) {
  TempDir dir;
  const std::filesystem::path vault = dir / "vault.json";
  write_file(vault, std::string(kSeedVaultText));
  write_file(dir / "vault.json.lock", "");
  ASSERT_EQ(chmod(vault.c_str(), 0644), 0);
  ASSERT_EQ(chmod((dir / "vault.json.lock").c_str(), 0644), 0);
  int status = in_unwritable_directory(dir.path(), [&] {
    SnippetEngine engine(vault);
    if (!engine.load().ok()) return 10;
    try {
      (void)EngineTesting::mutate(engine, [](SnippetList& list, EngineTesting::Rollback& rollback) {
        list.snippets.push_back(plain_snippet("new", "New"));
        rollback = [](SnippetList&) { throw std::bad_alloc(); };
        return true;
      });
      return 11;
    } catch (const std::bad_alloc&) {
    }
    if (engine.count() != 0) return 12;
    Result<bool> removed = engine.remove("seed-git-undo");
    if (removed.ok() || removed.error().message != kPoisonedLock) return 13;
    return 0;
  });
  if (status == 77) GTEST_SKIP() << "cannot drop root privileges here";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(vault), kSeedVaultText);
}

// Guards the save's pieces as read: an element the file spells as the encoder would is
// written as it stands, any other (white space, an escaped solidus, an unknown key) is
// encoded again, and the pieces follow the snippets through updates, removals, adds, uses
// and undos, so that every save writes exactly encode_vault of the list. `respelled`: the
// file starts with elements spelled otherwise; else as a save writes it, so that the
// pieces of the first save are copied from the file as loaded.
void every_save_writes_the_encoding_of_the_list(bool respelled) {
  TempDir dir;
  const std::filesystem::path path = dir / "vault.json";
  std::vector<Snippet> start;
  for (int i = 0; i < 6; ++i) start.push_back(plain_snippet("id-" + std::to_string(i), "T"));
  // Larger than a chunk of the reader and of the save's buffer.
  start[2].code = std::string(3 << 20, 'x');
  std::string text = encode_vault(start);
  auto respell = [&](const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  };
  if (respelled) {
    respell("\"code of id-1\"", "\"code of id\\/1\"");
    respell("\"id\": \"id-2\",", "\"id\":\"id-2\",\"extra\": [1, {}],");
    respell("\"title\": \"T\",\n    \"code\": \"code of id-3\"",
            "\"code\": \"code of id-3\",\n    \"title\": \"T\"");
  }
  write_file(path, text);
  SnippetEngine engine(path);
  ASSERT_TRUE(engine.load().ok());
  auto file_is_the_list = [&](const char* step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(read_file(path), encode_vault(engine.snippets_in_vault_order()));
  };
  SnippetChanges title;
  title.title = "Changed";
  ASSERT_TRUE(engine.update("id-4", title).ok());
  file_is_the_list("update");
  ASSERT_TRUE(engine.remove("id-0").ok());
  file_is_the_list("remove");
  ASSERT_TRUE(engine.add("New", "echo", "bash", {}, "").ok());
  file_is_the_list("add");
  const std::vector<std::string> used = {"id-5", "id-1"};
  ASSERT_TRUE(engine.record_uses(used).ok());
  SnippetChanges description;
  description.description = "d";
  ASSERT_TRUE(engine.update("id-3", description).ok());
  file_is_the_list("uses folded by a save");
  for (int undo = 0; undo < 4; ++undo) {
    ASSERT_TRUE(engine.undo().ok()) << undo;
    file_is_the_list("undo");
  }
  // The delete's undo put id-0 back at its place.
  EXPECT_EQ(ids_of(engine.snippets_in_vault_order()),
            (std::vector<std::string>{"id-0", "id-1", "id-2", "id-3", "id-4", "id-5"}));
  ASSERT_TRUE(engine
                  .replace_all([](const std::vector<Snippet>& now) {
                    std::vector<Snippet> next(now.begin() + 1, now.end());
                    next[1].title = "Merged";
                    std::swap(next[2], next[3]);
                    next.push_back(plain_snippet("id-9", "New"));
                    return next;
                  })
                  .ok());
  file_is_the_list("replace_all");
  ASSERT_TRUE(engine.undo().ok());
  file_is_the_list("undo of replace_all");

  // A delete of an id held twice, taken back: both go back to their places among pieces
  // kept from the saves before.
  std::vector<Snippet> twice = engine.snippets_in_vault_order();
  twice.insert(twice.begin() + 1, plain_snippet("dup", "A"));
  twice.insert(twice.begin() + 4, plain_snippet("dup", "B"));
  ASSERT_TRUE(engine.save(twice).ok());
  ASSERT_TRUE(engine.update("id-5", description).ok());
  file_is_the_list("update after an outside save");
  ASSERT_TRUE(engine.remove("dup").ok());
  file_is_the_list("remove of an id held twice");
  ASSERT_TRUE(engine.update("id-0", title).ok());
  file_is_the_list("update before the undos");
  ASSERT_TRUE(engine.undo().ok());
  ASSERT_TRUE(engine.undo().ok());
  file_is_the_list("undo of the remove of an id held twice");
  EXPECT_EQ(ids_of(engine.snippets_in_vault_order()), ids_of(twice));
}

TEST(EnginePiecesTest, EverySaveWritesTheEncodingOfTheList) {
  every_save_writes_the_encoding_of_the_list(true);
}

TEST(EnginePiecesTest, EverySaveOfAFileAsWrittenWritesTheEncodingOfTheList) {
  every_save_writes_the_encoding_of_the_list(false);
}

}  // namespace
}  // namespace tarnwick::engine
