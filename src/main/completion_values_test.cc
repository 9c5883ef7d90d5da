// The hidden listings the completion scripts ask for, on the real binary.
#include "main/completion_values.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/snippet_engine.h"
#include "engine/vault_file.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tarnwick::main {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::TempDir;

fs::path vault_of(const TempDir& home) {
  return testing::vault_in(home.path());
}

ProcessResult run(const TempDir& home, std::vector<std::string> args) {
  return testing::run_binary_in(home.path(), std::move(args));
}

// The snippets as the vault's engine counts them.
std::vector<engine::Snippet> vault(const TempDir& home) {
  engine::SnippetEngine engine(vault_of(home));
  // EXPECT and not ASSERT: gtest's ASSERT macros leave the function with a bare return, which a
  // function returning a vector cannot have.
  EXPECT_TRUE(engine.load().ok());
  return engine.snippets_in_vault_order();
}

TEST(CompleteIdsTest, ListsIdsWithThePrefixThatAShellTakesAsOneWord) {
  TempDir home;
  ASSERT_EQ(run(home, {"status"}).exit_status, 0);
  std::vector<engine::Snippet> snippets = vault(home);
  // A copy of an existing snippet, so that just the id and the title differ from one the vault
  // already held. The id still starts with "seed-", so the prefix alone would let it through and
  // only the space in it can keep it off the list.
  engine::Snippet odd = snippets.front();
  odd.id = "seed-with space";
  odd.title = "Odd";
  snippets.push_back(odd);
  testing::write_file(vault_of(home), engine::encode_vault(snippets));
  const ProcessResult result = run(home, {"__complete-ids", "seed-"});
  EXPECT_EQ(result.exit_status, 0);
  // The order is part of the check, and it is not alphabetical: docker stands before cors.
  EXPECT_EQ(result.out,
            "seed-docker-kill\nseed-cors-headers\nseed-git-undo\nseed-sql-upsert\nseed-py-retry\n");
  EXPECT_EQ(run(home, {"__complete-ids", "--", "seed-g"}).out, "seed-git-undo\n");
}

}  // namespace
}  // namespace tarnwick::main
