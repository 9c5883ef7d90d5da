#include "engine/vault_file.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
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

// The bytes of a vault text, taken from its start as they are read: a file read chunk
// by chunk into one buffer, or a text already in memory.
class TextSource {
 public:
  explicit TextSource(std::string_view text) : text_(text), at_end_(true) {}
  TextSource(const platform::OpenFile& file, std::size_t chunk)
      : file_(&file), capacity_(std::max<std::size_t>(chunk, 16)), buffer_(new char[capacity_]) {
    text_ = {buffer_.get(), 0};
  }

  /// The bytes read and not yet taken.
  std::string_view view() const { return text_; }
  /// The place of view()'s first byte in the text.
  std::uint64_t offset() const { return offset_; }
  void take(std::size_t n) {
    text_.remove_prefix(n);
    offset_ += n;
  }
  bool at_end() const { return at_end_; }

  /// Reads more after view(), keeping it (the buffer grows when view() fills it).
  Result<void> read_more() {
    if (at_end_) return {};
    const std::size_t kept = text_.size();
    if (text_.data() != buffer_.get()) std::memmove(buffer_.get(), text_.data(), kept);
    if (kept == capacity_) {
      std::unique_ptr<char[]> larger(new char[capacity_ * 2]);
      std::memcpy(larger.get(), buffer_.get(), kept);
      buffer_ = std::move(larger);
      capacity_ *= 2;
    }
    Result<std::size_t> read =
        file_->read_at(offset_ + kept, buffer_.get() + kept, capacity_ - kept);
    if (!read.ok()) return read.error();
    if (*read == 0) at_end_ = true;
    text_ = {buffer_.get(), kept + *read};
    return {};
  }

  /// Whether view() starts with `literal`, reading as much as that takes.
  Result<bool> starts_with(std::string_view literal) {
    while (text_.size() < literal.size() && !at_end_) {
      Result<void> read = read_more();
      if (!read.ok()) return read.error();
    }
    return text_.starts_with(literal);
  }

 private:
  const platform::OpenFile* file_ = nullptr;
  std::size_t capacity_ = 0;
  std::unique_ptr<char[]> buffer_;
  std::string_view text_;
  std::uint64_t offset_ = 0;
  bool at_end_ = false;
};

// The reading of read_vault_as_written from `source`.
Result<bool> read_as_written(TextSource& source,
                             const std::function<void(Snippet&, ElementPlace)>& take) {
  Result<bool> empty = source.starts_with(kVaultEmpty);
  if (!empty.ok()) return empty.error();
  if (*empty) {
    source.take(kVaultEmpty.size());
    Result<bool> more = source.starts_with(" ");
    if (!more.ok()) return more.error();
    return source.view().empty();
  }
  Result<bool> opened = source.starts_with(kVaultOpen);
  if (!opened.ok()) return opened.error();
  if (!*opened) return false;
  source.take(kVaultOpen.size());
  Snippet record;
  for (;;) {
    std::size_t taken = 0;
    for (;;) {
      bool cut = false;
      taken = json::read_written_record<kSnippetRecord>(source.view(), record, kElementDepth, &cut);
      if (taken > 0) break;
      if (!cut || source.at_end()) return false;
      Result<void> read = source.read_more();
      if (!read.ok()) return read.error();
    }
    const std::string_view element = source.view().substr(0, taken);
    if (!utf8::is_valid(element)) return false;
    take(record, {source.offset(), taken});
    source.take(taken);
    Result<bool> next = source.starts_with(kVaultSeparator);
    if (!next.ok()) return next.error();
    if (*next) {
      source.take(kVaultSeparator.size());
      continue;
    }
    Result<bool> closed = source.starts_with(kVaultClose);
    if (!closed.ok()) return closed.error();
    if (!*closed) return false;
    source.take(kVaultClose.size());
    // Nothing may follow.
    Result<bool> more = source.starts_with(" ");
    if (!more.ok()) return more.error();
    return source.view().empty();
  }
}

}  // namespace

Result<bool> read_vault_as_written(const platform::OpenFile& file,
                                   const std::function<void(Snippet&, ElementPlace)>& take,
                                   std::size_t chunk) {
  TextSource source(file, chunk);
  return read_as_written(source, take);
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
  std::size_t estimate = 16;
  for (std::size_t i = 0; i < count; ++i) {
    const Snippet& s = snippet(i);
    estimate += 400 + s.code.size() + s.title.size() + s.description.size();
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
  TextSource source(bytes);
  Result<bool> as_written =
      read_as_written(source, [&](Snippet& s, ElementPlace) { snippets.push_back(std::move(s)); });
  if (as_written.ok() && *as_written) return snippets;
  snippets.clear();
  Result<void> decoded =
      decode_vault_each(bytes, [&](Snippet& s) { snippets.push_back(std::move(s)); });
  if (!decoded.ok()) return decoded.error();
  return snippets;
}

}  // namespace tarnwick::engine
