// The forgiving match: which of a small vault's titles a mistyped query finds best, and
// which queries match nothing at all.
#include "engine/fuzzy.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::engine {
namespace {

struct Entry {
  std::string title;
  std::vector<std::string> tags;
};

const std::vector<Entry>& vault() {
  static const std::vector<Entry> entries = {
      {"Find large files", {"disk", "files"}},
      {"Deploy the staging cluster", {"k8s", "deploy"}},
      {"Restart nginx gracefully", {"nginx", "web"}},
      {"Undo Last Commit (Keep Changes Staged)", {"git", "undo", "commit"}},
      {"Kill Port Conflicts & Free Socket", {"docker", "port", "kill"}},
      {"PostgreSQL Atomic UPSERT (ON CONFLICT)", {"sql", "postgres", "upsert"}},
      {"Universal CORS Response Headers", {"cors", "api", "security"}},
      {"Exponential Backoff HTTP Request with Jitter", {"python", "retry", "backoff"}},
      {"List listening ports", {"network"}},
      {"Compress a directory with tar", {"archive"}},
      {"Rename files in bulk", {"files"}},
      {"Résumé des journaux système", {"journald"}},
  };
  return entries;
}

// The title that scores best (the first among equals), or "" when none reaches the
// threshold.
std::string best_title(const std::string& query) {
  const FuzzyQuery fuzzy(query);
  std::string best;
  std::uint32_t best_score = 0;
  for (const Entry& entry : vault()) {
    const std::uint32_t score = fuzzy.score(entry.title, entry.tags);
    if (score >= kFuzzyThreshold && score > best_score) {
      best = entry.title;
      best_score = score;
    }
  }
  return best;
}

// Each kind of slip a person makes finds the snippet meant, ahead of the others.
TEST(FuzzyQueryTest, FindsTheSnippetMeant) {
  const struct {
    const char* query;
    const char* expected;
  } cases[] = {
      // Letters left out.
      {"lrge", "Find large files"},
      {"fnd lrg fls", "Find large files"},
      {"dply stging", "Deploy the staging cluster"},
      // Two letters swapped.
      {"lagre", "Find large files"},
      {"nignx", "Restart nginx gracefully"},
      {"dpeloy", "Deploy the staging cluster"},
      {"upsetr", "PostgreSQL Atomic UPSERT (ON CONFLICT)"},
      // A wrong or an extra letter.
      {"largo files", "Find large files"},
      {"nginxx restart", "Restart nginx gracefully"},
      {"jiter backof", "Exponential Backoff HTTP Request with Jitter"},
      // Words in another order, in another case, in part.
      {"files large", "Find large files"},
      {"STAGING deploy", "Deploy the staging cluster"},
      {"comm und", "Undo Last Commit (Keep Changes Staged)"},
      {"listen port", "List listening ports"},
      // Words run together, and tags.
      {"findlarge", "Find large files"},
      {"dockr", "Kill Port Conflicts & Free Socket"},
      {"postgress", "PostgreSQL Atomic UPSERT (ON CONFLICT)"},
      // Letters beyond ASCII, matched lower-cased; an accent left out is one edit.
      {"resume systeme", "Résumé des journaux système"},
      {"RÉSUMÉ systme", "Résumé des journaux système"},
      // Nothing close enough.
      {"kubernetes", ""},
      {"bash", ""},
      {"zzqx", ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.query);
    EXPECT_EQ(best_title(row.query), row.expected);
  }
}

// An exact word outranks a word typed in part, which outranks a mistyped one, so that the
// snippet typed right comes first.
TEST(FuzzyQueryTest, ExactBeatsPartBeatsEdited) {
  const FuzzyQuery query("port");
  const std::vector<std::string> none;
  const std::uint32_t exact = query.score("Kill port", none);
  const std::uint32_t part = query.score("Portable shell", none);
  const std::uint32_t edited = query.score("Part lines", none);
  EXPECT_GT(exact, part);
  EXPECT_GT(part, edited);
  EXPECT_GE(edited, kFuzzyThreshold);
  EXPECT_LE(exact, kFuzzyPerfect * 11 / 10);
}

// A query without words matches nothing; neither does an empty title without tags.
TEST(FuzzyQueryTest, EmptyTexts) {
  EXPECT_TRUE(FuzzyQuery("  \t ").empty());
  EXPECT_EQ(FuzzyQuery("").score("Find large files", {}), 0u);
  EXPECT_EQ(FuzzyQuery("large").score("", {}), 0u);
  const std::vector<std::string> tags = {"large"};
  EXPECT_GE(FuzzyQuery("lrage").score("", tags), kFuzzyThreshold);
}

}  // namespace
}  // namespace tarnwick::engine
