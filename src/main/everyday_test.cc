// The console for everyday use, through the real binary: the forgiving search and the
// closest titles after an empty search, -n on search and list, add with the code from a
// pipe, and history with sequence numbers, local times and the fields a change changed.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace tarnwick::main {
namespace {

using testing::ProcessResult;
using testing::TempDir;

ProcessResult run(const TempDir& home, std::vector<std::string> args, std::string input = "",
                  std::vector<std::string> extra_env = {}) {
  testing::ProcessOptions options;
  args.insert(args.begin(), testing::binary_path().string());
  options.argv = std::move(args);
  options.env = testing::base_env(home.path());
  options.env.insert(options.env.end(), extra_env.begin(), extra_env.end());
  options.stdin_data = std::move(input);
  return testing::run_process(options);
}

// The seed vault and a few snippets of a shell user's.
void fill(const TempDir& home) {
  for (const std::vector<std::string>& add : std::vector<std::vector<std::string>>{
           {"add", "-t", "Find large files", "-c", "find . -size +100M", "--tags", "disk"},
           {"add", "-t", "Deploy the staging cluster", "-c", "kubectl apply -k staging"},
           {"add", "-t", "Restart nginx gracefully", "-c", "nginx -s reload"},
           {"add", "-t", "List listening ports", "-c", "ss -ltnp"},
           {"add", "-t", "Rename files in bulk", "-c", "rename 's/a/b/' *"},
       }) {
    ASSERT_EQ(run(home, add).exit_status, 0);
  }
}

// The title of the first result `search --fuzzy` prints, or "" when it prints none.
std::string best_title(const TempDir& home, const std::string& query) {
  const ProcessResult result = run(home, {"search", "--fuzzy", query, "-n", "1"});
  EXPECT_EQ(result.exit_status, 0);
  const std::string marker = "  1. [BASH] ";
  const std::size_t at = result.out.find(marker);
  if (at == std::string::npos) return "";
  const std::size_t start = at + marker.size();
  return result.out.substr(start, result.out.find(" (ID: ", start) - start);
}

// Each kind of slip finds the snippet meant first.
TEST(EverydayConsoleTest, FuzzySearchFindsWhatWasMeant) {
  TempDir home;
  fill(home);
  const struct {
    const char* query;
    const char* expected;
  } cases[] = {
      {"lrge", "Find large files"},                              // letters left out
      {"lagre fiels", "Find large files"},                       // letters swapped
      {"nginxx restrat", "Restart nginx gracefully"},            // extra and swapped letters
      {"staging deploy", "Deploy the staging cluster"},          // word order
      {"kil prot", "Kill Port Conflicts & Free Socket"},         // seed snippet, two slips
      {"listning", "List listening ports"},                      // a letter missing
      {"undo commit", "Undo Last Commit (Keep Changes Staged)"}  // words apart
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.query);
    EXPECT_EQ(best_title(home, row.query), row.expected);
  }
  EXPECT_EQ(best_title(home, "kubernetes"), "");
}

// Standard output is what the exact search has always printed; the suggestions go to
// standard error, and only when the exact search finds nothing.
TEST(EverydayConsoleTest, EmptySearchSuggestsOnStandardError) {
  TempDir home;
  fill(home);
  const ProcessResult missed = run(home, {"search", "lrge"});
  EXPECT_EQ(missed.exit_status, 0);
  EXPECT_EQ(missed.out, "No snippets found matching 'lrge'\n");
  EXPECT_TRUE(missed.err.starts_with("Closest matches:\n  Find large files (ID: ")) << missed.err;

  const ProcessResult nothing = run(home, {"search", "zzqxv"});
  EXPECT_EQ(nothing.out, "No snippets found matching 'zzqxv'\n");
  EXPECT_EQ(nothing.err, "");

  const ProcessResult found = run(home, {"search", "docker"});
  EXPECT_EQ(found.err, "");
  EXPECT_TRUE(found.out.starts_with("\nFOUND 1 MATCHING SNIPPETS (< 0.3ms):\n")) << found.out;

  // --json stays a bare array for scripts.
  const ProcessResult json = run(home, {"search", "lrge", "--json"});
  EXPECT_EQ(json.out, "[]\n");
  EXPECT_EQ(json.err, "");
}

// -n prints the first N, the header still counting all, and records a use of those shown.
TEST(EverydayConsoleTest, LimitPrintsTheFirstResults) {
  TempDir home;
  fill(home);
  const ProcessResult all = run(home, {"search", "files"});
  const ProcessResult first = run(home, {"search", "files", "-n", "1"});
  EXPECT_TRUE(first.out.starts_with("\nFOUND 2 MATCHING SNIPPETS (< 0.3ms):\n  1. ")) << first.out;
  EXPECT_EQ(first.out.find("  2. "), std::string::npos) << first.out;
  EXPECT_NE(all.out.find("  2. "), std::string::npos) << all.out;

  const ProcessResult list = run(home, {"list", "--limit", "2"});
  std::size_t rows = 0;
  for (std::size_t at = list.out.find("\n"); at != std::string::npos;
       at = list.out.find("\n", at + 1)) {
    ++rows;
  }
  // Heading (and the empty line before it), column headings, rule, two rows, empty line.
  EXPECT_EQ(rows, 7u) << list.out;
  EXPECT_NE(list.out.find("seed-git-undo"), std::string::npos) << list.out;
  const ProcessResult json = run(home, {"list", "-n", "1", "--json"});
  EXPECT_TRUE(json.out.starts_with("[{\"id\":\"seed-git-undo\"")) << json.out;
  EXPECT_EQ(json.out.find("},{"), std::string::npos) << json.out;
}

// add without --code takes the code from a pipe, without the line feed that ends it.
TEST(EverydayConsoleTest, AddReadsTheCodeFromAPipe) {
  TempDir home;
  const ProcessResult added =
      run(home, {"add", "-t", "Piped", "-l", "sh", "--tags", "a, b"}, "tar czf out.tgz dir\n");
  EXPECT_EQ(added.exit_status, 0) << added.err;
  EXPECT_TRUE(added.out.starts_with("SUCCESS: Added snippet 'Piped' [sh]\n")) << added.out;
  const ProcessResult shown = run(home, {"search", "Piped", "--json"});
  EXPECT_NE(shown.out.find("\"code\":\"tar czf out.tgz dir\",\"language\":\"sh\","
                           "\"tags\":[\"a\",\"b\"]"),
            std::string::npos)
      << shown.out;

  const ProcessResult lines = run(home, {"add", "-t", "Two lines"}, "a\nb\n\n");
  EXPECT_EQ(lines.exit_status, 0);
  EXPECT_NE(run(home, {"search", "Two lines", "--json"}).out.find("\"code\":\"a\\nb\\n\""),
            std::string::npos);

  const ProcessResult empty = run(home, {"add", "-t", "Nothing"}, " \n");
  EXPECT_EQ(empty.exit_status, 1);
  EXPECT_EQ(empty.err, "ERROR: no code on standard input; nothing was added\n");
  EXPECT_EQ(run(home, {"search", "Nothing", "--json"}).out, "[]\n");
}

// Sequence numbers, times to the second in the local time zone, and with --diff the fields
// each change made different.
TEST(EverydayConsoleTest, HistoryReads) {
  TempDir home;
  ASSERT_EQ(run(home, {"status"}).exit_status, 0);
  ASSERT_EQ(run(home, {"edit", "seed-git-undo", "-t", "Undo it", "-c",
                       "git reset --soft HEAD~1\necho undone"})
                .exit_status,
            0);
  ASSERT_EQ(run(home, {"delete", "seed-py-retry"}).exit_status, 0);
  const ProcessResult history = run(home, {"history", "--diff"}, "", {"TZ=UTC"});
  ASSERT_EQ(history.exit_status, 0) << history.err;
  const std::string& out = history.out;
  // "    3  2026-12-29 19:37:17  console delete  seed-py-retry  Exponential ..." (entry 1
  // records the examples' installation, which history does not list)
  ASSERT_GE(out.size(), 40u);
  EXPECT_EQ(out.substr(0, 7), "    3  ") << out;
  EXPECT_EQ(out[11], '-');
  EXPECT_EQ(out[17], ' ');
  EXPECT_EQ(out[20], ':');
  EXPECT_EQ(out.substr(26, 36), "  console delete  seed-py-retry  Exp") << out;
  EXPECT_NE(out.find("\n    2  "), std::string::npos) << out;
  EXPECT_EQ(out.find("\n    1  "), std::string::npos) << out;
  EXPECT_TRUE(
      out.ends_with("  console update  seed-git-undo  Undo it\n"
                    "    title\n"
                    "      - Undo Last Commit (Keep Changes Staged)\n"
                    "      + Undo it\n"
                    "    code\n"
                    "        git reset --soft HEAD~1\n"
                    "      + echo undone\n"))
      << out;

  // The same change an hour east, and in UTC in the JSON as before.
  const ProcessResult berlin = run(home, {"history", "-n", "1"}, "", {"TZ=Etc/GMT-1"});
  const int utc_hour = std::stoi(out.substr(18, 2));
  EXPECT_EQ(std::stoi(berlin.out.substr(18, 2)), (utc_hour + 1) % 24) << berlin.out;
  const ProcessResult json = run(home, {"history", "-n", "1", "--json"}, "", {"TZ=Etc/GMT-1"});
  EXPECT_NE(json.out.find("+00:00\",\"source\":\"console\",\"op\":\"delete\""), std::string::npos)
      << json.out;
}

}  // namespace
}  // namespace tarnwick::main
