#include "sync/git.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <utility>

#include "common/platform.h"

namespace tarnwick::sync {

namespace {

constexpr std::string_view kProgramAuthor = "tarnwick-snippet";
constexpr std::string_view kProgramEmail = "tarnwick-snippet@localhost";
// Objects written with this flushed to disk before git ends (git fsyncs packs, not loose
// objects, unless told).
// Git's packing for a folder remote: no search for deltas, quick compression.
constexpr std::string_view kWholeObjects = "-c pack.window=0 -c pack.compression=1";
constexpr std::string_view kDurableObjects = "core.fsync=committed,derived-metadata";

std::string trimmed(std::string text) {
  const auto last = text.find_last_not_of(" \t\r\n");
  text.erase(last == std::string::npos ? 0 : last + 1);
  const auto first = text.find_first_not_of(" \t\r\n");
  text.erase(0, first == std::string::npos ? text.size() : first);
  return text;
}

// Git's message as it may be relayed: each line without its trailing blanks (git pads the
// lines a remote sends), the whole without blank lines around it.
std::string tidy(const std::string& said) {
  std::string text;
  for (std::size_t start = 0; start < said.size();) {
    std::size_t end = said.find('\n', start);
    if (end == std::string::npos) end = said.size();
    std::string line = said.substr(start, end - start);
    line.erase(line.find_last_not_of(" \t\r") + 1);
    text += line + "\n";
    start = end + 1;
  }
  return trimmed(std::move(text));
}

// The first line of git's output, without its line feed.
std::string first_line(const std::string& output) {
  return trimmed(output.substr(0, output.find('\n')));
}

}  // namespace

GitClone::GitClone(std::filesystem::path work_tree) : work_tree_(std::move(work_tree)) {}

Result<void> GitClone::check_installed() {
  if (!platform::find_program("git")) return Error{"sync needs git, and there is no git in PATH"};
  return {};
}

Result<platform::ProcessResult> GitClone::run(std::vector<std::string> args, GitFeed feed) const {
  const std::filesystem::path git_dir = work_tree_ / ".git";
  platform::ProcessOptions options;
  options.argv = {"git"};
  options.argv.insert(options.argv.end(), std::make_move_iterator(args.begin()),
                      std::make_move_iterator(args.end()));
  // Git never asks on the terminal (a missing credential fails instead), and variables
  // of the user's shell that would point git at another repository are overridden.
  options.environment = {{"GIT_TERMINAL_PROMPT", "0"},
                         {"GIT_DIR", git_dir.string()},
                         {"GIT_WORK_TREE", work_tree_.string()},
                         {"GIT_INDEX_FILE", (git_dir / "index").string()},
                         {"GIT_OBJECT_DIRECTORY", (git_dir / "objects").string()}};
  options.working_directory = work_tree_;
  // Git reads nothing of ours: its standard input is given, then closed.
  options.input = std::move(feed.input);
  options.input_after = std::move(feed.after);
  options.expected_output = feed.expected_output;
  return platform::run_process(options);
}

Result<std::string> GitClone::git(std::vector<std::string> args, GitFeed feed) const {
  // The step's name: the subcommand, past any "-c name=value".
  std::size_t verb = 0;
  while (verb + 1 < args.size() && args[verb] == "-c") verb += 2;
  const std::string step = "git " + args.at(verb);
  Result<platform::ProcessResult> ran = run(std::move(args), std::move(feed));
  if (!ran.ok()) return Error{step + ": " + ran.error().message, ran.error().kind};
  if (ran->exit_code != 0) {
    std::string said = tidy(ran->errors);
    if (said.empty()) said = tidy(ran->output);
    if (said.empty()) said = "exit status " + std::to_string(ran->exit_code);
    return Error{step + " failed: " + masked_credentials(said)};
  }
  return std::move(ran->output);
}

Result<void> GitClone::create_bare(const std::filesystem::path& dir) {
  platform::ProcessOptions options;
  options.argv = {"git", "init", "--quiet", "--bare", "--shared=0600"};
  // GIT_DIR names the repository that init makes, whatever the user's shell says.
  options.environment = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_DIR", dir.string()}};
  options.working_directory = dir;
  options.input = "";
  Result<platform::ProcessResult> ran = platform::run_process(options);
  if (!ran.ok()) return Error{"git init: " + ran.error().message, ran.error().kind};
  if (ran->exit_code != 0) return Error{"git init failed: " + tidy(ran->errors)};
  return {};
}

Result<void> GitClone::create(std::string_view remote) const {
  if (remote.empty() || remote.front() == '-') {
    return Error{"'" + shown_remote(remote) + "' is not a remote that git accepts"};
  }
  if (Result<void> made = platform::create_directories(work_tree_); !made.ok()) {
    return made.error();
  }
  if (Result<std::string> made = git({"init", "--quiet"}); !made.ok()) return made.error();
  if (Result<std::string> added =
          git({"remote", "add", "--", std::string(kRemoteName), std::string(remote)});
      !added.ok()) {
    return added.error();
  }
  return {};
}

Result<std::string> GitClone::remote_url() const {
  Result<std::string> url = git({"remote", "get-url", std::string(kRemoteName)});
  if (!url.ok()) return url.error();
  return first_line(*url);
}

Result<CloneSettings> GitClone::settings() const {
  const std::string remote = "remote." + std::string(kRemoteName);
  Result<platform::ProcessResult> listed =
      run({"config", "-z", "--get-regexp",
           "^(remote\\.origin\\.(url|uploadpack|receivepack)|(user|author|committer)\\.(name|"
           "email))$"},
          {});
  if (!listed.ok()) return Error{"git config: " + listed.error().message, listed.error().kind};
  // Status 1: none of them is set.
  if (listed->exit_code != 0 && listed->exit_code != 1) {
    return Error{"git config failed: " + tidy(listed->errors)};
  }
  CloneSettings settings;
  std::string user_name, user_email;
  bool has_url = false;
  // "<key>\n<value>\0" for each; a key set more than once counts as set last.
  const std::string& text = listed->output;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(start, end - start);
    start = end + 1;
    const std::size_t line = entry.find('\n');
    const std::string key = entry.substr(0, line);
    const std::string value = line == std::string::npos ? std::string() : entry.substr(line + 1);
    if (key == remote + ".url") {
      settings.remote_url = value;
      has_url = true;
    } else if (key == remote + ".uploadpack") {
      settings.upload_pack = value;
    } else if (key == remote + ".receivepack") {
      settings.receive_pack = value;
    } else if (key == "user.name") {
      user_name = value;
    } else if (key == "user.email") {
      user_email = value;
    } else if (key == "author.name") {
      settings.author_name = value;
    } else if (key == "author.email") {
      settings.author_email = value;
    } else if (key == "committer.name") {
      settings.committer_name = value;
    } else if (key == "committer.email") {
      settings.committer_email = value;
    }
  }
  if (!has_url) {
    return Error{"git remote failed: error: No such remote '" + std::string(kRemoteName) + "'"};
  }
  for (std::string* name : {&settings.author_name, &settings.committer_name}) {
    if (name->empty()) *name = user_name;
  }
  for (std::string* email : {&settings.author_email, &settings.committer_email}) {
    if (email->empty()) *email = user_email;
  }
  return settings;
}

namespace {

// The programs that serve a folder remote to the clone, with that repository's hooks
// pointed nowhere.
std::string hookless(std::string_view program) {
  return "git -c core.hooksPath=/dev/null " + std::string(program);
}

}  // namespace

Result<void> GitClone::ignore_remote_hooks(const CloneSettings& known) const {
  if (known.receive_pack == hookless("receive-pack") &&
      known.upload_pack == hookless("upload-pack")) {
    return {};
  }
  return ignore_remote_hooks();
}

Result<void> GitClone::ignore_remote_hooks() const {
  // Git runs these through the shell for a local remote, with the path after them; a
  // core.hooksPath given on the command line outranks the repository's own settings.
  const std::string remote = "remote." + std::string(kRemoteName);
  for (const auto& [key, program] :
       {std::pair{".receivepack", "receive-pack"}, std::pair{".uploadpack", "upload-pack"}}) {
    Result<std::string> set = git({"config", remote + key, hookless(program)});
    if (!set.ok()) return set.error();
  }
  return {};
}

Result<std::string> GitClone::remote_default_branch() const {
  Result<std::string> listed = git({"ls-remote", "--symref", std::string(kRemoteName), "HEAD"});
  if (!listed.ok()) return listed.error();
  constexpr std::string_view kPrefix = "ref: refs/heads/";
  std::string branch(kDefaultBranch);
  const std::string& text = *listed;
  if (text.starts_with(kPrefix)) {
    branch = text.substr(kPrefix.size(), text.find('\t') - kPrefix.size());
  } else if (Result<std::optional<std::string>> unborn = unborn_head(); !unborn.ok()) {
    return unborn.error();
  } else if (*unborn) {
    branch = std::move(**unborn);
  }
  // A remote names its own branch: it has to be a branch name git accepts.
  if (branch.starts_with('-') || !git({"check-ref-format", "--branch", branch}).ok()) {
    return Error{"the remote's default branch '" + branch + "' is not a branch name"};
  }
  return branch;
}

Result<std::optional<std::string>> GitClone::unborn_head() const {
  // An empty remote advertises no HEAD to ls-remote, but names its branch to a clone: a
  // bare clone of nothing but that, made and removed inside this clone's own directory.
  Result<std::string> refs = git({"ls-remote", std::string(kRemoteName)});
  if (!refs.ok()) return refs.error();
  if (!trimmed(*refs).empty()) return std::optional<std::string>();
  Result<std::string> url = remote_url();
  if (!url.ok()) return url.error();
  const std::filesystem::path probe = work_tree_ / ".git" / "head-probe";
  std::error_code ignored;
  std::filesystem::remove_all(probe, ignored);
  platform::ProcessOptions options;
  options.argv = {"git", "clone", "--quiet", "--bare", "--no-tags"};
  // The remote's programs as this clone runs them (ignore_remote_hooks): a folder's hooks
  // do not run for the probe either.
  if (Result<std::string> upload_pack =
          git({"config", "--get", "remote." + std::string(kRemoteName) + ".uploadpack"});
      upload_pack.ok() && !first_line(*upload_pack).empty()) {
    options.argv.insert(options.argv.end(),
                        {"--upload-pack", std::string(first_line(*upload_pack))});
  }
  options.argv.insert(options.argv.end(), {"--", *url, probe.string()});
  options.environment = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_DIR", probe.string()}};
  options.working_directory = work_tree_ / ".git";
  options.input = "";
  Result<platform::ProcessResult> cloned = platform::run_process(options);
  std::optional<std::string> branch;
  if (cloned.ok() && cloned->exit_code == 0) {
    options.argv = {"git", "symbolic-ref", "--short", "HEAD"};
    Result<platform::ProcessResult> head = platform::run_process(options);
    if (head.ok() && head->exit_code == 0 && !first_line(head->output).empty())
      branch = first_line(head->output);
  }
  std::filesystem::remove_all(probe, ignored);
  return branch;
}

Result<std::string> GitClone::branch() const {
  // HEAD names the branch ("ref: refs/heads/<branch>"), as set_branch() made it: read
  // without a run of git when it does.
  constexpr std::string_view kHead = "ref: refs/heads/";
  if (Result<std::string> head = platform::read_file(work_tree_ / ".git" / "HEAD");
      head.ok() && head->starts_with(kHead) && head->ends_with('\n')) {
    const std::string name = head->substr(kHead.size(), head->size() - kHead.size() - 1);
    if (!name.empty() && name.find_first_of(" \t\r\n") == std::string::npos) return name;
  }
  Result<std::string> name = git({"symbolic-ref", "--short", "HEAD"});
  if (!name.ok()) return name.error();
  return first_line(*name);
}

Result<void> GitClone::set_branch(std::string_view branch) const {
  Result<std::string> set = git({"symbolic-ref", "HEAD", "refs/heads/" + std::string(branch)});
  if (!set.ok()) return set.error();
  return {};
}

Result<std::optional<std::string>> GitClone::fetch(std::string_view branch) const {
  Result<FetchedBranch> fetched = fetch_files(branch, {});
  if (!fetched.ok()) return fetched.error();
  return fetched->tip;
}

Result<FetchedBranch> GitClone::fetch_files(std::string_view branch,
                                            const std::vector<std::string_view>& names) const {
  // Every branch, so that a remote without ours yet is no error; the remote-tracking
  // names follow the remote, deletions included.
  // A shallow remote sends shallow history: taken, since the merge needs only the tip.
  // What comes in is kept as the pack it arrives in: git would unpack a pack of so few
  // objects into loose ones, inflating and compressing the vault again to write it.
  std::vector<std::string> args{"-c",      "fetch.unpackLimit=1", "fetch", "--quiet", "--no-tags",
                                "--prune", "--update-shallow"};
  if (folder_remote_) {
    // The folder's git runs as the configured one does (ignore_remote_hooks), sending
    // whole objects.
    args.push_back("--upload-pack=" + hookless(std::string(kWholeObjects) + " upload-pack"));
  }
  args.insert(args.end(), {std::string(kRemoteName),
                           "+refs/heads/*:refs/remotes/" + std::string(kRemoteName) + "/*"});
  Result<std::string> fetched = git(std::move(args));
  if (!fetched.ok()) return fetched.error();
  // One question a line, one answer a line: "<object> <type> <size>", or "<name> missing".
  const std::string tracking =
      "refs/remotes/" + std::string(kRemoteName) + "/" + std::string(branch);
  std::string questions = tracking + "^{commit}\n";
  for (std::string_view name : names) questions += tracking + ":" + std::string(name) + "\n";
  questions += "refs/heads/" + std::string(branch) + "^{commit}\n";
  Result<std::string> answers = git({"cat-file", "--batch-check"}, {.input = std::move(questions)});
  if (!answers.ok()) return answers.error();
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < answers->size();) {
    std::size_t end = answers->find('\n', start);
    if (end == std::string::npos) end = answers->size();
    lines.push_back(answers->substr(start, end - start));
    start = end + 1;
  }
  if (lines.size() != names.size() + 2) return Error{"git cat-file gave no answer for the branch"};
  struct Answer {
    std::string object, type;
    std::uint64_t size = 0;
  };
  auto answer = [](const std::string& line) -> std::optional<Answer> {
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    if (second == std::string::npos) return std::nullopt;
    Answer found{line.substr(0, first), line.substr(first + 1, second - first - 1), 0};
    if (found.type == "missing") return std::nullopt;
    for (char c : line.substr(second + 1)) {
      if (c < '0' || c > '9' || found.size > platform::kMaxReadBytes) break;
      found.size = found.size * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return found;
  };
  FetchedBranch result;
  if (std::optional<Answer> tip = answer(lines.front()); tip && tip->type == "commit") {
    result.tip = tip->object;
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::optional<Answer> file = answer(lines[i + 1]);
      if (!file) {
        result.files.emplace_back();
        continue;
      }
      if (file->type != "blob") {
        return Error{"the remote's " + std::string(names[i]) + " is not a file"};
      }
      result.files.push_back(TreeFile{file->object, file->size});
    }
  } else {
    result.files.resize(names.size());
  }
  if (std::optional<Answer> local = answer(lines.back()); local && local->type == "commit") {
    result.local = local->object;
  }
  return result;
}

Result<std::string> GitClone::file_text(const TreeFile& file, std::string_view name) const {
  if (file.size > platform::kMaxReadBytes) {
    return Error{"the remote's " + std::string(name) + ": " +
                 platform::too_large_text(platform::kMaxReadBytes)};
  }
  return git({"cat-file", "blob", file.object}, {.expected_output = file.size});
}

Result<bool> GitClone::reached(std::string_view commit, std::string_view tip) const {
  if (commit == tip) return true;
  // Exit status 1 is "not an ancestor"; a commit that is not there is not one either.
  Result<platform::ProcessResult> known =
      run({"cat-file", "-e", std::string(commit) + "^{commit}"}, {});
  if (!known.ok()) return known.error();
  if (known->exit_code != 0) return false;
  Result<platform::ProcessResult> ancestor =
      run({"merge-base", "--is-ancestor", std::string(commit), std::string(tip)}, {});
  if (!ancestor.ok()) return ancestor.error();
  if (ancestor->exit_code == 0) return true;
  if (ancestor->exit_code == 1) return false;
  return Error{"git merge-base failed: " + tidy(ancestor->errors)};
}

Result<std::optional<std::string>> GitClone::vault_at(std::string_view commit) const {
  return file_at(commit, kVaultFileName);
}

Result<std::optional<std::string>> GitClone::file_at(std::string_view commit,
                                                     std::string_view name) const {
  // "<mode> blob <id> <size>\t<name>": the size is known before the file is read.
  Result<std::string> listed = git({"ls-tree", "-l", std::string(commit), "--", std::string(name)});
  if (!listed.ok()) return listed.error();
  const std::string entry = first_line(*listed);
  const std::size_t tab = entry.find('\t');
  if (tab == std::string::npos || entry.substr(tab + 1) != name) {
    return std::optional<std::string>();
  }
  const std::string head = entry.substr(0, tab);
  const std::string size_text = head.substr(head.find_last_of(' ') + 1);
  std::uint64_t size = 0;
  for (char c : size_text) {
    if (c < '0' || c > '9' || size > platform::kMaxReadBytes) break;
    size = size * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (size > platform::kMaxReadBytes) {
    return Error{"the remote's " + std::string(name) + ": " +
                 platform::too_large_text(platform::kMaxReadBytes)};
  }
  Result<std::string> text =
      git({"cat-file", "blob", std::string(commit) + ":" + std::string(name)});
  if (!text.ok()) return text.error();
  return std::optional<std::string>(std::move(text.value()));
}

namespace {

// A name or an address as a commit may hold it: git drops the characters that would break
// its "name <address>" form.
std::string ident_part(std::string_view text) {
  std::string kept;
  for (char c : text) {
    if (c != '<' && c != '>' && c != '\n' && c != '\r' && c != '\0') kept += c;
  }
  return trimmed(std::move(kept));
}

// "<name> <<address>> <seconds> <zone>", now, for a commit of the user's (the values of
// git's environment first, then the configured ones, then this program's).
std::string ident_line(const char* name_variable, const std::string& configured_name,
                       const char* email_variable, const std::string& configured_email) {
  auto pick = [](const char* variable, const std::string& configured, std::string_view fallback) {
    const char* set = std::getenv(variable);
    std::string value = ident_part(set != nullptr ? set : configured);
    return value.empty() ? std::string(fallback) : value;
  };
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
  long offset = 0;
  {
    std::tm utc{};
    gmtime_s(&utc, &now);
    offset = static_cast<long>(std::difftime(std::mktime(&local), std::mktime(&utc)));
  }
#else
  localtime_r(&now, &local);
  const long offset = local.tm_gmtoff;
#endif
  // Within a day either way: "+hhmm" or "-hhmm".
  const long minutes = std::min((offset < 0 ? -offset : offset) / 60, 24L * 60 - 1);
  char zone[8];
  std::snprintf(zone, sizeof zone, "%c%02d%02d", offset < 0 ? '-' : '+',
                static_cast<int>(minutes / 60), static_cast<int>(minutes % 60));
  return pick(name_variable, configured_name, kProgramAuthor) + " <" +
         pick(email_variable, configured_email, kProgramEmail) + "> " +
         std::to_string(static_cast<long long>(now)) + " " + zone;
}

}  // namespace

Result<std::string> GitClone::commit_vault_on(std::string_view branch,
                                              const CloneSettings& settings,
                                              std::string_view vault_text,
                                              std::optional<std::string> parent,
                                              std::string_view message, std::string_view file_name,
                                              std::string_view replaced) const {
  // One stream for the blob, the tree (the parent's with the vault in it: any other files
  // the user keeps beside it stay as they are) and the commit; the branch follows it, and
  // git says the commit's id before it ends.
  const std::string ref = "refs/heads/" + std::string(branch);
  std::string stream = "feature done\n";
  if (!parent) stream += "reset " + ref + "\n";
  stream += "commit " + ref + "\nmark :1\n";
  stream += "author " +
            ident_line("GIT_AUTHOR_NAME", settings.author_name, "GIT_AUTHOR_EMAIL",
                       settings.author_email) +
            "\n";
  stream += "committer " +
            ident_line("GIT_COMMITTER_NAME", settings.committer_name, "GIT_COMMITTER_EMAIL",
                       settings.committer_email) +
            "\n";
  stream += "data " + std::to_string(message.size()) + "\n" + std::string(message) + "\n";
  if (parent) stream += "from " + *parent + "\n";
  if (!replaced.empty()) stream += "D " + std::string(replaced) + "\n";
  stream += "M 100644 inline " + std::string(file_name) + "\n";
  stream += "data " + std::to_string(vault_text.size()) + "\n";
  // The vault goes after the stream's head as it is, not copied into it.
  constexpr std::string_view kStreamEnd = "\nget-mark :1\ndone\n";
  Result<std::string> made =
      // Kept as the pack it writes (git would unpack so few objects into loose ones, doing
      // the work twice), compressed as quickly as git compresses a loose object.
      git({"-c", std::string(kDurableObjects), "-c", "fastimport.unpackLimit=1", "-c",
           "pack.compression=1", "fast-import", "--quiet", "--force", "--done"},
          {.input = std::move(stream), .after = {vault_text, kStreamEnd}});
  if (!made.ok()) return made.error();
  const std::string commit = first_line(*made);
  if (commit.size() < 40 || commit.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return Error{"git fast-import did not name its commit"};
  }
  return commit;
}

Result<PushOutcome> GitClone::push(std::string_view commit, std::string_view branch) const {
  std::vector<std::string> args;
  if (folder_remote_) {
    args = {"-c", "pack.window=0", "-c", "pack.compression=1"};
  }
  args.insert(args.end(), {"push", "--porcelain", "--quiet"});
  if (folder_remote_) {
    // The folder keeps the pack as it arrives, as the clone does a fetch's, and fsyncs it
    // (git fsyncs packs, not loose objects); a later fetch's pack reuses its objects as
    // they are.
    args.push_back("--receive-pack=" + hookless("-c receive.unpackLimit=1 receive-pack"));
  }
  args.insert(args.end(), {std::string(kRemoteName),
                           std::string(commit) + ":refs/heads/" + std::string(branch)});
  Result<platform::ProcessResult> pushed = run(std::move(args), {});
  if (!pushed.ok()) return Error{"git push: " + pushed.error().message, pushed.error().kind};
  if (pushed->exit_code == 0) return PushOutcome::kPushed;
  // "!<tab><from>:<to><tab>[rejected] (fetch first)": the remote has commits this fetch
  // did not see. Any other refusal (a hook, permissions) is the remote's answer.
  if (pushed->output.find("\t[rejected]") != std::string::npos) return PushOutcome::kBehind;
  std::string said = tidy(pushed->errors);
  for (std::size_t start = 0; start < pushed->output.size();) {
    std::size_t end = pushed->output.find('\n', start);
    if (end == std::string::npos) end = pushed->output.size();
    std::string line = pushed->output.substr(start, end - start);
    if (line.starts_with("!")) said += (said.empty() ? "" : "\n") + trimmed(line.substr(1));
    start = end + 1;
  }
  if (said.empty()) said = "exit status " + std::to_string(pushed->exit_code);
  return Error{"git push failed: " + masked_credentials(said)};
}

Result<void> GitClone::record_synced(std::string_view commit, std::string_view branch) const {
  Result<std::string> updated =
      git({"update-ref", "refs/heads/" + std::string(branch), std::string(commit)});
  if (!updated.ok()) return updated.error();
  return {};
}

namespace {

constexpr std::string_view kMask = "***";

// `query` ("a=1&b=2", without its "?") with every value masked: "a=***&b=***".
std::string masked_query(std::string_view query) {
  std::string masked;
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos) {
      masked += std::string(pair.substr(0, equals + 1)) + std::string(kMask);
    } else if (!pair.empty()) {
      masked += kMask;
    }
    if (amp == std::string_view::npos) return masked;
    masked += '&';
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

std::string shown_remote(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    // The scp form, user@host:path: the user is masked like any other.
    const std::size_t at = url.find('@');
    const std::size_t colon = url.find(':');
    const std::size_t slash = url.find('/');
    if (at != std::string_view::npos && at > 0 && colon != std::string_view::npos && at < colon &&
        (slash == std::string_view::npos || at < slash)) {
      return std::string(kMask) + std::string(url.substr(at));
    }
    return std::string(url);
  }
  const std::size_t host_start = scheme + 3;
  // The authority ends at the first "/", "?" or "#"; a user and a password before its
  // last "@" are masked whole, and so is every value of the query and the fragment.
  std::size_t authority_end = url.find_first_of("/?#", host_start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  std::string shown(url.substr(0, host_start));
  const std::size_t at = url.substr(0, authority_end).rfind('@');
  if (at != std::string_view::npos && at >= host_start) {
    shown += std::string(kMask) + std::string(url.substr(at, authority_end - at));
  } else {
    shown += url.substr(host_start, authority_end - host_start);
  }
  const std::size_t query = url.find('?', authority_end);
  const std::size_t fragment = url.find('#', authority_end);
  const std::size_t path_end = std::min(query, fragment);
  shown += url.substr(authority_end, std::min(path_end, url.size()) - authority_end);
  if (query != std::string_view::npos && query < fragment) {
    const std::size_t query_end = std::min(fragment, url.size());
    shown += "?" + masked_query(url.substr(query + 1, query_end - query - 1));
  }
  if (fragment != std::string_view::npos) shown += "#" + std::string(kMask);
  return shown;
}

std::string masked_credentials(std::string_view text) {
  std::string masked;
  std::size_t copied = 0;  // Up to here `text` is in `masked`.
  std::size_t from = 0;
  for (;;) {
    const std::size_t scheme = text.find("://", from);
    if (scheme == std::string_view::npos) break;
    from = scheme + 3;
    std::size_t start = scheme;
    auto scheme_char = [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    };
    while (start > copied && scheme_char(text[start - 1])) --start;
    if (start == scheme) continue;
    // The URL ends where git's message goes on: a blank or a quote around it.
    std::size_t end = text.find_first_of(" \t\r\n'\"<>`", scheme);
    if (end == std::string_view::npos) end = text.size();
    masked += text.substr(copied, start - copied);
    masked += shown_remote(text.substr(start, end - start));
    copied = end;
    from = end;
  }
  masked += text.substr(copied);
  return masked;
}

}  // namespace tarnwick::sync
