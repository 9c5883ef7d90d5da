#include "engine/vault_file.h"

#include <string>

#include <gtest/gtest.h>

#include "engine/seed.h"
#include "engine/seed_vault_text.h"

namespace tarnwick::engine {
namespace {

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
  EXPECT_EQ(encode_vault(one),
            "[\n"
            "  {\n"
            "    \"id\": \"seed-git-undo\",\n"
            "    \"title\": \"Undo Last Commit (Keep Changes Staged)\",\n"
            "    \"code\": \"git reset --soft HEAD~1\",\n"
            "    \"language\": \"bash\",\n"
            "    \"tags\": [\n"
            "      \"git\",\n"
            "      \"undo\",\n"
            "      \"commit\"\n"
            "    ],\n"
            "    \"description\": \"Safely uncommits the last git commit while "
            "keeping all edits "
            "staged in workspace\",\n"
            "    \"is_template\": false,\n"
            "    \"variables\": [],\n"
            "    \"usage_count\": 55,\n"
            "    \"created_at\": \"2026-11-05T00:00:00Z\",\n"
            "    \"updated_at\": \"2026-11-05T00:00:00Z\"\n"
            "  }\n"
            "]");
}

// One valid element with `members` replacing or adding to the standard members.
std::string element(const std::string& before_close = "",
                    const std::string& skip = "") {
  const std::pair<const char*, const char*> members[] = {
      {"id", "\"a\""},          {"title", "\"t\""},
      {"code", "\"c\""},        {"language", "\"l\""},
      {"tags", "[\"x\"]"},      {"description", "\"d\""},
      {"is_template", "false"}, {"variables", "[]"},
      {"usage_count", "3"},     {"created_at", "\"c1\""},
      {"updated_at", "\"u1\""},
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

// Guards each acceptance rule of the vault text; the verdicts agree with the
// reference reader.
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
      {"unknown key with any value",
       "[" + element("\"extra\":{\"k\":[1,2.5,null]}") + "]", 1},
      {"unknown key with out-of-range number",
       "[" + element("\"extra\":1e999") + "]", 1},
      {"usage_count at the u64 maximum",
       "[" + element("\"usage_count\":18446744073709551615", "usage_count") +
           "]",
       1},
      {"escapes and a surrogate pair",
       "[" +
           element("\"title\":\"\\u00e9\\ud83d\\ude00\\/\\b\\f\\n\\r\\t\"",
                   "title") +
           "]",
       1},
      {"created_at holding words",
       "[" + element("\"created_at\":\"not a date\"", "created_at") + "]", 1},
      {"empty input", "", -1},
      {"only white space", " \n", -1},
      {"byte-order mark", "\xEF\xBB\xBF[]", -1},
      {"invalid UTF-8 inside a string",
       "[" + element("\"title\":\"\xFF\"", "title") + "]", -1},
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
      {"is_template as string",
       "[" + element("\"is_template\":\"false\"", "is_template") + "]", -1},
      {"tags with a number", "[" + element("\"tags\":[\"a\",1]", "tags") + "]",
       -1},
      {"tags as a string", "[" + element("\"tags\":\"a\"", "tags") + "]", -1},
      {"usage_count 7.0",
       "[" + element("\"usage_count\":7.0", "usage_count") + "]", -1},
      {"usage_count -1",
       "[" + element("\"usage_count\":-1", "usage_count") + "]", -1},
      {"usage_count 1e2",
       "[" + element("\"usage_count\":1e2", "usage_count") + "]", -1},
      {"usage_count above u64",
       "[" + element("\"usage_count\":18446744073709551616", "usage_count") +
           "]",
       -1},
      {"usage_count as string",
       "[" + element("\"usage_count\":\"3\"", "usage_count") + "]", -1},
      {"raw control character in a string",
       "[" + element("\"title\":\"a\tb\"", "title") + "]", -1},
      {"undefined escape", "[" + element("\"title\":\"\\x\"", "title") + "]",
       -1},
      {"lone surrogate", "[" + element("\"title\":\"\\ud800\"", "title") + "]",
       -1},
      {"trailing comma", "[" + e + ",]", -1},
      {"unclosed array", "[" + e, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto decoded = decode_vault(row.text);
    if (row.accepted < 0) {
      EXPECT_FALSE(decoded.ok());
    } else {
      ASSERT_TRUE(decoded.ok()) << decoded.error().message;
      EXPECT_EQ(static_cast<long>(decoded->size()), row.accepted);
    }
  }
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
  auto escaped = decode_vault(
      "[" + element("\"title\":\"\\u00e9\\ud83d\\ude00\\/\"", "title") + "]");
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ((*escaped)[0].title, "\xC3\xA9\xF0\x9F\x98\x80/");
}

}  // namespace
}  // namespace tarnwick::engine
