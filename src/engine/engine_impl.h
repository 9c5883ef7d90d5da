// The engine's inside, shared by snippet_engine.cc, search.cc and render.cc.
// Not for use outside the engine module.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform.h"
#include "engine/snippet.h"
#include "engine/snippet_engine.h"

namespace tarnwick::engine {

/// A snippet with the lower-cased texts the search compares against, made by
/// the first query that needs them (see Impl::lowered).
struct SnippetEngine::Entry {
  Snippet snippet;
  std::string lower_title;
  std::string lower_code;  // Empty when lower-casing leaves the code unchanged.
  bool code_changed_by_lowering = false;
  std::vector<std::string> lower_tags;

  std::string_view searched_code() const {
    return code_changed_by_lowering ? std::string_view(lower_code)
                                    : std::string_view(snippet.code);
  }
};

/// Which entries may contain a text: for each bucket of byte triples, one bit
/// per entry. A text occurs in an entry only if every triple of it occurs
/// there, so the entries outside the intersection of its buckets' rows cannot
/// contain it (texts shorter than three bytes name every entry). The answer may
/// name entries that do not contain the text; it never misses one that does.
class NgramIndex {
 public:
  explicit NgramIndex(unsigned bucket_bits);

  void clear();
  std::size_t size() const { return size_; }

  /// Adds the next entry, whose searched texts are `texts`.
  void append(std::initializer_list<std::string_view> texts);
  void append(std::string_view first, const std::vector<std::string>& more);

  /// Sets `out` (size() bits) to the entries that may contain `text`. REQUIRES:
  /// not empty.
  void candidates(std::string_view text, std::vector<std::uint64_t>& out) const;

 private:
  void begin_entry();
  void add_text(std::string_view text);
  void end_entry();
  std::size_t bucket(std::uint32_t key) const;

  unsigned bucket_bits_;
  std::size_t buckets_;
  std::size_t size_ = 0;
  // One column of buckets_ words per block of 64 entries: bit e % 64 of
  // columns_[(e / 64) * buckets_ + bucket] is set when entry e holds a triple
  // of that bucket.
  std::vector<std::uint64_t> columns_;
};

class SnippetEngine::Impl {
 public:
  explicit Impl(std::filesystem::path vault);

  std::filesystem::path vault_path;
  std::filesystem::path lock_path;
  // Where the vault's bytes are read and written: vault_path, or the final
  // target when vault_path is a symbolic link (resolved once, by load), so that
  // a linked vault stays linked. Written by load only.
  std::filesystem::path file_path;

  // Held from reading the file to the end of the save by every mutation, and by
  // a read's reload, so that this process's saves happen in the order of its
  // mutations and the list changes only under it. Taken before mu.
  std::mutex write_mu;

  mutable std::shared_mutex mu;
  std::vector<Entry> entries;  // Guarded by mu.
  // The indexes are built lazily, by the second query after the list was
  // replaced: a process that answers one query (the console) is faster scanning
  // the texts directly. Written with mu held exclusively, or with mu shared
  // plus index_mu while `indexed` is false; read with mu held only once
  // `indexed` is true.
  NgramIndex title_index{10};  // Title and tags of each entry.
  NgramIndex code_index{13};   // Code of each entry.
  std::atomic<bool> indexed{false};
  std::atomic<unsigned> unindexed_queries{0};
  // The lower-cased texts of the entries are made by the first query with
  // words, under the same rules as the indexes: a process that only lists
  // (the console's list and status) never pays for them. Once true, every
  // entry has them and entries added later get them at once.
  std::atomic<bool> lowered{false};
  std::mutex index_mu;  // Taken after mu (shared) to build the indexes or the
                        // lower-cased texts.
  bool damaged = false;  // Guarded by mu.
  std::optional<std::filesystem::path> refused_copy;  // Guarded by mu.

  // The version of the vault file this process last read or wrote, held open so
  // that its identity stays unique. Written with write_mu and mu held; read
  // with either.
  std::optional<platform::OpenFile> known_file;
  // A changed file that a read found refused: reads do not retry it until it
  // changes again.
  std::optional<platform::FileStamp> refused_stamp;  // Guarded by mu.

  /// What is at the vault path compared with the version this process knows.
  /// kRefused is only for bytes that were read whole and failed validation; any
  /// error of the operating system on the way is kFailed, and never a reason to
  /// move the file aside.
  struct FileCheck {
    enum State { kUnchanged, kMissing, kLoaded, kRefused, kFailed } state = kUnchanged;
    std::vector<Entry> entries;                // kLoaded.
    std::optional<platform::OpenFile> file;    // kLoaded.
    std::optional<platform::FileStamp> stamp;  // kRefused.
    Error error;                               // kFailed.
  };
  static FileCheck check_file(const std::filesystem::path& vault,
                              const std::optional<platform::OpenFile>& known);

  /// Takes back what a change did to the list, when its save failed.
  /// Runs with mu held exclusively.
  using Undo = std::function<void()>;

  /// Runs `change(undo)` (which returns whether it changed the list and may set
  /// `undo`) on the newest list, under the inter-process lock, and saves. The
  /// change is kept only once it is on disk: when the lock, the re-read or the
  /// save fails, `undo` runs and the error is returned. Returns whether the
  /// list changed. REQUIRES: neither lock held.
  template <typename Change>
  Result<bool> mutate(Change&& change);

  /// Writes the list and records the written version. REQUIRES: write_mu held,
  /// mu not held.
  Result<void> save_entries();

  /// Brings the list up to date with a file that another process changed.
  /// REQUIRES: neither lock held.
  void refresh_for_read();

  /// Sets the lower-cased texts of `entry` from its snippet.
  static void lower_texts(Entry& entry);

  // REQUIRES: mu held exclusively.
  void install(std::vector<Entry> loaded);
  void install(std::vector<Snippet> snippets);
  void append_entry(Snippet snippet);
  void drop_indexes();

  /// Makes the lower-cased texts of every entry unless already made.
  /// REQUIRES: mu held (shared is enough).
  void lower_entries();

  /// Builds the indexes when due; true when they can be used.
  /// REQUIRES: mu held (shared is enough), lower_entries() done.
  bool use_indexes();

  struct Hit {
    std::uint32_t score;
    std::size_t index;  // Into entries.
  };

  // REQUIRES: mu held (shared is enough).
  std::string encode_entries() const;
  /// The results of a search, best first.
  std::vector<Hit> score(std::string_view query,
                         std::optional<std::string_view> language,
                         std::optional<std::string_view> tag);
  const Entry* find_entry(std::string_view id) const;
};

}  // namespace tarnwick::engine
