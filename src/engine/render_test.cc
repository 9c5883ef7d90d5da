/*
 * Checks placeholder substitution at two levels. The fixture's tests render through an engine on a
 * temporary vault, which also shows when a use is counted and what fails, while the table of
 * defaults calls the two free functions directly and needs no vault. Code without a default takes
 * values one after another in the map's order; a single default anywhere switches the whole code
 * to one pass.
 */
#include <string>

#include <gtest/gtest.h>

#include "engine/engine_testing.h"
#include "engine/snippet_engine.h"
#include "support/temp_dir.h"

namespace tarnwick::engine {
namespace {

using tarnwick::testing::TempDir;

class RenderTest : public ::testing::Test {
 protected:
  RenderTest() : engine_(dir_ / "vault.json") { EXPECT_TRUE(engine_.load().ok()); }

  // The id must exist: the result of get is read without a check.
  std::uint64_t usage(std::string_view id) { return engine_.get(id)->usage_count; }

  // Declared before the engine so that the directory exists when the engine is built and outlives
  // it.
  TempDir dir_;
  SnippetEngine engine_;
};

TEST_F(RenderTest, SeedTemplates) {
  auto sql = engine_.render("seed-sql-upsert", {{"table", "users"},
                                                {"id_col", "id"},
                                                {"val_col", "name"},
                                                {"id_val", "7"},
                                                {"val_val", "'x'"}});
  ASSERT_TRUE(sql.ok());
  EXPECT_EQ(*sql,
            "INSERT INTO users (id, name, updated_at)\n"
            "VALUES (7, 'x', NOW())\n"
            "ON CONFLICT (id) DO UPDATE\n"
            "SET name = EXCLUDED.name,\n"
            "    updated_at = NOW();");
  // One render adds one use, so the seed's count was 31 before.
  EXPECT_EQ(usage("seed-sql-upsert"), 32u);

  // With no values the placeholder stays in the text; that is no error, and the use still counts.
  auto docker = engine_.render("seed-docker-kill", {});
  ASSERT_TRUE(docker.ok());
  EXPECT_EQ(*docker, "tarnwick-container kill {{port}}");
  EXPECT_EQ(usage("seed-docker-kill"), 43u);

  // Not a template: the code comes back unchanged and the use still counts.
  auto git = engine_.render("seed-git-undo", {{"x", "y"}});
  ASSERT_TRUE(git.ok());
  EXPECT_EQ(*git, "git reset --soft HEAD~1");
  EXPECT_EQ(usage("seed-git-undo"), 56u);
}

TEST_F(RenderTest, UnknownIdChangesNothing) {
  const std::string before = tarnwick::testing::read_file(dir_ / "vault.json");
  // Ids match by case, so the upper-case form of a seed's id is unknown. Render returns before it
  // records a use, which leaves the file byte for byte the same.
  auto missing = engine_.render("SEED-GIT-UNDO", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "Snippet SEED-GIT-UNDO not found");
  EXPECT_EQ(tarnwick::testing::read_file(dir_ / "vault.json"), before);
}

// Guards exact placeholder matching, one pass per value, and the map's order of
// application.
TEST_F(RenderTest, SubstitutionTable) {
  struct Row {
    std::string code;
    TemplateValues values;
    std::string expected;
  };
  // In "{{{x}}}" the match for "{{x}}" starts at the second brace, so one brace is left on each
  // side. Spaces count as part of the name, so "{{ port }}" does not match "port".
  const Row rows[] = {
      {"{{{x}}}", {{"x", "V"}}, "{V}"},
      {"{{ port }}", {{"port", "80"}}, "{{ port }}"},
      {"{{a}}{{a}}-{{a}}", {{"a", "1"}}, "11-1"},
      {"{{a}} {{b}}", {{"a", "1"}}, "1 {{b}}"},
      {"{{a}}", {{"a", "{{a}}"}}, "{{a}}"},          // an inserted value is not scanned again
      {"{{a}}", {{"a", "{{b}}"}, {"b", "2"}}, "2"},  // "a" applies before "b"
      {"{{b}}", {{"a", "1"}, {"b", "{{a}}"}}, "{{a}}"},
      {"{{}}", {{"", "empty"}}, "empty"},
      {"{{a}}", {{"unused", "x"}}, "{{a}}"},
      {"{{a}}}", {{"a", "1"}}, "1}"},
      {"{{\xC3\xA9}}", {{"\xC3\xA9", "\xE2\x82\xAC"}}, "\xE2\x82\xAC"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    // Each row adds its own snippet, whose count starts at 0, so the single render must leave it
    // at 1.
    auto added = engine_.add("t", row.code, "text", {}, "");
    ASSERT_TRUE(added.ok());
    auto rendered = engine_.render(added->id, row.values);
    ASSERT_TRUE(rendered.ok());
    EXPECT_EQ(*rendered, row.expected);
    EXPECT_EQ(usage(added->id), 1u);
  }
}

// Guards defaults: a value wins, else the default fills every placeholder of its variable
// (mirrors without "=" too), and only what has neither is left and named as unfilled.
TEST(FillPlaceholdersTest, Defaults) {
  struct Row {
    std::string code;
    TemplateValues values;
    std::string expected;
    std::vector<std::string> unfilled;
  };
  // An empty value still wins over a default. With "=", the name is trimmed but the default keeps
  // its spaces, so "{{ c = a b }}" gives " a b ". "{{{x=1}}}" is read from its first brace, with
  // "{x" as the name, and its default leaves "1}". A placeholder with an empty name stays and is
  // not listed as unfilled.
  const Row rows[] = {
      {"logs -c {{c=app}} -n {{ns}}", {}, "logs -c app -n {{ns}}", {"ns"}},
      {"logs -c {{c=app}}", {{"c", "web"}}, "logs -c web", {}},
      {"logs -c {{c=app}}", {{"c", ""}}, "logs -c ", {}},
      {"#ifndef {{M=MACRO}}\n#define {{M}}", {}, "#ifndef MACRO\n#define MACRO", {}},
      {"{{M}} {{M=X}}", {{"M", "v"}}, "v v", {}},
      {"{{ c = a b }}", {}, " a b ", {}},
      {"{{a=1}} {{b}}", {{"b", "{{a}}"}}, "1 {{a}}", {}},  // values are not scanned again
      {"{{{x=1}}}", {}, "1}", {}},
      {"{{a=1}} {{ b }}", {{"b", "2"}}, "1 {{ b }}", {"b"}},
      {"{{a=1}} {{=z}}", {}, "1 {{=z}}", {}},
      // Without a default anywhere, the sequential substitution as before.
      {"{{a}} {{b}}", {{"a", "{{b}}"}, {"b", "2"}}, "2 2", {}},
      {"{{ port }}", {{"port", "80"}}, "{{ port }}", {"port"}},
      {"{{{x}}}", {{"x", "V"}}, "{V}", {}},
      {"{{{x}}}", {}, "{{{x}}}", {"x"}},
      {"{{a}}{{a}}", {}, "{{a}}{{a}}", {"a"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(fill_placeholders(row.code, row.values), row.expected);
    // The unfilled names come from the single pass even where the text was filled value by value.
    // They are trimmed and listed once each, so "{{ port }}" is reported as "port" although a
    // value for "port" was given.
    EXPECT_EQ(unfilled_variables(row.code, row.values), row.unfilled);
  }
}

TEST_F(RenderTest, DamagedEngineReportsNotFound) {
  // The id is a seed's, so it is the damage that makes get return nothing, and render reports that
  // as not found.
  damage_for_testing(engine_);
  auto rendered = engine_.render("seed-git-undo", {});
  ASSERT_FALSE(rendered.ok());
  EXPECT_EQ(rendered.error().message, "Snippet seed-git-undo not found");
}

}  // namespace
}  // namespace tarnwick::engine
