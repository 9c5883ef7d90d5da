// Encrypted remotes and the look for credentials, through the real program and git.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace tarnwick::sync {
namespace {

using testing::ProcessResult;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr const char* kUnchanged = "The local vault is unchanged.";

class EncryptedSyncTest : public ::testing::Test {
 protected:
  EncryptedSyncTest() {
    EXPECT_EQ(git({"init", "--quiet", "--bare", remote_.string()}).exit_status, 0);
  }

  std::filesystem::path home(const std::string& machine) { return dir_ / machine; }

  ProcessResult tarnwick(const std::string& machine, std::vector<std::string> args) {
    testing::ProcessOptions options;
    options.argv = {testing::binary_path().string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    std::filesystem::create_directories(home(machine));
    options.env = testing::base_env(home(machine));
    return testing::run_process(options);
  }

  ProcessResult git(std::vector<std::string> args, std::string input = {}) {
    testing::ProcessOptions options;
    options.argv = {"/usr/bin/env", "git"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = testing::base_env(dir_.path());
    options.env.push_back("GIT_AUTHOR_NAME=t");
    options.env.push_back("GIT_AUTHOR_EMAIL=t@t");
    options.env.push_back("GIT_COMMITTER_NAME=t");
    options.env.push_back("GIT_COMMITTER_EMAIL=t@t");
    options.stdin_data = std::move(input);
    return testing::run_process(options);
  }

  std::string vault_bytes(const std::string& machine) {
    return read_file(home(machine) / ".tarnwick_snippet_studio" / "vault.json");
  }

  // The files at the tip of the remote's main branch.
  std::string remote_files() {
    return git({"--git-dir", remote_.string(), "ls-tree", "--name-only", "main"}).out;
  }
  std::string remote_file(const std::string& name) {
    return git({"--git-dir", remote_.string(), "cat-file", "blob", "main:" + name}).out;
  }

  // Replaces the remote's vault.sealed with `bytes` in a new commit on main, as another
  // party with write access to the remote could.
  void plant_sealed(const std::string& bytes) {
    const std::string git_dir = remote_.string();
    std::string blob = git({"--git-dir", git_dir, "hash-object", "-w", "--stdin"}, bytes).out;
    blob.pop_back();
    std::string tree =
        git({"--git-dir", git_dir, "mktree"}, "100644 blob " + blob + "\tvault.sealed\n").out;
    tree.pop_back();
    std::string commit =
        git({"--git-dir", git_dir, "commit-tree", tree, "-p", "main", "-m", "planted"}).out;
    commit.pop_back();
    ASSERT_EQ(git({"--git-dir", git_dir, "update-ref", "refs/heads/main", commit}).exit_status, 0);
  }

  TempDir dir_;
  std::filesystem::path remote_ = dir_ / "remote.git";
};

// Two machines through an encrypted remote: what one adds reaches the other, and the remote
// holds none of the vault's texts, only the sealed file.
TEST_F(EncryptedSyncTest, MachinesShareAVaultThatTheRemoteCannotRead) {
  ASSERT_EQ(tarnwick("a", {"add", "-t", "Rotate the staging cert", "-c", "certbot renew --x9q"})
                .exit_status,
            0);
  ProcessResult init = tarnwick("a", {"sync", "init", "--encrypt", remote_.string()});
  ASSERT_EQ(init.exit_status, 0) << init.err;
  EXPECT_NE(init.out.find("The remote holds the vault encrypted."), std::string::npos);
  EXPECT_EQ(remote_files(), "vault.sealed\n");
  const std::string key_file = (dir_ / "moved.key").string();
  ProcessResult exported = tarnwick("a", {"sync", "key", "export", key_file});
  ASSERT_EQ(exported.exit_status, 0) << exported.err;
  EXPECT_EQ(std::filesystem::status(key_file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Exported once: never over another file.
  EXPECT_EQ(tarnwick("a", {"sync", "key", "export", key_file}).exit_status, 1);

  ProcessResult joined = tarnwick("b", {"sync", "init", "--key", key_file, remote_.string()});
  ASSERT_EQ(joined.exit_status, 0) << joined.err;
  EXPECT_NE(joined.out.find("Rotate the staging cert"), std::string::npos);
  ASSERT_EQ(tarnwick("b", {"add", "-t", "Flush the edge cache", "-c", "cdnctl purge --all-zz"})
                .exit_status,
            0);
  ASSERT_EQ(tarnwick("b", {"sync"}).exit_status, 0);
  ProcessResult back = tarnwick("a", {"sync"});
  ASSERT_EQ(back.exit_status, 0) << back.err;
  EXPECT_NE(back.out.find("Flush the edge cache"), std::string::npos);
  EXPECT_NE(tarnwick("a", {"sync", "status"}).out.find("Encrypted: yes (key "), std::string::npos);

  // Every commit of the remote, not only the last: no title or code in clear.
  const std::string log = git({"--git-dir", remote_.string(), "log", "-p", "--all", "--text"}).out;
  for (const char* text : {"Rotate the staging cert", "certbot renew --x9q", "Flush the edge cache",
                           "cdnctl purge --all-zz", "Undo Last Commit", "seed-git-undo"}) {
    EXPECT_EQ(log.find(text), std::string::npos) << text;
  }
}

// A remote that does not open with this machine's key, or that someone changed, stops the
// sync with the reason, and the local vault stays byte for byte as it was.
TEST_F(EncryptedSyncTest, ForeignDamagedOrTamperedRemotesAreRefused) {
  ASSERT_EQ(tarnwick("a", {"sync", "init", "--encrypt", remote_.string()}).exit_status, 0);
  const std::string sealed = remote_file("vault.sealed");
  ASSERT_FALSE(sealed.empty());
  ASSERT_EQ(tarnwick("a", {"add", "-t", "Local only", "-c", "true"}).exit_status, 0);
  const std::string before = vault_bytes("a");

  // A machine with a key of its own cannot join.
  ProcessResult own = tarnwick("c", {"sync", "init", "--encrypt", remote_.string()});
  EXPECT_EQ(own.exit_status, 1);
  EXPECT_NE(own.err.find("encrypted with a key this machine does not have"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(home("c") / ".tarnwick_snippet_studio" / "sync" / "key"));
  // Nor one that syncs in clear text.
  ProcessResult clear = tarnwick("d", {"sync", "init", remote_.string()});
  EXPECT_EQ(clear.exit_status, 1);
  EXPECT_NE(clear.err.find("the remote's vault is encrypted"), std::string::npos);

  std::string flipped = sealed;
  flipped[flipped.size() - 20] = static_cast<char>(flipped[flipped.size() - 20] ^ 0x40);
  struct Row {
    const char* name;
    std::string file;
    const char* said;
  };
  const Row rows[] = {
      {"one byte changed", flipped, "does not authenticate"},
      {"cut short", sealed.substr(0, sealed.size() / 2), "does not authenticate"},
      {"cut inside the header", sealed.substr(0, 45), "cut short"},
      {"a clear vault under the sealed name", "[]\n", "not a sealed vault"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    plant_sealed(row.file);
    ProcessResult sync = tarnwick("a", {"sync"});
    EXPECT_EQ(sync.exit_status, 1);
    EXPECT_NE(sync.err.find(row.said), std::string::npos) << sync.err;
    EXPECT_NE(sync.err.find(kUnchanged), std::string::npos) << sync.err;
    EXPECT_EQ(vault_bytes("a"), before);
  }
  // The genuine file back: the sync goes through.
  plant_sealed(sealed);
  EXPECT_EQ(tarnwick("a", {"sync"}).exit_status, 0);
}

// A clear remote is never turned into an encrypted one, nor the reverse, unless asked.
TEST_F(EncryptedSyncTest, ClearAndEncryptedRemotesDoNotReplaceEachOther) {
  ASSERT_EQ(tarnwick("a", {"sync", "init", remote_.string()}).exit_status, 0);
  ASSERT_EQ(remote_files(), "vault.json\n");
  ProcessResult refused = tarnwick("b", {"sync", "init", "--encrypt", remote_.string()});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_NE(refused.err.find("--convert"), std::string::npos) << refused.err;
  EXPECT_EQ(remote_files(), "vault.json\n");
  EXPECT_FALSE(std::filesystem::exists(home("b") / ".tarnwick_snippet_studio" / "sync" / "key"));
  EXPECT_FALSE(std::filesystem::exists(home("b") / ".tarnwick_snippet_studio" / "sync" / "clone"));

  ProcessResult converted =
      tarnwick("b", {"sync", "init", "--encrypt", "--convert", remote_.string()});
  ASSERT_EQ(converted.exit_status, 0) << converted.err;
  EXPECT_EQ(remote_files(), "vault.sealed\n");
  // The machine that synced in clear stops, and says how to go on.
  ProcessResult stale = tarnwick("a", {"sync"});
  EXPECT_EQ(stale.exit_status, 1);
  EXPECT_NE(stale.err.find("sync init --key FILE"), std::string::npos);
  EXPECT_EQ(remote_files(), "vault.sealed\n");

  for (const std::vector<std::string>& misuse : {std::vector<std::string>{"sync", "--encrypt"},
                                                 {"sync", "init", "--convert", "x"},
                                                 {"sync", "key", "import"},
                                                 {"sync", "key", "export"}}) {
    EXPECT_EQ(tarnwick("a", misuse).exit_status, 1) << misuse.back();
  }
}

// What looks like a credential does not go to a clear remote, or into an export, unless the
// user lets it; without a terminal to ask on, --allow-secrets does.
TEST_F(EncryptedSyncTest, CredentialsDoNotLeaveInClearTextUnasked) {
  ASSERT_EQ(tarnwick("a", {"add", "-t", "CI token", "-c",
                           "export GITHUB_TOKEN=ghp_0123456789abcdefghijABCDEFGHIJ012345"})
                .exit_status,
            0);
  const std::string before = vault_bytes("a");
  ProcessResult refused = tarnwick("a", {"sync", "init", remote_.string()});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_NE(refused.err.find("'CI token'"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("GitHub token in its code"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("--allow-secrets"), std::string::npos);
  EXPECT_EQ(remote_files(), "");
  EXPECT_EQ(vault_bytes("a"), before);

  ProcessResult exported = tarnwick("a", {"export"});
  EXPECT_EQ(exported.exit_status, 1);
  EXPECT_EQ(exported.out, "");
  EXPECT_EQ(tarnwick("a", {"export", "--allow-secrets"}).exit_status, 0);

  ASSERT_EQ(tarnwick("a", {"sync", "init", "--allow-secrets", remote_.string()}).exit_status, 0);
  EXPECT_NE(remote_file("vault.json").find("ghp_0123"), std::string::npos);
  // An encrypted remote needs no look: nothing leaves in clear.
  const TempDir other;
  ASSERT_EQ(git({"init", "--quiet", "--bare", (other / "r.git").string()}).exit_status, 0);
  ASSERT_EQ(
      tarnwick("b", {"add", "-t", "Key", "-c", "-----BEGIN RSA PRIVATE KEY-----"}).exit_status, 0);
  EXPECT_EQ(tarnwick("b", {"sync", "init", "--encrypt", (other / "r.git").string()}).exit_status,
            0);
}

}  // namespace
}  // namespace tarnwick::sync
