// The vault under failures of the system, made in process by a FaultEnv handed to the
// engine: each row fails one operation with one fault, and checks what the user is told
// (the console's message, the MCP tool's error, the HUD's reply), that the vault and the
// journal on disk are as they were, or whole, and that a later change and a later load
// work. The same rows run on every platform; tests/fault/*.sh make the real system fail
// the same way on Linux.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/journal.h"
#include "engine/snippet_engine.h"
#include "engine/vault_summary.h"
#include "json/reader.h"
#include "json/value.h"
#include "main/cli.h"
#include "main/console.h"
#include "main/editing.h"
#include "main/transfer.h"
#include "mcp/tools.h"
#include "support/fault_env.h"
#include "support/temp_dir.h"
#include "ui/routes.h"

namespace tarnwick {
namespace {

using testing::EnvOp;
using testing::Fault;
using testing::fault_text;
using testing::FaultEnv;
using testing::FaultRule;
using testing::names_in;
using testing::read_file;
using testing::TempDir;

constexpr std::string_view kCouldNotSave = "could not save the vault";
constexpr std::string_view kCouldNotLock = "could not lock the vault";
constexpr std::string_view kCouldNotRead = "could not read the vault";
constexpr std::string_view kCouldNotJournal = "could not write the journal";

std::vector<std::string> titles_of(const std::vector<engine::Snippet>& snippets) {
  std::vector<std::string> titles;
  for (const engine::Snippet& s : snippets) titles.push_back(s.title);
  return titles;
}

bool holds(const std::vector<std::string>& titles, std::string_view title) {
  return std::find(titles.begin(), titles.end(), title) != titles.end();
}

std::vector<std::uint64_t> seqs_of(const std::filesystem::path& journal) {
  Result<std::vector<engine::JournalEntry>> entries = engine::Journal(journal).read();
  EXPECT_TRUE(entries.ok()) << entries.error().message;
  std::vector<std::uint64_t> seqs;
  if (entries.ok()) {
    for (const engine::JournalEntry& e : *entries) seqs.push_back(e.seq);
  }
  return seqs;
}

// What the user is told: "<what>: <file>[.tmp-<hex>]: <the system's text>".
struct Told {
  std::string_view what;
  std::string file;  // In the data directory.
  bool temporary = false;
  std::string_view joint = ": ";  // Between `what` and the file.
};

void expect_told(const std::string& message, const Told& told, const std::filesystem::path& dir,
                 Fault fault) {
  const std::string head =
      std::string(told.what) + std::string(told.joint) + (dir / told.file).string();
  const std::string tail = ": " + std::string(fault_text(fault));
  ASSERT_TRUE(message.starts_with(head) && message.ends_with(tail))
      << message << "\nexpected: " << head << (told.temporary ? ".tmp-<hex>" : "") << tail;
  const std::string middle =
      message.substr(head.size(), message.size() - head.size() - tail.size());
  if (told.temporary) {
    ASSERT_TRUE(middle.starts_with(".tmp-") && middle.size() > 5) << message;
    EXPECT_EQ(middle.find_first_not_of("0123456789abcdef", 5), std::string::npos) << message;
  } else {
    EXPECT_EQ(middle, "") << message;
  }
}

// A data directory whose vault holds the examples and a snippet of the user's, with a
// journal of their two entries.
void make_vault(const std::filesystem::path& vault) {
  engine::SnippetEngine made(vault);
  ASSERT_TRUE(made.load().ok());
  ASSERT_TRUE(made.add("Kept", "echo kept", "bash", {}, "").ok());
}

// One way a user asks for a change, and what that front end answers when it fails: the
// message the user sees, or nothing when the change succeeded.
struct FrontEnd {
  const char* name;
  std::function<std::optional<std::string>(const engine::EngineHandle&, ErrorKind)> add_lost;
};

const FrontEnd kFrontEnds[] = {
    {"console add",
     [](const engine::EngineHandle& engine, ErrorKind kind) -> std::optional<std::string> {
       Result<engine::Snippet> added = engine->add("Lost", "echo lost", "bash", {}, "");
       if (added.ok()) return std::nullopt;
       EXPECT_EQ(added.error().kind, kind);
       return added.error().message;
     }},
    {"MCP save_snippet",
     [](const engine::EngineHandle& engine, ErrorKind kind) -> std::optional<std::string> {
       Result<json::Value> arguments =
           json::parse(R"({"title":"Lost","code":"echo lost","language":"bash"})");
       EXPECT_TRUE(arguments.ok());
       Result<std::string> answered = mcp::call_tool(*engine, "save_snippet", *arguments);
       if (answered.ok()) return std::nullopt;
       EXPECT_EQ(answered.error().kind, kind);
       return answered.error().message;
     }},
    {"HUD POST /api/snippets",
     [](const engine::EngineHandle& engine, ErrorKind kind) -> std::optional<std::string> {
       ui::HudReply reply =
           ui::route_request("POST", "/api/snippets",
                             R"({"title":"Lost","code":"echo lost","language":"bash"})", engine);
       if (reply.status.starts_with("200")) return std::nullopt;
       EXPECT_EQ(reply.status, kind == ErrorKind::kExhausted ? "503 Service Unavailable"
                                                             : "500 Internal Server Error");
       Result<json::Value> body = json::parse(ui::body_text(reply));
       EXPECT_TRUE(body.ok()) << reply.body;
       const json::Value* error = body.ok() ? body->find("error") : nullptr;
       EXPECT_TRUE(error != nullptr && error->is_string()) << reply.body;
       return error != nullptr && error->is_string() ? error->as_string() : reply.body;
     }},
};

struct ChangeFaultRow {
  const char* name;
  FaultRule rule;
  Told told;
  ErrorKind kind;
  // The journal holds the beginning of the failed change's line (a short write's), which
  // no reader takes for an entry.
  bool torn_journal = false;
};

// A change (an add from each front end) whose lock, save or journal append fails: the user
// is told so with the system's text; the vault's bytes and the journal's entries are as they
// were, with no temporary file left; the engine's list does not hold the failed snippet, so
// the next change (a delete, the fault gone) saves the vault without it; and a new load
// reads what that change saved.
TEST(FaultTablesTest, AChangeThatFailsIsNotKept) {
  const ChangeFaultRow rows[] = {
      {"open of the temporary file: EMFILE",
       {.op = EnvOp::kReplace, .file = "vault.json", .fault = Fault::kTooManyFiles},
       {kCouldNotSave, "vault.json", true},
       ErrorKind::kExhausted},
      {"first write: ENOSPC",
       {.op = EnvOp::kReplace, .file = "vault.json", .fault = Fault::kNoSpace},
       {kCouldNotSave, "vault.json", true},
       ErrorKind::kSystem},
      {"later write, after a short one: ENOSPC",
       {.op = EnvOp::kReplace, .file = "vault.json", .fault = Fault::kShortWrite},
       {kCouldNotSave, "vault.json", true},
       ErrorKind::kSystem},
      {"fsync of the temporary file: EIO",
       {.op = EnvOp::kReplace, .file = "vault.json", .fault = Fault::kIo},
       {kCouldNotSave, "vault.json", true},
       ErrorKind::kSystem},
      {"rename over vault.json: EXDEV",
       {.op = EnvOp::kReplace, .file = "vault.json", .fault = Fault::kCrossDevice},
       {kCouldNotSave, "vault.json", true},
       ErrorKind::kSystem},
      {"rename over vault.json: EACCES",
       {.op = EnvOp::kReplace, .file = "vault.json", .fault = Fault::kDenied},
       {kCouldNotSave, "vault.json", true},
       ErrorKind::kSystem},
      {"the lock stays taken by another process",
       {.op = EnvOp::kLock, .file = "vault.json.lock", .fault = Fault::kLockTimeout},
       {kCouldNotLock, "vault.json.lock"},
       ErrorKind::kExhausted},
      {"open of the lock file: EMFILE",
       {.op = EnvOp::kLock, .file = "vault.json.lock", .fault = Fault::kTooManyFiles},
       {kCouldNotLock, "vault.json.lock"},
       ErrorKind::kExhausted},
      {"journal append: ENOSPC",
       {.op = EnvOp::kAppend, .file = "journal.jsonl", .fault = Fault::kNoSpace},
       {kCouldNotJournal, "journal.jsonl"},
       ErrorKind::kSystem},
      {"journal append: EIO",
       {.op = EnvOp::kAppend, .file = "journal.jsonl", .fault = Fault::kIo},
       {kCouldNotJournal, "journal.jsonl"},
       ErrorKind::kSystem},
      {"journal append: a short write, then ENOSPC",
       {.op = EnvOp::kAppend, .file = "journal.jsonl", .fault = Fault::kShortWrite},
       {kCouldNotJournal, "journal.jsonl"},
       ErrorKind::kSystem,
       true},
  };
  for (const ChangeFaultRow& row : rows) {
    for (const FrontEnd& front : kFrontEnds) {
      SCOPED_TRACE(std::string(row.name) + " / " + front.name);
      TempDir home;
      const std::filesystem::path dir = home / "data";
      std::filesystem::create_directories(dir);
      const std::filesystem::path vault = dir / "vault.json";
      const std::filesystem::path journal = dir / "journal.jsonl";
      make_vault(vault);
      const std::string vault_before = read_file(vault);
      const std::string journal_before = read_file(journal);
      const std::vector<std::uint64_t> seqs_before = seqs_of(journal);
      const std::vector<std::string> names_before = names_in(dir);

      FaultEnv env;
      auto engine = std::make_shared<engine::SnippetEngine>(vault, env);
      ASSERT_TRUE(engine->load().ok());
      env.fail(row.rule);
      std::optional<std::string> told = front.add_lost(engine, row.kind);
      ASSERT_TRUE(told.has_value()) << "the change succeeded";
      EXPECT_EQ(env.injected(), 1U);
      expect_told(*told, row.told, dir, row.rule.fault);
      // A change that could not be journaled was written back: the vault is as it was.
      EXPECT_EQ(read_file(vault), vault_before);
      EXPECT_EQ(seqs_of(journal), seqs_before);
      if (row.torn_journal) {
        EXPECT_GT(read_file(journal).size(), journal_before.size());
      } else {
        EXPECT_EQ(read_file(journal), journal_before);
      }
      EXPECT_EQ(names_in(dir), names_before);
      EXPECT_FALSE(holds(titles_of(engine->snippets_in_vault_order()), "Lost"));

      env.heal();
      Result<bool> removed = engine->remove("seed-git-undo");
      ASSERT_TRUE(removed.ok()) << removed.error().message;
      EXPECT_TRUE(*removed);
      EXPECT_EQ(names_in(dir), names_before);
      engine::SnippetEngine fresh(vault);
      ASSERT_TRUE(fresh.load().ok());
      const std::vector<std::string> titles = titles_of(fresh.snippets_in_vault_order());
      EXPECT_FALSE(holds(titles, "Lost"));
      EXPECT_TRUE(holds(titles, "Kept"));
      EXPECT_FALSE(holds(titles, "Undo Last Commit (Keep Changes Staged)"));
      std::vector<std::uint64_t> seqs_after = seqs_before;
      seqs_after.push_back(seqs_before.back() + 1);
      EXPECT_EQ(seqs_of(journal), seqs_after);
    }
  }
}

// A change whose journal append fails and whose vault then cannot be written back either:
// the user is told both, since the vault on disk holds the change that the list in memory
// and the journal do not; the next save writes the list, without it.
TEST(FaultTablesTest, AChangeNeitherJournaledNorWrittenBackSaysSo) {
  TempDir home;
  const std::filesystem::path vault = home / "vault.json";
  const std::filesystem::path journal = home / "journal.jsonl";
  make_vault(vault);
  const std::vector<std::uint64_t> seqs_before = seqs_of(journal);
  FaultEnv env;
  engine::SnippetEngine engine(vault, env);
  ASSERT_TRUE(engine.load().ok());
  env.fail({.op = EnvOp::kAppend, .file = "journal.jsonl", .nth = 1, .fault = Fault::kNoSpace});
  env.fail({.op = EnvOp::kReplace, .file = "vault.json", .nth = 2, .fault = Fault::kNoSpace});
  Result<engine::Snippet> added = engine.add("Lost", "echo lost", "bash", {}, "");
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(env.injected(), 2U);
  const std::string& message = added.error().message;
  constexpr std::string_view kJoint =
      "; the change stays saved, and the vault could not be written back: ";
  const std::size_t joint = message.find(kJoint);
  ASSERT_NE(joint, std::string::npos) << message;
  expect_told(message.substr(0, joint), {kCouldNotJournal, "journal.jsonl"}, home.path(),
              Fault::kNoSpace);
  expect_told("x: " + message.substr(joint + kJoint.size()), {"x", "vault.json", true}, home.path(),
              Fault::kNoSpace);
  EXPECT_FALSE(holds(titles_of(engine.snippets_in_vault_order()), "Lost"));
  EXPECT_EQ(seqs_of(journal), seqs_before);

  env.heal();
  ASSERT_TRUE(engine.remove("seed-git-undo").ok());
  engine::SnippetEngine fresh(vault);
  ASSERT_TRUE(fresh.load().ok());
  const std::vector<std::string> titles = titles_of(fresh.snippets_in_vault_order());
  EXPECT_FALSE(holds(titles, "Lost"));
  EXPECT_TRUE(holds(titles, "Kept"));
}

struct LoadFaultRow {
  const char* name;
  FaultRule rule;
  Told told;
};

// Loading a good vault while the system fails one step: the load fails with the system's
// text, and the data directory is left as it was (the vault's bytes, nothing renamed aside,
// no examples written); an error of the system is never taken for an unreadable vault. A
// later load reads the vault as it is.
TEST(FaultTablesTest, ALoadThatFailsChangesNothing) {
  const LoadFaultRow rows[] = {
      {"look at vault.json (lstat): ENOMEM",
       {.op = EnvOp::kResolveLink, .file = "vault.json", .fault = Fault::kOutOfMemory},
       {kCouldNotRead, "vault.json"}},
      {"open of the lock file: EMFILE",
       {.op = EnvOp::kLock, .file = "vault.json.lock", .fault = Fault::kTooManyFiles},
       {kCouldNotLock, "vault.json.lock"}},
      {"flock: ENOLCK",
       {.op = EnvOp::kLock, .file = "vault.json.lock", .fault = Fault::kNoLocks},
       {kCouldNotLock, "vault.json.lock"}},
      {"the lock stays taken by another process",
       {.op = EnvOp::kLock, .file = "vault.json.lock", .fault = Fault::kLockTimeout},
       {kCouldNotLock, "vault.json.lock"}},
      {"stat of vault.json: EACCES",
       {.op = EnvOp::kStamp, .file = "vault.json", .fault = Fault::kDenied},
       {kCouldNotRead, "vault.json"}},
      {"open of vault.json: EMFILE",
       {.op = EnvOp::kOpen, .file = "vault.json", .fault = Fault::kTooManyFiles},
       {kCouldNotRead, "vault.json"}},
      {"open of vault.json: ENFILE",
       {.op = EnvOp::kOpen, .file = "vault.json", .fault = Fault::kTooManyFilesInSystem},
       {kCouldNotRead, "vault.json"}},
      {"read of vault.json: EIO",
       {.op = EnvOp::kRead, .file = "vault.json", .fault = Fault::kIo},
       {kCouldNotRead, "vault.json"}},
  };
  // The full load (search, add and the rest), and the quick look of status and list, which
  // takes the same steps.
  struct Reader {
    const char* name;
    std::function<Result<void>(const std::filesystem::path&, FaultEnv&)> read;
  };
  const Reader readers[] = {
      {"load",
       [](const std::filesystem::path& vault, FaultEnv& env) -> Result<void> {
         engine::SnippetEngine engine(vault, env);
         Result<void> loaded = engine.load();
         EXPECT_FALSE(engine.refused_copy().has_value());
         return loaded;
       }},
      {"quick look",
       [](const std::filesystem::path& vault, FaultEnv& env) -> Result<void> {
         Result<std::optional<engine::VaultSummary>> looked = engine::summarize_vault(vault, env);
         if (!looked.ok()) return looked.error();
         EXPECT_TRUE(looked->has_value());
         return {};
       }},
  };
  for (const LoadFaultRow& row : rows) {
    for (const Reader& reader : readers) {
      SCOPED_TRACE(std::string(row.name) + " / " + reader.name);
      TempDir home;
      const std::filesystem::path dir = home / "data";
      std::filesystem::create_directories(dir);
      const std::filesystem::path vault = dir / "vault.json";
      make_vault(vault);
      const std::string vault_before = read_file(vault);
      const std::string journal_before = read_file(dir / "journal.jsonl");
      const std::vector<std::string> names_before = names_in(dir);

      FaultEnv env;
      env.fail(row.rule);
      Result<void> loaded = reader.read(vault, env);
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(env.injected(), 1U);
      expect_told(loaded.error().message, row.told, dir, row.rule.fault);
      EXPECT_EQ(read_file(vault), vault_before);
      EXPECT_EQ(read_file(dir / "journal.jsonl"), journal_before);
      EXPECT_EQ(names_in(dir), names_before);

      env.heal();
      ASSERT_TRUE(reader.read(vault, env).ok());
      engine::SnippetEngine later(vault);
      ASSERT_TRUE(later.load().ok());
      EXPECT_TRUE(holds(titles_of(later.snippets_in_vault_order()), "Kept"));
      EXPECT_EQ(read_file(vault), vault_before);
    }
  }
}

struct UseFaultRow {
  const char* name;
  // Applied to the second use: the first writes the uses file, the second appends to it.
  bool first_use;
  FaultRule rule;
  Told told;
};

// A use of a snippet (as search and show count them) whose write fails: the use is not
// counted, in memory or on disk, and what was counted before stays; the next use counts.
TEST(FaultTablesTest, AUseThatCannotBeWrittenIsNotCounted) {
  const UseFaultRow rows[] = {
      {"writing the uses file: ENOSPC",
       true,
       {.op = EnvOp::kReplace, .file = "vault.json.uses", .fault = Fault::kNoSpace},
       {kCouldNotSave, "vault.json.uses", true}},
      {"appending a use: ENOSPC",
       false,
       {.op = EnvOp::kAppend, .file = "vault.json.uses", .fault = Fault::kNoSpace},
       {kCouldNotSave, "vault.json.uses"}},
      {"appending a use: EIO",
       false,
       {.op = EnvOp::kAppend, .file = "vault.json.uses", .fault = Fault::kIo},
       {kCouldNotSave, "vault.json.uses"}},
      {"appending a use: a short write, then ENOSPC",
       false,
       {.op = EnvOp::kAppend, .file = "vault.json.uses", .fault = Fault::kShortWrite},
       {kCouldNotSave, "vault.json.uses"}},
  };
  constexpr std::string_view kId = "seed-docker-kill";
  for (const UseFaultRow& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir home;
    const std::filesystem::path vault = home / "vault.json";
    make_vault(vault);
    const std::string vault_before = read_file(vault);
    auto count_now = [&](engine::SnippetEngine& engine) -> std::uint64_t {
      std::optional<engine::Snippet> s = engine.get(kId);
      return s ? s->usage_count : 0;
    };
    auto count_seen_anew = [&]() -> std::uint64_t {
      engine::SnippetEngine fresh(vault);
      EXPECT_TRUE(fresh.load().ok());
      return count_now(fresh);
    };
    const std::uint64_t base = count_seen_anew();

    FaultEnv env;
    engine::SnippetEngine engine(vault, env);
    ASSERT_TRUE(engine.load().ok());
    std::uint64_t counted = base;
    if (!row.first_use) {
      ASSERT_TRUE(engine.record_use(kId).ok());
      ++counted;
    }
    env.fail(row.rule);
    Result<void> used = engine.record_use(kId);
    ASSERT_FALSE(used.ok());
    EXPECT_EQ(env.injected(), 1U);
    expect_told(used.error().message, row.told, home.path(), row.rule.fault);
    EXPECT_EQ(count_now(engine), counted);
    EXPECT_EQ(count_seen_anew(), counted);
    EXPECT_EQ(read_file(vault), vault_before);

    env.heal();
    ASSERT_TRUE(engine.record_use(kId).ok());
    EXPECT_EQ(count_now(engine), counted + 1);
    EXPECT_EQ(count_seen_anew(), counted + 1);
  }
}

// The save that folds the pending uses into the vault fails: the uses file stays, so no use
// is lost or counted twice; the next save folds them and removes it.
TEST(FaultTablesTest, AFoldThatFailsKeepsTheUses) {
  const Fault faults[] = {Fault::kNoSpace, Fault::kShortWrite, Fault::kCrossDevice};
  constexpr std::string_view kId = "seed-docker-kill";
  for (Fault fault : faults) {
    SCOPED_TRACE(std::string(fault_text(fault)));
    TempDir home;
    const std::filesystem::path vault = home / "vault.json";
    make_vault(vault);
    FaultEnv env;
    engine::SnippetEngine engine(vault, env);
    ASSERT_TRUE(engine.load().ok());
    const std::uint64_t base = engine.get(kId)->usage_count;
    ASSERT_TRUE(engine.record_use(kId).ok());
    ASSERT_TRUE(engine.record_use(kId).ok());
    const std::string uses = read_file(home / "vault.json.uses");
    ASSERT_FALSE(uses.empty());

    env.fail({.op = EnvOp::kReplace, .file = "vault.json", .fault = fault});
    Result<void> folded = engine.fold_uses();
    ASSERT_FALSE(folded.ok());
    expect_told(folded.error().message, {kCouldNotSave, "vault.json", true}, home.path(), fault);
    EXPECT_EQ(read_file(home / "vault.json.uses"), uses);
    {
      engine::SnippetEngine fresh(vault);
      ASSERT_TRUE(fresh.load().ok());
      EXPECT_EQ(fresh.get(kId)->usage_count, base + 2);
    }

    env.heal();
    ASSERT_TRUE(engine.add("Folds", "echo folds", "bash", {}, "").ok());
    EXPECT_FALSE(std::filesystem::exists(home / "vault.json.uses"));
    engine::SnippetEngine fresh(vault);
    ASSERT_TRUE(fresh.load().ok());
    EXPECT_EQ(fresh.get(kId)->usage_count, base + 2);
  }
}

// A new snippet's id comes from the random source: when it fails, nothing is added.
TEST(FaultTablesTest, AFailedRandomSourceAddsNothing) {
  TempDir home;
  const std::filesystem::path vault = home / "vault.json";
  make_vault(vault);
  const std::string before = read_file(vault);
  FaultEnv env;
  engine::SnippetEngine engine(vault, env);
  ASSERT_TRUE(engine.load().ok());
  env.fail({.op = EnvOp::kRandom, .file = "", .nth = 1, .fault = Fault::kIo});
  Result<engine::Snippet> added = engine.add("Lost", "echo lost", "bash", {}, "");
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().message, "could not retrieve random bytes for uuid: Input/output error");
  EXPECT_EQ(read_file(vault), before);
  EXPECT_EQ(env.calls(EnvOp::kReplace), 0U);
}

struct TransferFaultRow {
  const char* name;
  bool import;  // Else an export to a new file.
  FaultRule rule;
  std::string_view what;  // The message before the file's name.
  bool temporary;
};

// Import and export through the console where the system fails the file they read or write:
// status 1, "ERROR: <what>: <file>: <the system's text>", nothing on standard output; the
// vault and the journal as they were, and no export file made.
TEST(FaultTablesTest, ImportAndExportReportTheSystemsFailure) {
  const TransferFaultRow rows[] = {
      {"import, reading the file: EIO",
       true,
       {.op = EnvOp::kRead, .file = "pet.toml", .fault = Fault::kIo},
       "could not read",
       false},
      {"import, reading the file: EMFILE",
       true,
       {.op = EnvOp::kRead, .file = "pet.toml", .fault = Fault::kTooManyFiles},
       "could not read",
       false},
      {"import, the save: ENOSPC",
       true,
       {.op = EnvOp::kReplace, .file = "vault.json", .fault = Fault::kNoSpace},
       "could not save the vault",
       true},
      {"export, writing the file: ENOSPC",
       false,
       {.op = EnvOp::kReplace, .file = "out.json", .fault = Fault::kNoSpace},
       "could not write the export",
       true},
      {"export, the rename: EACCES",
       false,
       {.op = EnvOp::kReplace, .file = "out.json", .fault = Fault::kDenied},
       "could not write the export",
       true},
  };
  for (const TransferFaultRow& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir home;
    const std::filesystem::path dir = home / "data";
    std::filesystem::create_directories(dir);
    const std::filesystem::path vault = dir / "vault.json";
    make_vault(vault);
    const std::string vault_before = read_file(vault);
    const std::string journal_before = read_file(dir / "journal.jsonl");
    const std::filesystem::path pet = home / "pet.toml";
    testing::write_file(
        pet, "[[snippets]]\n  description = \"Ping a host\"\n  command = \"ping <host>\"\n");
    const std::filesystem::path out = home / "out.json";

    FaultEnv env;
    auto engine = std::make_shared<engine::SnippetEngine>(vault, env);
    ASSERT_TRUE(engine->load().ok());
    env.fail(row.rule);
    std::ostringstream out_stream;
    std::ostringstream err_stream;
    const main::Console console{.out = &out_stream, .err = &err_stream};
    const int status =
        row.import ? main::run_import(engine, console, main::Import{.file = pet.string()})
                   : main::run_export(engine, console,
                                      main::Export{.file = out.string(), .allow_secrets = true});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out_stream.str(), "");
    EXPECT_EQ(env.injected(), 1U);
    std::string err = err_stream.str();
    ASSERT_TRUE(err.starts_with("ERROR: ") && err.ends_with("\n")) << err;
    err = err.substr(7, err.size() - 8);
    const std::filesystem::path file = row.import && !row.temporary ? pet
                                       : row.import                 ? vault
                                                                    : out;
    if (row.import && row.temporary) {
      // The import's own words follow the save's failure.
      constexpr std::string_view kNothing = "; nothing was imported";
      ASSERT_TRUE(err.ends_with(kNothing)) << err;
      err.resize(err.size() - kNothing.size());
    }
    const Told told{row.what, file.filename().string(), row.temporary,
                    row.import && !row.temporary ? " " : ": "};
    expect_told(err, told, file.parent_path(), row.rule.fault);
    EXPECT_EQ(read_file(vault), vault_before);
    EXPECT_EQ(read_file(dir / "journal.jsonl"), journal_before);
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

// A template value read from a file (-v NAME=@FILE) whose read fails: show names the value
// and the file with the system's text and prints nothing; once the file reads, the value is
// its text.
TEST(FaultTablesTest, AValueFileThatCannotBeReadIsNamed) {
  const Fault faults[] = {Fault::kIo, Fault::kTooManyFiles, Fault::kDenied};
  for (Fault fault : faults) {
    SCOPED_TRACE(std::string(fault_text(fault)));
    TempDir home;
    const std::filesystem::path vault = home / "vault.json";
    make_vault(vault);
    const std::filesystem::path port = home / "port.txt";
    testing::write_file(port, "8080\n");
    FaultEnv env;
    auto engine = std::make_shared<engine::SnippetEngine>(vault, env);
    ASSERT_TRUE(engine->load().ok());
    const main::Show show{.id = "seed-docker-kill", .vars = {"port=@" + port.string()}};
    env.fail({.op = EnvOp::kRead, .file = "port.txt", .nth = 1, .fault = fault});
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(main::run_show(engine, main::Console{.out = &out, .err = &err}, show), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "ERROR: the value of port: could not read " + port.string() + ": " +
                             std::string(fault_text(fault)) + "\n");
    env.heal();
    std::ostringstream shown;
    EXPECT_EQ(main::run_show(engine, main::Console{.out = &shown, .err = &err}, show), 0);
    EXPECT_EQ(shown.str(), "tarnwick-container kill 8080\n");
  }
}

}  // namespace
}  // namespace tarnwick
