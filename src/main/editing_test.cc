// The editing subcommands on the real binary: output bytes and exit statuses of show, edit,
// delete, history, undo and restore; id prefixes; the editor round trip; undo of every kind
// of change, and its refusal when the snippet changed outside the journal.
#include "main/editing.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/vault_file.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tarnwick::main {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::TempDir;

// Two ids that share the prefix "abcd", one that starts alone with "efgh", and a template.
const std::string kVault = R"([
  {
    "id": "abcd1234-one",
    "title": "One",
    "code": "echo one",
    "language": "bash",
    "tags": ["a"],
    "description": "first",
    "is_template": false,
    "variables": [],
    "usage_count": 2,
    "created_at": "2026-01-01T00:00:00+00:00",
    "updated_at": "2026-01-01T00:00:00+00:00"
  },
  {
    "id": "abcd5678-two",
    "title": "Two",
    "code": "echo two\n",
    "language": "bash",
    "tags": [],
    "description": "",
    "is_template": false,
    "variables": [],
    "usage_count": 1,
    "created_at": "2026-01-01T00:00:00+00:00",
    "updated_at": "2026-01-01T00:00:00+00:00"
  },
  {
    "id": "efgh0000-tpl",
    "title": "Template",
    "code": "ssh {{user}}@{{host}}",
    "language": "bash",
    "tags": ["net"],
    "description": "",
    "is_template": true,
    "variables": ["user", "host"],
    "usage_count": 0,
    "created_at": "2026-01-01T00:00:00+00:00",
    "updated_at": "2026-01-01T00:00:00+00:00"
  }
])";

fs::path data_dir(const TempDir& home) {
  return home / ".tarnwick_snippet_studio";
}

ProcessResult run(const TempDir& home, std::vector<std::string> args,
                  std::vector<std::string> extra_env = {}) {
  ProcessOptions options;
  args.insert(args.begin(), testing::binary_path().string());
  options.argv = std::move(args);
  options.env = testing::base_env(home.path());
  for (std::string& entry : extra_env) options.env.push_back(std::move(entry));
  return testing::run_process(options);
}

void make_vault(const TempDir& home) {
  testing::write_file(data_dir(home) / "vault.json", kVault);
}

// The title of every snippet in the vault, in order.
std::vector<std::string> titles(const TempDir& home) {
  std::vector<std::string> found;
  const std::string text = testing::read_file(data_dir(home) / "vault.json");
  const std::string key = "\"title\": \"";
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    const std::size_t start = at + key.size();
    found.push_back(text.substr(start, text.find('"', start) - start));
  }
  return found;
}

// Guards each subcommand's exact output and status on a fixed vault, prefixes included.
TEST(EditingTest, OutputAndStatusOfEachSubcommand) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"show", "abcd1234-one"}, 0, "echo one\n", ""},
      {{"show", "abcd5678-two"}, 0, "echo two\n", ""},
      // A template is printed only when filled, since what show prints may be run.
      {{"show", "efgh"},
       1,
       "",
       "ERROR: unfilled placeholders without a default: user, host; give each with -v "
       "NAME=VALUE, or print the template as it is with --allow-unfilled\n"},
      {{"show", "efgh", "--allow-unfilled"}, 0, "ssh {{user}}@{{host}}\n", ""},
      {{"show", "efgh", "-v", "user=root", "-v", "host=example"}, 0, "ssh root@example\n", ""},
      {{"show", "efgh", "-v", "user=root"},
       1,
       "",
       "ERROR: unfilled placeholders without a default: host; give each with -v NAME=VALUE, "
       "or print the template as it is with --allow-unfilled\n"},
      {{"show", "efgh", "-v", "user=root", "--allow-unfilled"},
       0,
       "ssh root@{{host}}\n",
       "warning: unfilled placeholders: {{host}}\n"},
      {{"show", "efgh", "-v", "user=@missing-file", "-v", "host=h"},
       1,
       "",
       "ERROR: the value of user: could not read missing-file: No such file or directory\n"},
      {{"show", "efgh", "-v", "user=@@me", "-v", "host=h"}, 0, "ssh @me@h\n", ""},
      {{"show", "abcd"},
       1,
       "",
       "ERROR: the id prefix 'abcd' is ambiguous; it matches:\n  abcd1234-one\n  abcd5678-two\n"},
      {{"show", "abc"}, 1, "", "ERROR: Snippet abc not found\n"},
      {{"show", "zzzzzz"}, 1, "", "ERROR: Snippet zzzzzz not found\n"},
      {{"render", "abcd1234"}, 0, "\nRENDERED TEMPLATE OUTPUT:\necho one\n", ""},
      {{"edit", "abcd1234", "-t", "Renamed", "-c", "echo {{x}}"},
       0,
       "SUCCESS: Updated snippet 'Renamed' [bash]\nID: abcd1234-one\n"
       "Template Variables Detected: [\"x\"]\n",
       ""},
      {{"edit", "nope", "-t", "x"}, 1, "", "ERROR: Snippet nope not found\n"},
      {{"delete", "abcd5678"},
       0,
       "Deleted snippet 'Two' (ID: abcd5678-two). Undo with: tarnwick-snippet undo\n",
       ""},
      {{"rm", "nope"}, 1, "", "ERROR: Snippet nope not found\n"},
      {{"undo"}, 1, "", "ERROR: Nothing to undo\n"},
      {{"restore", "abcd5678-two"},
       1,
       "",
       "ERROR: No deleted snippet with the id abcd5678-two in the history\n"},
      {{"history"}, 0, "No changes recorded.\n", ""},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    TempDir home;
    make_vault(home);
    const ProcessResult result = run(home, c.args, {"EDITOR=false"});
    EXPECT_EQ(result.exit_status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

// Guards the journal's round trip through the console: every kind of change is undone
// newest first, each undo a change of its own; restore brings a deletion back with its id
// and counts.
TEST(EditingTest, UndoTakesBackEachKindOfChange) {
  TempDir home;
  make_vault(home);
  const std::vector<std::string> start = {"One", "Two", "Template"};
  ASSERT_EQ(titles(home), start);
  const ProcessResult added = run(home, {"add", "-t", "Added", "-c", "-rf ./build"});
  ASSERT_EQ(added.exit_status, 0) << added.err;
  ASSERT_EQ(run(home, {"edit", "abcd1234", "-t", "Edited"}).exit_status, 0);
  ASSERT_EQ(run(home, {"rm", "abcd5678"}).exit_status, 0);
  EXPECT_EQ(titles(home), (std::vector<std::string>{"Edited", "Template", "Added"}));

  const ProcessResult history = run(home, {"history"});
  ASSERT_EQ(history.exit_status, 0);
  EXPECT_NE(history.out.find(" console delete  abcd5678-two  Two\n"), std::string::npos)
      << history.out;

  struct Step {
    std::string out;
    std::vector<std::string> titles;
  };
  const std::vector<Step> steps = {
      // A deleted snippet goes back to its place.
      {"Undid delete of 'Two' (ID: abcd5678-two)\n", {"Edited", "Two", "Template", "Added"}},
      {"Undid update of 'Edited' (ID: abcd1234-one)\n", {"One", "Two", "Template", "Added"}},
  };
  for (const Step& step : steps) {
    const ProcessResult undone = run(home, {"undo"});
    ASSERT_EQ(undone.exit_status, 0) << undone.err;
    EXPECT_EQ(undone.out, step.out);
    EXPECT_EQ(titles(home), step.titles);
  }
  const ProcessResult undone = run(home, {"undo"});
  ASSERT_EQ(undone.exit_status, 0) << undone.err;
  EXPECT_EQ(undone.out.rfind("Undid add of 'Added' (ID: ", 0), 0u) << undone.out;
  EXPECT_EQ(titles(home), (std::vector<std::string>{"One", "Two", "Template"}));
  // The restored snippet kept its counts.
  EXPECT_NE(run(home, {"show", "abcd5678-two", "--json"}).out.find("\"usage_count\": 1,"),
            std::string::npos);

  // A deletion brought back by restore, by its id.
  ASSERT_EQ(run(home, {"delete", "efgh0000-tpl"}).exit_status, 0);
  const ProcessResult restored = run(home, {"restore", "efgh0000-tpl"});
  ASSERT_EQ(restored.exit_status, 0) << restored.err;
  EXPECT_EQ(restored.out,
            "Restored snippet 'Template' [bash]\nID: efgh0000-tpl\n"
            "Template Variables Detected: [\"user\", \"host\"]\n");
  EXPECT_EQ(run(home, {"restore", "efgh0000-tpl"}).err,
            "ERROR: Snippet efgh0000-tpl exists; nothing to restore\n");
}

// Guards the journal's sources: a change an assistant made over MCP is journaled as
// such and undone from the console; an unreadable journal is kept aside, said so, and
// started again.
TEST(EditingTest, ChangesOfEveryFrontEndAreUndone) {
  TempDir home;
  make_vault(home);
  ProcessOptions options;
  options.argv = {testing::binary_path().string(), "mcp"};
  options.env = testing::base_env(home.path());
  options.stdin_data =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"delete_snippet",)"
      R"("arguments":{"id":"abcd5678-two"}}})"
      "\n";
  const ProcessResult session = testing::run_process(options);
  ASSERT_EQ(session.exit_status, 0);
  ASSERT_NE(session.out.find("deleted successfully"), std::string::npos) << session.out;
  const ProcessResult history = run(home, {"history", "abcd5678", "--json"});
  EXPECT_EQ(history.exit_status, 0);
  EXPECT_NE(history.out.find(R"("source":"mcp","op":"delete","id":"abcd5678-two")"),
            std::string::npos)
      << history.out;
  EXPECT_EQ(run(home, {"undo"}).out, "Undid delete of 'Two' (ID: abcd5678-two)\n");
  EXPECT_EQ(titles(home), (std::vector<std::string>{"One", "Two", "Template"}));

  testing::write_file(data_dir(home) / "journal.jsonl", "not a journal\n");
  const ProcessResult fresh = run(home, {"edit", "abcd1234", "-d", "new"});
  EXPECT_EQ(fresh.exit_status, 0);
  EXPECT_EQ(fresh.err.rfind("WARNING: the change journal could not be read; it was kept as " +
                                (data_dir(home) / "journal.jsonl.refused-").string(),
                            0),
            0u)
      << fresh.err;
  EXPECT_EQ(run(home, {"undo"}).exit_status, 0);
  EXPECT_EQ(run(home, {"undo"}).err, "ERROR: Nothing to undo\n");
}

// Guards undo against overwriting what it does not know: a change made outside the journal
// (here, by hand in the file) since the change being undone is kept, with a message.
TEST(EditingTest, UndoRefusesWhenTheSnippetChangedSince) {
  TempDir home;
  make_vault(home);
  ASSERT_EQ(run(home, {"edit", "abcd1234", "-t", "Edited"}).exit_status, 0);
  // Uses are not changes: counting one does not stop the undo.
  ASSERT_EQ(run(home, {"show", "abcd1234"}).exit_status, 0);
  const fs::path vault = data_dir(home) / "vault.json";
  std::string text = testing::read_file(vault);
  const std::string edited = "\"title\": \"Edited\"";
  ASSERT_NE(text.find(edited), std::string::npos);
  const std::string journaled = text;
  std::string changed = text;
  changed.replace(changed.find(edited), edited.size(), "\"title\": \"By hand\"");
  testing::write_file(vault, changed);
  const ProcessResult refused = run(home, {"undo"});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.err,
            "ERROR: cannot undo the update of 'Edited' (ID: abcd1234-one): the snippet was "
            "changed since\n");
  EXPECT_EQ(testing::read_file(vault), changed);
  // Put back as the journal knows it, the change can be undone.
  testing::write_file(vault, journaled);
  const ProcessResult undone = run(home, {"undo"});
  EXPECT_EQ(undone.exit_status, 0) << undone.err;
  EXPECT_EQ(titles(home)[0], "One");
}

// Guards the editor round trip: the form is private, what the editor changed is applied, an
// unchanged form changes nothing, a failing editor changes nothing, and a form that cannot
// be read is reported with its line while the text typed is kept.
TEST(EditingTest, EditorRoundTrip) {
  TempDir scripts;
  const fs::path rename = scripts / "rename.sh";
  testing::write_file(
      rename,
      "#!/bin/sh\n"
      "[ \"$(stat -c %a \"$1\")\" = 600 ] || exit 3\n"
      "sed -i 's/^title: .*/title: From the editor/; s/^tags: .*/tags: x, y/' \"$1\"\n"
      "printf 'second line\\n' >> \"$1\"\n");
  const fs::path garble = scripts / "garble.sh";
  testing::write_file(garble, "#!/bin/sh\nprintf 'titel: typo\\n---\\ncode\\n' > \"$1\"\n");
  for (const fs::path& script : {rename, garble}) chmod(script.c_str(), 0755);

  struct Case {
    std::string editor;
    int status;
    std::string out;
    std::string err_start;
    std::vector<std::string> titles;
  };
  const std::vector<Case> cases = {
      {rename.string(),
       0,
       "SUCCESS: Updated snippet 'From the editor' [bash]\nID: abcd1234-one\n",
       "",
       {"From the editor", "Two", "Template"}},
      {"true", 0, "No changes.\n", "", {"One", "Two", "Template"}},
      {"false",
       1,
       "",
       "ERROR: the editor exited with status 1; nothing was changed\n",
       {"One", "Two", "Template"}},
      {garble.string(),
       1,
       "",
       "ERROR: could not read the edit form: line 1: unknown field 'titel' (the fields are "
       "title, language, tags, description); your text is kept in ",
       {"One", "Two", "Template"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.editor);
    TempDir home;
    make_vault(home);
    TempDir tmp;
    const ProcessResult result =
        run(home, {"edit", "abcd1234"}, {"EDITOR=" + c.editor, "TMPDIR=" + tmp.path().string()});
    EXPECT_EQ(result.exit_status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err.rfind(c.err_start, 0), 0u) << result.err;
    EXPECT_EQ(titles(home), c.titles);
    const bool kept = c.err_start.find("kept in") != std::string::npos;
    std::size_t left = 0;
    for (const auto& entry : fs::directory_iterator(tmp.path())) {
      ++left;
      if (kept) {
        EXPECT_EQ(testing::read_file(entry.path()), "titel: typo\n---\ncode\n");
      }
    }
    EXPECT_EQ(left, kept ? 1u : 0u);
  }
  TempDir home;
  make_vault(home);
  ASSERT_EQ(run(home, {"edit", "abcd1234"}, {"EDITOR=" + rename.string()}).exit_status, 0);
  const ProcessResult shown = run(home, {"show", "abcd1234"});
  EXPECT_EQ(shown.out, "echo one\nsecond line\n");
}

// A vault of one snippet with these fields, as the vault file writes it.
std::string one_snippet_vault(const std::string& title, const std::string& code,
                              const std::string& tags, const std::string& description) {
  return "[\n  {\n    \"id\": \"tricky-0001\",\n    \"title\": " + title +
         ",\n    \"code\": " + code + ",\n    \"language\": \"bash\",\n    \"tags\": " + tags +
         ",\n    \"description\": " + description +
         ",\n    \"is_template\": false,\n    \"variables\": [],\n    \"usage_count\": 3,\n"
         "    \"created_at\": \"2026-01-01T00:00:00+00:00\",\n"
         "    \"updated_at\": \"2026-01-01T00:00:00+00:00\"\n  }\n]";
}

// Guards the form's exact round trip for every snippet the vault can hold: an editor that
// changes nothing, or only writes CR LF line ends, gives "No changes." and leaves the vault
// and the journal as they were; changing one line changes only that field.
TEST(EditingTest, EditFormRoundTripsEveryValue) {
  struct Case {
    std::string name, title, code, tags, description;
  };
  const std::vector<Case> cases = {
      {"plain", R"("Tail a log")", R"("tail -f {{file}}")", R"(["logs", "shell"])",
       R"("Follow a file")"},
      {"separator lines", R"("---")", R"("a: 1\n---\nb: 2\n---\n")", R"([])",
       R"("before\n---\nafter")"},
      {"field lookalikes", R"("x\ntitle: y")", R"("title: z\ndescription: w")", R"(["tags: q"])",
       R"("one\nlanguage: sql\ntitle: again")"},
      {"spaces and empties", R"("  padded  ")", R"("")", R"(["", ""])", R"(" ")"},
      {"commas and quotes", R"("\"quoted\"")", R"("x")", R"(["a,b", " x ", "[y"])",
       R"("[not a list")"},
      {"carriage returns", R"("a\rb")", R"("HTTP/1.1 200 OK\r\nX: y\r\n\r\n")", R"(["t\r"])",
       R"("line\r\nline")"},
      {"empty title, code ending in blank lines", R"("")", R"("echo\n\n\n")", R"([])", R"("")"},
      {"control characters", R"("tab\there")", R"("\u0001\u001b[0m")", R"(["\u007f"])",
       R"("bell\u0007")"},
  };
  TempDir scripts;
  const fs::path to_crlf = scripts / "to-crlf.sh";
  testing::write_file(to_crlf, "#!/bin/sh\nsed -i 's/\\r*$/\\r/' \"$1\"\n");
  const fs::path retitle = scripts / "retitle.sh";
  testing::write_file(retitle, "#!/bin/sh\nsed -i '1s/.*/title: Changed/' \"$1\"\n");
  for (const fs::path& script : {to_crlf, retitle}) chmod(script.c_str(), 0755);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const std::string vault = one_snippet_vault(c.title, c.code, c.tags, c.description);
    testing::write_file(data_dir(home) / "vault.json", vault);
    const std::string before = run(home, {"show", "tricky-0001", "--json"}).out;
    // The vault after that use: the use waits in the uses file for the next save.
    const std::string counted = testing::read_file(data_dir(home) / "vault.json");
    EXPECT_EQ(counted, vault);
    for (const std::string& editor : {std::string("true"), to_crlf.string()}) {
      SCOPED_TRACE(editor);
      const ProcessResult result = run(home, {"edit", "tricky"}, {"EDITOR=" + editor});
      EXPECT_EQ(result.exit_status, 0) << result.err;
      EXPECT_EQ(result.out, "No changes.\n");
      EXPECT_EQ(testing::read_file(data_dir(home) / "vault.json"), counted);
      EXPECT_FALSE(fs::exists(data_dir(home) / "journal.jsonl"));
    }
    const ProcessResult changed = run(home, {"edit", "tricky"}, {"EDITOR=" + retitle.string()});
    ASSERT_EQ(changed.exit_status, 0) << changed.err;
    std::string expected = before;
    const std::size_t title_at = expected.find("\"title\": ");
    expected.replace(title_at, expected.find(",\n", title_at) - title_at, "\"title\": \"Changed\"");
    std::string after = run(home, {"show", "tricky-0001", "--json"}).out;
    // Only the title and the time of the change differ (and the use counted by show).
    const std::size_t updated_at = after.find("\"updated_at\": ");
    const std::size_t expected_updated = expected.find("\"updated_at\": ");
    after.erase(updated_at);
    expected.erase(expected_updated);
    const std::size_t uses = expected.find("\"usage_count\": 3");
    ASSERT_NE(uses, std::string::npos);
    expected.replace(uses, 16, "\"usage_count\": 4");
    EXPECT_EQ(after, expected);
  }
}

// Guards the gate at the editor's door: an editor that writes Latin-1 bytes is refused with
// the field and the line, and nothing is written; the text stays for another try.
TEST(EditingTest, EditorWritingInvalidUtf8IsRefused) {
  TempDir scripts;
  const fs::path latin1 = scripts / "latin1.sh";
  testing::write_file(latin1,
                      "#!/bin/sh\nprintf 'title: caf\\351\\nlanguage: bash\\ntags:\\n"
                      "description:\\n---\\necho \\377\\n' > \"$1\"\n");
  const fs::path code_only = scripts / "code-only.sh";
  testing::write_file(code_only, "#!/bin/sh\nsed -i 's/^echo one$/echo \\o377/' \"$1\"\n");
  for (const fs::path& script : {latin1, code_only}) chmod(script.c_str(), 0755);
  struct Case {
    fs::path editor;
    std::string error;
  };
  const std::vector<Case> cases = {
      {latin1, "line 1: the title is not valid UTF-8 (byte 11)"},
      {code_only, "line 6: the code is not valid UTF-8 (byte 6)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.editor);
    TempDir home;
    make_vault(home);
    const ProcessResult result = run(home, {"edit", "abcd1234"}, {"EDITOR=" + c.editor.string()});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("ERROR: could not read the edit form: " + c.error +
                                   "; your text "
                                   "is kept in ",
                               0),
              0u)
        << result.err;
    EXPECT_EQ(testing::read_file(data_dir(home) / "vault.json"), kVault);
    EXPECT_FALSE(fs::exists(data_dir(home) / "journal.jsonl"));
    EXPECT_EQ(titles(home), (std::vector<std::string>{"One", "Two", "Template"}));
  }
}

// Guards undo of a delete that removed several snippets with one id: all come back, each
// to its place, and restore refuses while they are there; restore brings both back too.
TEST(EditingTest, UndoOfADeleteOfOneIdTwiceRestoresBoth) {
  TempDir home;
  std::string vault = kVault;
  const std::string two = "\"id\": \"abcd5678-two\"";
  vault.replace(vault.find("\"id\": \"efgh0000-tpl\""), 20, two);
  testing::write_file(data_dir(home) / "vault.json", vault);
  ASSERT_EQ(run(home, {"delete", "abcd5678-two"}).exit_status, 0);
  EXPECT_EQ(titles(home), (std::vector<std::string>{"One"}));
  const ProcessResult undone = run(home, {"undo"});
  ASSERT_EQ(undone.exit_status, 0) << undone.err;
  EXPECT_EQ(engine::decode_vault(testing::read_file(data_dir(home) / "vault.json")).value(),
            engine::decode_vault(vault).value());
  EXPECT_EQ(run(home, {"restore", "abcd5678-two"}).exit_status, 1);
  // Deleted again, restore too brings both back.
  ASSERT_EQ(run(home, {"delete", "abcd5678-two"}).exit_status, 0);
  ASSERT_EQ(run(home, {"restore", "abcd5678-two"}).exit_status, 0);
  EXPECT_EQ(titles(home), (std::vector<std::string>{"One", "Two", "Template"}));
}

// Guards the examples rule: a vault the user emptied stays empty on the next command.
TEST(EditingTest, DeletingEverySnippetLeavesAnEmptyVault) {
  TempDir home;
  make_vault(home);
  for (const char* id : {"abcd1234-one", "abcd5678-two", "efgh0000-tpl"})
    ASSERT_EQ(run(home, {"delete", id}).exit_status, 0);
  EXPECT_NE(run(home, {"status"}).out.find("Total Snippets : 0\n"), std::string::npos);
  EXPECT_EQ(run(home, {"list", "--json"}).out, "[]\n");
  EXPECT_EQ(testing::read_file(data_dir(home) / "vault.json"), "[]");
  // And undo brings the last one back.
  EXPECT_EQ(run(home, {"undo"}).exit_status, 0);
  EXPECT_EQ(titles(home), (std::vector<std::string>{"Template"}));
}

}  // namespace
}  // namespace tarnwick::main
