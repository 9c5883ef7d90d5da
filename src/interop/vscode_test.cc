#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interop/import.h"

namespace tarnwick::interop {
namespace {

// Guards the conversion of the editor's placeholder syntax into ours, row by row: bodies as
// snippet collections write them, and the corners of the syntax.
TEST(VscodeBodyTest, PlaceholdersBecomeOurs) {
  struct Row {
    std::string body;
    std::string code;
    std::vector<std::string> notes;
  };
  const Row rows[] = {
      {"console.log(${1:message});", "console.log({{message=message}});", {}},
      // A tab stop and its mirrors are one variable.
      {"#ifndef ${1:MACRO}\n#define $1\n\n$0\n\n#endif // ${1}",
       "#ifndef {{MACRO=MACRO}}\n#define {{MACRO}}\n\n\n\n#endif // {{MACRO}}",
       {}},
      {"$1 = ${1:x} + 1", "{{x=x}} = {{x}} + 1", {}},
      {"for $1 in ${2}", "for {{1}} in {{2}}", {}},
      // A $N inside a label is the variable it names, also where the label is repeated.
      {"/**\n * ${2:Model definition for $1}\n */\nclass ${1:Name} {} // $2",
       "/**\n * Model definition for {{Name=Name}}\n */\nclass {{Name}} {} // Model definition "
       "for {{Name}}",
       {}},
      {"${1:outer ${2:inner}}", "outer {{inner=inner}}", {}},
      // Transforms keep their stop's variable and are noted.
      {"class ${1:Name} {\n  ${1/(.*)/${1:/upcase}/}_ID\n}",
       "class {{Name=Name}} {\n  {{Name}}_ID\n}",
       {"In VS Code {{Name}} is transformed by /(.*)/${1:/upcase}/ where it is repeated."}},
      {"${TM_FILENAME/(.*)\\..+$/$1/}",
       "{{TM_FILENAME}}",
       {"In VS Code {{TM_FILENAME}} is transformed by /(.*)\\..+$/$1/."}},
      // Choices: the first is the default, the others noted.
      {"x: ${3|int,str,float|} = $3",
       "x: {{3=int}} = {{3}}",
       {"Choices for {{3}}: int, str, float."}},
      {"${1|a\\,b,c|}", "{{1=a,b}}", {"Choices for {{1}}: a,b, c."}},
      // Editor variables stay variables.
      {"$TM_FILENAME and ${CLIPBOARD} and ${USER:nobody}",
       "{{TM_FILENAME}} and {{CLIPBOARD}} and {{USER=nobody}}",
       {}},
      {"${TM_SELECTED_TEXT:${1:text}}",
       "{{TM_SELECTED_TEXT}}",
       {"In VS Code {{TM_SELECTED_TEXT}} defaults to {{text=text}}."}},
      // Labels no name can hold: the number names the stop, the label its default.
      {"${1:a = b}", "{{1=a = b}}", {}},
      {"${1:  spaced  }", "{{spaced=  spaced  }}", {}},
      {"${1:value} ${2:value}", "{{value=value}} {{value_2=value}}", {}},
      {"${1:}", "{{1}}", {}},
      {"end$0", "end", {}},
      {"a ${0} b", "a  b", {}},
      {"${0:done}", "done", {}},
      {"cost: \\$5", "cost: $5", {}},
      {"\\\\ and \\} and \\x", "\\ and } and \\x", {}},
      {"a $ b $", "a $ b $", {}},
      {"${1:unclosed", "${1:unclosed", {}},
      {"${", "${", {}},
      {"{{kept}}", "{{kept}}", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    const VscodeBody converted = convert_vscode_body(row.body);
    EXPECT_EQ(converted.code, row.code);
    EXPECT_EQ(converted.notes, row.notes);
  }
}

// Guards the languages a file's name and a snippet's scope give: a language or a TextMate
// scope mapped, a folder named after a language, and no wrong language from a name.
TEST(VscodeFileTest, LanguagesFromNamesAndScopes) {
  const std::pair<std::string, std::string> files[] = {
      {"python.json", "python"},
      {"snippets/js.json", "javascript"},
      {"python/debug.json", "python"},
      {"snippets.json", "text"},
      {"react-es7/snippets.json", "text"},
      {"Go/jsdoc.json", "go"},
      {"typescriptreact.json", "typescriptreact"},
      {"all.code-snippets", "text"},
      {"shellscript.json", "bash"},
  };
  for (const auto& [file, language] : files) {
    SCOPED_TRACE(file);
    EXPECT_EQ(vscode_file_language(file), language);
  }
  const std::pair<std::string, std::string> scopes[] = {
      {"source.python", "python"},
      {"text.html", "html"},
      {"source.js", "javascript"},
      {"source.ts", "typescript"},
      {"text.html.markdown", "markdown"},
      {"text.html.basic", "html"},
      {"source.js.jsx", "javascriptreact"},
      {"source.c++", "cpp"},
      {"source.shell", "bash"},
      {"Python", "python"},
      {"mylang", "mylang"},
      {"source.mylang", "mylang"},
      {"source.python, source.js", "python"},
  };
  for (const auto& [scope, language] : scopes) {
    SCOPED_TRACE(scope);
    const std::string text = "{\"a\": {\"body\": \"x\", \"scope\": \"" + scope + "\"}}";
    Result<std::vector<engine::Snippet>> snippets = read_vscode_snippets(text, "text");
    ASSERT_TRUE(snippets.ok());
    EXPECT_EQ(snippets->front().language, language);
  }
}

TEST(VscodeBodyTest, DeepNestingStaysText) {
  std::string body;
  for (int i = 0; i < 10000; ++i) body += "${1:";
  const std::string code = convert_vscode_body(body).code;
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
  ASSERT_EQ(snippets->size(), 2u);
  const engine::Snippet& log = (*snippets)[0];
  EXPECT_EQ(log.title, "Log");
  EXPECT_EQ(log.code, "console.log('{{message=message}}');\n");
  EXPECT_EQ(log.tags, (std::vector<std::string>{"log", "cl"}));
  EXPECT_EQ(log.description, "Log // not a comment");
  EXPECT_EQ(log.language, "javascript");
  EXPECT_TRUE(log.is_template);
  EXPECT_EQ(log.variables, (std::vector<std::string>{"message"}));
  EXPECT_TRUE(log.id.empty());
  const engine::Snippet& plain = (*snippets)[1];
  EXPECT_EQ(plain.code, "echo {{1}}");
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
