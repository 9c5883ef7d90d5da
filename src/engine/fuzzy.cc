#include "engine/fuzzy.h"

#include <algorithm>
#include <array>
#include <bit>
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
int best_alignment(std::u32string_view word, std::u32string_view text, std::span<const int> bonus,
                   std::vector<int>& rows) {
  const std::size_t n = word.size();
  const std::size_t m = text.size();
  if (n == 0 || n > m) return kNoScore;
  rows.assign(4 * m, kNoScore);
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
    int gap_best = kNoScore;  // The best earlier match reached across a gap, penalty paid.
    for (std::size_t j = 0; j < m; ++j) {
      if (j >= 2 && score_prev[j - 2] != kNoScore) {
        gap_best = std::max(gap_best == kNoScore ? kNoScore : gap_best + kGapExtend,
                            score_prev[j - 2] + kGapStart);
      } else if (gap_best != kNoScore) {
        gap_best += kGapExtend;
      }
      score[j] = kNoScore;
      run[j] = 0;
      if (j < i || text[j] != word[i]) continue;
      if (score_prev[j - 1] != kNoScore) {
        const int bonus_here = std::max({bonus[j], run_prev[j - 1], kConsecutive});
        score[j] = score_prev[j - 1] + kMatch + bonus_here;
        run[j] = std::max(run_prev[j - 1], bonus[j]);
      }
      if (gap_best != kNoScore && gap_best + kMatch + bonus[j] > score[j]) {
        score[j] = gap_best + kMatch + bonus[j];
        run[j] = bonus[j];
      }
    }
    std::swap(score_prev, score);
    std::swap(run_prev, run);
  }
  int best = kNoScore;
  for (std::size_t j = 0; j < m; ++j) best = std::max(best, score_prev[j]);
  return best;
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

Distances edit_distances(std::u32string_view word, std::u32string_view text) {
  const std::size_t n = word.size();
  const std::size_t m = text.size();
  std::array<std::array<std::size_t, kMaxEditedLength + 1>, 3> rows{};
  // rows[i % 3] holds row i of the table.
  for (std::size_t j = 0; j <= m; ++j) rows[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    auto& row = rows[i % 3];
    const auto& above = rows[(i - 1) % 3];
    const auto& two_above = rows[(i + 1) % 3];
    row[0] = i;
    for (std::size_t j = 1; j <= m; ++j) {
      std::size_t best = std::min(above[j] + 1, row[j - 1] + 1);
      best = std::min(best, above[j - 1] + (word[i - 1] == text[j - 1] ? 0 : 1));
      if (i > 1 && j > 1 && word[i - 1] == text[j - 2] && word[i - 2] == text[j - 1]) {
        best = std::min(best, two_above[j - 2] + 1);
      }
      row[j] = best;
    }
  }
  const auto& last = rows[n % 3];
  Distances distances{last[m], last[m]};
  for (std::size_t j = 1; j < m; ++j) distances.start = std::min(distances.start, last[j]);
  return distances;
}

}  // namespace

FuzzyQuery::FuzzyQuery(std::string_view query) {
  for (std::string_view piece : unicode::split_words(unicode::trim(query))) {
    Word word;
    append_lowered(piece, word.text);
    for (char32_t c : word.text) word.mask |= char_bit(c);
    words_.push_back(std::move(word));
  }
}

std::uint32_t FuzzyQuery::score(std::string_view title, std::span<const std::string> tags) const {
  if (words_.empty()) return 0;
  text_.clear();
  append_lowered(title, text_);
  for (const std::string& tag : tags) {
    text_.push_back(U' ');
    append_lowered(tag, text_);
  }
  const std::u32string_view text = text_;
  if (text.empty()) return 0;

  // The bonus of each character, and the words of the text with the characters each holds.
  std::vector<int>& bonus = bonus_;
  std::vector<TextWord>& text_words = text_words_;
  bonus.assign(text.size(), 0);
  text_words.clear();
  std::uint64_t text_mask = 0;
  for (std::size_t j = 0; j < text.size(); ++j) {
    const bool separator = separates(text[j]);
    const bool starts = !separator && (j == 0 || separates(text[j - 1]));
    if (starts) {
      bonus[j] = kBoundary;
      text_words.push_back({j, 0, 0});
    }
    if (!separator) {
      const std::uint64_t bit = char_bit(text[j]);
      text_words.back().length++;
      text_words.back().mask |= bit;
      text_mask |= bit;
    }
  }

  double total = 0;
  for (const Word& word : words_) {
    const std::u32string_view letters = word.text;
    const std::size_t n = letters.size();
    double best = 0;
    if ((word.mask & ~text_mask) == 0) {
      const int aligned = best_alignment(letters, text, bonus, rows_);
      if (aligned != kNoScore) {
        const double ratio = static_cast<double>(aligned) / ideal_alignment(n);
        if (ratio >= kAlignmentFloor) best = std::min(1.0, ratio);
      }
    }
    const std::size_t edits = allowed_edits(n);
    for (const TextWord& text_word : text_words) {
      const std::u32string_view candidate = text.substr(text_word.start, text_word.length);
      if (candidate == letters) {
        best = kWholeWord;
        break;
      }
      if (edits == 0 || n > kMaxEditedLength || candidate.size() > kMaxEditedLength ||
          candidate.size() + edits < n ||
          static_cast<std::size_t>(std::popcount(word.mask & ~text_word.mask)) > edits) {
        continue;
      }
      const Distances distances = edit_distances(letters, candidate);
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
