#include "sync/sync.h"

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/platform.h"
#include "engine/snippet_engine.h"
#include "engine/vault_file.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tarnwick::sync {
namespace {

using testing::ProcessResult;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Must match the program's message word for word, since the tests search for it in the error
// output.
constexpr const char* kUnchanged = "The local vault is unchanged.";

class SyncCommandTest : public ::testing::Test {
 protected:
  SyncCommandTest() {
    // Its HEAD names main, the branch the tests look at (sync pushes to the branch a
    // remote's HEAD names).
    EXPECT_EQ(git({"-c", "init.defaultBranch=main", "init", "--quiet", "--bare", remote_.string()})
                  .exit_status,
              0);
  }

  // An empty env stands for the default machine at home_, which lets table rows leave it out with
  // {}. Passing another home's environment makes the same call act as another machine.
  ProcessResult tarnwick(std::vector<std::string> args, std::vector<std::string> env = {}) {
    testing::ProcessOptions options;
    options.argv = {testing::binary_path().string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = env.empty() ? testing::base_env(home_) : std::move(env);
    return testing::run_process(options);
  }

  // Goes through /usr/bin/env so that git is found by the PATH of the child's environment. That
  // environment is built for the temporary directory itself and not for home_, which keeps these
  // calls apart from the machine under test.
  ProcessResult git(std::vector<std::string> args) {
    testing::ProcessOptions options;
    options.argv = {"/usr/bin/env", "git"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = testing::base_env(dir_.path());
    return testing::run_process(options);
  }

  // Reads the file again on every call, so a test that compares before and after must keep the
  // first result.
  std::string vault_bytes() { return read_file(home_ / ".tarnwick_snippet_studio" / "vault.json"); }

  // A vault with one snippet of its own, synced with the remote until the sync is killed
  // after its push.
  void kill_a_sync_after_its_push() {
    std::filesystem::create_directories(home_);
    ASSERT_EQ(tarnwick({"sync", "init", remote_.string()}).exit_status, 0);
    ASSERT_EQ(tarnwick({"add", "-t", "Only here", "-c", "echo here"}).exit_status, 0);
    std::vector<std::string> stopping_env = testing::base_env(home_);
    stopping_env.push_back("TARNWICK_SYNC_STOP_AT=after-push");
    ASSERT_EQ(tarnwick({"sync"}, stopping_env).signal, SIGKILL);
  }

  // Has to stay the first member: members are initialized in the order of declaration, and the two
  // paths below are built from it.
  TempDir dir_;
  std::filesystem::path remote_ = dir_ / "remote.git";
  std::filesystem::path home_ = dir_ / "home";
};

// A sync that fails on the way, at any step, leaves the vault byte for byte as it was and
// says why; once the fault is gone the same sync goes through.
TEST_F(SyncCommandTest, FailedSyncLeavesTheVaultAsItWas) {
  std::filesystem::create_directories(home_);
  ASSERT_EQ(tarnwick({"sync", "init", remote_.string()}).exit_status, 0);
  ASSERT_EQ(tarnwick({"add", "-t", "Only here", "-c", "echo here"}).exit_status, 0);
  const std::filesystem::path moved = dir_ / "moved.git";
  const std::filesystem::path empty_bin = dir_ / "no-git-here";
  std::filesystem::create_directories(empty_bin);
  std::vector<std::string> without_git = testing::base_env(home_);
  without_git[0] = "PATH=" + empty_bin.string();
  struct Row {
    const char* name;
    std::function<void()> fault;
    std::function<void()> mend;
    std::vector<std::string> env;
    std::vector<std::string> said;
  };
  const Row rows[] = {
      {"a remote that refuses the push",
       [&] {
         git({"--git-dir", remote_.string(), "config", "receive.maxInputSize", "1"});
       },
       [&] {
         git({"--git-dir", remote_.string(), "config", "--unset", "receive.maxInputSize"});
       },
       {},
       {"ERROR: could not push to " + remote_.string() + ": git push failed: ",
        "pack exceeds maximum allowed size"}},
      {"no git in PATH",
       [] {},
       [] {},
       without_git,
       {"ERROR: sync needs git, and there is no git in PATH\n"}},
      {"an unreachable remote",
       [&] { std::filesystem::rename(remote_, moved); },
       [&] { std::filesystem::rename(moved, remote_); },
       {},
       {"ERROR: could not fetch from " + remote_.string() + ": git fetch failed: ",
        "does not appear to be a git repository"}},
  };
  const std::string before = vault_bytes();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.fault();
    const ProcessResult result = tarnwick({"sync"}, row.env);
    row.mend();
    EXPECT_EQ(result.exit_status, 1);
    for (const std::string& text : row.said)
      EXPECT_NE(result.err.find(text), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(kUnchanged), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(vault_bytes(), before);
  }
  const ProcessResult synced = tarnwick({"sync"});
  EXPECT_EQ(synced.exit_status, 0) << synced.err;
  EXPECT_NE(synced.out.find("Went out: 1 added, 0 updated, 0 deleted, 0 used\n  + 'Only here'"),
            std::string::npos)
      << synced.out;
}

// The modes in `dir` that others than the user may use: "path mode" for each, "" when none.
std::string open_modes(const std::filesystem::path& dir) {
  std::string found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const auto perms = entry.symlink_status().permissions();
    if ((perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all)) !=
        std::filesystem::perms::none) {
      found += entry.path().string() + " " + std::to_string(static_cast<int>(perms)) + "\n";
    }
  }
  return found;
}

// A folder remote's hooks are not run by the user's sync: a repository in a folder is a
// place where others may have put programs. Every hook of a push and a fetch is planted.
TEST_F(SyncCommandTest, FolderRemoteRunsNoHooks) {
  std::filesystem::create_directories(home_);
  const std::filesystem::path ran = dir_ / "a-hook-ran";
  for (const char* name : {"pre-receive", "update", "post-receive", "post-update",
                           "reference-transaction", "proc-receive", "push-to-checkout"}) {
    const std::filesystem::path hook = remote_ / "hooks" / name;
    write_file(hook, "#!/bin/sh\necho " + std::string(name) + " >>'" + ran.string() + "'\n");
    std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
  }
  ASSERT_EQ(tarnwick({"sync", "init", remote_.string()}).exit_status, 0);
  ASSERT_EQ(tarnwick({"add", "-t", "Pushed", "-c", "echo pushed"}).exit_status, 0);
  const ProcessResult synced = tarnwick({"sync"});
  EXPECT_EQ(synced.exit_status, 0) << synced.err;
  EXPECT_NE(synced.out.find("+ 'Pushed'"), std::string::npos) << synced.out;
  EXPECT_FALSE(std::filesystem::exists(ran)) << read_file(ran);
  // The push arrived all the same.
  const ProcessResult shown = git({"--git-dir", remote_.string(), "log", "--oneline", "main"});
  EXPECT_EQ(shown.exit_status, 0);
  EXPECT_NE(shown.out, "");
}

// A folder remote that others may change is refused by init and by sync, which say why and
// leave everything as it was.
TEST_F(SyncCommandTest, SharedFolderRemoteIsRefused) {
  std::filesystem::create_directories(home_);
  const std::filesystem::path team = dir_ / "team";
  std::filesystem::create_directories(team);
  const std::string why =
      " is writable by group or others; a folder used as a remote must be yours and writable by "
      "you alone\nThe local vault is unchanged.\n";
  for (const auto mode : {std::filesystem::perms::all,
                          std::filesystem::perms::owner_all | std::filesystem::perms::group_all}) {
    std::filesystem::permissions(team, mode);
    const ProcessResult init = tarnwick({"sync", "init", team.string()});
    EXPECT_EQ(init.exit_status, 1);
    EXPECT_EQ(init.err, "ERROR: the folder remote " + team.string() + why);
    EXPECT_TRUE(std::filesystem::is_empty(team));
    EXPECT_EQ(tarnwick({"sync", "status"}).out,
              "Sync is not set up. Set it up with: tarnwick-snippet sync init <REMOTE>\n");
  }
  // Set up on a private folder that others were later given the right to change.
  ASSERT_EQ(tarnwick({"sync", "init", remote_.string()}).exit_status, 0);
  ASSERT_EQ(tarnwick({"add", "-t", "Kept", "-c", "echo kept"}).exit_status, 0);
  const std::string before = vault_bytes();
  std::filesystem::permissions(remote_, std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
  const ProcessResult synced = tarnwick({"sync"});
  EXPECT_EQ(synced.exit_status, 1);
  EXPECT_EQ(synced.err, "ERROR: the folder remote " + remote_.string() + why);
  EXPECT_EQ(vault_bytes(), before);
}

// An empty folder made a remote holds only what the user may read (directories 0700, files
// 0600), after init and after later pushes; an init that fails leaves the folder empty and
// nothing set up.
TEST_F(SyncCommandTest, NewFolderRemoteIsPrivateAndAFailedInitRemovesIt) {
  std::filesystem::create_directories(home_);
  const std::filesystem::path team = dir_ / "team";
  std::filesystem::create_directories(team);
  std::filesystem::permissions(team, std::filesystem::perms::owner_all);
  // A git that refuses to push: init fails after it made the repository.
  const std::filesystem::path bin = dir_ / "bin";
  write_file(bin / "git",
             "#!/bin/sh\nreal=$(PATH=${PATH#*:} command -v git)\n"
             "for a; do [ \"$a\" = push ] && { echo 'no pushing' >&2; exit 1; }; done\n"
             "exec \"$real\" \"$@\"\n");
  std::filesystem::permissions(bin / "git", std::filesystem::perms::owner_all);
  std::vector<std::string> no_push = testing::base_env(home_);
  no_push[0] = "PATH=" + bin.string() + ":" + no_push[0].substr(5);
  const ProcessResult failed = tarnwick({"sync", "init", team.string()}, no_push);
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_NE(failed.err.find("no pushing"), std::string::npos) << failed.err;
  EXPECT_TRUE(std::filesystem::is_empty(team));
  EXPECT_FALSE(std::filesystem::exists(home_ / ".tarnwick_snippet_studio" / "sync" / "clone"));

  const ProcessResult init = tarnwick({"sync", "init", team.string()});
  ASSERT_EQ(init.exit_status, 0) << init.err;
  ASSERT_EQ(tarnwick({"add", "-t", "Later", "-c", "echo later"}).exit_status, 0);
  ASSERT_EQ(tarnwick({"sync"}).exit_status, 0);
  EXPECT_FALSE(std::filesystem::is_empty(team));
  EXPECT_EQ(open_modes(team), "");
}

// No credential in a remote's address is shown, in init's error, in sync's and in status:
// a token in the user's place, a user and password, a token in the query, an ssh user.
TEST_F(SyncCommandTest, CredentialsInTheRemoteAreNeverShown) {
  std::filesystem::create_directories(home_);
  const struct {
    std::string url;
    std::string shown;
  } rows[] = {
      {"https://T0KEN@127.0.0.1:9/me/vault.git", "https://***@127.0.0.1:9/me/vault.git"},
      {"https://me:T0KEN@127.0.0.1:9/vault.git", "https://***@127.0.0.1:9/vault.git"},
      {"https://127.0.0.1:9/vault.git?access_token=T0KEN",
       "https://127.0.0.1:9/vault.git?access_token=***"},
      {"ssh://T0KEN@127.0.0.1:9/vault.git", "ssh://***@127.0.0.1:9/vault.git"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    const ProcessResult init = tarnwick({"sync", "init", row.url});
    EXPECT_EQ(init.exit_status, 1);
    EXPECT_EQ(init.err.find("T0KEN"), std::string::npos) << init.err;
    EXPECT_NE(init.err.find(row.shown), std::string::npos) << init.err;
  }
  // Set up, then pointed at an address with credentials: status and sync hide them.
  ASSERT_EQ(tarnwick({"sync", "init", remote_.string()}).exit_status, 0);
  const std::filesystem::path clone = home_ / ".tarnwick_snippet_studio" / "sync" / "clone";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    ASSERT_EQ(git({"-C", clone.string(), "remote", "set-url", "origin", row.url}).exit_status, 0);
    const ProcessResult status = tarnwick({"sync", "status"});
    EXPECT_EQ(status.out.find("T0KEN"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("Remote: " + row.shown), std::string::npos) << status.out;
    const ProcessResult synced = tarnwick({"sync"});
    EXPECT_EQ(synced.exit_status, 1);
    EXPECT_EQ(synced.err.find("T0KEN"), std::string::npos) << synced.err;
    EXPECT_NE(synced.err.find(row.shown), std::string::npos) << synced.err;
  }
}

// The use count of the snippet `id` in the vault text `vault`.
std::uint64_t uses_of(const std::string& vault, const std::string& id) {
  // Finds the id and takes the first usage count after it, so it depends on the id being written
  // before the count within a snippet and on the spacing of the pretty form. An unknown id gives
  // 0, the same as a snippet without uses.
  const std::size_t at = vault.find("\"id\": \"" + id + "\"");
  if (at == std::string::npos) return 0;
  const std::string key = "\"usage_count\": ";
  const std::size_t count = vault.find(key, at);
  // The substring runs to the end of the vault, but stoull stops at the first character that is
  // not a digit: "12,\n..." gives 12.
  return std::stoull(vault.substr(count + key.size()));
}

// How often `needle` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  // The search resumes behind each match, so matches do not overlap: "aa" occurs twice in "aaaa".
  // The needle must not be empty, or the search would stay in place.
  std::size_t found = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++found;
  }
  return found;
}

// A sync killed at each step between its merge and its end (a test build stops dead where
// TARNWICK_SYNC_STOP_AT says): the next sync, or status, finishes it or drops it, and every
// use and snippet of both machines counts exactly once, uses made here after the crash
// included.
TEST_F(SyncCommandTest, SyncKilledAtAnyStepCountsEverythingOnce) {
#ifdef NDEBUG
  GTEST_SKIP() << "an optimised build has no stop points (TARNWICK_SYNC_STOP_AT)";
#endif
  struct Row {
    const char* step;
    bool pushed;       // The killed sync's push reached the remote.
    bool use_after;    // This machine records a use between the crash and the next sync.
    bool with_status;  // `sync status` runs first, and finishes the sync itself.
  };
  // Killed inside the local save, the vault is told saved from unsaved by whether it is
  // still as it was just before; a change made before the next sync would blur that.
  const Row rows[] = {
      {"before-push", false, true, false}, {"after-push", true, true, false},
      {"after-push", true, false, true},   {"before-save", true, false, false},
      {"after-save", true, true, false},   {"after-save", true, true, true},
      {"base-renamed", true, true, false}, {"after-base", true, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.step) + (row.with_status ? " (status first)" : ""));
    const TempDir dir;
    const std::filesystem::path remote = dir / "remote.git";
    const std::filesystem::path here = dir / "here";
    const std::filesystem::path there = dir / "there";
    std::filesystem::create_directories(here);
    std::filesystem::create_directories(there);
    ASSERT_EQ(git({"-c", "init.defaultBranch=main", "init", "--quiet", "--bare", remote.string()})
                  .exit_status,
              0);
    const std::vector<std::string> here_env = testing::base_env(here);
    const std::vector<std::string> there_env = testing::base_env(there);
    std::vector<std::string> stopping_env = here_env;
    stopping_env.push_back(std::string("TARNWICK_SYNC_STOP_AT=") + row.step);
    // The vault as its engine counts it: uses not yet folded into the file included.
    auto vault = [](const std::filesystem::path& home) {
      engine::SnippetEngine engine(home / ".tarnwick_snippet_studio" / "vault.json");
      EXPECT_TRUE(engine.load().ok());
      return engine::encode_vault(engine.snippets_in_vault_order());
    };
    ASSERT_EQ(tarnwick({"sync", "init", remote.string()}, here_env).exit_status, 0);
    ASSERT_EQ(tarnwick({"sync", "init", remote.string()}, there_env).exit_status, 0);
    const std::uint64_t before = uses_of(vault(here), "seed-git-undo");
    ASSERT_EQ(tarnwick({"add", "-t", "From here", "-c", "echo here"}, here_env).exit_status, 0);
    ASSERT_EQ(
        tarnwick({"edit", "seed-py-retry", "--title", "Retry, edited here"}, here_env).exit_status,
        0);
    for (int use = 0; use < 2; ++use) {
      ASSERT_EQ(tarnwick({"render", "seed-git-undo"}, here_env).exit_status, 0);
    }
    ASSERT_EQ(tarnwick({"add", "-t", "From there", "-c", "echo there"}, there_env).exit_status, 0);
    for (int use = 0; use < 3; ++use) {
      ASSERT_EQ(tarnwick({"render", "seed-git-undo"}, there_env).exit_status, 0);
    }
    ASSERT_EQ(tarnwick({"sync"}, there_env).exit_status, 0);

    const std::string remote_before = git({"--git-dir", remote.string(), "rev-parse", "main"}).out;
    const ProcessResult killed = tarnwick({"sync"}, stopping_env);
    ASSERT_EQ(killed.signal, SIGKILL) << killed.out << killed.err;
    EXPECT_EQ(git({"--git-dir", remote.string(), "rev-parse", "main"}).out != remote_before,
              row.pushed);
    // The base for the next sync is written during the push and put in place after the save.
    const std::filesystem::path next_base =
        here / ".tarnwick_snippet_studio" / "sync" / "synced-vault.next.json";
    EXPECT_EQ(std::filesystem::exists(next_base), std::string_view(row.step) == "after-push" ||
                                                      std::string_view(row.step) == "before-save" ||
                                                      std::string_view(row.step) == "after-save");
    std::uint64_t expected = before + 2 + 3;
    if (row.use_after) {
      ASSERT_EQ(tarnwick({"render", "seed-git-undo"}, here_env).exit_status, 0);
      ++expected;
    }
    if (row.with_status) {
      const ProcessResult status = tarnwick({"sync", "status"}, here_env);
      EXPECT_EQ(status.exit_status, 0) << status.err;
      EXPECT_EQ(status.out.find("interrupted"), std::string::npos) << status.out;
      const std::string unpushed = row.use_after ? "Not yet pushed: 0 added, 0 updated, 0 "
                                                   "deleted, 1 used\n"
                                                 : "Not yet pushed: nothing\n";
      EXPECT_NE(status.out.find(unpushed), std::string::npos) << status.out;
    }
    const ProcessResult resumed = tarnwick({"sync"}, here_env);
    ASSERT_EQ(resumed.exit_status, 0) << resumed.err;
    EXPECT_EQ(resumed.out.find("An earlier sync had stopped after its push; it was finished "
                               "first.\n") != std::string::npos,
              row.pushed && !row.with_status)
        << resumed.out;
    ASSERT_EQ(tarnwick({"sync"}, there_env).exit_status, 0);
    const std::string here_vault = vault(here);
    EXPECT_EQ(vault(there), here_vault);
    EXPECT_EQ(uses_of(here_vault, "seed-git-undo"), expected);
    for (const char* title : {"From here", "From there", "Retry, edited here"}) {
      EXPECT_EQ(occurrences(here_vault, std::string("\"title\": \"") + title + "\""), 1u) << title;
    }
    EXPECT_EQ(occurrences(here_vault, "(conflict copy)"), 0u);
    EXPECT_EQ(read_file(here / ".tarnwick_snippet_studio" / "sync" / "pending-sync"), "");
    EXPECT_FALSE(std::filesystem::exists(next_base));
  }
}

// A sync killed after its push, with the remote out of reach: status says that the sync is
// not finished yet and leaves the vault alone; the next sync that reaches the remote
// finishes it.
TEST_F(SyncCommandTest, InterruptedSyncWaitsForTheRemote) {
#ifdef NDEBUG
  GTEST_SKIP() << "an optimised build has no stop points (TARNWICK_SYNC_STOP_AT)";
#endif
  ASSERT_NO_FATAL_FAILURE(kill_a_sync_after_its_push());
  const std::string before = vault_bytes();
  const std::filesystem::path moved = dir_ / "moved.git";
  std::filesystem::rename(remote_, moved);
  const ProcessResult status = tarnwick({"sync", "status"});
  EXPECT_EQ(status.exit_status, 0) << status.err;
  EXPECT_NE(status.out.find("A sync was interrupted and could not be finished now; the next "
                            "sync finishes it.\n"),
            std::string::npos)
      << status.out;
  EXPECT_EQ(vault_bytes(), before);
  const ProcessResult away = tarnwick({"sync"});
  EXPECT_EQ(away.exit_status, 1);
  EXPECT_NE(away.err.find(kUnchanged), std::string::npos) << away.err;
  std::filesystem::rename(moved, remote_);
  const ProcessResult synced = tarnwick({"sync"});
  EXPECT_EQ(synced.exit_status, 0) << synced.err;
  EXPECT_EQ(synced.out,
            "Already in sync with " + remote_.string() +
                ".\nAn earlier sync had stopped after its push; it was finished first.\n");
  const ProcessResult after = tarnwick({"sync", "status"});
  EXPECT_NE(after.out.find("Not yet pushed: nothing\n"), std::string::npos) << after.out;
}

// A sync killed after its push that an earlier version recorded (every vault whole in the
// record) is finished like one of today's: the snapshot and the merge come from the record,
// and the edit counts once.
TEST_F(SyncCommandTest, InterruptedSyncRecordedWholeIsFinished) {
#ifdef NDEBUG
  GTEST_SKIP() << "an optimised build has no stop points (TARNWICK_SYNC_STOP_AT)";
#endif
  ASSERT_NO_FATAL_FAILURE(kill_a_sync_after_its_push());
  const std::filesystem::path record = home_ / ".tarnwick_snippet_studio" / "sync" / "pending-sync";
  const std::string today = read_file(record);
  ASSERT_TRUE(today.starts_with("tarnwick-snippet pending sync 2\ncommit ")) << today;
  const std::string commit = today.substr(today.find(' ', 30) + 1, 40);
  const std::string snapshot = vault_bytes();
  std::string merged = git({"--git-dir", remote_.string(), "show", commit + ":vault.json"}).out;
  ASSERT_NE(merged.find("Only here"), std::string::npos);
  write_file(record, "tarnwick-snippet pending sync 1\ncommit " + commit + "\nsnapshot " +
                         std::to_string(snapshot.size()) + "\n" + snapshot + "\nmerged " +
                         std::to_string(merged.size()) + "\n" + merged + "\n");
  const ProcessResult synced = tarnwick({"sync"});
  EXPECT_EQ(synced.exit_status, 0) << synced.err;
  EXPECT_EQ(synced.out,
            "Already in sync with " + remote_.string() +
                ".\nAn earlier sync had stopped after its push; it was finished first.\n");
  EXPECT_EQ(vault_bytes(), merged);
  EXPECT_EQ(read_file(record), "");
  const ProcessResult after = tarnwick({"sync", "status"});
  EXPECT_NE(after.out.find("Not yet pushed: nothing\n"), std::string::npos) << after.out;
}

// Another machine pushes between this one's fetch and push (a pre-push hook in the clone
// runs its sync): the push is turned down, and the sync fetches, merges and pushes again.
TEST_F(SyncCommandTest, PushThatLostARaceMergesAgain) {
  const std::filesystem::path other_home = dir_ / "other";
  std::filesystem::create_directories(home_);
  std::filesystem::create_directories(other_home);
  std::vector<std::string> other_env = testing::base_env(other_home);
  ASSERT_EQ(tarnwick({"sync", "init", remote_.string()}).exit_status, 0);
  ASSERT_EQ(tarnwick({"sync", "init", remote_.string()}, other_env).exit_status, 0);
  ASSERT_EQ(tarnwick({"add", "-t", "From here", "-c", "echo here"}).exit_status, 0);
  ASSERT_EQ(tarnwick({"add", "-t", "From there", "-c", "echo there"}, other_env).exit_status, 0);
  const std::filesystem::path marker = dir_ / "raced";
  // Git runs pre-push in the pushing repository before it sends anything. By then this sync has
  // fetched and merged, so a push made by the hook makes that merge outdated.
  const std::filesystem::path hook =
      home_ / ".tarnwick_snippet_studio" / "sync" / "clone" / ".git" / "hooks" / "pre-push";
  // The marker file limits the race to one round: the first run creates it and syncs the other
  // machine, and the retry finds it and exits at once. HOME is replaced so that the inner sync
  // uses the other machine's vault and clone, where this hook is not installed.
  write_file(hook, "#!/bin/sh\n[ -e '" + marker.string() + "' ] && exit 0\ntouch '" +
                       marker.string() + "'\nHOME='" + other_home.string() + "' '" +
                       testing::binary_path().string() + "' sync >/dev/null\n");
  std::filesystem::permissions(hook, std::filesystem::perms::owner_all);

  const ProcessResult synced = tarnwick({"sync"});
  EXPECT_EQ(synced.exit_status, 0) << synced.err;
  EXPECT_NE(synced.out.find("Came in: 1 added, 0 updated, 0 deleted, 0 used\n"
                            "  + 'From there'"),
            std::string::npos)
      << synced.out;
  EXPECT_NE(synced.out.find("Another machine pushed meanwhile; merged again (2 attempts).\n"),
            std::string::npos)
      << synced.out;
  // The other machine pushed before the final merge existed, so it has to fetch that before the
  // vaults can match.
  ASSERT_EQ(tarnwick({"sync"}, other_env).exit_status, 0);
  EXPECT_EQ(read_file(other_home / ".tarnwick_snippet_studio" / "vault.json"), vault_bytes());
}

// A change made here while the sync pushes (a pre-push hook in the clone adds a snippet) is
// kept beside what came in, and counts as not yet pushed.
TEST_F(SyncCommandTest, ChangeMadeDuringTheSyncIsKept) {
  const std::filesystem::path other_home = dir_ / "other";
  std::filesystem::create_directories(home_);
  std::filesystem::create_directories(other_home);
  std::vector<std::string> other_env = testing::base_env(other_home);
  ASSERT_EQ(tarnwick({"sync", "init", remote_.string()}).exit_status, 0);
  ASSERT_EQ(tarnwick({"sync", "init", remote_.string()}, other_env).exit_status, 0);
  ASSERT_EQ(tarnwick({"add", "-t", "From there", "-c", "echo there"}, other_env).exit_status, 0);
  ASSERT_EQ(tarnwick({"sync"}, other_env).exit_status, 0);
  // Gives the sync something to push. Without it the merge would equal what the remote holds, no
  // push would be made and the hook would not run.
  ASSERT_EQ(tarnwick({"add", "-t", "Before the sync", "-c", "echo 1"}).exit_status, 0);
  const std::filesystem::path hook =
      home_ / ".tarnwick_snippet_studio" / "sync" / "clone" / ".git" / "hooks" / "pre-push";
  // Runs the program on the same home in the middle of the sync. The push waits for its hook, so
  // an add that waited for the running sync to end would block both.
  write_file(hook, "#!/bin/sh\nHOME='" + home_.string() + "' '" + testing::binary_path().string() +
                       "' add -t 'During the sync' -c 'echo 2' >/dev/null\n");
  std::filesystem::permissions(hook, std::filesystem::perms::owner_all);

  const ProcessResult synced = tarnwick({"sync"});
  EXPECT_EQ(synced.exit_status, 0) << synced.err;
  EXPECT_NE(synced.out.find("The vault changed here while it synced; those changes are kept, "
                            "and the next sync sends them.\n"),
            std::string::npos)
      << synced.out;
  std::filesystem::remove(hook);
  const std::string vault = vault_bytes();
  for (const char* title : {"From there", "Before the sync", "During the sync"}) {
    EXPECT_NE(vault.find(std::string("\"title\": \"") + title + "\""), std::string::npos) << title;
  }
  // Only the snippet added by the hook counts as unpushed: "Before the sync" went out with the
  // push and "From there" came in, so both belong to the vault as last synced.
  const ProcessResult status = tarnwick({"sync", "status"});
  EXPECT_NE(status.out.find("Not yet pushed: 1 added, 0 updated, 0 deleted, 0 used\n"
                            "  + 'During the sync'"),
            std::string::npos)
      << status.out;
}

// A remote that holds more than the vault (a README) keeps it: the vault is merged with the
// local one, and only vault.json changes.
TEST_F(SyncCommandTest, OtherFilesOfTheRemoteStay) {
  const std::filesystem::path work = dir_ / "work";
  ASSERT_EQ(git({"clone", "--quiet", remote_.string(), work.string()}).exit_status, 0);
  write_file(work / "README.md", "My snippets\n");
  ASSERT_EQ(git({"-C", work.string(), "add", "README.md"}).exit_status, 0);
  // The identity is given on the command line because git refuses to commit without one, and the
  // test environment may have none.
  ASSERT_EQ(git({"-C", work.string(), "-c", "user.name=Me", "-c", "user.email=me@example.org",
                 "commit", "--quiet", "-m", "readme"})
                .exit_status,
            0);
  ASSERT_EQ(git({"-C", work.string(), "push", "--quiet", "origin", "HEAD"}).exit_status, 0);
  // Reads the branch from the remote, since git's default name depends on its configuration. "ref:
  // refs/heads/main\n" becomes "main\n" here, and the uses below cut off the newline.
  const std::string branch = read_file(remote_ / "HEAD").substr(16);  // "ref: refs/heads/".

  std::filesystem::create_directories(home_);
  const ProcessResult init = tarnwick({"sync", "init", remote_.string()});
  ASSERT_EQ(init.exit_status, 0) << init.err;
  const ProcessResult tree = git({"--git-dir", remote_.string(), "ls-tree", "--name-only",
                                  branch.substr(0, branch.size() - 1)});
  // Git lists a tree in byte order, so the uppercase name comes first.
  EXPECT_EQ(tree.out, "README.md\nvault.json\n");
  const ProcessResult pushed = git(
      {"--git-dir", remote_.string(), "show", branch.substr(0, branch.size() - 1) + ":vault.json"});
  EXPECT_EQ(pushed.out, vault_bytes());
}

// The commit a sync makes is the user's as git would make it: their git environment first,
// then their configuration, then this program's name; the clone's branch follows it.
TEST_F(SyncCommandTest, CommitIsTheUsersAsGitWouldMakeIt) {
  struct Row {
    const char* name;
    const char* config;             // The user's ~/.gitconfig.
    std::vector<std::string> vars;  // Set for the sync.
    const char* author;
    const char* committer;
  };
  const Row rows[] = {
      {"nothing configured",
       "",
       {},
       "tarnwick-snippet <tarnwick-snippet@localhost>",
       "tarnwick-snippet <tarnwick-snippet@localhost>"},
      {"configured",
       "[user]\n\tname = Me\n\temail = me@example.org\n",
       {},
       "Me <me@example.org>",
       "Me <me@example.org>"},
      {"author and committer configured apart",
       "[user]\n\tname = Me\n\temail = me@example.org\n[author]\n\tname = Writer\n",
       {},
       "Writer <me@example.org>",
       "Me <me@example.org>"},
      {"git's environment",
       "[user]\n\tname = Me\n\temail = me@example.org\n",
       {"GIT_AUTHOR_NAME=Env Author", "GIT_AUTHOR_EMAIL=author@example.org"},
       "Env Author <author@example.org>",
       "Me <me@example.org>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TempDir dir;
    const std::filesystem::path home = dir.path() / "home";
    const std::filesystem::path remote = dir.path() / "remote.git";
    std::filesystem::create_directories(home);
    ASSERT_EQ(git({"-c", "init.defaultBranch=main", "init", "--quiet", "--bare", remote.string()})
                  .exit_status,
              0);
    write_file(home / ".gitconfig", row.config);
    std::vector<std::string> env = testing::base_env(home);
    env.insert(env.end(), row.vars.begin(), row.vars.end());
    const ProcessResult init = tarnwick({"sync", "init", remote.string()}, env);
    ASSERT_EQ(init.exit_status, 0) << init.err;
    const ProcessResult made = git({"--git-dir", remote.string(), "cat-file", "commit", "main"});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    EXPECT_NE(made.out.find(std::string("\nauthor ") + row.author + " "), std::string::npos)
        << made.out;
    EXPECT_NE(made.out.find(std::string("\ncommitter ") + row.committer + " "), std::string::npos)
        << made.out;
    const ProcessResult tip = git({"--git-dir", remote.string(), "rev-parse", "main"});
    const ProcessResult here =
        git({"--git-dir", (home / ".tarnwick_snippet_studio" / "sync" / "clone" / ".git").string(),
             "rev-parse", "main"});
    EXPECT_EQ(here.out, tip.out);
  }
}

// A remote vault past the size limit is refused from the size git lists, before it is read,
// and nothing here changes.
TEST_F(SyncCommandTest, OversizedRemoteVaultIsRefusedUnread) {
  // The commit is made in the remote itself, stored without compression: quick to write and
  // to fetch.
  const std::filesystem::path big = dir_ / "big.json";
  write_file(big, "[]");
  std::filesystem::resize_file(big, platform::kMaxReadBytes + 1);
  const std::string git_dir = "--git-dir=" + remote_.string();
  ASSERT_EQ(git({git_dir, "config", "core.compression", "0"}).exit_status, 0);
  const ProcessResult blob = git({git_dir, "hash-object", "-w", big.string()});
  ASSERT_EQ(blob.exit_status, 0) << blob.err;
  std::filesystem::remove(big);
  testing::ProcessOptions listing;
  listing.argv = {"/usr/bin/env", "git", git_dir, "mktree"};
  listing.env = testing::base_env(dir_.path());
  listing.stdin_data = "100644 blob " + blob.out.substr(0, blob.out.find('\n')) + "\tvault.json\n";
  const ProcessResult tree = testing::run_process(listing);
  ASSERT_EQ(tree.exit_status, 0) << tree.err;
  const ProcessResult commit =
      git({git_dir, "-c", "user.name=Me", "-c", "user.email=me@example.org", "commit-tree",
           tree.out.substr(0, tree.out.find('\n')), "-m", "huge"});
  ASSERT_EQ(commit.exit_status, 0) << commit.err;
  const std::string head = read_file(remote_ / "HEAD");  // "ref: refs/heads/<branch>\n"
  ASSERT_EQ(git({git_dir, "update-ref", head.substr(5, head.size() - 6),
                 commit.out.substr(0, commit.out.find('\n'))})
                .exit_status,
            0);

  std::filesystem::create_directories(home_);
  ASSERT_EQ(tarnwick({"status"}).exit_status, 0);
  const std::string before = vault_bytes();
  const ProcessResult init = tarnwick({"sync", "init", remote_.string()});
  EXPECT_EQ(init.exit_status, 1);
  EXPECT_NE(init.err.find("vault.json: the file is larger than the limit of 256 MiB"),
            std::string::npos)
      << init.err;
  EXPECT_EQ(vault_bytes(), before);
}

// A vault that could not be read is replaced by the seed set at load; sync does not take
// that for the deletion of every snippet: the vault is rebuilt from the last sync and the
// remote, and the remote keeps what it had.
TEST_F(SyncCommandTest, UnreadableVaultIsRebuiltNotSyncedAsDeletions) {
  std::filesystem::create_directories(home_);
  ASSERT_EQ(tarnwick({"sync", "init", remote_.string()}).exit_status, 0);
  ASSERT_EQ(tarnwick({"add", "-t", "Precious", "-c", "echo keep"}).exit_status, 0);
  ASSERT_EQ(tarnwick({"sync"}).exit_status, 0);
  const std::string synced = vault_bytes();
  const ProcessResult before = git({"--git-dir", remote_.string(), "log", "--all", "--oneline"});
  write_file(home_ / ".tarnwick_snippet_studio" / "vault.json", "[{\"torn");
  const ProcessResult status = tarnwick({"sync", "status"});
  EXPECT_NE(status.out.find("Not yet pushed: nothing\nThe vault holds only the example "
                            "snippets; the next sync rebuilds it from the last sync and the "
                            "remote.\n"),
            std::string::npos)
      << status.out;
  const ProcessResult result = tarnwick({"sync"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_NE(result.out.find("The vault held only the example snippets (it was missing or could "
                            "not be read); it was rebuilt from the last sync and the remote.\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(vault_bytes(), synced);
  EXPECT_EQ(git({"--git-dir", remote_.string(), "log", "--all", "--oneline"}).out, before.out);
}

// A sync starts git while the vault loads: what the load says is still said first, and a
// vault that cannot be read at all is the one error, with nothing pushed.
TEST_F(SyncCommandTest, VaultThatLoadsBesideGitIsReportedAsBefore) {
  std::filesystem::create_directories(home_);
  ASSERT_EQ(tarnwick({"sync", "init", remote_.string()}).exit_status, 0);
  ASSERT_EQ(tarnwick({"add", "-t", "Precious", "-c", "echo keep"}).exit_status, 0);
  ASSERT_EQ(tarnwick({"sync"}).exit_status, 0);
  const std::filesystem::path vault = home_ / ".tarnwick_snippet_studio" / "vault.json";
  const std::string synced = vault_bytes();
  struct Row {
    const char* name;
    std::function<void()> spoil;
    int exit_status;
    std::string err_starts;
  };
  const Row rows[] = {
      {"a torn vault is set aside, said so, and rebuilt", [&] { write_file(vault, "[{\"torn"); }, 0,
       "WARNING: the vault file could not be read; it was kept as " + vault.string() + ".refused-"},
      {"a vault that is a folder stops the sync",
       [&] {
         std::filesystem::remove(vault);
         std::filesystem::create_directory(vault);
       },
       1, "ERROR: could not read the vault: " + vault.string() + ": Is a directory\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ProcessResult before = git({"--git-dir", remote_.string(), "log", "--all", "--oneline"});
    row.spoil();
    const ProcessResult result = tarnwick({"sync"});
    EXPECT_EQ(result.exit_status, row.exit_status) << result.err;
    EXPECT_EQ(result.err.substr(0, row.err_starts.size()), row.err_starts) << result.err;
    if (row.exit_status != 0) {
      EXPECT_EQ(result.err, row.err_starts);
      EXPECT_EQ(result.out, "");
    }
    EXPECT_EQ(git({"--git-dir", remote_.string(), "log", "--all", "--oneline"}).out, before.out);
    std::filesystem::remove_all(vault);
    write_file(vault, synced);
  }
}

// A vault that holds the examples because the user deleted their own snippet (or undid a
// sync) syncs that as any change; only a vault the engine reseeded is rebuilt.
TEST_F(SyncCommandTest, SeedsOnlyVaultOfTheUsersOwnMakingSyncsAsAChange) {
  std::filesystem::create_directories(home_);
  ASSERT_EQ(tarnwick({"sync", "init", remote_.string()}).exit_status, 0);
  ASSERT_EQ(tarnwick({"add", "-t", "Mine", "-c", "echo mine"}).exit_status, 0);
  ASSERT_EQ(tarnwick({"sync"}).exit_status, 0);
  ASSERT_EQ(tarnwick({"undo"}).exit_status, 0);  // The vault is the five examples again.
  const std::string examples = vault_bytes();
  const ProcessResult result = tarnwick({"sync"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out.find("rebuilt"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Went out: 0 added, 0 updated, 1 deleted"), std::string::npos)
      << result.out;
  EXPECT_EQ(vault_bytes(), examples);
  EXPECT_EQ(git({"--git-dir", remote_.string(), "show", "main:vault.json"}).out, examples);
  // Lost for real (the file is gone): the engine's record of the reseeding tells sync.
  ASSERT_EQ(tarnwick({"add", "-t", "Precious", "-c", "echo keep"}).exit_status, 0);
  ASSERT_EQ(tarnwick({"sync"}).exit_status, 0);
  const std::string synced = vault_bytes();
  std::filesystem::remove(home_ / ".tarnwick_snippet_studio" / "vault.json");
  const ProcessResult rebuilt = tarnwick({"sync"});
  EXPECT_EQ(rebuilt.exit_status, 0) << rebuilt.err;
  EXPECT_NE(rebuilt.out.find("it was rebuilt from the last sync and the remote"), std::string::npos)
      << rebuilt.out;
  EXPECT_EQ(vault_bytes(), synced);
}

// The remotes that git itself makes: a bare one whose HEAD names another branch than ours
// (a clone of it then checks out the vault), a shallow one, and a relative HOME.
TEST_F(SyncCommandTest, RemotesOfEveryKindGitMakes) {
  std::filesystem::create_directories(home_);
  const std::filesystem::path master = dir_ / "master.git";
  ASSERT_EQ(git({"-c", "init.defaultBranch=trunk", "init", "--quiet", "--bare", master.string()})
                .exit_status,
            0);
  ASSERT_EQ(tarnwick({"sync", "init", master.string()}).exit_status, 0);
  ASSERT_EQ(tarnwick({"add", "-t", "Second", "-c", "echo 2"}).exit_status, 0);
  ASSERT_EQ(tarnwick({"sync"}).exit_status, 0);
  const ProcessResult cloned = git({"clone", "--quiet", master.string(), (dir_ / "look").string()});
  ASSERT_EQ(cloned.exit_status, 0) << cloned.err;
  EXPECT_EQ(cloned.err.find("nonexistent"), std::string::npos) << cloned.err;
  EXPECT_EQ(read_file(dir_ / "look" / "vault.json"), vault_bytes());

  // A shallow copy of that remote, synced from a second machine, then a change sent back.
  const std::filesystem::path shallow = dir_ / "shallow.git";
  ASSERT_EQ(git({"clone", "--quiet", "--bare", "--depth", "1", "file://" + master.string(),
                 shallow.string()})
                .exit_status,
            0);
  ASSERT_TRUE(std::filesystem::exists(shallow / "shallow"));
  const std::filesystem::path other = dir_ / "other";
  std::filesystem::create_directories(other);
  const ProcessResult init = tarnwick({"sync", "init", shallow.string()}, testing::base_env(other));
  ASSERT_EQ(init.exit_status, 0) << init.err;
  ASSERT_EQ(tarnwick({"add", "-t", "Third", "-c", "echo 3"}, testing::base_env(other)).exit_status,
            0);
  const ProcessResult again = tarnwick({"sync"}, testing::base_env(other));
  EXPECT_EQ(again.exit_status, 0) << again.err;
  EXPECT_NE(again.out.find("Went out: 1 added"), std::string::npos) << again.out;

  // A relative HOME: the data directory and the clone are found from where sync runs git.
  std::filesystem::create_directories(dir_ / "rel");
  testing::ProcessOptions options;
  options.argv = {testing::binary_path().string(), "sync", "init", master.string()};
  options.env = testing::base_env("rel");
  options.cwd = dir_.path();
  const ProcessResult relative = testing::run_process(options);
  EXPECT_EQ(relative.exit_status, 0) << relative.err;
  options.argv = {testing::binary_path().string(), "sync"};
  const ProcessResult relative_again = testing::run_process(options);
  EXPECT_EQ(relative_again.exit_status, 0) << relative_again.err;
  EXPECT_TRUE(std::filesystem::exists(dir_ / "rel" / ".tarnwick_snippet_studio" / "sync"));
}

// A remote vault that holds one id twice is neither merged nor pushed on.
TEST_F(SyncCommandTest, RemoteWithAnIdTwiceIsRefused) {
  std::filesystem::create_directories(home_);
  ASSERT_EQ(tarnwick({"sync", "init", remote_.string()}).exit_status, 0);
  const std::filesystem::path work = dir_ / "work";
  ASSERT_EQ(
      git({"clone", "--quiet", "--branch", "main", remote_.string(), work.string()}).exit_status,
      0);
  std::string text = read_file(work / "vault.json");
  text.replace(text.find("seed-git-undo"), 13, "seed-cors-headers");
  write_file(work / "vault.json", text);
  ASSERT_EQ(git({"-C", work.string(), "-c", "user.name=t", "-c", "user.email=t@t", "commit",
                 "--quiet", "-am", "twice"})
                .exit_status,
            0);
  ASSERT_EQ(git({"-C", work.string(), "push", "--quiet", "origin", "main"}).exit_status, 0);
  ASSERT_EQ(tarnwick({"add", "-t", "Local", "-c", "echo local"}).exit_status, 0);
  const std::string before = vault_bytes();
  const ProcessResult result = tarnwick({"sync"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.err.find("holds the id seed-cors-headers more than once"), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find(kUnchanged), std::string::npos) << result.err;
  EXPECT_EQ(vault_bytes(), before);
}

// An empty folder, named relative to the working directory, serves as the remote: it
// becomes a bare repository, and a second machine syncs through it by its full path.
TEST_F(SyncCommandTest, EmptyFolderBecomesTheRemote) {
  const std::filesystem::path other_home = dir_ / "other";
  std::filesystem::create_directories(home_);
  std::filesystem::create_directories(other_home);
  std::filesystem::create_directories(dir_ / "shared" / "vault");
  // Built by hand because tarnwick() sets no working directory, and the relative remote has to
  // resolve against dir_.
  testing::ProcessOptions options;
  options.argv = {testing::binary_path().string(), "sync", "init", "shared/vault/"};
  options.env = testing::base_env(home_);
  options.cwd = dir_.path();
  const ProcessResult init = testing::run_process(options);
  ASSERT_EQ(init.exit_status, 0) << init.err;
  const std::string folder = (dir_ / "shared" / "vault").string();
  // The first line must show the full path without the trailing slash, although the argument was
  // relative and had one.
  EXPECT_EQ(init.out.substr(0, init.out.find('\n')), "Synced with " + folder + ".");
  EXPECT_EQ(git({"--git-dir", folder, "rev-parse", "--is-bare-repository"}).out, "true\n");
  ASSERT_EQ(tarnwick({"add", "-t", "Shared", "-c", "echo shared"}).exit_status, 0);
  ASSERT_EQ(tarnwick({"sync"}).exit_status, 0);
  const ProcessResult second = tarnwick({"sync", "init", folder}, testing::base_env(other_home));
  ASSERT_EQ(second.exit_status, 0) << second.err;
  EXPECT_EQ(read_file(other_home / ".tarnwick_snippet_studio" / "vault.json"), vault_bytes());
}

// What sync says when it cannot start, and that a failed init sets nothing up.
TEST_F(SyncCommandTest, SyncThatCannotStartSaysWhy) {
  std::filesystem::create_directories(home_);
  // said is compared with the start of the error output, so a row can end where git's own wording
  // begins.
  struct Row {
    std::vector<std::string> args;
    std::string said;
  };
  // In the fourth row "--" ends the program's options, so the next argument arrives as the remote.
  // It begins with dashes, and git would read it as an option, so it must be refused.
  const Row rows[] = {
      {{"sync"}, "ERROR: sync is not set up; run: tarnwick-snippet sync init <REMOTE>\n"},
      {{"sync", "init"},
       "ERROR: sync init needs the remote: tarnwick-snippet sync init <REMOTE>\n"},
      {{"sync", "pull"},
       "ERROR: unknown sync action 'pull'; the actions are init <REMOTE> and status\n"},
      {{"sync", "init", "--", "--upload-pack=touch x"},
       "ERROR: '--upload-pack=touch x' is not a remote that git accepts\n" +
           std::string(kUnchanged) + "\n"},
      {{"sync", "init", (dir_ / "nothing-here.git").string()},
       "ERROR: could not reach " + (dir_ / "nothing-here.git").string() +
           ": git ls-remote failed: "},
  };
  ASSERT_EQ(tarnwick({"list"}).exit_status, 0);  // The seed set is written.
  const std::string before = vault_bytes();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.back());
    const ProcessResult result = tarnwick(row.args);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err.substr(0, row.said.size()), row.said) << result.err;
    // Asked after every row, this shows that a failed init left no setup behind for the next row
    // to find.
    const ProcessResult status = tarnwick({"sync", "status"});
    EXPECT_EQ(status.out,
              "Sync is not set up. Set it up with: tarnwick-snippet sync init <REMOTE>\n");
  }
  EXPECT_EQ(vault_bytes(), before);
}

// Status tells the remote, the last sync and what is not yet pushed, without the network.
TEST_F(SyncCommandTest, StatusShowsWhatIsNotYetPushed) {
  std::filesystem::create_directories(home_);
  ASSERT_EQ(tarnwick({"sync", "init", remote_.string()}).exit_status, 0);
  ASSERT_EQ(tarnwick({"delete", "seed-py-retry"}).exit_status, 0);
  ASSERT_EQ(tarnwick({"render", "seed-git-undo"}).exit_status, 0);
  // Moving the remote away proves that status works from local state alone.
  std::filesystem::rename(remote_, dir_ / "away.git");
  const ProcessResult status = tarnwick({"sync", "status"});
  EXPECT_EQ(status.exit_status, 0) << status.err;
  const std::string out = status.out;
  EXPECT_EQ(out.substr(0, out.find('\n') + 1), "Remote: " + remote_.string() + " (branch main)\n");
  // Matches the first two digits of the year in the timestamp, which holds for the years 2000 to
  // 2099.
  EXPECT_NE(out.find("\nLast sync: 20"), std::string::npos) << out;
  // The render counts as a use and not as an update, so the deleted snippet is the one listed
  // below the counts.
  EXPECT_NE(out.find("\nNot yet pushed: 0 added, 0 updated, 1 deleted, 1 used\n"
                     "  - 'Exponential Backoff HTTP Request with Jitter' (ID: seed-py-retry)\n"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace tarnwick::sync
