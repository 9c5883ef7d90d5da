#include "sync/git.h"

#include <string>

#include <gtest/gtest.h>

namespace tarnwick::sync {
namespace {

// A password in a remote's address is never shown; everything else is.
TEST(GitTest, ShownRemoteHidesAPassword) {
  const std::pair<std::string, std::string> rows[] = {
      {"https://user:s3cret@forge.example/me/vault.git",
       "https://user:***@forge.example/me/vault.git"},
      {"https://user@forge.example/me/vault.git", "https://user@forge.example/me/vault.git"},
      {"https://forge.example/me/v@ult.git", "https://forge.example/me/v@ult.git"},
      {"ssh://git@forge.example:2222/me/vault.git", "ssh://git@forge.example:2222/me/vault.git"},
      {"git@forge.example:me/vault.git", "git@forge.example:me/vault.git"},
      {"/srv/git/vault.git", "/srv/git/vault.git"},
  };
  for (const auto& [url, shown] : rows) {
    SCOPED_TRACE(url);
    EXPECT_EQ(shown_remote(url), shown);
  }
}

}  // namespace
}  // namespace tarnwick::sync
