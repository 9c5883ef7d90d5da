#include "engine/vault_file.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "common/utf8.h"
#include "engine/snippet.h"
#include "json/record.h"

namespace tarnwick::engine {

namespace {

// Fewer bytes than any element can take: each name quoted and followed by a
// colon and a one-byte value, with the commas between them. Every element
// spells every name, so the size of a text bounds the number of snippets.
constexpr std::size_t kMinSnippetBytes = [] {
  std::size_t bytes = 2;  // The braces.
  for (const json::FieldType<Snippet>& field : kSnippetFields)
    bytes += field.name.size() + 3 + 1;          // Quotes, colon, a one-byte value.
  return bytes + std::size(kSnippetFields) - 1;  // Commas.
}();

// The end of an element in a text as written: a line break and the element's depth of
// indentation before the closing brace. No other line of the written form has it (members
// are one level deeper), and a string never holds a raw line break.
constexpr std::string_view kElementEnd = "\n  }";

// Parses `text` when it is, byte for byte, `lead` then an element as written, then
// kVaultSeparator and an element any number of times, to its end: each snippet into
// `snippets` with its place (`base` is the place of text's first byte).
bool parse_written(std::string_view text, std::string_view lead, std::uint64_t base,
                   std::vector<Snippet>& snippets, std::vector<ElementPlace>& places) {
  std::size_t at = 0;
  for (std::string_view before = lead;; before = kVaultSeparator) {
    if (text.substr(at, before.size()) != before) return false;
    at += before.size();
    Snippet& snippet = snippets.emplace_back();
    const std::size_t taken =
        json::read_written_record<kSnippetRecord>(text.substr(at), snippet, kElementDepth);
    if (taken == 0 || !utf8::is_valid(text.substr(at, taken))) return false;
    places.push_back({base + at, taken});
    at += taken;
    if (at == text.size()) return true;
  }
}

// One piece of the text, from the lead before an element to the end of a later one,
// parsed by whichever thread takes it.
struct Batch {
  std::unique_ptr<char[]> bytes;
  std::size_t capacity = 0;
  std::size_t size = 0;
  std::uint64_t base = 0;
  bool first = false;
  bool parsed = false;
  std::vector<Snippet> snippets;
  std::vector<ElementPlace> places;
};

// Parses batches on a few threads while the caller reads the next ones, with at most a
// few read and not yet parsed, and their buffers reused. Without threads, the caller
// parses each batch as it gives it.
class BatchParser {
 public:
  explicit BatchParser(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }
  ~BatchParser() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    ready_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }
  BatchParser(const BatchParser&) = delete;
  BatchParser& operator=(const BatchParser&) = delete;

  /// A buffer of `capacity` bytes, one given back when there is one. The reader waits
  /// here while enough batches wait to be parsed.
  std::unique_ptr<char[]> buffer(std::size_t capacity) {
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [&] { return waiting_ < kMostWaiting; });
    for (std::size_t i = 0; i < spare_.size(); ++i) {
      if (spare_[i].second != capacity) continue;
      std::unique_ptr<char[]> spare = std::move(spare_[i].first);
      spare_.erase(spare_.begin() + static_cast<std::ptrdiff_t>(i));
      return spare;
    }
    return std::unique_ptr<char[]>(new char[capacity]);
  }

  void parse(std::unique_ptr<Batch> batch) {
    Batch* held = batch.get();
    {
      std::lock_guard<std::mutex> lock(mu_);
      batches_.push_back(std::move(batch));
      if (!workers_.empty()) {
        queue_.push_back(held);
        ++waiting_;
      }
    }
    if (workers_.empty()) {
      run(*held);
    } else {
      ready_.notify_one();
    }
  }

  /// Waits for every batch and hands their snippets over in order; false when one was not
  /// as written.
  bool finish(const std::function<void(Snippet&, ElementPlace)>& take) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      done_.wait(lock, [&] { return waiting_ == 0; });
    }
    for (const std::unique_ptr<Batch>& batch : batches_) {
      if (!batch->parsed) return false;
    }
    for (const std::unique_ptr<Batch>& batch : batches_) {
      for (std::size_t i = 0; i < batch->snippets.size(); ++i) {
        take(batch->snippets[i], batch->places[i]);
      }
      batch->snippets = {};
      batch->places = {};
    }
    return true;
  }

 private:
  static constexpr int kMostWaiting = 8;

  void run(Batch& batch) {
    const std::string_view text(batch.bytes.get(), batch.size);
    batch.parsed = parse_written(text, batch.first ? kVaultOpen : kVaultSeparator, batch.base,
                                 batch.snippets, batch.places);
    std::lock_guard<std::mutex> lock(mu_);
    if (spare_.size() <= kMostWaiting) spare_.emplace_back(std::move(batch.bytes), batch.capacity);
    batch.bytes.reset();
  }

  void work() {
    for (;;) {
      Batch* batch = nullptr;
      {
        std::unique_lock<std::mutex> lock(mu_);
        ready_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) return;
        batch = queue_.front();
        queue_.pop_front();
      }
      run(*batch);
      {
        std::lock_guard<std::mutex> lock(mu_);
        --waiting_;
      }
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;  // A batch was queued, or the parser closes.
  std::condition_variable done_;   // A batch was parsed.
  std::deque<Batch*> queue_;
  std::vector<std::unique_ptr<Batch>> batches_;  // In text order.
  std::vector<std::pair<std::unique_ptr<char[]>, std::size_t>> spare_;
  int waiting_ = 0;  // Queued or being parsed.
  bool closing_ = false;
  std::vector<std::thread> workers_;
};

// Reads `file` from byte `from` into `buffer`, which holds `filled` bytes, until it holds
// `capacity` or the file ends (`at_end`); the number of bytes it holds.
Result<std::size_t> fill(platform::Env& env, const platform::OpenFile& file, std::uint64_t from,
                         char* buffer, std::size_t filled, std::size_t capacity, bool& at_end) {
  while (filled < capacity) {
    Result<std::size_t> read = env.read_at(file, from + filled, buffer + filled, capacity - filled);
    if (!read.ok()) return read.error();
    if (*read == 0) {
      at_end = true;
      break;
    }
    filled += *read;
  }
  return filled;
}

// The threads that parse a file of `size` bytes besides the one that reads it.
unsigned parsing_threads(std::uint64_t size) {
  constexpr std::uint64_t kWorthIt = std::uint64_t{16} << 20;
  if (size < kWorthIt) return 0;
  return std::min(4U, std::max(1U, std::thread::hardware_concurrency()) - 1);
}

}  // namespace

Result<bool> read_vault_as_written(platform::Env& env, const platform::OpenFile& file,
                                   const std::function<void(Snippet&, ElementPlace)>& take,
                                   std::size_t chunk) {
  chunk = std::max<std::size_t>(chunk, 16);
  BatchParser parser(parsing_threads(file.stamp().size));
  // Each batch runs from its lead (the opening bracket's, or the separator after the
  // element before) to the end of the last element the buffer holds whole; what follows
  // is carried into the next buffer.
  std::size_t capacity = chunk;
  std::unique_ptr<char[]> buffer = parser.buffer(capacity);
  std::size_t filled = 0;
  std::uint64_t base = 0;
  bool at_end = false;
  bool first = true;
  for (;;) {
    Result<std::size_t> read = fill(env, file, base, buffer.get(), filled, capacity, at_end);
    if (!read.ok()) return read.error();
    filled = *read;
    const std::string_view text(buffer.get(), filled);
    if (first && at_end && text == kVaultEmpty) return true;
    std::size_t cut = 0;
    if (at_end) {
      if (!text.ends_with(kVaultClose)) return false;
      cut = filled - kVaultClose.size();
    } else {
      const std::size_t end = text.rfind(kElementEnd);
      if (end == std::string_view::npos) {
        // No element ends in the buffer: one larger than it.
        std::unique_ptr<char[]> larger(new char[capacity * 2]);
        std::memcpy(larger.get(), buffer.get(), filled);
        buffer = std::move(larger);
        capacity *= 2;
        continue;
      }
      cut = end + kElementEnd.size();
    }
    std::unique_ptr<char[]> next;
    const std::size_t carried = filled - cut;
    // A part of an element larger than a chunk keeps the larger buffer.
    const std::size_t next_capacity = carried >= chunk ? capacity : chunk;
    if (!at_end) {
      next = parser.buffer(next_capacity);
      std::memcpy(next.get(), buffer.get() + cut, carried);
    }
    if (cut > 0 || first) {
      auto batch = std::make_unique<Batch>();
      batch->bytes = std::move(buffer);
      batch->capacity = capacity;
      batch->size = cut;
      batch->base = base;
      batch->first = first;
      parser.parse(std::move(batch));
      first = false;
    }
    if (at_end) break;
    capacity = next_capacity;
    base += cut;
    buffer = std::move(next);
    filled = carried;
  }
  return parser.finish(take);
}

Result<void> check_field(std::string_view field, std::string_view text) {
  if (utf8::is_valid(text)) return {};
  // The first character that is not UTF-8: each is whole by the length its lead byte gives.
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (pos + length > text.size() || !utf8::is_valid(text.substr(pos, length))) break;
    pos += length;
  }
  return Error{"the " + std::string(field) + " is not valid UTF-8 (byte " +
               std::to_string(pos + 1) + ")"};
}

Result<void> check_snippet(const Snippet& snippet) {
  // Driven by the table the decoder reads with, so that a field added there is checked too.
  for (const json::FieldType<Snippet>& field : kSnippetFields) {
    if (const auto* text = std::get_if<std::string Snippet::*>(&field.member)) {
      Result<void> checked = check_field(field.name, snippet.*(*text));
      if (!checked.ok()) return checked;
    } else if (const auto* list = std::get_if<std::vector<std::string> Snippet::*>(&field.member)) {
      const std::vector<std::string>& items = snippet.*(*list);
      // "tag 2", "variable 1": the list's name in the singular, the place counted from 1.
      const std::string_view singular = field.name.substr(0, field.name.size() - 1);
      for (std::size_t i = 0; i < items.size(); ++i) {
        Result<void> checked =
            check_field(std::string(singular) + " " + std::to_string(i + 1), items[i]);
        if (!checked.ok()) return checked;
      }
    }
  }
  return {};
}

void frame_vault(std::size_t count, const std::function<void(std::string_view)>& put,
                 const std::function<void(std::size_t)>& element) {
  if (count == 0) {
    put(kVaultEmpty);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    put(i == 0 ? kVaultOpen : kVaultSeparator);
    element(i);
  }
  put(kVaultClose);
}

std::string encode_vault(std::size_t count,
                         const std::function<const Snippet&(std::size_t)>& snippet) {
  // Room for the whole text at once, a little over: growing a text of megabytes copies it
  // and touches twice its pages, while room never written is never touched. Escapes (a
  // code's line breaks and quotes) take an eighth more.
  std::size_t estimate = 16;
  for (std::size_t i = 0; i < count; ++i) {
    const Snippet& s = snippet(i);
    const std::size_t text = s.code.size() + s.title.size() + s.description.size();
    estimate +=
        400 + text + text / 8 + s.language.size() + s.created_at.size() + s.updated_at.size();
    for (const std::string& tag : s.tags) estimate += tag.size() + 16;
    for (const std::string& name : s.variables) estimate += name.size() + 16;
  }
  std::string out;
  out.reserve(estimate);
  frame_vault(
      count, [&](std::string_view text) { out += text; },
      [&](std::size_t i) { append_pretty_json(out, snippet(i), kElementDepth); });
  return out;
}

std::string encode_vault(const std::vector<Snippet>& snippets) {
  return encode_vault(snippets.size(),
                      [&](std::size_t i) -> const Snippet& { return snippets[i]; });
}

Result<void> decode_vault_each(std::string_view bytes, const std::function<void(Snippet&)>& take) {
  if (!utf8::is_valid(bytes)) return Error{"stream did not contain valid UTF-8"};
  // A byte-order mark is not white space: the reader refuses it as it refuses
  // any other stray character before the array.
  return json::decode_record_stream(bytes, kSnippetRecord, take);
}

Result<void> decode_vault_elements(std::string_view bytes,
                                   const std::function<void(Snippet&, std::string_view)>& take) {
  if (!utf8::is_valid(bytes)) return Error{"stream did not contain valid UTF-8"};
  Snippet record{};
  const std::vector<json::internal::FieldTarget> targets =
      json::internal::targets_of(record, kSnippetRecord);
  std::string_view element;
  return json::internal::decode_each_into(
      bytes, {kSnippetRecord.name, targets, kSnippetRecord.accepts_array_form},
      [&] { take(record, element); }, &element);
}

Result<void> scan_vault(std::string_view bytes,
                        const std::function<void(const SnippetSpans&)>& take) {
  if (!utf8::is_valid(bytes)) return Error{"stream did not contain valid UTF-8"};
  SnippetSpans spans;
  return json::scan_record_stream(bytes, kSnippetRecord, spans, take);
}

std::size_t max_snippets(std::size_t size) {
  return size / kMinSnippetBytes + 1;
}

Result<std::vector<Snippet>> decode_vault(std::string_view bytes) {
  // Reserving the bound once spares the regrowth of a large list; the pages
  // never used are never touched.
  std::vector<Snippet> snippets;
  snippets.reserve(max_snippets(bytes.size()));
  // The text as a save writes it is read the quick way; any other by the exact reader.
  if (bytes == kVaultEmpty) return snippets;
  if (bytes.ends_with(kVaultClose)) {
    std::vector<ElementPlace> places;
    places.reserve(snippets.capacity());
    if (parse_written(bytes.substr(0, bytes.size() - kVaultClose.size()), kVaultOpen, 0, snippets,
                      places)) {
      return snippets;
    }
    snippets.clear();
  }
  Result<void> decoded =
      decode_vault_each(bytes, [&](Snippet& s) { snippets.push_back(std::move(s)); });
  if (!decoded.ok()) return decoded.error();
  return snippets;
}

}  // namespace tarnwick::engine
