#include "engine/search.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/unicode.h"
#include "engine/engine_impl.h"
#include "engine/engine_testing.h"
#include "engine/snippet_engine.h"
#include "engine/text_index.h"
#include "support/temp_dir.h"

namespace tarnwick::engine {
namespace {

using tarnwick::testing::TempDir;

class SearchTest : public ::testing::Test {
 protected:
  SearchTest() : engine_(dir_ / "vault.json") { EXPECT_TRUE(engine_.load().ok()); }

  std::vector<std::pair<std::string, std::uint32_t>> scored(
      std::string_view query, std::optional<std::string_view> language = std::nullopt,
      std::optional<std::string_view> tag = std::nullopt) {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    for (const ScoredSnippet& s : engine_.search_scored(query, language, tag)) {
      out.emplace_back(s.snippet.id, s.score);
    }
    return out;
  }

  TempDir dir_;
  SnippetEngine engine_;
};

using Scores = std::vector<std::pair<std::string, std::uint32_t>>;

// Guards every term of the additive score, the usage bonus, the filters and the
// order.
TEST_F(SearchTest, SeedSetTable) {
  struct Row {
    std::string query;
    std::optional<std::string> language;
    std::optional<std::string> tag;
    Scores expected;
  };
  const Row rows[] = {
      {"",
       {},
       {},
       {{"seed-git-undo", 55},
        {"seed-docker-kill", 42},
        {"seed-sql-upsert", 31},
        {"seed-cors-headers", 28},
        {"seed-py-retry", 19}}},
      {"   ",
       {},
       {},
       {{"seed-git-undo", 55},
        {"seed-docker-kill", 42},
        {"seed-sql-upsert", 31},
        {"seed-cors-headers", 28},
        {"seed-py-retry", 19}}},
      {"", "BASH", {}, {{"seed-git-undo", 55}, {"seed-docker-kill", 42}}},
      {"",
       "",
       {},
       {{"seed-git-undo", 55},
        {"seed-docker-kill", 42},
        {"seed-sql-upsert", 31},
        {"seed-cors-headers", 28},
        {"seed-py-retry", 19}}},
      {"", {}, "Docker", {{"seed-docker-kill", 42}}},
      {"", "cobol", {}, {}},
      {"kill port", {}, {}, {{"seed-docker-kill", 160}, {"seed-py-retry", 29}}},
      {"sql", {}, {}, {{"seed-sql-upsert", 180}}},
      {"git", {}, {}, {{"seed-git-undo", 130}}},
      {"docker", {}, {}, {{"seed-docker-kill", 80}}},
      {"headers", {}, {}, {{"seed-cors-headers", 170}, {"seed-py-retry", 69}}},
      {"retry backoff", {}, {}, {{"seed-py-retry", 49}}},
      {"Undo Last Commit (Keep Changes Staged)", {}, {}, {{"seed-git-undo", 290}}},
      {"  GIT\t", {}, {}, {{"seed-git-undo", 130}}},
      {"git git", {}, {}, {{"seed-git-undo", 40}}},  // code 10 + 10, usage 20, no tag bonus
      {"git", "python", {}, {}},
      {"kill port", {}, "DOCKER", {{"seed-docker-kill", 160}}},
      {"nothing matches this", {}, {}, {}},
      // A one-character query scores through every rule that can hold for it.
      {"k",
       {},
       {},
       {{"seed-docker-kill", 170},
        {"seed-py-retry", 169},
        {"seed-git-undo", 120},
        {"seed-cors-headers", 70}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("query '" + row.query + "' language " + row.language.value_or("-") + " tag " +
                 row.tag.value_or("-"));
    std::optional<std::string_view> language, tag;
    if (row.language) language = *row.language;
    if (row.tag) tag = *row.tag;
    EXPECT_EQ(scored(row.query, language, tag), row.expected);
    std::vector<std::string> ids;
    for (const Snippet& s : engine_.search(row.query, language, tag)) ids.push_back(s.id);
    std::vector<std::string> expected_ids;
    for (const auto& [id, score] : row.expected) expected_ids.push_back(id);
    EXPECT_EQ(ids, expected_ids);
  }
}

// Guards the stable sort, the u32 usage reduction and full Unicode lower-casing
// of texts.
TEST_F(SearchTest, OrderUsageAndUnicode) {
  std::vector<Snippet> list;
  auto snippet = [](std::string id, std::string title, std::uint64_t usage) {
    Snippet s;
    s.id = std::move(id);
    s.title = std::move(title);
    s.usage_count = usage;
    return s;
  };
  list.push_back(snippet("a", "alpha beta", 5));
  list.push_back(snippet("b", "beta alpha", 5));
  list.push_back(snippet("c", "\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91\xCE\xA3", 1));  // ΣΟΦΙΑΣ
  list.push_back(snippet("d", "alpha", (std::uint64_t{1} << 32) + 3));
  list.push_back(snippet("e", "x", (std::uint64_t{1} << 32) + 30));
  // The engine reads a file saved behind its back before it answers.
  ASSERT_TRUE(engine_.save(list).ok());
  // Equal scores keep vault order.
  EXPECT_EQ(scored("beta"), (Scores{{"a", 105}, {"b", 105}}));
  // The final sigma is matched after full lower-casing of the title.
  EXPECT_EQ(scored("\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1\xCF\x82"), (Scores{{"c", 171}}));
  EXPECT_EQ(scored("\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91\xCE\xA3"), (Scores{{"c", 171}}));
  // Usage enters by its low 32 bits: 2^32 + 3 counts as 3.
  EXPECT_EQ(scored("alpha"), (Scores{{"d", 173}, {"a", 105}, {"b", 105}}));
  EXPECT_EQ(scored(""), (Scores{{"e", 30}, {"a", 5}, {"b", 5}, {"d", 3}, {"c", 1}}));
}

// Guards the derived search data: scores stay exact once it is built, and it
// follows changes.
TEST_F(SearchTest, RepeatedQueriesFollowAddsAndRemovals) {
  const Scores seeds = {{"seed-docker-kill", 160}, {"seed-py-retry", 29}};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(scored("kill port"), seeds);
  auto added = engine_.add("Kill the port forwarder", "ssh -L 8080:localhost:80", "bash", {}, "");
  ASSERT_TRUE(added.ok());
  const Scores with_added = {{"seed-docker-kill", 160}, {added->id, 40}, {"seed-py-retry", 29}};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(scored("kill port"), with_added);
  EXPECT_EQ(scored("localhost:80"), (Scores{{added->id, 50}}));
  ASSERT_TRUE(engine_.remove("seed-docker-kill").value());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(scored("kill port"), (Scores{{added->id, 40}, {"seed-py-retry", 29}}));
  }
}

// The lower-cased texts are made by the first query with words: a snippet added
// after a listing but before that query must be found by its capitals too.
TEST_F(SearchTest, SnippetAddedBeforeTheFirstWordedQueryIsFound) {
  const std::size_t seeds = engine_.search("").size();
  auto added = engine_.add("Kill the PORT forwarder", "QUUXLY -L 8080", "bash", {"Zorblax"}, "");
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(engine_.search("").size(), seeds + 1);
  EXPECT_EQ(scored("quuxly"), (Scores{{added->id, 50}}));
  EXPECT_EQ(scored("ZORBLAX"), (Scores{{added->id, 60}}));
}

// The score as the rules state it, computed the plain way: the reference for
// the engine's faster search.
std::vector<std::pair<std::string, std::uint32_t>> reference_search(
    const std::vector<Snippet>& list, std::string_view query) {
  const std::string q = unicode::to_lower(unicode::trim(query));
  std::vector<std::pair<std::string, std::uint32_t>> out;
  for (const Snippet& s : list) {
    const std::string t = unicode::to_lower(s.title), c = unicode::to_lower(s.code);
    std::uint32_t score = 0;
    if (t == q) {
      score += 150;
    } else if (t.find(q) != std::string::npos) {
      score += 80;
    }
    for (const std::string& tag : s.tags) {
      if (unicode::to_lower(tag) == q) {
        score += 60;
        break;
      }
    }
    if (c.find(q) != std::string::npos) score += 40;
    for (std::string_view w : unicode::split_words(q)) {
      if (t.find(w) != std::string::npos) score += 20;
      if (c.find(w) != std::string::npos) score += 10;
    }
    if (score == 0) continue;
    score += std::min<std::uint32_t>(static_cast<std::uint32_t>(s.usage_count), 20);
    out.emplace_back(s.id, score);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

// Guards the candidate index and the substring search against the plain rules,
// on texts long enough to use every path (queries repeat, so both the first
// scan and the indexed search run).
TEST_F(SearchTest, AgreesWithThePlainRulesOnGeneratedVaults) {
  const char* const words[] = {
      "ab",   "abc",    "json", "Parse", "timeout", "x", "time", "out", "\xC3\x89t\xC3\xA9",
      "port", "import", "a b",  "zz",    "ZZ"};
  std::mt19937 random(7);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  auto text = [&](int max_words) {
    std::string out;
    int count = pick(max_words) + 1;
    for (int i = 0; i < count; ++i) {
      if (i > 0) out += pick(5) == 0 ? "\n" : " ";
      out += words[pick(static_cast<int>(std::size(words)))];
    }
    return out;
  };
  std::vector<Snippet> list;
  for (int i = 0; i < 150; ++i) {
    Snippet s;
    s.id = "s" + std::to_string(i);
    s.title = text(6);
    s.code = text(pick(3) == 0 ? 400 : 30);
    s.tags = {words[pick(static_cast<int>(std::size(words)))], text(2)};
    s.usage_count = static_cast<std::uint64_t>(pick(40));
    list.push_back(s);
  }
  ASSERT_TRUE(engine_.save(list).ok());
  for (int round = 0; round < 3; ++round) {
    for (const char* query :
         {"json", "timeout", "Time Out", "abc", "ab", "x", "a b", "import port",
          "\xC3\xA9T\xC3\x89", "zz", "parse json timeout", "out out", "nothing"}) {
      SCOPED_TRACE(query);
      EXPECT_EQ(scored(query), reference_search(list, query));
    }
  }
}

// Runs `check` on a list of one snippet, first while every entry is a candidate
// and then with the indexes built.
void with_both_candidate_filters(const Snippet& snippet,
                                 const std::function<void(const TextIndex&)>& check) {
  const std::vector<Snippet> list = {snippet};
  TextIndex index;
  ASSERT_FALSE(index.ready());
  index.prepare(list);
  ASSERT_TRUE(index.ready());
  check(index);
  ASSERT_FALSE(index.ready());
  index.prepare(list);
  ASSERT_TRUE(index.indexed());
  check(index);
}

// Guards each term of the score on its own, with the weights the rules give,
// the usage bonus (capped, by its low 32 bits), repeated words, and no match
// for usage alone.
TEST(ScoreEntryTest, EachTermAlone) {
  struct Row {
    std::string query;  // As search() passes it: trimmed and lower-cased.
    std::string title;
    std::vector<std::string> tags;
    std::string code;
    std::uint64_t usage;
    std::optional<std::uint32_t> expected;
  };
  const Row rows[] = {
      {"deploy", "Deploy", {}, "", 0, 150 + 20},          // The title is the query.
      {"deploy", "Deploy now", {}, "", 0, 80 + 20},       // The title contains it.
      {"deploy", "", {"ops", "DEPLOY"}, "", 0, 60},       // A tag is the query.
      {"deploy", "", {"deploys"}, "", 0, std::nullopt},   // A tag only
                                                          // containing it.
      {"deploy", "", {}, "kubectl Deploy", 0, 40 + 10},   // The code contains
                                                          // it.
      {"deploy now", "now deploy", {}, "", 0, 20 + 20},   // Each word in the
                                                          // title.
      {"deploy now", "", {}, "now; deploy", 0, 10 + 10},  // Each word in the
                                                          // code.
      {"deploy now",
       "Deploy now",
       {"deploy now"},
       "deploy now",
       0,
       150 + 60 + 40 + 2 * 20 + 2 * 10},
      {"go go", "go", {}, "go", 0, 2 * 20 + 2 * 10},  // A word counts each time
                                                      // it occurs.
      {"deploy", "deploy", {}, "", 7, 170 + 7},
      {"deploy", "deploy", {}, "", 20, 170 + 20},
      {"deploy", "deploy", {}, "", 25, 170 + 20},
      {"deploy", "deploy", {}, "", (std::uint64_t{1} << 32) + 3, 170 + 3},
      {"deploy", "Redeploy", {}, "", std::uint64_t{1} << 32, 80 + 20},
      {"deploy", "depl oy", {"dep"}, "de ploy", 100, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("query '" + row.query + "' title '" + row.title + "'");
    Snippet snippet;
    snippet.title = row.title;
    snippet.tags = row.tags;
    snippet.code = row.code;
    snippet.usage_count = row.usage;
    with_both_candidate_filters(snippet, [&](const TextIndex& index) {
      const Query query = prepare_query(row.query, index);
      EXPECT_EQ(score_entry(query, {0, snippet, index.texts(0)}), row.expected);
    });
  }
}

// Guards the score's type: sums wrap in 32 bits, and one that wraps to zero is
// no match.
TEST(ScoreEntryTest, SumsWrapInThirtyTwoBits) {
  Snippet snippet;
  snippet.title = "xy";
  snippet.usage_count = 5;
  with_both_candidate_filters(snippet, [&](const TextIndex& index) {
    const std::string q = "x";
    Query query = prepare_query(q, index);
    ASSERT_EQ(query.words.size(), 1u);
    query.words[0].count = 214748365;  // 20 times this is 2^32 + 4.
    EXPECT_EQ(score_entry(query, {0, snippet, index.texts(0)}), 80u + 4u + 5u);
    query.words[0].count = 1073741820;  // 80 + 20 times this is 5 * 2^32.
    EXPECT_EQ(score_entry(query, {0, snippet, index.texts(0)}), std::nullopt);
  });
}

// Guards the one rule of an empty query over both kinds of entry: the snippets the engine
// holds and the summaries the quick look reads, whose tags are still JSON text (escapes and
// all). Each filter row gives the same places through both, in the order expected.
TEST(EmptyQueryOrderTest, SnippetsAndSummariesListAlike) {
  struct Entry {
    std::string_view id;
    std::string_view language;
    std::vector<std::string> tags;
    std::string_view tags_json;
    std::uint64_t uses;
  };
  const Entry entries[] = {
      {"a", "Bash", {"Ops"}, R"(["Ops"])", 5},
      {"b", "bash", {"ops", "db"}, R"(["ops","db"])", (std::uint64_t{1} << 32) + 7},  // Counts 7.
      {"c", "sql", {"db"}, R"([ "\u0064b" ])", 7},
      {"d", "SQL", {}, "[]", 0},
      {"e", "", {"caf\xc3\xa9"}, R"(["caf\u00e9"])", 9},
  };
  std::vector<Snippet> snippets;
  std::vector<SnippetSummary> summaries;
  for (const Entry& e : entries) {
    Snippet s;
    s.id = e.id;
    s.language = e.language;
    s.tags = e.tags;
    s.usage_count = e.uses;
    snippets.push_back(s);
    SnippetSummary summary;
    summary.id = e.id;
    summary.language = e.language;
    summary.tags = {e.tags_json};
    summary.usage_count = e.uses;
    summaries.push_back(summary);
  }
  struct Row {
    std::optional<std::string_view> language;
    std::optional<std::string_view> tag;
    std::vector<std::size_t> expected;
  };
  const Row rows[] = {
      // Most used first by the low 32 bits; b (2^32 + 7) ties c (7) and keeps its place.
      {std::nullopt, std::nullopt, {4, 1, 2, 0, 3}},
      {"", "", {4, 1, 2, 0, 3}},
      {"BASH", std::nullopt, {1, 0}},
      {std::nullopt, "DB", {1, 2}},
      {"sql", "db", {2}},
      {std::nullopt, "caf\xc3\xa9", {4}},
      {std::nullopt, "CAF\xc3\x89", {}},  // Case is folded in ASCII only.
      {"none", std::nullopt, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.language.value_or("-")) + " " +
                 std::string(row.tag.value_or("-")));
    EXPECT_EQ(empty_query_order(snippets, row.language, row.tag), row.expected);
    EXPECT_EQ(empty_query_order(summaries, row.language, row.tag), row.expected);
  }
}

TEST_F(SearchTest, DamagedEngineFindsNothing) {
  damage_for_testing(engine_);
  EXPECT_TRUE(engine_.search("").empty());
  EXPECT_TRUE(engine_.search("git").empty());
}

}  // namespace
}  // namespace tarnwick::engine
