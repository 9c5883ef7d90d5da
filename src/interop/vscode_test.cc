/*
 * Pins down how VS Code snippets are turned into the program's own, at two levels. The body tests
 * feed single bodies to convert_vscode_body and compare the rewritten text, while the file tests
 * give whole JSON files to read_vscode_snippets and check the resulting snippets or the exact
 * refusal message. The table tests put each input in the trace, so a failing row names itself.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interop/import.h"

namespace tarnwick::interop {
namespace {

// Guards the conversion of the editor's placeholder syntax into ours, row by row.
TEST(VscodeBodyTest, PlaceholdersBecomeOurs) {
  // A label, trimmed, becomes the name; an empty label or a list of choices falls back to the
  // number. `$0` vanishes but its default text stays, and unclosed or bare markers pass through
  // untouched.
  const std::pair<std::string, std::string> rows[] = {
      {"console.log(${1:message});", "console.log({{message}});"},
      {"for $1 in ${2}", "for {{1}} in {{2}}"},
      {"end$0", "end"},
      {"a ${0} b", "a  b"},
      {"${0:done}", "done"},
      {"cost: \\$5", "cost: $5"},
      {"\\\\ and \\} and \\x", "\\ and } and \\x"},
      {"${1:outer ${2:inner}}", "{{outer inner}}"},
      {"${1|yes,no|}", "{{1}}"},
      {"$TM_FILENAME and ${CLIPBOARD} and ${USER:nobody}",
       "{{TM_FILENAME}} and {{CLIPBOARD}} and {{USER}}"},
      {"${TM_FILENAME/(.*)\\..+$/$1/}", "{{TM_FILENAME}}"},
      {"${1:  spaced  }", "{{spaced}}"},
      {"${1:}", "{{1}}"},
      {"a $ b $", "a $ b $"},
      {"${1:unclosed", "${1:unclosed"},
      {"${", "${"},
      {"{{kept}}", "{{kept}}"},
  };
  for (const auto& [body, code] : rows) {
    SCOPED_TRACE(body);
    EXPECT_EQ(convert_vscode_body(body), code);
  }
}

TEST(VscodeBodyTest, DeepNestingStaysText) {
  std::string body;
  // Ten thousand openings without one closing brace: the call has to return, and at least one
  // opening must survive as plain text.
  for (int i = 0; i < 10000; ++i) body += "${1:";
  const std::string code = convert_vscode_body(body);
  EXPECT_NE(code.find("${1:"), std::string::npos);
}

TEST(VscodeFileTest, ReadsSnippetsWithCommentsAndTrailingCommas) {
  const std::string text =
      "\xEF\xBB\xBF// Snippets of a project\n"
      "{\n"
      "  /* a block\n     comment */\n"
      "  \"Log\": {\n"
      "    \"prefix\": [\"log\", \"cl\"],\n"
      "    \"body\": [\"console.log('${1:message}');\", \"$0\"],\n"
      "    \"description\": \"Log // not a comment\",\n"
      "    \"scope\": \"JavaScript, typescript\",\n"
      "  },\n"
      "  \"Plain\": {\"prefix\": \"p\", \"body\": \"echo $1\"},\n"
      "}\n";
  Result<std::vector<engine::Snippet>> snippets = read_vscode_snippets(text, "python");
  ASSERT_TRUE(snippets.ok()) << snippets.error().message;
  // A hard assertion, because the indexing below needs both entries.
  ASSERT_EQ(snippets->size(), 2u);
  const engine::Snippet& log = (*snippets)[0];
  EXPECT_EQ(log.title, "Log");
  // The body lines are joined by a newline; the second, `$0`, turns into nothing, which leaves the
  // trailing newline.
  EXPECT_EQ(log.code, "console.log('{{message}}');\n");
  EXPECT_EQ(log.tags, (std::vector<std::string>{"log", "cl"}));
  EXPECT_EQ(log.description, "Log // not a comment");
  // Only the first entry of the scope list counts, in lower case.
  EXPECT_EQ(log.language, "javascript");
  EXPECT_TRUE(log.is_template);
  EXPECT_EQ(log.variables, (std::vector<std::string>{"message"}));
  EXPECT_TRUE(log.id.empty());
  const engine::Snippet& plain = (*snippets)[1];
  EXPECT_EQ(plain.code, "echo {{1}}");
  // Without a scope the language passed by the caller is used.
  EXPECT_EQ(plain.language, "python");
  EXPECT_EQ(plain.tags, (std::vector<std::string>{"p"}));
}

// Guards the refusals: a file that is not what it should be imports nothing, and a syntax
// fault is named with its position in the file as it was given, comments included.
TEST(VscodeFileTest, RefusesMalformedFilesWithTheirPosition) {
  const std::pair<std::string, std::string> rows[] = {
      {"// c\n{\n  \"a\": {\"body\": \"x\"}\n  \"b\": {}\n}",
       "expected `,` or `}` at line 4 column 3"},
      {"{\n  /* open", "unterminated comment at line 2 column 3"},
      {"[]", "a VS Code snippet file holds one object of snippets"},
      {"{\"a\": 1}", "snippet 'a': not an object"},
      {"{\"a\": {\"prefix\": \"x\"}}", "snippet 'a': no body"},
      {"{\"a\": {\"body\": [1]}}", "snippet 'a': the body is neither a text nor a list of texts"},
      {"{\"a\": {\"body\": \"x\", \"scope\": 3}}", "snippet 'a': the scope is not a text"},
      {"{\"a\xFF\": {}}", "the file is not valid UTF-8"},
  };
  for (const auto& [text, error] : rows) {
    SCOPED_TRACE(text);
    Result<std::vector<engine::Snippet>> snippets = read_vscode_snippets(text, "text");
    ASSERT_FALSE(snippets.ok());
    EXPECT_EQ(snippets.error().message, error);
  }
}

}  // namespace
}  // namespace tarnwick::interop
