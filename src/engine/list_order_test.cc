/*
 * Checks that the kept order of the empty query is dropped whenever the snippet list changes. A
 * table gives the changes, and each one runs against its own vault file with two engines open on
 * it. The test pages through the listing so that orders are kept, makes the change, and compares
 * the pages of the engine under test with those of an engine that has only just loaded the file.
 */
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/snippet_engine.h"
#include "support/temp_dir.h"

namespace tarnwick::engine {
namespace {

using tarnwick::testing::TempDir;

std::uint64_t generation_of(SnippetEngine& engine) {
  // Stays 0 when the engine is damaged, because the callback is then not run.
  std::uint64_t generation = 0;
  engine.read_in_vault_order(
      [&](std::span<const Snippet>, std::uint64_t current) { generation = current; });
  return generation;
}

// What a page shows of each snippet: its id and its count, in the page's order.
std::vector<std::string> listed(const std::vector<Snippet>& snippets) {
  std::vector<std::string> shown;
  for (const Snippet& snippet : snippets) {
    shown.push_back(snippet.id + ":" + std::to_string(snippet.usage_count));
  }
  return shown;
}

// The empty query's order is kept between pages only while the list stays the same: after
// each kind of change, by this engine or another on the same file, the generation differs
// and every page of every filter is the one an engine that just read the file gives.
TEST(ListOrderTest, EveryChangeGivesANewGenerationAndFreshPages) {
  struct Row {
    std::string_view name;
    // An ASSERT that fails inside one of these lambdas leaves only the lambda, so the test body
    // goes on to its own checks.
    std::function<void(SnippetEngine& engine)> prepare;
    std::function<void(SnippetEngine& engine, SnippetEngine& other)> change;
  };
  const Row rows[] = {
      {"add", nullptr,
       [](SnippetEngine& engine, SnippetEngine&) {
         ASSERT_TRUE(engine.add("Fresh", "echo", "bash", {}, "").ok());
       }},
      {"update", nullptr,
       [](SnippetEngine& engine, SnippetEngine&) {
         SnippetChanges changes;
         changes.language = "bash";
         ASSERT_TRUE(engine.update("seed-py-retry", changes).ok());
       }},
      {"delete", nullptr,
       [](SnippetEngine& engine, SnippetEngine&) {
         ASSERT_TRUE(engine.remove("seed-docker-kill").value());
       }},
      {"one use", nullptr,
       [](SnippetEngine& engine, SnippetEngine&) {
         ASSERT_TRUE(engine.record_use("seed-py-retry").ok());
       }},
      {"uses that reorder", nullptr,
       [](SnippetEngine& engine, SnippetEngine&) {
         // The same id forty times over: a rise this large is there to move the snippet among the
         // others, where one use may change only the count.
         const std::vector<std::string> ids(40, "seed-py-retry");
         ASSERT_TRUE(engine.record_uses(ids).ok());
       }},
      {"undo",
       [](SnippetEngine& engine) {
         ASSERT_TRUE(engine.add("Taken back", "echo", "bash", {}, "").ok());
       },
       [](SnippetEngine& engine, SnippetEngine&) { ASSERT_TRUE(engine.undo().ok()); }},
      {"another process adds", nullptr,
       [](SnippetEngine&, SnippetEngine& other) {
         ASSERT_TRUE(other.add("Theirs", "echo", "bash", {}, "").ok());
       }},
      {"another process counts uses", nullptr,
       [](SnippetEngine&, SnippetEngine& other) {
         const std::vector<std::string> ids(30, "seed-cors-headers");
         ASSERT_TRUE(other.record_uses(ids).ok());
       }},
  };
  const std::optional<std::string_view> filters[] = {std::nullopt, "bash", "python"};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    SnippetEngine engine(dir / "vault.json");
    ASSERT_TRUE(engine.load().ok());
    // Before the second engine loads and before the generation is read, so that what is prepared,
    // such as the add that undo takes back, is not the change being measured.
    if (row.prepare) row.prepare(engine);
    SnippetEngine other(dir / "vault.json");
    ASSERT_TRUE(other.load().ok());

    const std::uint64_t before = generation_of(engine);
    // Three filters fit within the four orders kept, so none is pushed out and all three are held
    // when the change comes. The page at offset 2 is cut from the order made for offset 0.
    for (std::optional<std::string_view> language : filters) {
      (void)engine.search_page("", 0, 2, language);
      (void)engine.search_page("", 2, 2, language);
    }
    EXPECT_EQ(generation_of(engine), before) << "a read is no change";

    row.change(engine, other);
    // Reading the generation refreshes from the file first, which is how a change written by the
    // other engine shows up here.
    EXPECT_NE(generation_of(engine), before);

    // Opened after the change, so it holds no order from before it.
    SnippetEngine fresh(dir / "vault.json");
    ASSERT_TRUE(fresh.load().ok());
    for (std::optional<std::string_view> language : filters) {
      SCOPED_TRACE(language.value_or("(all)"));
      const SearchPage all = fresh.search_page("", 0, 100, language);
      for (std::size_t offset : {0u, 2u, 4u}) {
        const SearchPage page = engine.search_page("", offset, 2, language);
        EXPECT_EQ(page.total, all.total);
        // Both ends are held to the list's size: with three results, offset 2 expects one snippet
        // and offset 4 expects an empty page.
        const std::size_t from = std::min<std::size_t>(offset, all.snippets.size());
        const std::size_t to = std::min<std::size_t>(offset + 2, all.snippets.size());
        EXPECT_EQ(listed(page.snippets),
                  listed({all.snippets.begin() + from, all.snippets.begin() + to}))
            << "offset " << offset;
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick::engine
