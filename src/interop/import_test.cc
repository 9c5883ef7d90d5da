/*
 * Runs the import entry points on small texts held in the code, with no file read. Format
 * detection and naming come first, then whole reads through read_snippets, which with kAuto picks
 * the reader from the content. The vault cases rest on encode_vault and the reader being exact
 * inverses, and on error messages compared word for word.
 */
#include "interop/import.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/seed.h"
#include "engine/vault_file.h"

namespace tarnwick::interop {
namespace {

// Guards the choice of `auto`: pet's TOML also opens with a bracket.
TEST(ImportFormatTest, DetectsTheFormatByContent) {
  // The byte-order-mark row has both comment kinds skipped before its brace. In "[[snippets]]" the
  // byte after the first bracket is another bracket, which no vault array has there, so it is
  // pet's.
  const std::pair<std::string, ImportFormat> rows[] = {
      {"[\n  {\"id\": \"x\"}\n]", ImportFormat::kVault},
      {"[]", ImportFormat::kVault},
      {"  [ ]\n", ImportFormat::kVault},
      {"{\"Log\": {}}", ImportFormat::kVscode},
      {"\xEF\xBB\xBF// comment\n/* block */ {", ImportFormat::kVscode},
      {"[[snippets]]\ncommand = \"ls\"", ImportFormat::kPet},
      {"[snippets]", ImportFormat::kPet},
      {"# comment\n[[snippets]]", ImportFormat::kPet},
      {"", ImportFormat::kPet},
  };
  for (const auto& [text, format] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(detect_format(text), format);
  }
}

TEST(ImportFormatTest, NamesRoundTrip) {
  for (std::string_view name : kImportFormatNames) {
    ASSERT_TRUE(import_format_named(name));
    EXPECT_EQ(format_name(*import_format_named(name)), name);
  }
  EXPECT_FALSE(import_format_named("toml"));
}

// An exported vault reads back to the very same snippets, counts, times and ids included.
TEST(ImportVaultTest, ExportedVaultReadsBackTheSame) {
  std::vector<engine::Snippet> snippets = engine::seed_snippets();
  engine::Snippet odd;
  odd.id = "odd";
  odd.title = "Quotes \" and \\ and \xE2\x80\x94";
  odd.code = "printf '%s\\n' \"$@\"\n\t```";
  odd.tags = {"", "a,b"};
  // The largest 64-bit unsigned value: a reader that passed counts through a double or a signed
  // integer would change it.
  odd.usage_count = 18446744073709551615u;
  snippets.push_back(odd);
  const std::string exported = engine::encode_vault(snippets) + "\n";
  Result<std::vector<engine::Snippet>> read = read_snippets(exported, ImportFormat::kAuto, "x");
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(*read, snippets);
}

TEST(ImportVaultTest, RefusesAMalformedVaultWithItsPosition) {
  // The 3 is the tenth byte of the second line, after two spaces, the brace, the quoted key, the
  // colon and a space.
  Result<std::vector<engine::Snippet>> read =
      read_snippets("[\n  {\"id\": 3}\n]", ImportFormat::kVault, "vault.json");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message,
            "invalid type: integer `3`, expected a string at line 2 column 10");
}

TEST(ImportVscodeTest, LanguageFromTheFileName) {
  // The snippet has no scope, so its language can come only from the file name; "Go" is lowered on
  // the way.
  const std::string text = "{\"a\": {\"body\": \"x\"}}";
  const std::pair<std::string, std::string> rows[] = {
      {"python.json", "python"},
      {"Go.json", "go"},
      {"all.code-snippets", "text"},
      {"", "text"},
  };
  for (const auto& [file, language] : rows) {
    SCOPED_TRACE(file);
    Result<std::vector<engine::Snippet>> read = read_snippets(text, ImportFormat::kAuto, file);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->front().language, language);
  }
}

}  // namespace
}  // namespace tarnwick::interop
