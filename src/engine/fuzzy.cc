#include "engine/fuzzy.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "common/unicode.h"
#include "common/utf8.h"

namespace tarnwick::engine {

namespace {

// The subsequence alignment's terms: each letter matched, a gap opened and made longer, a
// letter at the start of a word (twice for the query's first letter), and the least a
// letter that follows the previous match directly gets.
constexpr int kMatch = 16;
constexpr int kGapStart = -3;
constexpr int kGapExtend = -1;
constexpr int kBoundary = 8;
constexpr int kFirstLetterMultiplier = 2;
constexpr int kConsecutive = 4;
constexpr int kNoScore = std::numeric_limits<int>::min() / 2;

// A word matched with edits counts at most this much of a perfect match, less again when
// it matches only the start of a word; a word of the text typed whole counts a little more
// than a perfect start of one.
constexpr double kEditedWeight = 0.8;
constexpr double kStartWeight = 0.9;
constexpr double kWholeWord = 1.1;
// A query word matched worse than this counts nothing; an alignment worse than this
// spreads the letters too thin (over several words, say) to mean the word.
constexpr double kWordFloor = 0.3;
constexpr double kAlignmentFloor = 0.7;
// Words longer than this are matched by their letters only, not by edits.
constexpr std::size_t kMaxEditedLength = 32;

// One bit per letter and digit, the other characters folded onto the remaining bits: a
// text cannot hold a word whose bits it lacks.
std::uint64_t char_bit(char32_t c) {
  if (c >= U'a' && c <= U'z') return std::uint64_t{1} << (c - U'a');
  if (c >= U'0' && c <= U'9') return std::uint64_t{1} << (26 + (c - U'0'));
  return std::uint64_t{1} << (36 + c % 28);
}

// Characters that separate words: ASCII other than letters and digits, and white space.
bool separates(char32_t c) {
  if (c < 0x80) {
    return !((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z'));
  }
  return unicode::is_white_space(c);
}

// Appends the lower-cased characters of `text` (valid UTF-8) to `out`.
void append_lowered(std::string_view text, std::u32string& out) {
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (char c : text) {
      out.push_back(static_cast<char32_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    }
    return;
  }
  const std::string lowered = unicode::to_lower(text);
  for (std::size_t pos = 0; pos < lowered.size();) out.push_back(utf8::next(lowered, pos));
}

// The best subsequence alignment score a word of `n` letters can get: every letter at a
// word's start or right after the previous one.
int ideal_alignment(std::size_t n) {
  return kMatch + kBoundary * kFirstLetterMultiplier +
         static_cast<int>(n - 1) * (kMatch + kBoundary);
}

// The score of the best alignment of `word` as a subsequence of `text`, whose characters
// carry the bonuses `bonus`; kNoScore when it is not a subsequence. `rows` is working space.
int best_alignment(std::u32string_view word, std::u32string_view text,
                   std::span<const std::uint8_t> bonus, std::vector<int>& rows) {
  if (word.empty() || word.size() > text.size()) return kNoScore;
  // Only the part of the text from the first place the word can start to the last place it
  // can end can hold an alignment: found by matching the letters in order from the front,
  // which also tells whether there is one at all.
  std::size_t first = text.find(word[0]);
  if (first == std::u32string_view::npos) return kNoScore;
  for (std::size_t i = 1, j = first + 1; i < word.size(); ++i, ++j) {
    j = text.find(word[i], j);
    if (j == std::u32string_view::npos) return kNoScore;
  }
  const std::size_t last = text.rfind(word.back());
  text = text.substr(first, last - first + 1);
  bonus = bonus.subspan(first, last - first + 1);
  const std::size_t n = word.size();
  const std::size_t m = text.size();
  // kUnreached stands for no alignment: far enough below any score that adding to it
  // never reaches one, so that the loop needs no test for it.
  constexpr int kUnreached = -(1 << 24);
  rows.assign(4 * m, kUnreached);
  int* score_prev = rows.data();
  int* run_prev = score_prev + m;  // The bonus of the first letter of the run ending there.
  int* score = run_prev + m;
  int* run = score + m;
  for (std::size_t j = 0; j < m; ++j) {
    if (text[j] == word[0]) {
      score_prev[j] = kMatch + bonus[j] * kFirstLetterMultiplier;
      run_prev[j] = bonus[j];
    }
  }
  for (std::size_t i = 1; i < n; ++i) {
    int gap_best = kUnreached;  // The best earlier match reached across a gap, penalty paid.
    score[0] = kUnreached;
    for (std::size_t j = 1; j < m; ++j) {
      if (j >= 2) gap_best = std::max(gap_best + kGapExtend, score_prev[j - 2] + kGapStart);
      if (text[j] != word[i]) {
        score[j] = kUnreached;
        continue;
      }
      const int here = bonus[j];
      const int consecutive =
          score_prev[j - 1] + kMatch + std::max({here, run_prev[j - 1], kConsecutive});
      const int across = gap_best + kMatch + here;
      if (consecutive >= across) {
        score[j] = consecutive;
        run[j] = std::max(run_prev[j - 1], here);
      } else {
        score[j] = across;
        run[j] = here;
      }
    }
    std::swap(score_prev, score);
    std::swap(run_prev, run);
  }
  int best = kUnreached;
  for (std::size_t j = 0; j < m; ++j) best = std::max(best, score_prev[j]);
  return best > 0 ? best : kNoScore;
}

// The edits a query word of `n` letters may take.
std::size_t allowed_edits(std::size_t n) {
  if (n <= 2) return 0;
  return n <= 5 ? 1 : 2;
}

// The edit distance (insertions, deletions, substitutions, swaps of neighbours) from `word`
// to `text`, and from `word` to the nearest start of `text`.
struct Distances {
  std::size_t whole;
  std::size_t start;
};

// Both are more than `limit` when they are; the table stops as soon as every way through
// it costs more. REQUIRES: both texts at most kMaxEditedLength long.
Distances edit_distances(std::u32string_view word, std::u32string_view text, std::size_t limit) {
  const Distances beyond{limit + 1, limit + 1};
  // A text longer than the word and the edits can only have its start near it, which lies
  // within the first letters.
  const bool whole_too_long = text.size() > word.size() + limit;
  if (whole_too_long) text = text.substr(0, word.size() + limit + 1);
  const std::size_t n = word.size();
  const std::size_t m = text.size();
  std::array<std::array<std::size_t, kMaxEditedLength + 1>, 3> rows;
  // rows[i % 3] holds row i of the table.
  for (std::size_t j = 0; j <= m; ++j) rows[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    auto& row = rows[i % 3];
    const auto& above = rows[(i - 1) % 3];
    const auto& two_above = rows[(i + 1) % 3];
    row[0] = i;
    std::size_t row_best = i;
    for (std::size_t j = 1; j <= m; ++j) {
      std::size_t best = std::min(above[j] + 1, row[j - 1] + 1);
      best = std::min(best, above[j - 1] + (word[i - 1] == text[j - 1] ? 0 : 1));
      if (i > 1 && j > 1 && word[i - 1] == text[j - 2] && word[i - 2] == text[j - 1]) {
        best = std::min(best, two_above[j - 2] + 1);
      }
      row[j] = best;
      row_best = std::min(row_best, best);
    }
    if (row_best > limit) return beyond;
  }
  const auto& last = rows[n % 3];
  Distances distances{whole_too_long ? beyond.whole : last[m], last[m]};
  for (std::size_t j = 1; j < m; ++j) distances.start = std::min(distances.start, last[j]);
  return distances;
}

// Whether more than `edits` of the characters of `wanted` are missing from `held`: each
// costs at least one edit.
bool lacks_more_than(std::uint64_t wanted, std::uint64_t held, std::size_t edits) {
  std::uint64_t missing = wanted & ~held;
  for (std::size_t i = 0; i < edits && missing != 0; ++i) missing &= missing - 1;
  return missing != 0;
}

// Whether `candidate` begins as `word` might when typed with at most a few slips: the same
// first letter, or the first two swapped, or one letter missing or added in front. A wrong
// first letter is the one slip not forgiven: it is rare, and testing every word of every
// snippet for it would cost the search its speed.
bool starts_alike(std::u32string_view word, std::u32string_view candidate) {
  if (word[0] == candidate[0]) return true;
  if (word.size() > 1 && word[1] == candidate[0]) return true;
  return candidate.size() > 1 && word[0] == candidate[1];
}

}  // namespace

FuzzyQuery::FuzzyQuery(std::string_view query) {
  for (std::string_view piece : unicode::split_words(unicode::trim(query))) {
    Word word;
    append_lowered(piece, word.text);
    for (char32_t c : word.text) word.mask |= char_bit(c);
    words_.push_back(std::move(word));
  }
  // Longer words first: they rule a snippet out more often, and the score stops as soon as
  // the rest cannot reach the threshold. The mean does not depend on the order.
  std::stable_sort(words_.begin(), words_.end(),
                   [](const Word& a, const Word& b) { return a.text.size() > b.text.size(); });
}

void FuzzyTexts::clear() {
  chars_.clear();
  bonus_.clear();
  words_.clear();
  entries_.clear();
}

void FuzzyTexts::append(std::string_view title, std::span<const std::string> tags) {
  const std::size_t first = chars_.size();
  append_lowered(title, chars_);
  for (const std::string& tag : tags) {
    chars_.push_back(U' ');
    append_lowered(tag, chars_);
  }
  Entry entry;
  for (std::size_t j = first; j < chars_.size(); ++j) {
    const bool separator = separates(chars_[j]);
    const bool starts = !separator && (j == first || separates(chars_[j - 1]));
    bonus_.push_back(starts ? kBoundary : 0);
    if (starts) words_.push_back({static_cast<std::uint32_t>(j), 0, 0});
    if (!separator) {
      const std::uint64_t bit = char_bit(chars_[j]);
      words_.back().length++;
      words_.back().mask |= bit;
      entry.mask |= bit;
    }
  }
  entry.chars_end = static_cast<std::uint32_t>(chars_.size());
  entry.words_end = static_cast<std::uint32_t>(words_.size());
  entries_.push_back(entry);
}

std::uint32_t FuzzyQuery::score(std::string_view title, std::span<const std::string> tags) const {
  FuzzyTexts one;
  one.append(title, tags);
  return score(one, 0);
}

std::uint32_t FuzzyQuery::score(const FuzzyTexts& texts, std::size_t entry) const {
  if (words_.empty()) return 0;
  const FuzzyTexts::Entry& found = texts.entries_[entry];
  const std::size_t chars_start = entry == 0 ? 0 : texts.entries_[entry - 1].chars_end;
  const std::size_t words_start = entry == 0 ? 0 : texts.entries_[entry - 1].words_end;
  const std::u32string_view all = texts.chars_;
  const std::u32string_view text = all.substr(chars_start, found.chars_end - chars_start);
  if (text.empty()) return 0;
  const std::span<const std::uint8_t> bonus(texts.bonus_.data() + chars_start, text.size());
  const std::span<const FuzzyTexts::Word> text_words(texts.words_.data() + words_start,
                                                     found.words_end - words_start);

  double total = 0;
  double unmatched_words = static_cast<double>(words_.size());
  const double needed = static_cast<double>(kFuzzyThreshold) / kFuzzyPerfect * unmatched_words;
  for (const Word& word : words_) {
    // Stop as soon as even whole words for the rest could not reach the threshold.
    if (total + unmatched_words * kWholeWord < needed) return 0;
    unmatched_words -= 1;
    const std::u32string_view letters = word.text;
    const std::size_t n = letters.size();
    const std::size_t edits = allowed_edits(n);
    // Each character the text lacks costs an edit at least.
    if (lacks_more_than(word.mask, found.mask, edits)) continue;
    // A word of the text that is the query word, or starts with it, is as good as any
    // alignment can be: the costlier measures are not needed then.
    double best = 0;
    for (const FuzzyTexts::Word& text_word : text_words) {
      const std::u32string_view candidate = all.substr(text_word.start, text_word.length);
      if (candidate == letters) {
        best = kWholeWord;
        break;
      }
      if (candidate.starts_with(letters)) best = 1.0;
    }
    if (best >= 1.0) {
      total += best;
      continue;
    }
    if ((word.mask & ~found.mask) == 0) {
      const int aligned = best_alignment(letters, text, bonus, rows_);
      if (aligned != kNoScore) {
        const double ratio = static_cast<double>(aligned) / ideal_alignment(n);
        if (ratio >= kAlignmentFloor) best = std::min(1.0, ratio);
      }
    }
    for (const FuzzyTexts::Word& text_word : text_words) {
      const std::u32string_view candidate = all.substr(text_word.start, text_word.length);
      // An edited match counts less than the alignment found already: only a whole word
      // could do better.
      if (best >= kEditedWeight || edits == 0 || n > kMaxEditedLength ||
          candidate.size() > kMaxEditedLength || candidate.size() + edits < n ||
          !starts_alike(letters, candidate) || lacks_more_than(word.mask, text_word.mask, edits)) {
        continue;
      }
      const Distances distances = edit_distances(letters, candidate, edits);
      const double letters_kept = static_cast<double>(n);
      if (distances.whole <= edits) {
        best = std::max(best, (letters_kept - static_cast<double>(distances.whole)) / letters_kept *
                                  kEditedWeight);
      }
      if (distances.start <= edits) {
        best = std::max(best, (letters_kept - static_cast<double>(distances.start)) / letters_kept *
                                  kEditedWeight * kStartWeight);
      }
    }
    if (best >= kWordFloor) total += best;
  }
  const double mean = total / static_cast<double>(words_.size());
  return static_cast<std::uint32_t>(std::lround(mean * kFuzzyPerfect));
}

}  // namespace tarnwick::engine
