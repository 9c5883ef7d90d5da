// The search caches of the engine's list: the lower-cased texts that queries
// are compared with, the n-gram indexes that name the snippets that may hold a
// text, and the substring finder run on the texts they name. Everything here is
// derived from the snippets alone and takes no lock: the engine's lock guards
// its TextIndex (see engine_impl.h).
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fuzzy.h"
#include "engine/snippet.h"

namespace tarnwick::engine {

/// True when lower-casing cannot change `text`: ASCII without capitals. Such a
/// text is searched as it is, without a lower-cased copy.
bool already_lower(std::string_view text);

/// The lower-cased texts of one snippet, as searches compare them.
struct LoweredTexts {
  std::string title;
  // Empty when lower-casing leaves the code unchanged (it cannot make a code
  // empty).
  std::string code;
  std::vector<std::string> tags;

  static LoweredTexts of(const Snippet& snippet);

  /// The code to search: the lower-cased copy, or the snippet's own code when
  /// lower-casing leaves it as it is.
  std::string_view searched_code(const Snippet& snippet) const {
    return code.empty() ? std::string_view(snippet.code) : std::string_view(code);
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

  void clear() noexcept;
  std::size_t size() const { return size_; }

  /// Adds the next entry, whose searched texts are `texts`.
  void append(std::initializer_list<std::string_view> texts);
  void append(std::string_view first, const std::vector<std::string>& more);

  /// Sets `out` (size() bits, bit e % 64 of word e / 64 for entry e) to the
  /// entries that may contain `text`.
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

/// A substring test prepared once per query text and run on many texts; answers
/// as std::string_view::find does. `needle` must outlive the finder. Defined
/// here so that the search's inner loop inlines it.
class Finder {
 public:
  explicit Finder(std::string_view needle) : needle_(needle) {
    if (!needle.empty()) {
      first_ = kLowBits * static_cast<unsigned char>(needle.front());
      last_ = kLowBits * static_cast<unsigned char>(needle.back());
    }
  }

  std::string_view needle() const { return needle_; }

  /// Whether `text` contains the needle. Eight positions at a time, looks for
  /// places where both the first and the last byte of the needle match, and
  /// compares the rest only there.
  bool in(std::string_view text) const {
    const std::size_t n = needle_.size();
    // The byte positions below read the words in little-endian order.
    if (std::endian::native != std::endian::little || n < 2 || text.size() < n) {
      return text.find(needle_) != std::string_view::npos;
    }
    const char* data = text.data();
    const std::size_t positions = text.size() - n + 1;  // Possible starts.
    std::size_t i = 0;
    for (; i + 8 <= positions; i += 8) {
      std::uint64_t head, tail;
      std::memcpy(&head, data + i, 8);
      std::memcpy(&tail, data + i + n - 1, 8);
      // A zero byte in `both` marks a start whose first and last bytes match.
      // The flags are exact for every such start; a flag above one of them may
      // be false, and is checked.
      std::uint64_t both = (head ^ first_) | (tail ^ last_);
      std::uint64_t flags = (both - kLowBits) & ~both & kHighBits;
      while (flags != 0) {
        std::size_t at = i + static_cast<std::size_t>(std::countr_zero(flags)) / 8;
        if (std::memcmp(data + at, needle_.data(), n) == 0) return true;
        flags &= flags - 1;
      }
    }
    for (; i < positions; ++i) {
      if (data[i] == needle_.front() && std::memcmp(data + i + 1, needle_.data() + 1, n - 1) == 0) {
        return true;
      }
    }
    return false;
  }

 private:
  static constexpr std::uint64_t kLowBits = 0x0101010101010101ULL;
  static constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

  std::string_view needle_;
  std::uint64_t first_ = 0;  // The needle's first byte in every byte of a word.
  std::uint64_t last_ = 0;   // Its last byte so.
};

/// Sets `bits` to name each of `count` entries.
void name_every_entry(std::size_t count, std::vector<std::uint64_t>& bits);

/// Whether `bits` names entry `entry`.
inline bool names_entry(const std::vector<std::uint64_t>& bits, std::size_t entry) {
  return (bits[entry >> 6] >> (entry & 63)) & 1;
}

/// The search caches of one list of snippets, kept in step with it by the engine: entry i is
/// the list's snippet i. Built lazily, because a process that only lists (the console's list
/// and status) never needs them and one that answers a single query (the console's search) is
/// faster scanning the texts than building an index first:
///  - the lower-cased texts by the first query with words (prepare());
///  - the n-gram indexes by the second such query since the caches were dropped.
/// What each change of the list does to them:
///  - add: append() gives each cache that is built the new snippet's texts at once;
///  - remove: erase() takes the removed snippets' lower-cased texts with them and drops the
///    indexes, to be built again by the second query after it;
///  - update, undo, restore, load, a reload of a file another process changed, and taking
///    back a change whose save failed: clear() drops every cache, to be built again when
///    queries need it;
///  - a recorded use: nothing, as use counts are not searched.
/// Not thread-safe: the engine reads it with its lock shared and changes it (prepare()
/// included) with the lock held exclusively. Only the query count of ready() is atomic, so
/// that readers holding the lock shared may count.
class TextIndex {
 public:
  void clear() noexcept;
  void append(const Snippet& snippet);
  /// `places`: the entries removed, in rising order.
  void erase(const std::vector<std::size_t>& places);

  /// Whether a query with words can run on the caches as they are. Counts the
  /// query when the indexes are not built: from the second query since clear(),
  /// they are due and the answer is false until prepare() has built them.
  bool ready() const;

  /// Builds what ready() found missing: the lower-cased texts, or else the
  /// indexes.
  void prepare(const std::vector<Snippet>& snippets);

  bool indexed() const { return indexed_; }
  /// The lower-cased texts of entry `entry`. REQUIRES: ready() was true.
  const LoweredTexts& texts(std::size_t entry) const { return texts_[entry]; }

  /// Sets `out` to the entries whose title or tags may contain `text`, and to
  /// the entries whose code may: every entry until the indexes are built.
  /// REQUIRES: ready() was true.
  void title_candidates(std::string_view text, std::vector<std::uint64_t>& out) const;
  void code_candidates(std::string_view text, std::vector<std::uint64_t>& out) const;

  /// The texts the forgiving search matches, one entry each: built by prepare_fuzzy(),
  /// kept by append(), dropped with the indexes by every other change.
  bool fuzzy_ready() const { return fuzzy_ready_; }
  void prepare_fuzzy(const std::vector<Snippet>& snippets);
  /// REQUIRES: fuzzy_ready().
  const FuzzyTexts& fuzzy_texts() const { return fuzzy_; }

 private:
  void index(const Snippet& snippet, const LoweredTexts& texts);
  void drop_indexes() noexcept;

  bool lowered_ = false;  // texts_ holds every entry's lower-cased texts.
  std::vector<LoweredTexts> texts_;
  bool indexed_ = false;        // The indexes hold every entry.
  NgramIndex title_index_{10};  // Title and tags of each entry.
  NgramIndex code_index_{13};   // Code of each entry.
  mutable std::atomic<unsigned> queries_without_indexes_{0};
  bool fuzzy_ready_ = false;
  FuzzyTexts fuzzy_;
};

}  // namespace tarnwick::engine
