#include "sync/secret_look.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tarnwick::sync {
namespace {

using engine::Snippet;

Snippet snippet_of(std::string id, std::string title, std::string code,
                   std::string description = "") {
  Snippet snippet;
  snippet.id = std::move(id);
  snippet.title = std::move(title);
  snippet.code = std::move(code);
  snippet.description = std::move(description);
  return snippet;
}

std::string rule_of(const std::string& code) {
  const Snippet snippet = snippet_of("x", "t", code);
  std::vector<SecretFinding> found = look_for_secrets(snippet);
  return found.empty() ? "" : found.front().rule;
}

// True positives name their rule; the look-alikes that a snippet vault is full of do not
// match at all.
TEST(SecretLookTest, FindsCredentialsAndLeavesPlaceholdersAlone) {
  struct Row {
    std::string code;
    std::string rule;  // Empty: no finding.
  };
  const Row rows[] = {
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n", "private key"},
      {"-----BEGIN RSA PRIVATE KEY-----", "private key"},
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----", "private key"},
      {"curl -H 'Authorization: token ghp_" + std::string(36, 'a') + "'", "GitHub token"},
      {"export GH=github_pat_11ABCDEFG0123456789abcdef_xyz", "GitHub token"},
      {"SLACK=xoxb-1234567890-abcdefghij", "Slack token"},
      {"aws configure set aws_access_key_id AKIAIOSFODNN7EXAMPLE", "AWS access key id"},
      {"key=AIzaSyA-1234567890abcdefghijklmnopqrstu", "Google API key"},
      {"stripe sk_live_4eC39HqLyjWDarjtT1zdp7dc", "Stripe secret key"},
      {"TOKEN=glpat-abcdefghij0123456789", "GitLab token"},
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_"
       "XgL0n3I9PlFUP0THsR8U",
       "JSON web token"},
      {"psql postgres://admin:Sup3rS3cr3t@db.internal/app", "password in a URL"},
      {"DB_PASSWORD=q8Zr2LmX9vTa41", "secret-looking value of a password, secret or token"},
      {"{\"client_secret\": \"a8f5f167f44f4964e6c998dee827110c\"}",
       "secret-looking value of a password, secret or token"},
      {"mysql --password=Xk29sLq0Pz7w", "secret-looking value of a password, secret or token"},
      // Look-alikes.
      {"-----BEGIN PUBLIC KEY-----", ""},
      {"-----BEGIN CERTIFICATE-----", ""},
      {"git push origin ghp_short", ""},
      {"echo AKIA is the prefix of AWS keys", ""},
      {"psql postgres://{{user}}:{{password}}@{{host}}/db", ""},
      {"curl https://user:$PASSWORD@example.com", ""},
      {"password: {{password}}", ""},
      {"TOKEN=$GITHUB_TOKEN", ""},
      {"token = <your token here>", ""},
      {"password=changeme", ""},
      {"password=aaaaaaaaaaaaaaaa1", ""},
      {"read -s password; echo \"$password\"", ""},
      {"docker login -u me --password-stdin", ""},
      {"https://example.com/path", ""},
      {"myghp_" + std::string(36, 'a'), ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(rule_of(row.code), row.rule) << row.code;
  }
}

TEST(SecretLookTest, NamesTheFieldAndEachRuleOnce) {
  const Snippet snippet =
      snippet_of("id1", "AWS AKIAIOSFODNN7EXAMPLE",
                 "AKIAIOSFODNN7EXAMPLE and -----BEGIN EC PRIVATE KEY-----", "ok");
  const std::vector<SecretFinding> found = look_for_secrets(snippet);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].rule, "private key");
  EXPECT_EQ(found[1].field, "code");
  EXPECT_EQ(describe_findings(found),
            "  'AWS AKIAIOSFODNN7EXAMPLE' (ID: id1): private key in its code\n"
            "  'AWS AKIAIOSFODNN7EXAMPLE' (ID: id1): AWS access key id in its code\n");
}

// A reviewed snippet is not asked about again, until its text changes.
TEST(SecretLookTest, ReviewHoldsUntilTheTextChanges) {
  const testing::TempDir dir;
  std::vector<Snippet> snippets = {snippet_of("a", "key", "-----BEGIN RSA PRIVATE KEY-----"),
                                   snippet_of("b", "token", "xoxp-1234567890-abcdef")};
  std::vector<SecretFinding> found = look_for_secrets(snippets, dir.path());
  ASSERT_EQ(found.size(), 2u);
  ASSERT_TRUE(mark_reviewed(snippets, {found[0]}, dir.path()).ok());
  found = look_for_secrets(snippets, dir.path());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, "b");
  snippets[0].code += "\nmore";
  EXPECT_EQ(look_for_secrets(snippets, dir.path()).size(), 2u);
}

}  // namespace
}  // namespace tarnwick::sync
