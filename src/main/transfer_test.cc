// import, export and the id list on the real binary: the summary, duplicates, refusals that
// import nothing, undo after an import, the export forms and where an export may be written.
#include "main/transfer.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/snippet_engine.h"
#include "engine/vault_file.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tarnwick::main {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::TempDir;

fs::path vault_of(const TempDir& home) {
  return home / ".tarnwick_snippet_studio" / "vault.json";
}

ProcessResult run(const TempDir& home, std::vector<std::string> args) {
  ProcessOptions options;
  args.insert(args.begin(), testing::binary_path().string());
  options.argv = std::move(args);
  options.env = testing::base_env(home.path());
  return testing::run_process(options);
}

// The snippets as the vault's engine counts them, uses not yet folded in included.
std::vector<engine::Snippet> vault(const TempDir& home) {
  engine::SnippetEngine engine(vault_of(home));
  EXPECT_TRUE(engine.load().ok());
  return engine.snippets_in_vault_order();
}

const std::string kPet = R"([[snippets]]
  description = "Ping a host"
  command = "ping -c <count=3> <host>"
  tag = ["network"]

[[snippets]]
  description = "Kill Port Conflicts & Free Socket"
  command = "tarnwick-container kill {{port}}"

[[snippets]]
  description = "Ping a host"
  command = "ping -c <count=3> <host>"
)";

const std::string kVscode = R"({
  // Comments and trailing commas, as VS Code allows them.
  "Log": {"prefix": "log", "body": ["console.log(${1:value});", "$0"], "scope": "javascript",},
})";

// Guards the summary of each format and the reasons for what was skipped: the seed's twin
// by title and code, a repeat within the file, a snippet of the vault by its id.
TEST(ImportTest, SummaryCountsWhatWasAddedAndSkipped) {
  TempDir home, files;
  ASSERT_EQ(run(home, {"status"}).exit_status, 0);
  testing::write_file(files / "pet.toml", kPet);
  testing::write_file(files / "Snippets.code-snippets", kVscode);
  const std::vector<engine::Snippet> seeds = vault(home);
  testing::write_file(files / "vault.json", engine::encode_vault({seeds.front()}));
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"import", (files / "pet.toml").string()},
       "SUCCESS: Imported 1 snippet from " + (files / "pet.toml").string() +
           " (pet)\n"
           "Added: 1, skipped: 2 (2 with the same title and code as a snippet already in the "
           "vault or earlier in the file)\n"
           "  skipped 'Kill Port Conflicts & Free Socket': the same title and code\n"
           "  skipped 'Ping a host': the same title and code\n"
           "'undo' takes the whole import back.\n"},
      {{"import", "--format", "vscode", (files / "Snippets.code-snippets").string()},
       "SUCCESS: Imported 1 snippet from " + (files / "Snippets.code-snippets").string() +
           " (vscode)\nAdded: 1, skipped: 0\n"
           "'undo' takes the whole import back.\n"},
      {{"import", (files / "vault.json").string()},
       "SUCCESS: Imported 0 snippets from " + (files / "vault.json").string() +
           " (vault)\n"
           "Added: 0, skipped: 1 (1 with the same id as a snippet already in the vault or "
           "earlier in the file)\n"
           "  skipped '" +
           seeds.front().title + "': the same id\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const ProcessResult result = run(home, c.args);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, c.out);
  }
  const std::vector<engine::Snippet> now = vault(home);
  ASSERT_EQ(now.size(), seeds.size() + 2);
  EXPECT_EQ(now[seeds.size()].code, "ping -c {{count}} {{host}}");
  EXPECT_EQ(now[seeds.size()].description, "Defaults: count=3");
  EXPECT_EQ(now[seeds.size() + 1].code, "console.log({{value}});\n");
  EXPECT_EQ(now[seeds.size() + 1].language, "javascript");

  // One undo takes an import of several snippets back whole; an import of one is a change
  // of one. The imports were of one snippet each, so undo twice.
  EXPECT_EQ(run(home, {"undo"}).exit_status, 0);
  EXPECT_EQ(vault(home).size(), seeds.size() + 1);
  EXPECT_EQ(run(home, {"undo"}).exit_status, 0);
  EXPECT_EQ(vault(home), seeds);
}

// Guards one undo for a whole import of several snippets: each is named, newest first, and
// the next undo reaches the change before the import.
TEST(ImportTest, OneUndoTakesAWholeImportBack) {
  TempDir home, files;
  ASSERT_EQ(run(home, {"add", "-t", "Before", "-c", "echo before"}).exit_status, 0);
  const std::vector<engine::Snippet> before = vault(home);
  const std::string two = R"([[snippets]]
  description = "First"
  command = "echo 1"

[[snippets]]
  description = "Second"
  command = "echo 2"
)";
  testing::write_file(files / "two.toml", two);
  ASSERT_EQ(run(home, {"import", (files / "two.toml").string()}).exit_status, 0);
  const std::vector<engine::Snippet> imported = vault(home);
  ASSERT_EQ(imported.size(), before.size() + 2);

  const ProcessResult undone = run(home, {"undo"});
  ASSERT_EQ(undone.exit_status, 0) << undone.err;
  EXPECT_EQ(undone.out,
            "Undid 2 changes made together (import)\n"
            "  add of 'Second' (ID: " +
                imported.back().id +
                ")\n"
                "  add of 'First' (ID: " +
                imported[before.size()].id + ")\n");
  EXPECT_EQ(vault(home), before);
  EXPECT_EQ(run(home, {"undo"}).out, "Undid add of 'Before' (ID: " + before.back().id + ")\n");
}

// Guards the refusals: the reason with its line and column, status 1, and the vault and
// the journal untouched.
TEST(ImportTest, MalformedFileImportsNothing) {
  TempDir home, files;
  ASSERT_EQ(run(home, {"status"}).exit_status, 0);
  const std::string before = testing::read_file(vault_of(home));
  struct Case {
    std::string name;
    std::string text;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"bad.toml", "[[snippets]]\ncommand = \"ls\"\n\n[[snippets]]\ncommand = \"x\ny\"\n",
       "pet: Error while parsing string: unescaped control characters other than TAB (U+0009) "
       "are explicitly prohibited at line 5 column 13"},
      {"bad.json", "{\n  \"a\": {\"body\": \"x\"}\n  \"b\": {\"body\": \"y\"}\n}",
       "vscode: expected `,` or `}` at line 3 column 3"},
      {"bad-vault.json", "[\n  {\"id\": \"x\"}\n]",
       "vault: missing field `title` at line 2 column 13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(files / c.name, c.text);
    const ProcessResult result = run(home, {"import", (files / c.name).string()});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "ERROR: could not import " + (files / c.name).string() + " as " + c.err +
                              "; nothing was imported\n");
  }
  EXPECT_EQ(testing::read_file(vault_of(home)), before);
  EXPECT_FALSE(fs::exists(home / ".tarnwick_snippet_studio" / "journal.jsonl"));
  const ProcessResult missing = run(home, {"import", (files / "none.toml").string()});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_EQ(missing.err, "ERROR: could not read " + (files / "none.toml").string() +
                             ": No such file or directory\n");
}

// An export read back by import, into another vault, gives the very same snippets.
TEST(ExportTest, VaultExportImportsBackToTheSameSnippets) {
  TempDir home, other, files;
  ASSERT_EQ(run(home, {"status"}).exit_status, 0);
  testing::write_file(files / "pet.toml", kPet);
  ASSERT_EQ(run(home, {"import", (files / "pet.toml").string()}).exit_status, 0);
  ASSERT_EQ(run(home, {"render", "seed-docker-kill", "-v", "port=1"}).exit_status, 0);
  const ProcessResult exported = run(home, {"export"});
  ASSERT_EQ(exported.exit_status, 0);
  testing::write_file(files / "export.json", exported.out);
  // The other vault holds one snippet of its own (an empty one would be seeded), so that
  // every exported snippet is new to it.
  engine::Snippet own = vault(home).front();
  own.id = "own";
  own.title = "Own";
  testing::write_file(vault_of(other), engine::encode_vault({own}));
  const ProcessResult imported = run(other, {"import", (files / "export.json").string()});
  EXPECT_EQ(imported.exit_status, 0) << imported.err;
  std::vector<engine::Snippet> expected = vault(home);
  expected.insert(expected.begin(), own);
  EXPECT_EQ(vault(other), expected);
}

TEST(ExportTest, FileIsWrittenPrivatelyAndNeverThroughALink) {
  TempDir home, files;
  ASSERT_EQ(run(home, {"status"}).exit_status, 0);
  const fs::path target = files / "snippets.md";
  const ProcessResult written = run(home, {"export", target.string(), "--format", "markdown"});
  EXPECT_EQ(written.exit_status, 0);
  EXPECT_EQ(written.out, "SUCCESS: Exported 5 snippets to " + target.string() + " (markdown)\n");
  EXPECT_TRUE(testing::read_file(target).starts_with("# Snippets\n\n## "));
  struct stat info {};
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const fs::path elsewhere = files / "elsewhere";
  testing::write_file(elsewhere, "keep");
  fs::create_symlink(elsewhere, files / "link.json");
  const ProcessResult linked = run(home, {"export", (files / "link.json").string()});
  EXPECT_EQ(linked.exit_status, 1);
  EXPECT_EQ(linked.err, "ERROR: " + (files / "link.json").string() +
                            " is a symbolic link; export writes a file only in its own place "
                            "(name the link's target instead)\n");
  EXPECT_EQ(testing::read_file(elsewhere), "keep");
  EXPECT_TRUE(fs::is_symlink(files / "link.json"));
}

TEST(CompleteIdsTest, ListsIdsWithThePrefixThatAShellTakesAsOneWord) {
  TempDir home, files;
  ASSERT_EQ(run(home, {"status"}).exit_status, 0);
  std::vector<engine::Snippet> snippets = vault(home);
  engine::Snippet odd = snippets.front();
  odd.id = "seed-with space";
  odd.title = "Odd";
  snippets.push_back(odd);
  testing::write_file(vault_of(home), engine::encode_vault(snippets));
  const ProcessResult result = run(home, {"__complete-ids", "seed-"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out,
            "seed-docker-kill\nseed-cors-headers\nseed-git-undo\nseed-sql-upsert\nseed-py-retry\n");
  EXPECT_EQ(run(home, {"__complete-ids", "--", "seed-g"}).out, "seed-git-undo\n");
}

}  // namespace
}  // namespace tarnwick::main
