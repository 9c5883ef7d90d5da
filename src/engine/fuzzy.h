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

/// A query prepared once and matched against many snippets.
class FuzzyQuery {
 public:
  /// `query` as typed: it is trimmed, lower-cased and split into words.
  explicit FuzzyQuery(std::string_view query);

  /// Whether the query has no words.
  bool empty() const { return words_.empty(); }

  /// How well a snippet with this title and these tags matches: the mean over the query's
  /// words of each one's best match, scaled to kFuzzyPerfect; below kFuzzyThreshold it is no
  /// match. Not thread-safe on one object: each thread needs its own query.
  std::uint32_t score(std::string_view title, std::span<const std::string> tags) const;

 private:
  struct Word {
    std::u32string text;
    std::uint64_t mask = 0;  // The characters it holds, see char_mask().
  };
  struct TextWord {
    std::size_t start = 0;
    std::size_t length = 0;
    std::uint64_t mask = 0;
  };
  std::vector<Word> words_;
  // Working space reused from one snippet to the next.
  mutable std::u32string text_;
  mutable std::vector<int> bonus_;
  mutable std::vector<TextWord> text_words_;
  mutable std::vector<int> rows_;
};

}  // namespace tarnwick::engine
