// SnippetEngine::search: the additive score over title, tags and code. The n-gram indexes
// only skip entries that cannot score; every score is computed from the texts themselves.
#include <algorithm>
#include <bit>

#include "common/unicode.h"
#include "engine/engine_impl.h"
#include "engine/snippet_engine.h"

namespace tarnwick::engine {

NgramIndex::NgramIndex(unsigned bucket_bits)
    : bucket_bits_(bucket_bits),
      rows_(std::size_t{1} << bucket_bits),
      seen_((std::size_t{1} << bucket_bits) / 64) {}

void NgramIndex::clear() {
  size_ = 0;
  for (auto& row : rows_) row.clear();
}

std::size_t NgramIndex::bucket(std::uint32_t key) const {
  return (key * 0x9E3779B1u) >> (32 - bucket_bits_);
}

void NgramIndex::begin_entry() {
  if (size_ % 64 == 0) {
    for (auto& row : rows_) row.push_back(0);
  }
  touched_.clear();
}

void NgramIndex::add_text(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 1; i < text.size(); ++i) {
    std::size_t b = bucket((std::uint32_t{p[i - 1]} << 8) | p[i]);
    std::uint64_t bit = std::uint64_t{1} << (b & 63);
    if ((seen_[b >> 6] & bit) == 0) {
      seen_[b >> 6] |= bit;
      touched_.push_back(static_cast<std::uint32_t>(b));
    }
  }
}

void NgramIndex::end_entry() {
  std::size_t word = size_ >> 6;
  std::uint64_t bit = std::uint64_t{1} << (size_ & 63);
  for (std::uint32_t b : touched_) {
    rows_[b][word] |= bit;
    seen_[b >> 6] &= ~(std::uint64_t{1} << (b & 63));
  }
  ++size_;
}

void NgramIndex::append(std::initializer_list<std::string_view> texts) {
  begin_entry();
  for (std::string_view text : texts) add_text(text);
  end_entry();
}

void NgramIndex::append(std::string_view first, const std::vector<std::string>& more) {
  begin_entry();
  add_text(first);
  for (const std::string& text : more) add_text(text);
  end_entry();
}

void NgramIndex::candidates(std::string_view text, std::vector<std::uint64_t>& out) const {
  std::size_t words = (size_ + 63) / 64;
  out.assign(words, ~std::uint64_t{0});
  if (size_ % 64 != 0) out.back() = (std::uint64_t{1} << (size_ % 64)) - 1;
  // A one-byte text has no pairs: every entry is a candidate.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 1; i < text.size(); ++i) {
    const std::vector<std::uint64_t>& row = rows_[bucket((std::uint32_t{p[i - 1]} << 8) | p[i])];
    for (std::size_t w = 0; w < words; ++w) out[w] &= row[w];
  }
}

namespace {

bool has_bit(const std::vector<std::uint64_t>& bits, std::size_t i) {
  return (bits[i >> 6] >> (i & 63)) & 1;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

struct QueryWord {
  std::string_view text;
  std::uint32_t count = 0;  // Repeated words score each time.
  std::vector<std::uint64_t> in_title;
  std::vector<std::uint64_t> in_code;
};

struct Hit {
  std::uint32_t score;
  std::size_t index;
};

}  // namespace

std::vector<ScoredSnippet> SnippetEngine::search_scored(std::string_view query,
                                                        std::optional<std::string_view> language,
                                                        std::optional<std::string_view> tag) {
  Impl& impl = *impl_;
  impl.refresh_for_read();
  const std::string q = unicode::to_lower(unicode::trim(query));
  const bool by_language = language && !language->empty();
  const bool by_tag = tag && !tag->empty();

  std::shared_lock lock(impl.mu);
  if (impl.damaged) return {};
  const std::vector<Entry>& entries = impl.entries;
  auto passes = [&](const Entry& e) {
    if (by_language && !unicode::ascii_equal_ignore_case(e.snippet.language, *language)) {
      return false;
    }
    if (by_tag && std::none_of(e.snippet.tags.begin(), e.snippet.tags.end(),
                               [&](const std::string& t) {
                                 return unicode::ascii_equal_ignore_case(t, *tag);
                               })) {
      return false;
    }
    return true;
  };

  std::vector<Hit> hits;
  if (q.empty()) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (passes(entries[i])) {
        hits.push_back({static_cast<std::uint32_t>(entries[i].snippet.usage_count), i});
      }
    }
  } else {
    std::vector<QueryWord> words;
    for (std::string_view w : unicode::split_words(q)) {
      auto same = std::find_if(words.begin(), words.end(),
                               [&](const QueryWord& known) { return known.text == w; });
      if (same != words.end()) {
        ++same->count;
      } else {
        words.push_back({w, 1, {}, {}});
      }
    }
    std::vector<std::uint64_t> q_in_title, q_in_code;
    impl.title_index.candidates(q, q_in_title);
    impl.code_index.candidates(q, q_in_code);
    std::vector<std::uint64_t> any(q_in_title.size());
    for (std::size_t w = 0; w < any.size(); ++w) any[w] = q_in_title[w] | q_in_code[w];
    for (QueryWord& word : words) {
      impl.title_index.candidates(word.text, word.in_title);
      impl.code_index.candidates(word.text, word.in_code);
      for (std::size_t w = 0; w < any.size(); ++w) any[w] |= word.in_title[w] | word.in_code[w];
    }
    for (std::size_t w = 0; w < any.size(); ++w) {
      std::uint64_t bits = any[w];
      while (bits != 0) {
        std::size_t i = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
        bits &= bits - 1;
        const Entry& e = entries[i];
        if (!passes(e)) continue;
        const std::string_view title = e.lower_title;
        const std::string_view code = e.searched_code();
        // Unsigned 32-bit arithmetic throughout: sums wrap as the score's type does.
        std::uint32_t score = 0;
        if (has_bit(q_in_title, i)) {
          if (title == q) {
            score += 150;
          } else if (contains(title, q)) {
            score += 80;
          }
          // A tag equal to the query holds all of its pairs, so it is a title candidate.
          if (std::find(e.lower_tags.begin(), e.lower_tags.end(), q) != e.lower_tags.end()) {
            score += 60;
          }
        }
        if (has_bit(q_in_code, i) && contains(code, q)) score += 40;
        for (const QueryWord& word : words) {
          if (has_bit(word.in_title, i) && contains(title, word.text)) score += 20 * word.count;
          if (has_bit(word.in_code, i) && contains(code, word.text)) score += 10 * word.count;
        }
        if (score == 0) continue;
        auto usage = static_cast<std::uint32_t>(e.snippet.usage_count);
        score += std::min<std::uint32_t>(usage, 20);
        hits.push_back({score, i});
      }
    }
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Hit& a, const Hit& b) { return a.score > b.score; });
  std::vector<ScoredSnippet> results;
  results.reserve(hits.size());
  for (const Hit& hit : hits) results.push_back({entries[hit.index].snippet, hit.score});
  return results;
}

std::vector<Snippet> SnippetEngine::search(std::string_view query,
                                           std::optional<std::string_view> language,
                                           std::optional<std::string_view> tag) {
  std::vector<ScoredSnippet> scored = search_scored(query, language, tag);
  std::vector<Snippet> results;
  results.reserve(scored.size());
  for (ScoredSnippet& s : scored) results.push_back(std::move(s.snippet));
  return results;
}

}  // namespace tarnwick::engine
