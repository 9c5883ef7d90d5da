/*
 * Lower-cases snippet texts and keeps bitmaps of hashed byte triples over them, so that a query
 * can rule entries out before their texts are compared. TextIndex moves through two stages:
 * ready() reports that a stage is due, and prepare() builds one stage per call, first the lowered
 * texts, then the two indexes from them. An entry's number is its position in the list, in texts_
 * and in the bitmaps alike, so appends and removals must reach them in list order. The fuzzy texts
 * are built separately but dropped together with the indexes.
 */
#include "engine/text_index.h"

#include <cstring>

#include "common/unicode.h"

namespace tarnwick::engine {

namespace {

constexpr std::uint64_t kLowBits = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

std::uint32_t trigram(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}

}  // namespace

bool already_lower(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size(), i = 0;
  // Eight bytes at a time.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    // Must come before the additions below: with each byte at most 0x7F, a sum stays within 0xBE
    // and never carries into the next byte. 'A' + 0x3F gives 0x80, while 'Z' + 0x25 gives 0x7F and
    // '[' + 0x25 gives 0x80.
    if (word & kHighBits) return false;
    // High bit of each byte: at least 'A' and not above 'Z'.
    std::uint64_t capitals =
        (word + kLowBits * (0x80 - 'A')) & ~(word + kLowBits * (0x7F - 'Z')) & kHighBits;
    if (capitals != 0) return false;
  }
  for (; i < n; ++i) {
    char c = p[i];
    if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

LoweredTexts LoweredTexts::of(const Snippet& snippet) {
  LoweredTexts texts;
  texts.title = unicode::to_lower(snippet.title);
  if (!already_lower(snippet.code)) {
    std::string lower_code = unicode::to_lower(snippet.code);
    // Non-ASCII text may be lower-case already, so the result is compared and the copy dropped
    // when equal.
    if (lower_code != snippet.code) texts.code = std::move(lower_code);
  }
  texts.tags.reserve(snippet.tags.size());
  for (const std::string& tag : snippet.tags) texts.tags.push_back(unicode::to_lower(tag));
  return texts;
}

NgramIndex::NgramIndex(unsigned bucket_bits)
    : bucket_bits_(bucket_bits), buckets_(std::size_t{1} << bucket_bits) {}

void NgramIndex::clear() noexcept {
  size_ = 0;
  columns_.clear();
}

std::size_t NgramIndex::bucket(std::uint32_t key) const {
  // Multiplicative hash modulo 2^32 that keeps the top bits: with 10 bucket bits the shift is 22
  // and the result is below 1024. Zero bucket bits would shift by the full width, which is
  // undefined.
  return (key * 0x9E3779B1u) >> (32 - bucket_bits_);
}

void NgramIndex::begin_entry() {
  // Entries 0, 64, 128 and so on each open a new zeroed column.
  if (size_ % 64 == 0) columns_.resize(columns_.size() + buckets_, 0);
}

void NgramIndex::add_text(std::string_view text) {
  // The column of the current block of 64 entries is small enough to stay in
  // cache, so setting a bit twice costs less than remembering which bits are
  // set.
  std::uint64_t* column = columns_.data() + (size_ / 64) * buckets_;
  const std::uint64_t bit = std::uint64_t{1} << (size_ % 64);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  // Starting at 2 avoids unsigned underflow for texts shorter than three bytes. Each text is added
  // on its own, so no triple spans a title and a tag.
  for (std::size_t i = 2; i < text.size(); ++i) column[bucket(trigram(p + i - 2))] |= bit;
}

void NgramIndex::end_entry() {
  // Advances only after all texts are added, because add_text() takes the entry's bit from size_.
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
  name_every_entry(size_, out);
  // A text shorter than three bytes has no triples: every entry is a candidate.
  if (text.size() < 3) return;
  std::vector<std::size_t> keys;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 2; i < text.size(); ++i) keys.push_back(bucket(trigram(p + i - 2)));
  for (std::size_t block = 0; block < out.size(); ++block) {
    const std::uint64_t* column = columns_.data() + block * buckets_;
    std::uint64_t bits = out[block];
    // Different triples may share a bucket, which can only leave extra entries in, never remove a
    // true match.
    for (std::size_t key : keys) bits &= column[key];
    out[block] = bits;
  }
}

void name_every_entry(std::size_t count, std::vector<std::uint64_t>& bits) {
  bits.assign((count + 63) / 64, ~std::uint64_t{0});
  // For 130 entries the third word becomes 3, naming entries 128 and 129. A count of zero skips
  // back() on an empty vector.
  if (count % 64 != 0) bits.back() = (std::uint64_t{1} << (count % 64)) - 1;
}

void TextIndex::clear() noexcept {
  lowered_ = false;
  texts_.clear();
  drop_indexes();
}

void TextIndex::drop_indexes() noexcept {
  indexed_ = false;
  title_index_.clear();
  code_index_.clear();
  queries_without_indexes_.store(0, std::memory_order_relaxed);
  fuzzy_ready_ = false;
  fuzzy_.clear();
}

void TextIndex::prepare_fuzzy(const std::vector<Snippet>& snippets) {
  fuzzy_.clear();
  for (const Snippet& snippet : snippets) fuzzy_.append(snippet.title, snippet.tags);
  fuzzy_ready_ = true;
}

void TextIndex::erase(const std::vector<std::size_t>& places) {
  // Removal renumbers the later entries, so their bit positions no longer hold.
  drop_indexes();
  if (!lowered_) return;
  std::size_t kept = 0;
  for (std::size_t i = 0, next = 0; i < texts_.size(); ++i) {
    if (next < places.size() && places[next] == i) {
      ++next;
    } else {
      if (kept != i) texts_[kept] = std::move(texts_[i]);
      ++kept;
    }
  }
  texts_.erase(texts_.begin() + static_cast<std::ptrdiff_t>(kept), texts_.end());
}

void TextIndex::index(const Snippet& snippet, const LoweredTexts& texts) {
  title_index_.append(texts.title, texts.tags);
  code_index_.append({texts.searched_code(snippet)});
}

void TextIndex::append(const Snippet& snippet) {
  if (fuzzy_ready_) fuzzy_.append(snippet.title, snippet.tags);
  if (!lowered_) return;  // The indexes are built only over lower-cased texts.
  const LoweredTexts& texts = texts_.emplace_back(LoweredTexts::of(snippet));
  if (indexed_) index(snippet, texts);
}

bool TextIndex::ready() const {
  if (!lowered_) return false;
  if (indexed_) return true;
  // fetch_add returns the earlier count: the first query gets 0 and runs, the next gets 1 and asks
  // for the indexes.
  return queries_without_indexes_.fetch_add(1, std::memory_order_relaxed) < 1;
}

void TextIndex::prepare(const std::vector<Snippet>& snippets) {
  if (!lowered_) {
    texts_.clear();
    texts_.reserve(snippets.size());
    for (const Snippet& snippet : snippets) texts_.push_back(LoweredTexts::of(snippet));
    lowered_ = true;
    return;
  }
  if (indexed_) return;
  title_index_.clear();
  code_index_.clear();
  // Needs one lowered text per snippet, in the same order.
  for (std::size_t i = 0; i < snippets.size(); ++i) index(snippets[i], texts_[i]);
  indexed_ = true;
}

void TextIndex::title_candidates(std::string_view text, std::vector<std::uint64_t>& out) const {
  if (indexed_) {
    title_index_.candidates(text, out);
  } else {
    name_every_entry(texts_.size(), out);
  }
}

void TextIndex::code_candidates(std::string_view text, std::vector<std::uint64_t>& out) const {
  if (indexed_) {
    code_index_.candidates(text, out);
  } else {
    name_every_entry(texts_.size(), out);
  }
}

}  // namespace tarnwick::engine
