// The private clone that sync keeps, driven through the user's own git (so that their
// credentials, ssh configuration and proxies apply): fixed argument lists, no shell, never
// a prompt, and git's own error text when a step fails. Nothing here pushes with force.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.h"
#include "common/result.h"

namespace tarnwick::sync {

/// The name of the remote in the clone.
inline constexpr std::string_view kRemoteName = "origin";
/// The branch a remote without one gets.
inline constexpr std::string_view kDefaultBranch = "main";
/// The one file the remote holds.
inline constexpr std::string_view kVaultFileName = "vault.json";

/// What sync reads of the clone's configuration, in one look: the remote, the programs
/// that git runs to serve it, and who the user commits as.
struct CloneSettings {
  std::string remote_url;
  std::string upload_pack;   // remote.<name>.uploadpack; empty when unset.
  std::string receive_pack;  // remote.<name>.receivepack; empty when unset.
  /// The user's name and address for commits: author.* or committer.* over user.*; empty
  /// when unset (the program's own are used then).
  std::string author_name, author_email, committer_name, committer_email;
};

/// A file at the top of a commit, as git's object store holds it.
struct TreeFile {
  std::string object;
  std::uint64_t size = 0;
};

/// The remote's branch after a fetch, and what it holds.
struct FetchedBranch {
  std::optional<std::string> tip;              // Nothing when the remote does not have the branch.
  std::vector<std::optional<TreeFile>> files;  // Each file asked for, at the top of `tip`.
  std::optional<std::string> local;            // Where the clone's own branch points.
};

/// How a push ended that git itself could run.
enum class PushOutcome {
  kPushed,
  kBehind,  // The remote moved on since the fetch: fetch, merge and try again.
};

/// What goes to a run of git besides its arguments: its input (`input`, then the texts of
/// `after`, which the run does not copy) and the size of its output when known.
struct GitFeed {
  std::string input{};
  std::vector<std::string_view> after{};
  std::size_t expected_output = 0;
};

class GitClone {
 public:
  /// A clone whose work tree is `work_tree` (it may not exist yet).
  explicit GitClone(std::filesystem::path work_tree);

  const std::filesystem::path& work_tree() const { return work_tree_; }

  /// The remote is a folder on this machine, reached without a network: fetch and push
  /// then send objects whole, quickly compressed, instead of searching for deltas, which
  /// cost more time than the bytes they save (the folder's hooks stay ignored).
  void set_folder_remote(bool folder) { folder_remote_ = folder; }

  /// Fails with "sync needs git, and there is no git in PATH" when git cannot be found.
  static Result<void> check_installed();

  /// Makes the empty directory `dir` a bare repository, to serve as a remote; what git
  /// makes in it, then and on every push, is the user's alone (directories 0700, files
  /// 0600).
  static Result<void> create_bare(const std::filesystem::path& dir);

  /// Creates an empty repository at the work tree with `remote` as kRemoteName.
  Result<void> create(std::string_view remote) const;

  /// The remote's address as configured.
  Result<std::string> remote_url() const;

  /// The settings sync reads, with one run of git.
  Result<CloneSettings> settings() const;

  /// For a remote that is a folder on this machine: the git that serves it to this clone
  /// (receive-pack, upload-pack) runs with its hooks pointed nowhere, so that no program
  /// kept in that repository runs as the user.
  Result<void> ignore_remote_hooks() const;
  /// The same, writing only what `known` (the clone's settings) does not say already.
  Result<void> ignore_remote_hooks(const CloneSettings& known) const;

  /// The remote's default branch: the one its HEAD names, even in an empty remote (which a
  /// clone of it would check out), else kDefaultBranch; asks the remote.
  Result<std::string> remote_default_branch() const;

  /// The branch this clone syncs.
  Result<std::string> branch() const;
  Result<void> set_branch(std::string_view branch) const;

  /// Fetches the branch from the remote. Returns the remote's newest commit of it, or
  /// nothing when the remote does not have the branch.
  Result<std::optional<std::string>> fetch(std::string_view branch) const;

  /// fetch(), and then, with one more run of git, the files `names` at the top of the tip
  /// and where the clone's own branch points.
  Result<FetchedBranch> fetch_files(std::string_view branch,
                                    const std::vector<std::string_view>& names) const;

  /// The text of `file` (found by fetch_files), called `name` in messages; fails for a
  /// file larger than any text this program reads, before reading it.
  Result<std::string> file_text(const TreeFile& file, std::string_view name) const;

  /// Whether `commit` is `tip` or one of its ancestors: whether a commit made here reached
  /// the remote whose branch is at `tip`. A commit this clone does not hold is not.
  Result<bool> reached(std::string_view commit, std::string_view tip) const;

  /// The vault file in `commit`, or nothing when the commit has no such file.
  Result<std::optional<std::string>> vault_at(std::string_view commit) const;
  /// The file `name` at the top of `commit`, or nothing when the commit has no such file.
  Result<std::optional<std::string>> file_at(std::string_view commit, std::string_view name) const;

  /// Makes a commit of `vault_text` as `file_name` on top of `parent` when given (any other
  /// files of the parent's stay as they are; a file named `replaced`, when given, leaves the
  /// tree: the clear vault that a sealed one takes the place of), with one run of git, and
  /// points the clone's branch at it. The author and committer are the user's as git would
  /// take them (its environment first, then `settings`), or this program when none is set.
  Result<std::string> commit_vault_on(std::string_view branch, const CloneSettings& settings,
                                      std::string_view vault_text,
                                      std::optional<std::string> parent, std::string_view message,
                                      std::string_view file_name = kVaultFileName,
                                      std::string_view replaced = {}) const;

  /// Pushes `commit` as the branch, never with force. Fails with git's text for every
  /// refusal other than a remote that moved on.
  Result<PushOutcome> push(std::string_view commit, std::string_view branch) const;

  /// Points the local branch at `commit`, after a sync. Nothing is checked out: what a
  /// remote holds is never written into the file system as files.
  Result<void> record_synced(std::string_view commit, std::string_view branch) const;

 private:
  /// The output of `git <args>` in the clone; fails with git's error text when git exits
  /// with a status other than 0.
  Result<std::string> git(std::vector<std::string> args, GitFeed feed = {}) const;
  /// The branch that the HEAD of an empty remote names; nothing when the remote is not
  /// empty or does not say.
  Result<std::optional<std::string>> unborn_head() const;
  /// The finished run, whatever git's exit status.
  Result<platform::ProcessResult> run(std::vector<std::string> args, GitFeed feed) const;

  std::filesystem::path work_tree_;
  bool folder_remote_ = false;
};

/// `url` as it may be shown: its credentials replaced by "***": the user and password
/// (https://***@host/..., ***@host:path), every value of its query (?access_token=***)
/// and its fragment.
std::string shown_remote(std::string_view url);

/// `text` (git's message) with every URL in it shown as shown_remote() shows it.
std::string masked_credentials(std::string_view text);

}  // namespace tarnwick::sync
