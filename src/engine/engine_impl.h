// The engine's inside, shared by its source files (snippet_engine.cc: the file;
// changes.cc, history.cc, replace_all.cc, search.cc, list_order.cc and
// render.cc): the list, the vault file it mirrors, the two locks that order
// them, and the score. Not for use outside the engine module.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/env.h"
#include "common/platform.h"
#include "common/result.h"
#include "common/thread_annotations.h"
#include "engine/fuzzy.h"
#include "engine/journal.h"
#include "engine/snippet.h"
#include "engine/snippet_engine.h"
#include "engine/text_index.h"
#include "engine/uses_file.h"
#include "engine/vault_file.h"

namespace tarnwick::engine {

/// A number no call returned before, from any thread: the generations of the lists.
std::uint64_t fresh_generation() noexcept;

/// The snippets in file order with the search caches derived from them
/// (text_index.h says which change of the list does what to the caches).
struct SnippetList {
  std::vector<Snippet> snippets;
  TextIndex index;

  // Set by a change that only appended snippets, for the save's encoded pieces;
  // read and cleared by Impl::apply_locked.
  bool only_appended = false;

  /// One step of what a change did to the places of the snippets.
  struct PlaceEdit {
    enum Kind { kChanged, kErased, kInserted } kind;
    std::size_t place;
  };
  // Set by a change that says, step by step in order, which places it changed, erased
  // or inserted, so that the save's pieces of the other snippets are kept; a change
  // that leaves it unset drops them all. Read and cleared by Impl::apply_locked.
  std::optional<std::vector<PlaceEdit>> place_edits;
  // Set instead by a change that put a new list in place: for each of its places, the
  // place in the list before whose snippet it holds unchanged (kNoPlace: none).
  static constexpr std::size_t kNoPlace = static_cast<std::size_t>(-1);
  std::optional<std::vector<std::size_t>> kept_places;

  // Changes with every change of the list, use counts included, to a value no list of
  // any engine had before (fresh_generation): SnippetEngine::read_in_vault_order.
  std::uint64_t generation = fresh_generation();

  // Each id's first snippet, built by the first use counted after the list last changed
  // (use counts aside): keys are views of the snippets' ids.
  std::unordered_map<std::string_view, std::size_t> first_by_id;
  bool first_by_id_ready = false;

  /// Puts `loaded` in place of the list, dropping the caches; cannot fail.
  void replace(std::vector<Snippet> loaded) noexcept {
    snippets = std::move(loaded);
    index.clear();
    forget_ids();
  }

  /// Drops the id lookup: after any change of the list but its use counts.
  void forget_ids() noexcept {
    first_by_id.clear();
    first_by_id_ready = false;
    generation = fresh_generation();
  }

  /// Counts one use of each id's first snippet (repeats count again, unknown ids nothing, a
  /// count at its maximum stays there) and returns the places of the counts it raised.
  std::vector<std::size_t> count_uses(std::span<const std::string> ids);
};

class SnippetEngine::Impl {
 public:
  Impl(std::filesystem::path vault, platform::Env& env);

  // What the engine reads and writes its files through.
  platform::Env& env;

  const std::filesystem::path vault_path;
  const std::filesystem::path lock_path;
  // Where the vault's bytes are read and written: vault_path, or the final
  // target when vault_path is a symbolic link, so that a linked vault stays
  // linked. Set by load(), which runs before any other operation, and constant
  // after it, so it is read without a lock.
  std::filesystem::path file_path;

  // Held from reading the file to the end of the save by every mutation, and by
  // a read's reload, so that this process's saves happen in the order of its
  // mutations and the list changes only under it.
  Mutex write_mu;
  // The version of the vault file this process last read or wrote, held open so
  // that its identity stays unique.
  std::optional<platform::OpenFile> known_file GUARDED_BY(write_mu);
  // The change journal beside the vault; appended by mutations under the file
  // lock.
  Journal journal GUARDED_BY(write_mu);
  // Which front end this process's changes are journaled as coming from.
  ChangeSource source GUARDED_BY(write_mu) = ChangeSource::kConsole;

  // Each snippet's pretty text as the last save wrote it, in list order (an
  // empty piece, or none past the end: take the one as read, or encode it
  // again). Dropped for the snippets a change touches, and whole for a change
  // that does not say what it touched (SnippetList::place_edits).
  std::vector<std::string> encoded GUARDED_BY(write_mu);
  // Each snippet's element as known_file holds it, in list order (an empty
  // place, or none past the end: none). Only a file read as written
  // (read_vault_as_written) or written by this process gives places, so each is
  // its snippet's pretty text byte for byte, and a save copies it from the held
  // file instead of encoding the snippet again; the bytes themselves are never
  // kept.
  std::vector<ElementPlace> as_read GUARDED_BY(write_mu);

  /// Drops the pieces of the snippets at `places`.
  void forget_encoded(std::span<const std::size_t> places) REQUIRES(write_mu) {
    for (std::size_t place : places) {
      if (place < encoded.size()) encoded[place].clear();
      if (place < as_read.size()) as_read[place] = {};
    }
  }

  /// Drops every piece.
  void forget_all_encoded() REQUIRES(write_mu) {
    encoded.clear();
    as_read.clear();
  }

  /// Keeps the pieces of the places `kept` names (SnippetList::kept_places), in their new
  /// places, and drops the others.
  void keep_encoded(const std::vector<std::size_t>& kept) REQUIRES(write_mu);

  /// Moves the pieces as `edits` moved the snippets.
  void move_encoded(const std::vector<SnippetList::PlaceEdit>& edits) REQUIRES(write_mu);

  // Guards the list and what reads look at. Taken after write_mu.
  mutable SharedMutex mu ACQUIRED_AFTER(write_mu);
  SnippetList list GUARDED_BY(mu);

  struct Hit {
    std::uint32_t score;
    std::size_t index;  // Into list.snippets.
  };

  // The empty query's results for the last few filters asked for, each at the generation
  // of the list it was made of (list_order.cc): paging through the list costs a page, not
  // a sort of it, while the list stays the same. Taken after mu, held briefly.
  struct EmptyOrder {
    std::uint64_t generation = 0;
    std::optional<std::string> language;
    std::optional<std::string> tag;
    std::shared_ptr<const std::vector<Hit>> hits;
  };
  mutable Mutex order_mu ACQUIRED_AFTER(mu);
  mutable std::vector<EmptyOrder> empty_orders GUARDED_BY(order_mu);

  /// The empty query's hits for these filters (absent and empty: none), from empty_orders
  /// while the list's generation is the one they were made at.
  std::shared_ptr<const std::vector<Hit>> empty_order(std::optional<std::string_view> language,
                                                      std::optional<std::string_view> tag) const
      REQUIRES_SHARED(mu) EXCLUDES(order_mu);

  // The stamp of known_file, for reads to compare without taking write_mu.
  std::optional<platform::FileStamp> known_stamp GUARDED_BY(mu);
  // A changed file that a read found refused: reads do not retry it until it
  // changes again.
  std::optional<platform::FileStamp> refused_stamp GUARDED_BY(mu);
  // Set when a change failed with an exception halfway: every later operation
  // fails.
  bool damaged GUARDED_BY(mu) = false;
  std::optional<std::filesystem::path> refused_copy GUARDED_BY(mu);

  // The uses file beside the vault (uses_file.h), and what this process knows of it: the
  // bytes of it that the list holds, whether those name the version in known_file, and
  // whether this process appended uses that no save has folded yet.
  const std::filesystem::path uses_path;
  std::size_t uses_applied GUARDED_BY(write_mu) = 0;
  bool uses_current GUARDED_BY(write_mu) = false;
  bool uses_to_fold GUARDED_BY(write_mu) = false;
  // The uses file's stamp as the list holds it (none: no file), for reads to compare.
  std::optional<platform::FileStamp> uses_stamp GUARDED_BY(mu);
  std::optional<std::filesystem::path> uses_refused_copy GUARDED_BY(mu);

  /// What is at the vault path compared with the version this process knows,
  /// with the uses recorded for that version. kRefused is only for bytes that
  /// were read whole and failed validation; any error of the operating system on
  /// the way is kFailed, and never a reason to move the file aside.
  struct FileCheck {
    enum State { kUnchanged, kMissing, kLoaded, kRefused, kFailed } state = kUnchanged;
    std::vector<Snippet> snippets;           // kLoaded.
    std::optional<platform::OpenFile> file;  // kLoaded.
    // kLoaded: each snippet's element in the file, when it was read as written.
    std::vector<ElementPlace> places;
    std::optional<platform::FileStamp> stamp;  // kRefused.
    Error error;                               // kFailed.
    // kUnchanged and kLoaded: the uses of that version, from byte `uses_from`
    // (0 for a loaded version), and the uses file's stamp (none: no file).
    PendingUses uses;
    std::optional<platform::FileStamp> uses_stamp;
  };
  /// The vault part of check_file: its uses are not looked at.
  FileCheck check_vault(const std::filesystem::path& vault, const platform::OpenFile* known);

  /// `known` is the version the list holds (none: read the file), whose uses up
  /// to byte `uses_from` the list holds too.
  FileCheck check_file(const std::filesystem::path& vault, const platform::OpenFile* known,
                       const std::filesystem::path& uses, std::size_t uses_from);

  /// The check of the file against what this process knows.
  FileCheck check_known() REQUIRES(write_mu);

  /// Installs what `check` found: a loaded version in place of the list, and the
  /// uses it holds. REQUIRES: mu held exclusively.
  void install(FileCheck& check) REQUIRES(write_mu, mu);

  /// Under the file lock: moves a uses file that `check` found refused aside, and
  /// makes the check count no uses.
  Result<void> keep_refused_uses(FileCheck& check) REQUIRES(write_mu) EXCLUDES(mu);

  /// Under the file lock: brings the list up to date with the file (moving a
  /// refused vault or uses file aside). Returns where a refused vault went.
  Result<std::optional<std::filesystem::path>> reload_locked() REQUIRES(write_mu) EXCLUDES(mu);

  /// What every change of the file does first: refuses when the engine is damaged,
  /// takes the inter-process lock into `held` (kept until the caller is done) and
  /// runs reload_locked(). Returns where a refused vault went.
  Result<std::optional<std::filesystem::path>> lock_and_reload(
      std::optional<platform::FileLock>& held) REQUIRES(write_mu) EXCLUDES(mu);

  /// Takes back what a change did to the list, when its save failed (not the
  /// user's undo, which is a change of its own). Runs with mu held exclusively.
  using Rollback = std::function<void(SnippetList&)>;

  /// The journal entries of one change (seq, time and source are filled in when
  /// they are appended).
  using JournalEntries = std::vector<JournalEntry>;

  /// Runs `change(list, rollback, entries, journal)` (which returns whether it
  /// changed the list, may set `rollback`, adds an entry to `entries` for each
  /// snippet it changed, use counts aside, and may read `journal`, the journal
  /// file) on the newest list, under the inter-process
  /// lock, saves, then appends the journal entries. The change is kept only
  /// once both are on disk: when the lock, the re-read, the save or the append
  /// fails, `rollback` runs (and the vault is written back when it was saved) and
  /// the error is returned. An exception from the change or the rollback marks the
  /// engine damaged and goes on to the caller. Returns whether the list
  /// changed.
  using Change = std::function<bool(SnippetList& list, Rollback& rollback, JournalEntries& entries,
                                    Journal& journal)>;
  Result<bool> mutate(const Change& change) EXCLUDES(write_mu, mu);

  /// mutate() after reload_locked(), with the file lock held; `moved` is where a
  /// refused vault went.
  Result<bool> apply_locked(std::optional<std::filesystem::path> moved, const Change& change)
      REQUIRES(write_mu) EXCLUDES(mu);

  /// Runs `rollback` on the list, if there is one; an exception from it marks the
  /// engine damaged and goes on to the caller.
  void take_back(const Rollback& rollback) REQUIRES(write_mu) EXCLUDES(mu);

  /// Writes the list and records the written version; the uses it holds are
  /// folded into it, and the uses file goes. REQUIRES: the file lock held.
  Result<void> save_entries() REQUIRES(write_mu) EXCLUDES(mu);

  /// The pieces of the save's text (see save_entries), and each element's place in it;
  /// whether any piece is copied from the held file.
  bool lay_out_save(std::vector<platform::FilePiece>& pieces, std::vector<ElementPlace>& places)
      REQUIRES(write_mu) EXCLUDES(mu);

  /// Records `file` as the version this process knows (none: read the file
  /// again next time).
  void remember_file(std::optional<platform::OpenFile> file) REQUIRES(write_mu, mu);

  /// Brings the list up to date with a file that another process changed.
  void refresh_for_read() EXCLUDES(write_mu, mu);

  /// The results of a search, best first, as Snippet or ScoredSnippet; nothing
  /// when the engine is damaged. The one path of search() and search_scored().
  /// At most `limit` results are made, after the first `skip`; `total` (when given) is set
  /// to how many there are.
  template <typename Item>
  std::vector<Item> search(std::string_view query, std::optional<std::string_view> language,
                           std::optional<std::string_view> tag, std::size_t skip, std::size_t limit,
                           std::size_t* total) EXCLUDES(write_mu, mu);

  /// The hits of a search on the list as it is. `query` is trimmed and
  /// lower-cased; when it has words, the caches are ready.
  std::vector<Hit> hits(const std::string& query, std::optional<std::string_view> language,
                        std::optional<std::string_view> tag) const REQUIRES_SHARED(mu);

  const Snippet* find_snippet(std::string_view id) const REQUIRES_SHARED(mu);

  /// search_fuzzy() on the list as it is. REQUIRES: the matched texts are ready.
  SearchPage fuzzy_hits(const FuzzyQuery& fuzzy, std::size_t limit,
                        std::optional<std::string_view> language,
                        std::optional<std::string_view> tag) const REQUIRES_SHARED(mu);
};

// ---- The score: the sum of these terms over the lower-cased texts. ----

// The title equals the whole query, or else contains it.
inline constexpr std::uint32_t kTitleIsQuery = 150;
inline constexpr std::uint32_t kTitleHasQuery = 80;
// A tag equals the whole query.
inline constexpr std::uint32_t kTagIsQuery = 60;
// The code contains the whole query.
inline constexpr std::uint32_t kCodeHasQuery = 40;
// Each word of the query that the title, and the code, contains: once for each
// time the word occurs in the query.
inline constexpr std::uint32_t kTitleHasWord = 20;
inline constexpr std::uint32_t kCodeHasWord = 10;
// When any term applies: the use count's low 32 bits, up to this.
inline constexpr std::uint32_t kMaxUsageBonus = 20;

/// A text of the query (the whole query or one of its words), prepared to be
/// looked for in many entries: its finder, and the entries the indexes say may
/// hold it.
struct QueryText {
  explicit QueryText(std::string_view text) : finder(text) {}

  std::string_view text() const { return finder.needle(); }
  /// Whether entry `entry`, whose title is `title`, holds the text in its
  /// title; so for code.
  bool in_title(std::size_t entry, std::string_view title) const {
    return names_entry(may_be_in_title, entry) && finder.in(title);
  }
  bool in_code(std::size_t entry, std::string_view code) const {
    return names_entry(may_be_in_code, entry) && finder.in(code);
  }
  /// Whether one of `tags` of entry `entry` equals the text. Such a tag holds
  /// every triple of the text, so only entries whose title or tags may hold it
  /// can have one.
  bool is_tag(std::size_t entry, const std::vector<std::string>& tags) const {
    return names_entry(may_be_in_title, entry) &&
           std::find(tags.begin(), tags.end(), text()) != tags.end();
  }

  Finder finder;
  std::uint32_t count = 1;                     // How often a word occurs in the query.
  std::vector<std::uint64_t> may_be_in_title;  // Title or tags; see TextIndex.
  std::vector<std::uint64_t> may_be_in_code;
};

/// A query with words: the whole query (trimmed and lower-cased) and its
/// distinct words. When the query is one word, that word is the whole query.
struct Query {
  QueryText whole;
  std::vector<QueryText> words;
};

/// The query `q` (trimmed, lower-cased, not empty) with the entries of `index`
/// that may hold each of its texts. Holds views into `q`. REQUIRES:
/// index.ready() was true.
Query prepare_query(const std::string& q, const TextIndex& index);

/// One entry as scoring sees it.
struct EntryTexts {
  std::size_t index;  // Into the list, for the candidates of the query's texts.
  const Snippet& snippet;
  const LoweredTexts& lowered;
};

/// The score of `entry` for `query`, or nothing when no term but the usage
/// bonus applies. Unsigned 32-bit arithmetic throughout: sums wrap as the
/// score's type does.
std::optional<std::uint32_t> score_entry(const Query& query, const EntryTexts& entry);

}  // namespace tarnwick::engine
