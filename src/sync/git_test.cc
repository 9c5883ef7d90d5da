#include "sync/git.h"

#include <string>

#include <gtest/gtest.h>

namespace tarnwick::sync {
namespace {

// No credential of a remote's address is shown: the user and password before the host, a
// token in the user's place, every value of the query and the fragment; the rest is.
TEST(GitTest, ShownRemoteHidesCredentials) {
  const std::pair<std::string, std::string> rows[] = {
      {"https://user:s3cret@forge.example/me/vault.git", "https://***@forge.example/me/vault.git"},
      {"https://ghp_T0KEN@forge.example/me/vault.git", "https://***@forge.example/me/vault.git"},
      {"https://x-access-token:T0KEN@forge.example", "https://***@forge.example"},
      {"https://us%40er:p%3Ass@forge.example:8443/v.git", "https://***@forge.example:8443/v.git"},
      {"https://a@b:c@forge.example/v.git", "https://***@forge.example/v.git"},
      {"https://forge.example/v.git?access_token=T0KEN&private_token=T1&x",
       "https://forge.example/v.git?access_token=***&private_token=***&***"},
      {"https://forge.example?token=T0KEN", "https://forge.example?token=***"},
      {"https://forge.example/v.git#T0KEN", "https://forge.example/v.git#***"},
      {"https://forge.example/me/v@ult.git", "https://forge.example/me/v@ult.git"},
      {"http://forge.example/me/vault.git", "http://forge.example/me/vault.git"},
      {"ssh://git@forge.example:2222/me/vault.git", "ssh://***@forge.example:2222/me/vault.git"},
      {"ssh://forge.example/me/vault.git", "ssh://forge.example/me/vault.git"},
      {"git@forge.example:me/vault.git", "***@forge.example:me/vault.git"},
      {"forge.example:me/vault.git", "forge.example:me/vault.git"},
      {"file:///srv/git/vault.git", "file:///srv/git/vault.git"},
      {"/srv/git/v@ult.git", "/srv/git/v@ult.git"},
      {"../team/v@host:x", "../team/v@host:x"},
  };
  for (const auto& [url, shown] : rows) {
    SCOPED_TRACE(url);
    EXPECT_EQ(shown_remote(url), shown);
  }
}

// Git's messages quote the address; every address in them is masked, the words around it
// kept.
TEST(GitTest, MaskedCredentialsInGitsMessages) {
  const std::pair<std::string, std::string> rows[] = {
      {"fatal: unable to access 'https://T0KEN@forge.example/v.git/': Could not resolve host",
       "fatal: unable to access 'https://***@forge.example/v.git/': Could not resolve host"},
      {"fatal: repository 'https://u:p@forge.example/v.git?access_token=T' not found",
       "fatal: repository 'https://***@forge.example/v.git?access_token=***' not found"},
      {"from https://a:b@one.example and ssh://c@two.example/x\nend",
       "from https://***@one.example and ssh://***@two.example/x\nend"},
      {"no address here: ://nothing", "no address here: ://nothing"},
      {"fatal: 'origin' does not appear to be a git repository",
       "fatal: 'origin' does not appear to be a git repository"},
  };
  for (const auto& [text, masked] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(masked_credentials(text), masked);
  }
}

}  // namespace
}  // namespace tarnwick::sync
