// import and export on the real binary: the summary, duplicates, refusals that import
// nothing, undo after an import, the export forms and where an export may be written.
#include "main/transfer.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/platform.h"
#include "engine/snippet_engine.h"
#include "engine/vault_file.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tarnwick::main {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::TempDir;

fs::path vault_of(const TempDir& home) {
  return testing::vault_in(home.path());
}

ProcessResult run(const TempDir& home, std::vector<std::string> args) {
  return testing::run_binary_in(home.path(), std::move(args));
}

// The snippets as the vault's engine counts them, uses not yet folded in included.
std::vector<engine::Snippet> vault(const TempDir& home) {
  engine::SnippetEngine engine(vault_of(home));
  EXPECT_TRUE(engine.load().ok());
  return engine.snippets_in_vault_order();
}

// Three entries, of which one is new: the second matches a seed by title and code, and the third
// repeats the first. The parameter `<count=3>` has a default, which an import moves into the
// description.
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

// The first body line holds a placeholder with a name, `${1:value}`. The second is just the final
// cursor stop, which leaves an empty line and so a newline at the end of the code.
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
  EXPECT_EQ(now[seeds.size()].code, "ping -c {{count=3}} {{host}}");
  EXPECT_EQ(now[seeds.size()].description, "");
  EXPECT_EQ(now[seeds.size() + 1].code, "console.log({{value=value}});\n");
  EXPECT_EQ(now[seeds.size() + 1].language, "javascript");

  // One undo takes an import of several snippets back whole; an import of one is a change
  // of one. The imports were of one snippet each, so undo twice.
  EXPECT_EQ(run(home, {"undo"}).exit_status, 0);
  EXPECT_EQ(vault(home).size(), seeds.size() + 1);
  EXPECT_EQ(run(home, {"undo"}).exit_status, 0);
  EXPECT_EQ(vault(home), seeds);
}

// Guards a VS Code file imported through the program as an editor user wrote it: mirrors as
// one variable, a stop inside a label kept, a transform and choices noted, an editor
// variable kept, the folder's language for a file named after no language, a scope mapped.
TEST(ImportTest, VscodeBodiesAsTheEditorMeantThem) {
  TempDir home, files;
  ASSERT_EQ(run(home, {"status"}).exit_status, 0);
  const std::size_t seeds = vault(home).size();
  fs::create_directories(files / "python");
  testing::write_file(files / "python" / "debug.json", R"({
  "guard": {"prefix": "guard", "body": ["#ifndef ${1:MACRO}", "#define $1", "$0", "#endif // $1"]},
  "model": {"prefix": "model",
            "body": ["class ${1:Name}(Model):", "    \"\"\"${2:Model definition for $1}\"\"\"",
                     "    ID = '${1/(.*)/${1:/upcase}/}'", "    kind: ${3|int,str,float|} = $3",
                     "    # in $TM_FILENAME"]},
  "page": {"prefix": "html", "body": "<title>${1:Page}</title>", "scope": "text.html"}
})");
  const ProcessResult imported = run(home, {"import", (files / "python" / "debug.json").string()});
  ASSERT_EQ(imported.exit_status, 0) << imported.err;
  const std::vector<engine::Snippet> now = vault(home);
  ASSERT_EQ(now.size(), seeds + 3);
  const engine::Snippet& guard = now[seeds];
  EXPECT_EQ(guard.code, "#ifndef {{MACRO=MACRO}}\n#define {{MACRO}}\n\n#endif // {{MACRO}}");
  EXPECT_EQ(guard.variables, (std::vector<std::string>{"MACRO"}));
  EXPECT_EQ(guard.language, "python");
  const engine::Snippet& model = now[seeds + 1];
  EXPECT_EQ(model.code,
            "class {{Name=Name}}(Model):\n    \"\"\"Model definition for {{Name}}\"\"\"\n"
            "    ID = '{{Name}}'\n    kind: {{3=int}} = {{3}}\n    # in {{TM_FILENAME}}");
  EXPECT_EQ(model.variables, (std::vector<std::string>{"Name", "3", "TM_FILENAME"}));
  EXPECT_EQ(model.description,
            "In VS Code {{Name}} is transformed by /(.*)/${1:/upcase}/ where it is repeated. "
            "Choices for {{3}}: int, str, float.");
  const engine::Snippet& page = now[seeds + 2];
  EXPECT_EQ(page.code, "<title>{{Page=Page}}</title>");
  EXPECT_EQ(page.language, "html");
  // Rendered with nothing given, a default is what the editor would have inserted.
  const ProcessResult shown = run(home, {"show", guard.id});
  EXPECT_EQ(shown.out, "#ifndef MACRO\n#define MACRO\n\n#endif // MACRO\n");
  EXPECT_EQ(run(home, {"show", model.id, "-v", "TM_FILENAME={{TM_FILENAME}}"}).out,
            "class Name(Model):\n    \"\"\"Model definition for Name\"\"\"\n    ID = 'Name'\n"
            "    kind: int = int\n    # in {{TM_FILENAME}}\n");
}

// Guards one undo for a whole import of several snippets: each is named, newest first, and
// the next undo reaches the change before the import.
TEST(ImportTest, OneUndoTakesAWholeImportBack) {
  TempDir home, files;
  // Gives the journal an older change, so that the last undo in this test has something to reach.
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
  // Stops the test here if the import fell short, since the expected text below takes ids from
  // fixed places in this list.
  ASSERT_EQ(imported.size(), before.size() + 2);

  const ProcessResult undone = run(home, {"undo"});
  ASSERT_EQ(undone.exit_status, 0) << undone.err;
  // The import appended 'First' at index before.size() and 'Second' at the end. The report runs
  // the other way, from the newest change back.
  EXPECT_EQ(undone.out,
            "Undid 2 changes made together (import)\n"
            "  add of 'Second' (ID: " +
                imported.back().id +
                ")\n"
                "  add of 'First' (ID: " +
                imported[before.size()].id + ")\n");
  EXPECT_EQ(vault(home), before);
  // Had the import been undone one snippet at a time, this call would have named 'First' instead.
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
  // Nothing journaled but the installation of the examples.
  EXPECT_EQ(testing::read_file(home / ".tarnwick_snippet_studio" / "journal.jsonl")
                .find("\"op\":\"add\""),
            std::string::npos);
  const ProcessResult missing = run(home, {"import", (files / "none.toml").string()});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_EQ(missing.err, "ERROR: could not read " + (files / "none.toml").string() +
                             ": No such file or directory\n");
}

// Import takes a file of at most the documented size, refused before it is read, and never a
// device; a pipe is read as a file is.
TEST(ImportTest, RefusesOversizedFilesAndDevices) {
  TempDir home, files;
  ASSERT_EQ(run(home, {"status"}).exit_status, 0);
  const std::string before = testing::read_file(vault_of(home));
  // Sparse: no disk is used, and nothing is read if the size is checked first.
  const fs::path big = files / "big.json";
  testing::write_file(big, "[]");
  fs::resize_file(big, platform::kMaxReadBytes + 1);
  const struct {
    std::string file, why;
  } cases[] = {
      {big.string(), "the file is larger than the limit of 256 MiB"},
      {"/dev/zero", "is a device, not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const ProcessResult result = run(home, {"import", c.file});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "ERROR: could not read " + c.file + ": " + c.why + "\n");
  }
  EXPECT_EQ(testing::read_file(vault_of(home)), before);

  // A file of exactly the limit's size would be read; a pipe holding a small vault is.
  const fs::path fifo = files / "pipe.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { testing::write_file(fifo, "[]"); });
  const ProcessResult piped = run(home, {"import", fifo.string()});
  writer.join();
  EXPECT_EQ(piped.exit_status, 0) << piped.err;
}

// An export read back by import, into another vault, gives the very same snippets.
TEST(ExportTest, VaultExportImportsBackToTheSameSnippets) {
  TempDir home, other, files;
  ASSERT_EQ(run(home, {"status"}).exit_status, 0);
  testing::write_file(files / "pet.toml", kPet);
  ASSERT_EQ(run(home, {"import", (files / "pet.toml").string()}).exit_status, 0);
  // Runs before the export, so anything a render stores in the vault has to survive the round trip
  // too.
  ASSERT_EQ(run(home, {"render", "seed-docker-kill", "-v", "port=1"}).exit_status, 0);
  const ProcessResult exported = run(home, {"export"});
  ASSERT_EQ(exported.exit_status, 0);
  testing::write_file(files / "export.json", exported.out);
  // The other vault holds one snippet of its own (an empty one would be seeded), so that
  // every exported snippet is new to it.
  engine::Snippet own = vault(home).front();
  // Both the id and the title must change. The copy would otherwise share its id, or its title and
  // code, with an exported seed, and the import would skip that one.
  own.id = "own";
  own.title = "Own";
  testing::write_file(vault_of(other), engine::encode_vault({own}));
  const ProcessResult imported = run(other, {"import", (files / "export.json").string()});
  EXPECT_EQ(imported.exit_status, 0) << imported.err;
  std::vector<engine::Snippet> expected = vault(home);
  // The import appends to the other vault, so its own snippet comes first and the exported ones
  // follow in their order.
  expected.insert(expected.begin(), own);
  EXPECT_EQ(vault(other), expected);
}

// Guards the move to a new machine: on a fresh data directory, an import of the export
// replaces the examples it holds as installed (an edited example arrives edited, with its
// counts), and import --replace makes the vault equal to the file (a deleted example stays
// deleted), as one change that one undo takes back.
TEST(ExportTest, ExportImportsOntoAFreshMachine) {
  TempDir home, fresh, files;
  ASSERT_EQ(run(home, {"edit", "seed-git-undo", "-t", "My undo"}).exit_status, 0);
  ASSERT_EQ(run(home, {"delete", "seed-py-retry"}).exit_status, 0);
  ASSERT_EQ(run(home, {"render", "seed-docker-kill", "-v", "port=1"}).exit_status, 0);
  ASSERT_EQ(run(home, {"add", "-t", "Mine", "-c", "echo mine"}).exit_status, 0);
  ASSERT_EQ(run(home, {"export", (files / "export.json").string()}).exit_status, 0);
  const std::vector<engine::Snippet> exported = vault(home);

  const ProcessResult merged = run(fresh, {"import", (files / "export.json").string()});
  ASSERT_EQ(merged.exit_status, 0) << merged.err;
  // The edited and the used example are replaced; the two the file holds as they are stay.
  EXPECT_NE(merged.out.find("Added: 1, replaced: 2 "), std::string::npos) << merged.out;
  std::vector<engine::Snippet> got = vault(fresh);
  ASSERT_EQ(got.size(), 6u);  // The exported five, and the example deleted there.
  for (const engine::Snippet& s : exported) {
    EXPECT_NE(std::find(got.begin(), got.end(), s), got.end()) << s.id;
  }
  ASSERT_EQ(run(fresh, {"undo"}).exit_status, 0);

  const ProcessResult replaced =
      run(fresh, {"import", "--replace", (files / "export.json").string()});
  ASSERT_EQ(replaced.exit_status, 0) << replaced.err;
  EXPECT_EQ(replaced.out, "SUCCESS: The vault now holds the 5 snippets of " +
                              (files / "export.json").string() +
                              " (vault)\n'undo' takes the whole import back.\n");
  EXPECT_EQ(vault(fresh), exported);
  ASSERT_EQ(run(fresh, {"undo"}).exit_status, 0);
  EXPECT_EQ(vault(fresh).size(), 5u);
  EXPECT_EQ(vault(fresh).front().id, "seed-docker-kill");

  // A file that holds one id twice replaces nothing.
  std::vector<engine::Snippet> twice = {exported[0], exported[0]};
  testing::write_file(files / "twice.json", engine::encode_vault(twice));
  const std::string before = testing::read_file(vault_of(fresh));
  const ProcessResult refused =
      run(fresh, {"import", "--replace", (files / "twice.json").string()});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_NE(refused.err.find("is given to more than one snippet"), std::string::npos)
      << refused.err;
  EXPECT_EQ(testing::read_file(vault_of(fresh)), before);
}

// Guards a large import: one undo takes back all of it (the journal keeps a batch whole),
// and a file whose bytes are not UTF-8 is refused with its line.
TEST(ImportTest, LargeImportIsUndoneWholeAndBadBytesAreRefusedByLine) {
  TempDir home, files;
  ASSERT_EQ(run(home, {"status"}).exit_status, 0);
  const std::vector<engine::Snippet> before = vault(home);
  std::string toml;
  for (int i = 0; i < 12'000; ++i) {
    toml += "[[snippets]]\n  description = \"Item " + std::to_string(i) +
            "\"\n  command = \"echo " + std::to_string(i) + "\"\n\n";
  }
  testing::write_file(files / "many.toml", toml);
  const ProcessResult imported = run(home, {"import", (files / "many.toml").string()});
  ASSERT_EQ(imported.exit_status, 0) << imported.err;
  ASSERT_EQ(vault(home).size(), before.size() + 12'000);
  const ProcessResult undone = run(home, {"undo"});
  ASSERT_EQ(undone.exit_status, 0) << undone.err;
  EXPECT_EQ(undone.out.rfind("Undid 12000 changes made together (import)\n", 0), 0u);
  EXPECT_EQ(vault(home), before);
  const ProcessResult again = run(home, {"undo"});
  EXPECT_EQ(again.err, "ERROR: Nothing to undo\n");

  testing::write_file(files / "latin1.toml",
                      "[[snippets]]\n  description = \"caf\xE9\"\n  command = \"ls\"\n");
  const ProcessResult refused = run(home, {"import", (files / "latin1.toml").string()});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.err, "ERROR: could not import " + (files / "latin1.toml").string() +
                             ": line 2: the text is not valid UTF-8 (byte 21); nothing was "
                             "imported\n");
  EXPECT_EQ(vault(home), before);
}

// Covers a new file, which must be readable and writable by its owner alone, and a link, which
// must be refused with both the link and its target unchanged.
TEST(ExportTest, FileIsWrittenPrivatelyAndNeverThroughALink) {
  TempDir home, files;
  ASSERT_EQ(run(home, {"status"}).exit_status, 0);
  const fs::path target = files / "snippets.md";
  const ProcessResult written = run(home, {"export", target.string(), "--format", "markdown"});
  EXPECT_EQ(written.exit_status, 0);
  // The five snippets are the seeds, as nothing else was added to this home.
  EXPECT_EQ(written.out, "SUCCESS: Exported 5 snippets to " + target.string() + " (markdown)\n");
  EXPECT_TRUE(testing::read_file(target).starts_with("# Snippets\n\n## "));
  // The word `struct` is required, because stat is also the name of the function called below.
  struct stat info {};
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions.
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
  // Needed beside the content check: replacing the link by a new file would leave "keep" in place
  // and still destroy the link.
  EXPECT_TRUE(fs::is_symlink(files / "link.json"));
}

}  // namespace
}  // namespace tarnwick::main
