// SnippetEngine owns the list of snippets and keeps "vault.json" in step with it. One engine
// per process, shared by every front end through an EngineHandle; every operation is safe to
// call from any thread. Several processes may share one vault file: every mutation holds an
// inter-process lock on "vault.json.lock", reloads the file when another process changed
// it, applies its change, and saves atomically; reads reload a changed file first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/env.h"
#include "common/platform.h"
#include "common/result.h"
#include "engine/journal.h"
#include "engine/snippet.h"

namespace tarnwick::engine {

/// The text of every operation that fails because the lock is damaged (ErrorKind::kDamaged).
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

/// "Snippet <id> not found" (ErrorKind::kNotFound): the failure of an operation on a snippet
/// that no snippet's id names.
Error snippet_not_found(std::string_view id);

/// Values for rendering: name → value.
using TemplateValues = std::map<std::string, std::string>;

/// `code` with every "{{name}}" of `values` replaced, in the order of the names; inserted
/// values are not looked at again. The substitution of render(). A code that gives defaults
/// ({{name=default}}) is filled in one pass instead: every placeholder of a variable takes
/// its value, else the variable's default.
std::string fill_placeholders(std::string code, const TemplateValues& values);

/// The names of the placeholders that fill_placeholders() leaves in `code` with `values`:
/// those with neither a value nor a default, in order of appearance, once each.
std::vector<std::string> unfilled_variables(std::string_view code, const TemplateValues& values);

/// The shortest id prefix that names a snippet.
inline constexpr std::size_t kMinIdPrefix = 4;

/// The id that `typed` names among `ids` (in any order, repeats allowed): the one id that
/// starts with it when `typed` is not itself among them and has at least kMinIdPrefix bytes;
/// else `typed` as it is, for the caller to find or not. Fails, listing them, when several
/// ids start with it.
Result<std::string> resolve_id_prefix(std::string_view typed, std::span<const std::string> ids);

/// The fields an update changes; absent ones stay as they are.
struct SnippetChanges {
  std::optional<std::string> title;
  std::optional<std::string> code;
  std::optional<std::string> language;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> description;

  bool empty() const { return !title && !code && !language && !tags && !description; }
};

/// Why add_snippets() left a snippet out.
enum class SkipReason {
  kSameId,            ///< A snippet with its id is in the vault, or came earlier.
  kSameTitleAndCode,  ///< A snippet with its title and code is in the vault, or came earlier.
};

/// What add_snippets() did with the snippets it was given, each list in their order.
struct AddedSnippets {
  std::vector<Snippet> added;
  /// Examples (the seed set) that the vault held unchanged, replaced by the imported
  /// snippet of their id: as imported.
  std::vector<Snippet> replaced;
  std::vector<std::pair<Snippet, SkipReason>> skipped;
};

/// The first results of a search, and how many there are in all.
struct SearchPage {
  std::vector<Snippet> snippets;
  std::size_t total = 0;
};

/// A search result with its score (exposed for tests and diagnostics).
struct ScoredSnippet {
  Snippet snippet;
  std::uint32_t score = 0;
};

class SnippetEngine {
 public:
  /// The engine of the vault at `vault_path`, which reads and writes its files, takes the
  /// vault lock and asks the clock and the random source through `env`.
  explicit SnippetEngine(std::filesystem::path vault_path,
                         platform::Env& env = platform::real_env());
  SnippetEngine(const SnippetEngine&) = delete;
  SnippetEngine& operator=(const SnippetEngine&) = delete;

  /// Reads the vault, or installs and saves the seed set when there is no usable vault. A
  /// vault that was read whole and refused (not UTF-8, not JSON, wrong shape) is first renamed
  /// to "vault.json.refused-<UTC time>"; see refused_copy(). Fails, renaming and writing
  /// nothing, when the operating system fails any step (open, lock, read, rename, write);
  /// a valid vault that cannot be locked is still read. Call once, before any other operation.
  Result<void> load();

  /// Where load() moved a refused vault file, if it did.
  std::optional<std::filesystem::path> refused_copy() const;

  /// Every mutation below is acknowledged only once it is on disk: when the lock, the re-read
  /// of a changed file or the save fails, the operation fails with that error and the list
  /// in memory is left as it was, equal to the file.

  /// Creates a snippet (new UUID, timestamps, variables, lower-cased language) and appends
  /// it. Fails with "could not retrieve random bytes for uuid: ..." when the random source
  /// fails; nothing is added then.
  Result<Snippet> add(std::string title, std::string code, std::string_view language,
                      std::vector<std::string> tags, std::string description);

  /// Appends each snippet that is not already present (the same id, or the same title and
  /// code, in the vault or earlier in `snippets`), as one mutation: one save, and a journal
  /// "add" entry for each snippet added. An example that the vault holds as installed (use
  /// counts aside) is replaced by a snippet of its id instead ("update"). A snippet without an id
  /// gets a new one, one without created_at the current time (and updated_at with it); every other
  /// field is kept as given. Fails as add() does when the random source fails; nothing is added
  /// then.
  Result<AddedSnippets> add_snippets(std::vector<Snippet> snippets);

  /// Makes the vault hold exactly `snippets`, in their order, as one change (a batch that
  /// one undo takes back); ids and times are given as add_snippets gives them. Fails,
  /// changing nothing, when two of them have one id. Returns whether the vault changed.
  Result<bool> replace_with(std::vector<Snippet> snippets);

  /// A copy of the first snippet whose id equals `id` byte for byte.
  std::optional<Snippet> get(std::string_view id);

  /// Removes every snippet with that id: true when something was removed.
  Result<bool> remove(std::string_view id);

  /// Changes the given fields of the first snippet with that id; keeps its id, created_at
  /// and usage_count, sets updated_at. A new code sets variables and is_template again, as
  /// add does; the language is lower-cased as add does. Fails with "Snippet <id> not
  /// found". Returns the snippet as it is now (unchanged, and not saved, when every field
  /// given equals what it holds).
  Result<Snippet> update(std::string_view id, const SnippetChanges& changes);

  /// Takes back the newest change in the journal not yet taken back (an add is removed, an
  /// update's earlier version put back, a delete restored with its id, counts and times),
  /// as a change of its own; called again, the next older one. A change of several
  /// snippets made at once (an import, a sync: one batch in the journal) is taken back
  /// whole. Returns the entries it took back, newest first. Fails with "Nothing to undo",
  /// or, when a snippet was changed since in a way the journal does not know, with a
  /// message saying so, changing nothing.
  Result<std::vector<JournalEntry>> undo();

  /// Brings back the newest deleted version of the snippet with id `id`, or with the one id
  /// of a deleted snippet that starts with it (at least 4 bytes). Fails when no deleted
  /// snippet has it, or when a snippet with that id exists. Every snippet of that id that
  /// the same change deleted comes back with it (at the end, in their order); returns the
  /// first.
  Result<Snippet> restore(std::string_view id);

  /// The newest `limit` journal entries of changes of snippets ("seed" records aside),
  /// newest first; only those of snippet `id` when given (an id in the journal, or the one id there
  /// that starts with it, at least 4 bytes).
  Result<std::vector<JournalEntry>> history(std::optional<std::string_view> id, std::size_t limit);

  /// The reason the examples were installed ("first start", "missing file", "refused
  /// file") when that installation is the newest change in the journal: the vault holds
  /// them as installed (use counts aside). Nothing when a change came after it.
  Result<std::optional<std::string>> seeded_as_installed();

  /// Puts the list that `make` returns for the list as it is now in its place, as one
  /// change with one save (a sync's merge). Each snippet added, changed (use counts aside)
  /// or removed gets its own journal entry ("add", "update", "delete"; the n-th snippet of
  /// an id meets the n-th), so undo takes the change back one snippet at a time. `make`
  /// runs with the engine's locks held and must not call the engine. Returns whether the
  /// list changed.
  Result<bool> replace_all(
      const std::function<std::vector<Snippet>(const std::vector<Snippet>&)>& make);

  /// Calls `visit` with each snippet in vault order, under the shared lock and without
  /// copying them (none when the lock is damaged). `visit` must not call the engine.
  void visit_in_vault_order(const std::function<void(const Snippet&)>& visit);

  /// Calls `read` with the list in vault order and its generation, under the shared lock
  /// and without copying (not at all when the lock is damaged). The generation changes with
  /// every change of the list, use counts and another process's changes included, to a
  /// value that no engine's list had before: an index over the list made at one generation
  /// holds for as long as `read` is given that generation. `read` must not call the engine.
  void read_in_vault_order(
      const std::function<void(std::span<const Snippet> snippets, std::uint64_t generation)>& read);

  /// A copy of every snippet in vault order (empty when the lock is damaged).
  std::vector<Snippet> snippets_in_vault_order();

  /// The ids that start with `prefix`, in vault order, without repeats.
  std::vector<std::string> ids_with_prefix(std::string_view prefix);

  /// The front end this process's changes are journaled as coming from (the console
  /// unless set). Call before the first change.
  void set_change_source(ChangeSource source);

  /// While one lives, the changes its thread makes through any engine are journaled as
  /// coming from `source` instead: a server that speaks for several front ends (the HUD
  /// also serves MCP over HTTP) names the one behind each request.
  class SourceScope {
   public:
    explicit SourceScope(ChangeSource source);
    SourceScope(const SourceScope&) = delete;
    SourceScope& operator=(const SourceScope&) = delete;
    ~SourceScope();

   private:
    std::optional<ChangeSource> outer_;
  };

  /// Where an unreadable journal was moved, if it was.
  std::optional<std::filesystem::path> journal_refused_copy();

  /// Raises the usage count of the first snippet with that id by one; a count at its
  /// maximum stays there.
  Result<void> record_use(std::string_view id);

  /// Records one use of each id (repeats count again) as one line appended to the uses file
  /// beside the vault ("vault.json.uses"), durably and under the lock, instead of a save of
  /// the vault; the next save folds them in (and so does one past 64 KiB of uses). Every
  /// engine, of this process or another, counts the pending uses in what it shows.
  Result<void> record_uses(std::span<const std::string> ids);

  /// Folds the uses this process recorded into the vault, for a process on its way out.
  Result<void> fold_uses();

  /// Where an unreadable uses file was moved ("vault.json.uses.refused-<UTC time>"), if it
  /// was.
  std::optional<std::filesystem::path> uses_refused_copy() const;

  /// Snippets best first by the additive score; an empty query lists all, most used first.
  /// Absent and empty filters mean no filter.
  std::vector<Snippet> search(std::string_view query,
                              std::optional<std::string_view> language = std::nullopt,
                              std::optional<std::string_view> tag = std::nullopt);
  /// The first `limit` results of search() and their number in all, copying no others.
  SearchPage search_first(std::string_view query, std::size_t limit,
                          std::optional<std::string_view> language = std::nullopt,
                          std::optional<std::string_view> tag = std::nullopt);
  /// The first `limit` snippets that match `query` forgivingly (engine/fuzzy.h) over their
  /// titles and tags, best first, then the more used, then vault order; and how many match
  /// in all. An empty query lists as search() does.
  SearchPage search_fuzzy(std::string_view query, std::size_t limit,
                          std::optional<std::string_view> language = std::nullopt,
                          std::optional<std::string_view> tag = std::nullopt);
  /// The results of search() from the `offset`-th on, at most `limit` of them, and their
  /// number in all, copying no others: a page costs its own snippets, not the vault's.
  SearchPage search_page(std::string_view query, std::size_t offset, std::size_t limit,
                         std::optional<std::string_view> language = std::nullopt,
                         std::optional<std::string_view> tag = std::nullopt);
  std::vector<ScoredSnippet> search_scored(std::string_view query,
                                           std::optional<std::string_view> language = std::nullopt,
                                           std::optional<std::string_view> tag = std::nullopt);

  /// How many snippets an empty-query search would list (0 when the lock is damaged),
  /// without copying them.
  std::size_t count();

  /// Substitutes every "{{name}}" of the snippet's code and records a use; fails with
  /// "Snippet <id> not found", or when the use cannot be saved.
  Result<std::string> render(std::string_view id, const TemplateValues& values);

  /// Writes `snippets` as the vault file, durably. Used inside the engine; public for tests.
  Result<void> save(const std::vector<Snippet>& snippets);

  const std::filesystem::path& vault_path() const { return vault_path_; }

  /// The Env the engine was given, for the front ends' own files.
  platform::Env& env() const;

 private:
  friend class EngineTesting;  // Test seams: engine/engine_testing.h.
  class Impl;
  std::filesystem::path vault_path_;
  std::unique_ptr<Impl> impl_;

 public:
  ~SnippetEngine();
};

using EngineHandle = std::shared_ptr<SnippetEngine>;

}  // namespace tarnwick::engine
