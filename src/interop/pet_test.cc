/*
 * Checks the reading of pet's TOML from the inside out: one command, then a whole file through
 * read_pet_snippets, then the texts it must refuse. Expected errors are compared whole, so a
 * change of wording or of how columns are counted fails here. The depth tests need the check to
 * run before the parse, since some of their texts nest tens of thousands deep.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interop/import.h"

namespace tarnwick::interop {
namespace {

// Guards which angle brackets are parameters: a name, an optional default, a closing
// bracket on the same line; redirections and here-documents stay as they are.
TEST(PetCommandTest, ParametersBecomePlaceholders) {
  using Defaults = std::vector<std::pair<std::string, std::string>>;
  // The rows from `sort` down hold no parameter and must come back unchanged: a blank after `<`, a
  // second `<`, no closing bracket, an empty name, a line feed in the name. `<a=1> <a=2> <a>`
  // shows that the first default stays.
  const struct {
    std::string command;
    std::string code;
    Defaults defaults;
  } rows[] = {
      {"ssh <host>", "ssh {{host}}", {}},
      {"ping -c <count=3> <host=8.8.8.8>",
       "ping -c {{count}} {{host}}",
       {{"count", "3"}, {"host", "8.8.8.8"}}},
      {"echo <msg=hello world>", "echo {{msg}}", {{"msg", "hello world"}}},
      {"git <cmd=|_status_||_log_|>", "git {{cmd}}", {{"cmd", "status"}}},
      {"<a=1> <a=2> <a>", "{{a}} {{a}} {{a}}", {{"a", "1"}}},
      {"sort < in.txt > out.txt 2>&1", "sort < in.txt > out.txt 2>&1", {}},
      {"cat <<EOF", "cat <<EOF", {}},
      {"diff <(ls a) <(ls b)", "diff <(ls a) <(ls b)", {}},
      {"x <open", "x <open", {}},
      {"<>", "<>", {}},
      {"a <b\n> c", "a <b\n> c", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    const PetCommand converted = convert_pet_command(row.command);
    EXPECT_EQ(converted.code, row.code);
    EXPECT_EQ(converted.defaults, row.defaults);
  }
}

TEST(PetFileTest, ReadsSnippetsWithTagsDefaultsAndOutput) {
  // Between them the two entries cover a list of tags and a lone string, a description and an
  // empty one, output and none.
  const std::string text = R"([[snippets]]
  description = "Ping a host"
  command = "ping -c <count=3> <host>"
  tag = ["network", "diagnostics"]
  output = "64 bytes from ..."

[[snippets]]
  description = ""
  command = "du -sh * | sort -h"
  tag = "disk"
)";
  Result<std::vector<engine::Snippet>> snippets = read_pet_snippets(text);
  ASSERT_TRUE(snippets.ok()) << snippets.error().message;
  ASSERT_EQ(snippets->size(), 2u);
  const engine::Snippet& ping = (*snippets)[0];
  EXPECT_EQ(ping.title, "Ping a host");
  EXPECT_EQ(ping.code, "ping -c {{count}} {{host}}");
  // pet's description has gone to the title, so this field holds the notes, defaults first, a line
  // each.
  EXPECT_EQ(ping.description, "Defaults: count=3\nOutput: 64 bytes from ...");
  EXPECT_EQ(ping.tags, (std::vector<std::string>{"network", "diagnostics"}));
  EXPECT_EQ(ping.language, "bash");
  EXPECT_TRUE(ping.is_template);
  EXPECT_EQ(ping.variables, (std::vector<std::string>{"count", "host"}));
  const engine::Snippet& du = (*snippets)[1];
  EXPECT_EQ(du.title, "du -sh * | sort -h");  // Without a description, the command names it.
  EXPECT_EQ(du.description, "");
  EXPECT_EQ(du.tags, (std::vector<std::string>{"disk"}));
  EXPECT_FALSE(du.is_template);
}

TEST(PetFileTest, NoSnippetsIsAnEmptyList) {
  for (const char* text : {"", "# nothing yet\n", "[other]\nkey = 1\n"}) {
    SCOPED_TRACE(text);
    Result<std::vector<engine::Snippet>> snippets = read_pet_snippets(text);
    ASSERT_TRUE(snippets.ok());
    EXPECT_TRUE(snippets->empty());
  }
}

// Guards the refusals, each with the position of its fault.
TEST(PetFileTest, RefusesMalformedFilesWithTheirPosition) {
  // The first message is the TOML library's wording with the position added. A missing command is
  // placed at its table's header, a wrong value at the value itself: the 5 of `command = 5` is at
  // column 11.
  const std::pair<std::string, std::string> rows[] = {
      {"[[snippets]]\ncommand = \"a\"\ndescription = \n",
       "Error while parsing key-value pair: expected value, saw '\\n' at line 3 column 15"},
      {"[[snippets]]\ndescription = \"no command\"\n",
       "a snippet has no `command` at line 1 column 1"},
      {"[[snippets]]\ncommand = 5\n", "`command` is not a string at line 2 column 11"},
      {"[[snippets]]\ncommand = \"a\"\ntag = [\"x\", 2]\n",
       "a `tag` is not a string at line 3 column 13"},
      {"snippets = 3\n", "`snippets` is not an array of tables at line 1 column 12"},
  };
  for (const auto& [text, error] : rows) {
    SCOPED_TRACE(text);
    Result<std::vector<engine::Snippet>> snippets = read_pet_snippets(text);
    ASSERT_FALSE(snippets.ok());
    EXPECT_EQ(snippets.error().message, error);
  }
}

// Guards the depth limit: keys of many parts and values nested deep are refused, with the
// place, before the TOML library reads them (it recurses once a level); dots and brackets
// in strings, comments and values count for nothing, and pet's own layout passes.
TEST(PetFileTest, RefusesNestingPastTheLimitBeforeParsing) {
  auto repeated = [](std::string_view part, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += part;
    return text;
  };
  const std::string too_deep =
      "the file nests deeper than 16 levels (parts of a dotted key, "
      "arrays and inline tables) at line ";
  // Each column is where the depth first reaches 17. For plain keys that is the sixteenth dot, at
  // 2 * 16 = 32; under `[[snippets]]`, which counts two, the fourteenth, at 28. The first array
  // after `v` is at depth 2, so the sixteenth bracket fails, at 4 + 16 = 20. Each further inline
  // table adds two to the first one's 3, so the eighth fails, at 5 + 7 * 5 = 40.
  const std::pair<std::string, std::string> refused[] = {
      {"a" + repeated(".a", 49999) + " = 1\n", too_deep + "1 column 32"},
      {"x = 1\n" + repeated("a.", 20) + "a = 1\n", too_deep + "2 column 32"},
      {"[" + repeated("t.", 20) + "t]\n", too_deep + "1 column 33"},
      {"[[snippets]]\n" + repeated("a.", 20) + "a = 1\n", too_deep + "2 column 28"},
      {"v = " + repeated("[", 100000) + "\n", too_deep + "1 column 20"},
      {"v = " + repeated("{a = ", 50000) + "\n", too_deep + "1 column 40"},
      {"v = [\n" + repeated("[", 30) + "\n]\n", too_deep + "2 column 15"},
      {"\"é\" = 1\n" + repeated("é.", 20) + "é = 1\n", too_deep + "2 column 32"},
  };
  for (const auto& [text, error] : refused) {
    // Some texts run to hundreds of thousands of characters; the first 40 are enough to tell the
    // rows apart.
    SCOPED_TRACE(text.substr(0, 40));
    Result<std::vector<engine::Snippet>> snippets = read_pet_snippets(text);
    ASSERT_FALSE(snippets.ok());
    EXPECT_EQ(snippets.error().message, error);
  }
  // The first two rows reach 16 exactly: fifteen dots make sixteen parts, and fifteen arrays after
  // a one-part key make sixteen levels. The others put dots and brackets in a quoted key, a
  // comment and strings, and dots in numbers and a date.
  const std::string passed[] = {
      repeated("a.", 15) + "a = 1\n",
      "v = " + repeated("[", 15) + repeated("]", 15) + "\n",
      "\"" + repeated("a.", 40) + "\" = 'x.y.z'\n# " + repeated("a.[{", 40) + "\n",
      "v = \"\"\"\n" + repeated("[a.", 40) + "\"\"\"\nw = '''" + repeated("{.", 40) + "'''\n",
      "f = 1.5\nd = 1979-05-27T07:32:00.999Z\ns = \"a\\\".[b.c\"\n" +
          repeated("x = [1.0, 2.0]\n", 1),
      "[[snippets]]\n  command = \"ls <dir=.>\"\n  tag = [\"a.b\", \"c\"]\n",
  };
  for (const std::string& text : passed) {
    SCOPED_TRACE(text.substr(0, 40));
    Result<std::vector<engine::Snippet>> snippets = read_pet_snippets(text);
    EXPECT_TRUE(snippets.ok()) << snippets.error().message;
  }
}

}  // namespace
}  // namespace tarnwick::interop
