#include "engine/snippet.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/record.h"

namespace tarnwick::engine {
namespace {

// Guards the placeholder scan: first "}}" after "{{", White_Space trimming,
// order, no duplicates.
TEST(ExtractVariablesTest, Table) {
  struct Row {
    std::string code;
    std::vector<std::string> names;
  };
  const Row rows[] = {
      {"", {}},
      {"no braces here", {}},
      {"{{a}} {{ a }} {{b}}", {"a", "b"}},
      {"{{}}", {}},
      {"{{ }}", {}},
      {"{{\t\n }}", {}},
      {"{{a", {}},
      {"{{a}} {{b", {"a"}},
      {"}} {{a}}", {"a"}},
      {"{{{x}}}", {"{x"}},
      {"{{a\nb}}", {"a\nb"}},
      {"{{ first name }}", {"first name"}},
      {"{{b}}{{a}}{{b}}", {"b", "a"}},
      {"{{}}}", {}},  // the first "}}" closes: the name is empty
      {"{{ {a} }}", {"{a}"}},
      {"{{\xE3\x80\x80name\xC2\xA0}}", {"name"}},      // U+3000 and U+00A0 are trimmed
      {"{{\xE2\x80\x8Bname}}", {"\xE2\x80\x8Bname"}},  // U+200B is not White_Space
      {"{{x}} and {{ x }} and {{y }}", {"x", "y"}},
      {"{{a}}}}{{b}}", {"a", "b"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(extract_variables(row.code), row.names);
  }
}

// Guards the default syntax: the name before the first "=" (trimmed), the rest verbatim, the
// first default given for a name kept, an empty name no variable.
TEST(TemplateVariablesTest, Table) {
  struct Row {
    std::string code;
    std::vector<TemplateVariable> variables;
  };
  const Row rows[] = {
      {"{{a}}", {{"a", std::nullopt}}},
      {"{{a=1}}", {{"a", "1"}}},
      {"{{ a = x y }}", {{"a", " x y "}}},
      {"{{a=}}", {{"a", ""}}},
      {"{{a==b}}", {{"a", "=b"}}},
      {"{{a=1}} {{a=2}} {{a}}", {{"a", "1"}}},
      {"{{a}} {{a=2}}", {{"a", "2"}}},  // a mirror written first still takes the default
      {"{{=x}} {{b}}", {{"b", std::nullopt}}},
      {"{{a=x\ny}}", {{"a", "x\ny"}}},
      {"{{c=a}b}}", {{"c", "a}b"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(template_variables(row.code), row.variables);
    std::vector<std::string> names;
    for (const TemplateVariable& variable : row.variables) names.push_back(variable.name);
    EXPECT_EQ(extract_variables(row.code), names);
  }
}

Snippet escape_snippet() {
  Snippet s;
  s.id = "id-1";
  s.title = "q\" b\\ t\t n\n";
  s.code = std::string("\x01\x1f\b\f\r/\x7f caf\xC3\xA9 ") + '\0' + "end";
  s.language = "text";
  s.tags = {"a", "\xE2\x82\xAC"};
  s.description = "";
  s.is_template = true;
  s.variables = {"v"};
  s.usage_count = 18446744073709551615ULL;
  s.created_at = "any words";
  s.updated_at = "2026-12-20T05:00:00.123456789+00:00";
  return s;
}

// Guards the escape table (and nothing else escaped) and both renderings, byte
// for byte.
TEST(SnippetJsonTest, EveryEscapeInBothForms) {
  const std::string pretty =
      "{\n"
      "  \"id\": \"id-1\",\n"
      "  \"title\": \"q\\\" b\\\\ t\\t n\\n\",\n"
      "  \"code\": \"\\u0001\\u001f\\b\\f\\r/\x7f caf\xC3\xA9 \\u0000end\",\n"
      "  \"language\": \"text\",\n"
      "  \"tags\": [\n"
      "    \"a\",\n"
      "    \"\xE2\x82\xAC\"\n"
      "  ],\n"
      "  \"description\": \"\",\n"
      "  \"is_template\": true,\n"
      "  \"variables\": [\n"
      "    \"v\"\n"
      "  ],\n"
      "  \"usage_count\": 18446744073709551615,\n"
      "  \"created_at\": \"any words\",\n"
      "  \"updated_at\": \"2026-12-20T05:00:00.123456789+00:00\"\n"
      "}";
  EXPECT_EQ(to_pretty_json(escape_snippet()), pretty);
  const std::string compact =
      "{\"id\":\"id-1\",\"title\":\"q\\\" b\\\\ t\\t n\\n\","
      "\"code\":\"\\u0001\\u001f\\b\\f\\r/\x7f caf\xC3\xA9 "
      "\\u0000end\",\"language\":\"text\","
      "\"tags\":[\"a\",\"\xE2\x82\xAC\"],\"description\":\"\",\"is_template\":"
      "true,"
      "\"variables\":[\"v\"],\"usage_count\":18446744073709551615,\"created_"
      "at\":\"any words\","
      "\"updated_at\":\"2026-12-20T05:00:00.123456789+00:00\"}";
  EXPECT_EQ(to_compact_json(escape_snippet()), compact);
  EXPECT_EQ(to_compact_json(std::vector<Snippet>{}), "[]");
  EXPECT_EQ(to_compact_json(std::vector<Snippet>{escape_snippet(), escape_snippet()}),
            "[" + compact + "," + compact + "]");
}

// Guards the field table against a member left out of it: a snippet whose every member
// differs from its default reads back equal from both forms.
TEST(SnippetJsonTest, BothFormsReadBackAsTheSameSnippet) {
  Snippet original = escape_snippet();
  original.description = "every member set";
  for (const std::string& text : {to_compact_json(original), to_pretty_json(original)}) {
    SCOPED_TRACE(text);
    Result<Snippet> decoded = json::decode_record(text, kSnippetRecord);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    EXPECT_EQ(*decoded, original);
  }
}

// Guards the nesting depth of the pretty form and the empty-list form.
TEST(SnippetJsonTest, PrettyAtDepthWithEmptyLists) {
  Snippet s;
  s.id = "x";
  std::string out = "  ";
  append_pretty_json(out, s, 1);
  EXPECT_EQ(out,
            "  {\n"
            "    \"id\": \"x\",\n"
            "    \"title\": \"\",\n"
            "    \"code\": \"\",\n"
            "    \"language\": \"\",\n"
            "    \"tags\": [],\n"
            "    \"description\": \"\",\n"
            "    \"is_template\": false,\n"
            "    \"variables\": [],\n"
            "    \"usage_count\": 0,\n"
            "    \"created_at\": \"\",\n"
            "    \"updated_at\": \"\"\n"
            "  }");
}

}  // namespace
}  // namespace tarnwick::engine
