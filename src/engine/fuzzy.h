// Forgiving search: ranks snippets by how well each word of a query matches their title and
// tags, allowing letters left out, a word typed in part, a wrong, extra or missing letter
// and two letters swapped, in any word order. Two measures per query word, the better one
// counting:
//  - subsequence alignment: the word's letters in order anywhere in the text, scored for
//    letters that follow one another and for letters at the start of a word, with a penalty
//    for gaps (the best alignment, found by dynamic programming);
//  - edit distance to a word of the text (or to its start), counting insertions, deletions,
//    substitutions and swaps of neighbours, at most one edit for words of up to five
//    letters and two for longer ones.
// Texts are compared lower-cased, by characters. Pure and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::engine {

/// The score of a perfect match of every word; an exact word scores a little more.
inline constexpr std::uint32_t kFuzzyPerfect = 1000;
/// The lowest score that still counts as a match.
inline constexpr std::uint32_t kFuzzyThreshold = 500;

/// The titles and tags of many snippets prepared for matching: lower-cased, with where
/// each word starts and which characters each holds. Entry i is the i-th appended.
class FuzzyTexts {
 public:
  void clear();
  /// Appends the entry of a snippet with this title and these tags.
  void append(std::string_view title, std::span<const std::string> tags);
  std::size_t size() const { return entries_.size(); }

 private:
  friend class FuzzyQuery;
  struct Word {
    std::uint32_t start = 0;  // Into chars_.
    std::uint32_t length = 0;
    std::uint64_t mask = 0;  // The characters it holds, one bit per letter or digit.
  };
  struct Entry {
    std::uint32_t chars_end = 0;  // Where its characters end in chars_ (and bonus_).
    std::uint32_t words_end = 0;  // Where its words end in words_.
    std::uint64_t mask = 0;       // The characters of all its words.
  };
  std::u32string chars_;
  std::vector<std::uint8_t> bonus_;  // Per character: the bonus of a letter matched there.
  std::vector<Word> words_;
  std::vector<Entry> entries_;
};

/// A query prepared once and matched against many snippets.
class FuzzyQuery {
 public:
  /// `query` as typed: it is trimmed, lower-cased and split into words.
  explicit FuzzyQuery(std::string_view query);

  /// Whether the query has no words.
  bool empty() const { return words_.empty(); }

  /// How well entry `entry` of `texts` matches: the mean over the query's words of each
  /// one's best match, scaled to kFuzzyPerfect; below kFuzzyThreshold it is no match. Not
  /// thread-safe on one object: each thread needs its own query.
  std::uint32_t score(const FuzzyTexts& texts, std::size_t entry) const;

  /// The same for one snippet with this title and these tags.
  std::uint32_t score(std::string_view title, std::span<const std::string> tags) const;

 private:
  struct Word {
    std::u32string text;
    std::uint64_t mask = 0;
  };
  std::vector<Word> words_;
  // Working space reused from one snippet to the next.
  mutable std::vector<int> rows_;
};

}  // namespace tarnwick::engine
