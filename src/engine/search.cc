// SnippetEngine::search: the additive score over title, tags and code. The
// n-gram indexes only skip entries that cannot score; every score is computed
// from the texts themselves.
#include <algorithm>
#include <bit>
#include <cstring>

#include "common/unicode.h"
#include "engine/engine_impl.h"
#include "engine/snippet_engine.h"

namespace tarnwick::engine {

namespace {

std::uint32_t trigram(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}

}  // namespace

NgramIndex::NgramIndex(unsigned bucket_bits)
    : bucket_bits_(bucket_bits), buckets_(std::size_t{1} << bucket_bits) {}

void NgramIndex::clear() {
  size_ = 0;
  columns_.clear();
}

std::size_t NgramIndex::bucket(std::uint32_t key) const {
  return (key * 0x9E3779B1u) >> (32 - bucket_bits_);
}

void NgramIndex::begin_entry() {
  if (size_ % 64 == 0) columns_.resize(columns_.size() + buckets_, 0);
}

void NgramIndex::add_text(std::string_view text) {
  // The column of the current block of 64 entries is small enough to stay in
  // cache, so setting a bit twice costs less than remembering which bits are
  // set.
  std::uint64_t* column = columns_.data() + (size_ / 64) * buckets_;
  const std::uint64_t bit = std::uint64_t{1} << (size_ % 64);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 2; i < text.size(); ++i)
    column[bucket(trigram(p + i - 2))] |= bit;
}

void NgramIndex::end_entry() {
  ++size_;
}

void NgramIndex::append(std::initializer_list<std::string_view> texts) {
  begin_entry();
  for (std::string_view text : texts) add_text(text);
  end_entry();
}

void NgramIndex::append(std::string_view first,
                        const std::vector<std::string>& more) {
  begin_entry();
  add_text(first);
  for (const std::string& text : more) add_text(text);
  end_entry();
}

void NgramIndex::candidates(std::string_view text,
                            std::vector<std::uint64_t>& out) const {
  std::size_t blocks = (size_ + 63) / 64;
  out.assign(blocks, ~std::uint64_t{0});
  if (size_ % 64 != 0) out.back() = (std::uint64_t{1} << (size_ % 64)) - 1;
  // A text shorter than three bytes has no triples: every entry is a candidate.
  if (text.size() < 3) return;
  std::vector<std::size_t> keys;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 2; i < text.size(); ++i)
    keys.push_back(bucket(trigram(p + i - 2)));
  for (std::size_t block = 0; block < blocks; ++block) {
    const std::uint64_t* column = columns_.data() + block * buckets_;
    std::uint64_t bits = out[block];
    for (std::size_t key : keys) bits &= column[key];
    out[block] = bits;
  }
}

namespace {

bool has_bit(const std::vector<std::uint64_t>& bits, std::size_t i) {
  return (bits[i >> 6] >> (i & 63)) & 1;
}

// A substring test prepared once per query text and run on many entries. Eight
// positions at a time, it looks for places where both the first and the last
// byte of the needle match, and compares the rest only there.
class Finder {
 public:
  explicit Finder(std::string_view needle) : needle_(needle) {
    if (!needle.empty()) {
      first_ = repeat(static_cast<unsigned char>(needle.front()));
      last_ = repeat(static_cast<unsigned char>(needle.back()));
    }
  }

  bool in(std::string_view text) const {
    const std::size_t n = needle_.size();
    // The byte positions below read the words in little-endian order.
    if (std::endian::native != std::endian::little || n < 2 ||
        text.size() < n) {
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
        std::size_t at =
            i + static_cast<std::size_t>(std::countr_zero(flags)) / 8;
        if (std::memcmp(data + at, needle_.data(), n) == 0) return true;
        flags &= flags - 1;
      }
    }
    for (; i < positions; ++i) {
      if (data[i] == needle_.front() &&
          std::memcmp(data + i + 1, needle_.data() + 1, n - 1) == 0) {
        return true;
      }
    }
    return false;
  }

 private:
  static constexpr std::uint64_t kLowBits = 0x0101010101010101ULL;
  static constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  static std::uint64_t repeat(unsigned char c) { return kLowBits * c; }

  std::string_view needle_;
  std::uint64_t first_ = 0;
  std::uint64_t last_ = 0;
};

struct QueryWord {
  std::string_view text;
  std::uint32_t count = 0;  // Repeated words score each time.
  Finder finder;
  std::vector<std::uint64_t> in_title;
  std::vector<std::uint64_t> in_code;
};

}  // namespace

std::vector<SnippetEngine::Impl::Hit> SnippetEngine::Impl::score(
    std::string_view query, std::optional<std::string_view> language,
    std::optional<std::string_view> tag) {
  Impl& impl = *this;
  const std::string q = unicode::to_lower(unicode::trim(query));
  const bool by_language = language && !language->empty();
  const bool by_tag = tag && !tag->empty();
  auto passes = [&](const Entry& e) {
    if (by_language &&
        !unicode::ascii_equal_ignore_case(e.snippet.language, *language)) {
      return false;
    }
    if (by_tag && std::none_of(e.snippet.tags.begin(), e.snippet.tags.end(),
                               [&](const std::string& t) {
                                 return unicode::ascii_equal_ignore_case(t,
                                                                         *tag);
                               })) {
      return false;
    }
    return true;
  };

  std::vector<Hit> hits;
  if (q.empty()) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (passes(entries[i])) {
        hits.push_back(
            {static_cast<std::uint32_t>(entries[i].snippet.usage_count), i});
      }
    }
  } else {
    std::vector<QueryWord> words;
    for (std::string_view w : unicode::split_words(q)) {
      auto same =
          std::find_if(words.begin(), words.end(),
                       [&](const QueryWord& known) { return known.text == w; });
      if (same != words.end()) {
        ++same->count;
      } else {
        words.push_back({w, 1, Finder(w), {}, {}});
      }
    }
    const Finder q_finder(q);
    impl.lower_entries();
    const bool indexed = impl.use_indexes();
    // Without the indexes every entry is a candidate for every text.
    std::vector<std::uint64_t> every((entries.size() + 63) / 64,
                                     ~std::uint64_t{0});
    if (entries.size() % 64 != 0)
      every.back() = (std::uint64_t{1} << (entries.size() % 64)) - 1;
    auto candidates = [&](const NgramIndex& index, std::string_view text,
                          std::vector<std::uint64_t>& out) {
      if (indexed) {
        index.candidates(text, out);
      } else {
        out = every;
      }
    };
    std::vector<std::uint64_t> q_in_title, q_in_code;
    candidates(impl.title_index, q, q_in_title);
    candidates(impl.code_index, q, q_in_code);
    std::vector<std::uint64_t> any(q_in_title.size());
    for (std::size_t w = 0; w < any.size(); ++w)
      any[w] = q_in_title[w] | q_in_code[w];
    for (QueryWord& word : words) {
      if (word.text.size() == q.size())
        continue;  // The query itself: answered below from q.
      candidates(impl.title_index, word.text, word.in_title);
      candidates(impl.code_index, word.text, word.in_code);
      for (std::size_t w = 0; w < any.size(); ++w)
        any[w] |= word.in_title[w] | word.in_code[w];
    }
    for (std::size_t w = 0; w < any.size(); ++w) {
      std::uint64_t bits = any[w];
      while (bits != 0) {
        std::size_t i =
            w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
        bits &= bits - 1;
        const Entry& e = entries[i];
        if (!passes(e)) continue;
        const std::string_view title = e.lower_title;
        const std::string_view code = e.searched_code();
        // Unsigned 32-bit arithmetic throughout: sums wrap as the score's type
        // does.
        std::uint32_t score = 0;
        bool title_has_q = false;
        if (has_bit(q_in_title, i)) {
          if (title == q) {
            score += 150;
            title_has_q = true;
          } else if (q_finder.in(title)) {
            score += 80;
            title_has_q = true;
          }
          // A tag equal to the query holds all of its triples, so it is a title
          // candidate.
          if (std::find(e.lower_tags.begin(), e.lower_tags.end(), q) !=
              e.lower_tags.end()) {
            score += 60;
          }
        }
        const bool code_has_q = has_bit(q_in_code, i) && q_finder.in(code);
        if (code_has_q) score += 40;
        for (const QueryWord& word : words) {
          // A one-word query is its own word: its answers are known already.
          const bool is_q = word.text.size() == q.size();
          if (is_q ? title_has_q
                   : has_bit(word.in_title, i) && word.finder.in(title)) {
            score += 20 * word.count;
          }
          if (is_q ? code_has_q
                   : has_bit(word.in_code, i) && word.finder.in(code)) {
            score += 10 * word.count;
          }
        }
        if (score == 0) continue;
        auto usage = static_cast<std::uint32_t>(e.snippet.usage_count);
        score += std::min<std::uint32_t>(usage, 20);
        hits.push_back({score, i});
      }
    }
  }
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    return a.score > b.score;
  });
  return hits;
}

std::vector<ScoredSnippet> SnippetEngine::search_scored(
    std::string_view query, std::optional<std::string_view> language,
    std::optional<std::string_view> tag) {
  impl_->refresh_for_read();
  std::shared_lock lock(impl_->mu);
  if (impl_->damaged) return {};
  std::vector<Impl::Hit> hits = impl_->score(query, language, tag);
  std::vector<ScoredSnippet> results;
  results.reserve(hits.size());
  for (const Impl::Hit& hit : hits)
    results.push_back({impl_->entries[hit.index].snippet, hit.score});
  return results;
}

std::size_t SnippetEngine::count() {
  impl_->refresh_for_read();
  std::shared_lock lock(impl_->mu);
  if (impl_->damaged) return 0;
  return impl_->entries.size();
}

std::vector<Snippet> SnippetEngine::search(
    std::string_view query, std::optional<std::string_view> language,
    std::optional<std::string_view> tag) {
  impl_->refresh_for_read();
  std::shared_lock lock(impl_->mu);
  if (impl_->damaged) return {};
  std::vector<Impl::Hit> hits = impl_->score(query, language, tag);
  std::vector<Snippet> results;
  results.reserve(hits.size());
  for (const Impl::Hit& hit : hits)
    results.push_back(impl_->entries[hit.index].snippet);
  return results;
}

}  // namespace tarnwick::engine
