#include "engine/vault_file.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/seed.h"
#include "json/record.h"
#include "support/expected_texts.h"
#include "support/seed_vault_text.h"
#include "support/temp_dir.h"

namespace tarnwick::engine {
namespace {

using tarnwick::testing::TempDir;
using tarnwick::testing::write_file;

// Guards the seed set and the vault text byte for byte.
TEST(VaultFileTest, SeedVaultIsExact) {
  EXPECT_EQ(encode_vault(seed_snippets()), kSeedVaultText);
  auto decoded = decode_vault(kSeedVaultText);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  EXPECT_EQ(*decoded, seed_snippets());
}

TEST(VaultFileTest, EncodeEmptyAndOne) {
  EXPECT_EQ(encode_vault({}), "[]");
  std::vector<Snippet> one = {seed_snippets()[2]};
  // The element is the snippet's pretty form one level in.
  std::string element = testing::kGitUndoPretty;
  for (std::size_t at = element.find('\n'); at != std::string::npos;
       at = element.find('\n', at + 3))
    element.replace(at, 1, "\n  ");
  EXPECT_EQ(encode_vault(one), "[\n  " + element + "\n]");
}

// One valid element with `members` replacing or adding to the standard members.
std::string element(const std::string& before_close = "", const std::string& skip = "") {
  const std::pair<const char*, const char*> members[] = {
      {"id", "\"a\""},          {"title", "\"t\""},       {"code", "\"c\""},
      {"language", "\"l\""},    {"tags", "[\"x\"]"},      {"description", "\"d\""},
      {"is_template", "false"}, {"variables", "[]"},      {"usage_count", "3"},
      {"created_at", "\"c1\""}, {"updated_at", "\"u1\""},
  };
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : members) {
    if (skip == name) continue;
    if (!first) out += ",";
    first = false;
    out += "\"" + std::string(name) + "\":" + value;
  }
  if (!before_close.empty()) out += (first ? "" : ",") + before_close;
  return out + "}";
}

// Guards each acceptance rule of the vault text.
TEST(VaultFileTest, AcceptanceTable) {
  struct Row {
    std::string name;
    std::string text;
    long accepted;  // Number of snippets, or -1 for refused.
  };
  const std::string e = element();
  const Row rows[] = {
      {"empty array", "[]", 0},
      {"one element", "[" + e + "]", 1},
      {"surrounding space tab CR LF", " \t\r\n[" + e + "]\r\n\t ", 1},
      {"two with the same id", "[" + e + "," + e + "]", 2},
      {"keys in another order",
       "[{\"updated_at\":\"u\",\"created_at\":\"c\",\"usage_count\":0,"
       "\"variables\":[],"
       "\"is_template\":true,\"description\":\"\",\"tags\":[],\"language\":"
       "\"\",\"code\":\"\","
       "\"title\":\"\",\"id\":\"\"}]",
       1},
      {"unknown key with any value", "[" + element("\"extra\":{\"k\":[1,2.5,null]}") + "]", 1},
      {"unknown key with out-of-range number", "[" + element("\"extra\":1e999") + "]", 1},
      {"usage_count at the u64 maximum",
       "[" + element("\"usage_count\":18446744073709551615", "usage_count") + "]", 1},
      {"escapes and a surrogate pair",
       "[" + element("\"title\":\"\\u00e9\\ud83d\\ude00\\/\\b\\f\\n\\r\\t\"", "title") + "]", 1},
      {"created_at holding words",
       "[" + element("\"created_at\":\"not a date\"", "created_at") + "]", 1},
      {"empty input", "", -1},
      {"only white space", " \n", -1},
      {"byte-order mark", "\xEF\xBB\xBF[]", -1},
      {"invalid UTF-8 inside a string", "[" + element("\"title\":\"\xFF\"", "title") + "]", -1},
      {"not an array", e, -1},
      {"text after the array", "[]x", -1},
      {"two arrays", "[] []", -1},
      {"form feed around", "\f[]", -1},
      {"element is an array of eleven values",
       "[[\"a\",\"t\",\"c\",\"l\",[],\"d\",false,[],3,\"c1\",\"u1\"]]", -1},
      {"element is a string", "[\"x\"]", -1},
      {"missing usage_count in the second element",
       "[" + e + "," + element("", "usage_count") + "]", -1},
      {"key given twice", "[" + element("\"id\":\"b\"") + "]", -1},
      {"null title", "[" + element("\"title\":null", "title") + "]", -1},
      {"number title", "[" + element("\"title\":5", "title") + "]", -1},
      {"is_template as string", "[" + element("\"is_template\":\"false\"", "is_template") + "]",
       -1},
      {"tags with a number", "[" + element("\"tags\":[\"a\",1]", "tags") + "]", -1},
      {"tags as a string", "[" + element("\"tags\":\"a\"", "tags") + "]", -1},
      {"usage_count 7.0", "[" + element("\"usage_count\":7.0", "usage_count") + "]", -1},
      {"usage_count -1", "[" + element("\"usage_count\":-1", "usage_count") + "]", -1},
      {"usage_count 1e2", "[" + element("\"usage_count\":1e2", "usage_count") + "]", -1},
      {"usage_count above u64",
       "[" + element("\"usage_count\":18446744073709551616", "usage_count") + "]", -1},
      {"usage_count as string", "[" + element("\"usage_count\":\"3\"", "usage_count") + "]", -1},
      {"raw control character in a string", "[" + element("\"title\":\"a\tb\"", "title") + "]", -1},
      {"undefined escape", "[" + element("\"title\":\"\\x\"", "title") + "]", -1},
      {"lone surrogate", "[" + element("\"title\":\"\\ud800\"", "title") + "]", -1},
      {"trailing comma", "[" + e + ",]", -1},
      {"unclosed array", "[" + e, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto decoded = decode_vault(row.text);
    // The lazy path of status and list reads the same texts under the same rules.
    long scanned_count = 0;
    Result<void> scanned = scan_vault(row.text, [&](const SnippetSpans&) { ++scanned_count; });
    EXPECT_EQ(scanned.ok(), decoded.ok());
    if (row.accepted < 0) {
      EXPECT_FALSE(decoded.ok());
    } else {
      ASSERT_TRUE(decoded.ok()) << decoded.error().message;
      EXPECT_EQ(static_cast<long>(decoded->size()), row.accepted);
      EXPECT_EQ(scanned_count, row.accepted);
    }
  }
}

// Guards the refusal texts of the vault: exact types, the u64 range, every key required,
// unknown keys skipped, and positions on later lines. An empty expected text means accepted.
TEST(VaultFileTest, RefusalsNameTheFaultAndItsPosition) {
  struct Row {
    std::string_view input;
    std::string_view expected;
  };
  static constexpr Row kRows[] = {
      // accepted: accepted 2
      {"[\n  {\n    \"id\": \"seed-1\",\n    \"title\": \"T\",\n    \"code\": \"c\",\n    "
       "\"language\": \"bash\",\n    \"tags\": [\n      \"a\"\n    ],\n    \"description\": "
       "\"\",\n    \"is_template\": false,\n    \"variables\": [],\n    \"usage_count\": 3,\n    "
       "\"created_at\": \"x\",\n    \"updated_at\": \"y\"\n  },\n  {\n    \"id\": \"seed-1\",\n    "
       "\"title\": \"T\",\n    \"code\": \"c\",\n    \"language\": \"bash\",\n    \"tags\": [\n    "
       "  \"a\"\n    ],\n    \"description\": \"\",\n    \"is_template\": false,\n    "
       "\"variables\": [],\n    \"usage_count\": 3,\n    \"created_at\": \"x\",\n    "
       "\"updated_at\": \"y\"\n  }\n]",
       ""},
      // extra members skipped: accepted 1
      {"[\n  {\n    \"extra\": [[[1e999, \"\\udead\", 18446744073709551616]]],\n    \"id\": "
       "\"seed-1\",\n    \"title\": \"T\",\n    \"code\": \"c\",\n    \"language\": \"bash\",\n    "
       "\"tags\": [\n      \"a\"\n    ],\n    \"description\": \"\",\n    \"is_template\": "
       "false,\n    \"variables\": [],\n    \"usage_count\": 3,\n    \"created_at\": \"x\",\n    "
       "\"updated_at\": \"y\"\n  }\n]",
       ""},
      // u64 max: accepted 1
      {"[\n  {\n    \"id\": \"seed-1\",\n    \"title\": \"T\",\n    \"code\": \"c\",\n    "
       "\"language\": \"bash\",\n    \"tags\": [\n      \"a\"\n    ],\n    \"description\": "
       "\"\",\n    \"is_template\": false,\n    \"variables\": [],\n    \"usage_count\": "
       "18446744073709551615,\n    \"created_at\": \"x\",\n    \"updated_at\": \"y\"\n  }\n]",
       ""},
      // u64 negative: refused: invalid value: integer `-1`, expected u64 at line 13 column 21
      {"[\n  {\n    \"id\": \"seed-1\",\n    \"title\": \"T\",\n    \"code\": \"c\",\n    "
       "\"language\": \"bash\",\n    \"tags\": [\n      \"a\"\n    ],\n    \"description\": "
       "\"\",\n    \"is_template\": false,\n    \"variables\": [],\n    \"usage_count\": -1,\n    "
       "\"created_at\": \"x\",\n    \"updated_at\": \"y\"\n  }\n]",
       "invalid value: integer `-1`, expected u64 at line 13 column 21"},
      // u64 fraction: refused: invalid type: floating point `7`, expected u64 at line 13 column 22
      {"[\n  {\n    \"id\": \"seed-1\",\n    \"title\": \"T\",\n    \"code\": \"c\",\n    "
       "\"language\": \"bash\",\n    \"tags\": [\n      \"a\"\n    ],\n    \"description\": "
       "\"\",\n    \"is_template\": false,\n    \"variables\": [],\n    \"usage_count\": 7.0,\n    "
       "\"created_at\": \"x\",\n    \"updated_at\": \"y\"\n  }\n]",
       "invalid type: floating point `7`, expected u64 at line 13 column 22"},
      // u64 exponent: refused: invalid type: floating point `100`, expected u64 at line 13 column
      // 22
      {"[\n  {\n    \"id\": \"seed-1\",\n    \"title\": \"T\",\n    \"code\": \"c\",\n    "
       "\"language\": \"bash\",\n    \"tags\": [\n      \"a\"\n    ],\n    \"description\": "
       "\"\",\n    \"is_template\": false,\n    \"variables\": [],\n    \"usage_count\": 1e2,\n    "
       "\"created_at\": \"x\",\n    \"updated_at\": \"y\"\n  }\n]",
       "invalid type: floating point `100`, expected u64 at line 13 column 22"},
      // u64 too large: refused: invalid type: floating point `18446744073709552000`, expected u64
      // at line 13 column 39
      {"[\n  {\n    \"id\": \"seed-1\",\n    \"title\": \"T\",\n    \"code\": \"c\",\n    "
       "\"language\": \"bash\",\n    \"tags\": [\n      \"a\"\n    ],\n    \"description\": "
       "\"\",\n    \"is_template\": false,\n    \"variables\": [],\n    \"usage_count\": "
       "18446744073709551616,\n    \"created_at\": \"x\",\n    \"updated_at\": \"y\"\n  }\n]",
       "invalid type: floating point `18446744073709552000`, expected u64 at line 13 column 39"},
      // u64 minus zero: refused: invalid type: floating point `-0`, expected u64 at line 13 column
      // 21
      {"[\n  {\n    \"id\": \"seed-1\",\n    \"title\": \"T\",\n    \"code\": \"c\",\n    "
       "\"language\": \"bash\",\n    \"tags\": [\n      \"a\"\n    ],\n    \"description\": "
       "\"\",\n    \"is_template\": false,\n    \"variables\": [],\n    \"usage_count\": -0,\n    "
       "\"created_at\": \"x\",\n    \"updated_at\": \"y\"\n  }\n]",
       "invalid type: floating point `-0`, expected u64 at line 13 column 21"},
      // u64 string: refused: invalid type: string "5", expected u64 at line 13 column 22
      {"[\n  {\n    \"id\": \"seed-1\",\n    \"title\": \"T\",\n    \"code\": \"c\",\n    "
       "\"language\": \"bash\",\n    \"tags\": [\n      \"a\"\n    ],\n    \"description\": "
       "\"\",\n    \"is_template\": false,\n    \"variables\": [],\n    \"usage_count\": \"5\",\n  "
       "  \"created_at\": \"x\",\n    \"updated_at\": \"y\"\n  }\n]",
       "invalid type: string \"5\", expected u64 at line 13 column 22"},
      // bool string: refused: invalid type: string "yes", expected a boolean at line 11 column 24
      {"[\n  {\n    \"id\": \"seed-1\",\n    \"title\": \"T\",\n    \"code\": \"c\",\n    "
       "\"language\": \"bash\",\n    \"tags\": [\n      \"a\"\n    ],\n    \"description\": "
       "\"\",\n    \"is_template\": \"yes\",\n    \"variables\": [],\n    \"usage_count\": 3,\n    "
       "\"created_at\": \"x\",\n    \"updated_at\": \"y\"\n  }\n]",
       "invalid type: string \"yes\", expected a boolean at line 11 column 24"},
      // bool null: refused: invalid type: null, expected a boolean at line 11 column 23
      {"[\n  {\n    \"id\": \"seed-1\",\n    \"title\": \"T\",\n    \"code\": \"c\",\n    "
       "\"language\": \"bash\",\n    \"tags\": [\n      \"a\"\n    ],\n    \"description\": "
       "\"\",\n    \"is_template\": null,\n    \"variables\": [],\n    \"usage_count\": 3,\n    "
       "\"created_at\": \"x\",\n    \"updated_at\": \"y\"\n  }\n]",
       "invalid type: null, expected a boolean at line 11 column 23"},
      // tags non-string: refused: invalid type: integer `1`, expected a string at line 7 column 19
      {"[\n  {\n    \"id\": \"seed-1\",\n    \"title\": \"T\",\n    \"code\": \"c\",\n    "
       "\"language\": \"bash\",\n    \"tags\": [\"a\", 1],\n    \"description\": \"\",\n    "
       "\"is_template\": false,\n    \"variables\": [],\n    \"usage_count\": 3,\n    "
       "\"created_at\": \"x\",\n    \"updated_at\": \"y\"\n  }\n]",
       "invalid type: integer `1`, expected a string at line 7 column 19"},
      // tags not list: refused: invalid type: string "a", expected a sequence at line 7 column 15
      {"[\n  {\n    \"id\": \"seed-1\",\n    \"title\": \"T\",\n    \"code\": \"c\",\n    "
       "\"language\": \"bash\",\n    \"tags\": \"a\",\n    \"description\": \"\",\n    "
       "\"is_template\": false,\n    \"variables\": [],\n    \"usage_count\": 3,\n    "
       "\"created_at\": \"x\",\n    \"updated_at\": \"y\"\n  }\n]",
       "invalid type: string \"a\", expected a sequence at line 7 column 15"},
      // title null: refused: invalid type: null, expected a string at line 4 column 17
      {"[\n  {\n    \"id\": \"seed-1\",\n    \"title\": null,\n    \"code\": \"c\",\n    "
       "\"language\": \"bash\",\n    \"tags\": [\n      \"a\"\n    ],\n    \"description\": "
       "\"\",\n    \"is_template\": false,\n    \"variables\": [],\n    \"usage_count\": 3,\n    "
       "\"created_at\": \"x\",\n    \"updated_at\": \"y\"\n  }\n]",
       "invalid type: null, expected a string at line 4 column 17"},
      // missing in second: refused: missing field `usage_count` at line 30 column 3
      {"[\n  {\n    \"id\": \"seed-1\",\n    \"title\": \"T\",\n    \"code\": \"c\",\n    "
       "\"language\": \"bash\",\n    \"tags\": [\n      \"a\"\n    ],\n    \"description\": "
       "\"\",\n    \"is_template\": false,\n    \"variables\": [],\n    \"usage_count\": 3,\n    "
       "\"created_at\": \"x\",\n    \"updated_at\": \"y\"\n  },\n  {\n    \"id\": \"seed-1\",\n    "
       "\"title\": \"T\",\n    \"code\": \"c\",\n    \"language\": \"bash\",\n    \"tags\": [\n    "
       "  \"a\"\n    ],\n    \"description\": \"\",\n    \"is_template\": false,\n    "
       "\"variables\": [],\n    \"created_at\": \"x\",\n    \"updated_at\": \"y\"\n  }\n]",
       "missing field `usage_count` at line 30 column 3"},
      // duplicate: refused: duplicate field `id` at line 4 column 8
      {"[\n  {\n    \"id\": \"seed-1\",\n    \"id\": \"again\",\n    \"title\": \"T\",\n    "
       "\"code\": \"c\",\n    \"language\": \"bash\",\n    \"tags\": [\n      \"a\"\n    ],\n    "
       "\"description\": \"\",\n    \"is_template\": false,\n    \"variables\": [],\n    "
       "\"usage_count\": 3,\n    \"created_at\": \"x\",\n    \"updated_at\": \"y\"\n  }\n]",
       "duplicate field `id` at line 4 column 8"},
      // element not object: refused: invalid type: integer `5`, expected struct Snippet at line 2
      // column 3
      {"[\n  5\n]", "invalid type: integer `5`, expected struct Snippet at line 2 column 3"},
      // top not array: refused: invalid type: map, expected a sequence at line 1 column 0
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      // empty: accepted 0
      {"[]", ""},
      // trailing: refused: trailing characters at line 18 column 1
      {"[\n  {\n    \"id\": \"seed-1\",\n    \"title\": \"T\",\n    \"code\": \"c\",\n    "
       "\"language\": \"bash\",\n    \"tags\": [\n      \"a\"\n    ],\n    \"description\": "
       "\"\",\n    \"is_template\": false,\n    \"variables\": [],\n    \"usage_count\": 3,\n    "
       "\"created_at\": \"x\",\n    \"updated_at\": \"y\"\n  }\n]\nx",
       "trailing characters at line 18 column 1"},
      // bom: refused: expected value at line 1 column 1
      {"﻿[]", "expected value at line 1 column 1"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.input);
    auto decoded = decode_vault(row.input);
    EXPECT_EQ(decoded ? "" : decoded.error().message, row.expected);
    Result<void> scanned = scan_vault(row.input, [](const SnippetSpans&) {});
    EXPECT_EQ(scanned ? "" : scanned.error().message, row.expected);
  }
}

// Guards the spans of the lazy path: each field reads back as the full decoder's value,
// escapes included.
TEST(VaultFileTest, SpansReadAsTheDecodedValues) {
  const std::vector<Snippet> seeds = decode_vault(kSeedVaultText).value();
  std::string text(kSeedVaultText);
  const std::string title = "\"title\": \"";
  text.insert(text.find(title) + title.size(), "\\u00e9\\\"\\n");
  const std::vector<Snippet> decoded = decode_vault(text).value();
  ASSERT_EQ(decoded[0].title.substr(0, 4), "\xC3\xA9\"\n");
  std::vector<Snippet> seen;
  ASSERT_TRUE(scan_vault(text, [&](const SnippetSpans& spans) {
                Snippet s;
                s.id = json::text_of(spans.texts[snippet_field("id")]);
                s.title = json::text_of(spans.texts[snippet_field("title")]);
                s.code = json::text_of(spans.texts[snippet_field("code")]);
                s.language = json::text_of(spans.texts[snippet_field("language")]);
                s.tags = json::strings_of(spans.lists[snippet_field("tags")]);
                s.description = json::text_of(spans.texts[snippet_field("description")]);
                s.is_template = spans.flags[snippet_field("is_template")];
                s.variables = json::strings_of(spans.lists[snippet_field("variables")]);
                s.usage_count = spans.numbers[snippet_field("usage_count")];
                s.created_at = json::text_of(spans.texts[snippet_field("created_at")]);
                s.updated_at = json::text_of(spans.texts[snippet_field("updated_at")]);
                seen.push_back(std::move(s));
              }).ok());
  EXPECT_EQ(seen, decoded);
  EXPECT_NE(seen, seeds);
}

TEST(VaultFileTest, DecodesEveryFieldType) {
  auto decoded = decode_vault(
      R"([{"id":"a","title":"T","code":"x\ny","language":"sql","tags":["p","q"],)"
      R"("description":"","is_template":true,"variables":[],"usage_count":18446744073709551615,)"
      R"("created_at":"c","updated_at":"u","other":{"n":1e999}}])");
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  ASSERT_EQ(decoded->size(), 1u);
  const Snippet& s = (*decoded)[0];
  EXPECT_EQ(s.code, "x\ny");
  EXPECT_EQ(s.tags, (std::vector<std::string>{"p", "q"}));
  EXPECT_TRUE(s.is_template);
  EXPECT_TRUE(s.variables.empty());
  EXPECT_EQ(s.usage_count, 18446744073709551615ULL);
  EXPECT_EQ(s.updated_at, "u");
}

// The vault holds objects only; the snippet's array form, which the record layer can read,
// is refused.
TEST(VaultFileTest, RefusesTheArrayFormOfAnElement) {
  std::string element = R"(["a","T","c","l",[],"",false,[],0,"x","y"])";
  auto refused = decode_vault("[\n  " + element + "\n]");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "invalid type: sequence, expected struct Snippet at line 2 column 2");
  json::RecordType<Snippet> with_array_form = kSnippetRecord;
  with_array_form.accepts_array_form = true;
  auto accepted = json::decode_record_array("[" + element + "]", with_array_form);
  ASSERT_TRUE(accepted.ok()) << accepted.error().message;
  ASSERT_EQ(accepted->size(), 1u);
  EXPECT_EQ((*accepted)[0].language, "l");
  EXPECT_EQ((*accepted)[0].updated_at, "y");
}

// The decoder reuses one snippet between elements: values moved out of one element must not
// show through in the next, and a fault after some elements still reports its position.
TEST(VaultFileTest, HandsOverEachElementInOrderThenTheFault) {
  auto element = [](std::string_view id, std::string_view code) {
    return R"({"id":")" + std::string(id) + R"(","title":"T","code":")" + std::string(code) +
           R"(","language":"sql","tags":[],"description":"","is_template":false,)"
           R"("variables":[],"usage_count":1,"created_at":"c","updated_at":"u"})";
  };
  const std::string long_code = std::string(100, 'x') + R"(\n\u00e9\\)" + std::string(50, 'y');
  const std::string text =
      "[" + element("a", long_code) + "," + element("b", "") + "," + R"({"id":"c"}])";
  std::vector<std::pair<std::string, std::string>> taken;
  Result<void> decoded = decode_vault_each(text, [&](Snippet& snippet) {
    taken.emplace_back(std::move(snippet.id), std::move(snippet.code));
  });
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().message,
            "missing field `title` at line 1 column " + std::to_string(text.size() - 1));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a", std::string(100, 'x') + "\n\xc3\xa9\\" + std::string(50, 'y')}, {"b", ""}};
  EXPECT_EQ(taken, expected);
}

TEST(VaultFileTest, DecodedValuesAndDroppedUnknownKeys) {
  auto decoded = decode_vault("[" + element("\"zzz\":[true]") + "]");
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  ASSERT_EQ(decoded->size(), 1u);
  const Snippet& s = (*decoded)[0];
  EXPECT_EQ(s.id, "a");
  EXPECT_EQ(s.tags, std::vector<std::string>{"x"});
  EXPECT_EQ(s.usage_count, 3u);
  EXPECT_EQ(s.created_at, "c1");
  EXPECT_EQ(encode_vault(*decoded).find("zzz"), std::string::npos);
  auto escaped =
      decode_vault("[" + element("\"title\":\"\\u00e9\\ud83d\\ude00\\/\"", "title") + "]");
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ((*escaped)[0].title, "\xC3\xA9\xF0\x9F\x98\x80/");
}

std::vector<Snippet> written_snippets() {
  std::vector<Snippet> snippets = seed_snippets();
  Snippet odd;
  odd.id = "odd";
  odd.title = std::string("\x01\x1f\"\\ \xC3\xA9");
  odd.code = std::string(3000, 'c') + "\n\t{{x}}";
  odd.tags = {"", "\xE2\x82\xAC"};
  odd.usage_count = 18446744073709551615ULL;
  snippets.push_back(odd);
  snippets.push_back(Snippet{});
  return snippets;
}

struct AsWritten {
  Result<bool> verdict = false;
  std::vector<Snippet> snippets;
  std::vector<ElementPlace> places;
};

AsWritten read_as_written(const std::filesystem::path& path, std::size_t chunk) {
  Result<platform::OpenFile> file = platform::OpenFile::open(path);
  AsWritten read;
  if (!file.ok()) {
    read.verdict = file.error();
    return read;
  }
  read.verdict = read_vault_as_written(
      platform::real_env(), *file,
      [&](Snippet& s, ElementPlace place) {
        read.snippets.push_back(std::move(s));
        read.places.push_back(place);
      },
      chunk);
  return read;
}

// Guards the chunked reading of a saved vault: the snippets the exact reader gives, each
// with the place of its element, whatever the chunk size (an element split across chunks,
// one larger than a chunk).
TEST(VaultFileTest, ReadsTheWrittenTextInChunks) {
  TempDir dir;
  const std::vector<std::vector<Snippet>> vaults = {{}, {seed_snippets()[0]}, written_snippets()};
  for (const std::vector<Snippet>& vault : vaults) {
    const std::string text = encode_vault(vault);
    write_file(dir / "vault.json", text);
    for (std::size_t chunk : {1, 16, 17, 1000, 1 << 20}) {
      SCOPED_TRACE(std::to_string(vault.size()) + " snippets, chunks of " + std::to_string(chunk));
      AsWritten read = read_as_written(dir / "vault.json", chunk);
      ASSERT_TRUE(read.verdict.ok()) << read.verdict.error().message;
      EXPECT_TRUE(*read.verdict);
      EXPECT_EQ(read.snippets, vault);
      ASSERT_EQ(read.places.size(), vault.size());
      for (std::size_t i = 0; i < vault.size(); ++i) {
        std::string element;
        append_pretty_json(element, vault[i], kElementDepth);
        EXPECT_EQ(text.substr(read.places[i].offset, read.places[i].size), element);
      }
    }
    Result<std::vector<Snippet>> decoded = decode_vault(text);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    EXPECT_EQ(*decoded, vault);
  }
}

// Guards the reading of a file large enough to be parsed on several threads: the
// snippets in order with their places, and any element spelled otherwise, even deep in
// the file, leaves it to the exact reader.
TEST(VaultFileTest, ReadsALargeWrittenTextOnSeveralThreads) {
  std::vector<Snippet> vault;
  for (int i = 0; i < 2000; ++i) {
    Snippet s = written_snippets()[static_cast<std::size_t>(i) % written_snippets().size()];
    s.id = "id-" + std::to_string(i);
    s.code = std::string(static_cast<std::size_t>(6000 + i % 7 * 1000), 'a' + i % 26) + "\n\"";
    vault.push_back(std::move(s));
  }
  vault[1234].code = std::string(3 << 20, 'z');  // Larger than a chunk.
  const std::string text = encode_vault(vault);
  ASSERT_GT(text.size(), std::size_t{16} << 20);
  TempDir dir;
  write_file(dir / "vault.json", text);
  AsWritten read = read_as_written(dir / "vault.json", std::size_t{1} << 20);
  ASSERT_TRUE(read.verdict.ok()) << read.verdict.error().message;
  EXPECT_TRUE(*read.verdict);
  ASSERT_EQ(read.snippets.size(), vault.size());
  EXPECT_TRUE(read.snippets == vault);
  for (std::size_t i = 0; i < vault.size(); ++i) {
    std::string element;
    append_pretty_json(element, vault[i], kElementDepth);
    ASSERT_EQ(text.substr(read.places[i].offset, read.places[i].size), element) << i;
  }
  std::string respelled = text;
  const std::size_t deep = respelled.find("\"id\": \"id-1900\"");
  ASSERT_NE(deep, std::string::npos);
  respelled.insert(deep + 5, " ");
  write_file(dir / "vault.json", respelled);
  read = read_as_written(dir / "vault.json", std::size_t{1} << 20);
  ASSERT_TRUE(read.verdict.ok()) << read.verdict.error().message;
  EXPECT_FALSE(*read.verdict);
}

// Guards that any text other than the written one is left to the exact reader: texts it
// accepts read to the same snippets through decode_vault, and the refused ones keep its
// verdict.
TEST(VaultFileTest, OtherTextsAreLeftToTheExactReader) {
  const std::string text = encode_vault(written_snippets());
  std::string reindented = text;
  for (std::size_t at = reindented.find("\n  "); at != std::string::npos;
       at = reindented.find("\n  ", at + 4)) {
    reindented.insert(at + 1, " ");
  }
  std::string invalid = text;
  invalid.replace(invalid.find("odd"), 1, "\xff");
  struct Row {
    const char* name;
    std::string text;
    const char* refusal;  // Empty: the exact reader accepts it.
  };
  const Row rows[] = {
      {"a final line break", text + "\n", ""},
      {"an empty vault with a line break", "[]\n", ""},
      {"an empty vault spread", "[ ]", ""},
      {"other indentation", reindented, ""},
      {"an unknown member", "[\n  " + element("\"extra\":1") + "\n]", ""},
      {"line breaks of Windows", "[\r\n  " + element() + "\r\n]", ""},
      {"invalid UTF-8 in a string", invalid, "stream did not contain valid UTF-8"},
      {"cut short", text.substr(0, text.size() - 1),
       "EOF while parsing a list at line 125 column 0"},
      {"text after the array", text + "x", "trailing characters at line 125 column 2"},
  };
  TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(dir / "vault.json", row.text);
    AsWritten read = read_as_written(dir / "vault.json", 64);
    ASSERT_TRUE(read.verdict.ok()) << read.verdict.error().message;
    EXPECT_FALSE(*read.verdict);
    Result<std::vector<Snippet>> decoded = decode_vault(row.text);
    std::vector<Snippet> exact;
    Result<void> exact_verdict =
        decode_vault_each(row.text, [&](Snippet& s) { exact.push_back(std::move(s)); });
    EXPECT_EQ(decoded.ok() ? "" : decoded.error().message, row.refusal);
    EXPECT_EQ(exact_verdict.ok() ? "" : exact_verdict.error().message, row.refusal);
    if (decoded.ok()) {
      EXPECT_EQ(*decoded, exact);
    }
  }
}

}  // namespace
}  // namespace tarnwick::engine
