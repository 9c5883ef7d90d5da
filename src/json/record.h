// Records: plain structs read from and written as JSON, each described once by a table of its
// fields. A row names a field and points at the member that holds it; the member's type says
// how the value is read and written:
//
//   std::string               a JSON string
//   bool                      true or false
//   std::uint64_t             an integer in 0..2^64-1, without fraction or exponent
//   std::vector<std::string>  an array of strings
//   std::optional<Value>      any JSON value; the member may be absent, and null is a value
//   std::optional<std::uint64_t>, std::optional<std::string>
//                             the integer or string, or none: the member may be absent, and
//                             null reads as none
//   RawValue                  any JSON value, checked for syntax only and kept as its text
//
// An optional member with no value is left out when written, or written as null where its
// row says so (Absent::kNull).
//
// The same table drives the decoder and both renderings, so a field is added by adding a row.
// Decoding errors name the record's fault ("missing field `x`", "duplicate field `x`",
// "invalid type: integer `5`, expected a string", "invalid length 3, expected struct
// JsonRpcRequest with 4 elements") or the syntax fault, with its position as parse() gives it.
// Members a record does not know are skipped without being converted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"
#include "json/value.h"
#include "json/writer.h"

namespace tarnwick::json {

namespace internal {
/// Never defined and not constexpr: a table that calls it does not compile.
void field_name_is_too_long_or_needs_escaping();
}  // namespace internal

/// A value as it stands in the text, read without being converted (checked for syntax only:
/// numbers as numbers, strings not for surrogates) and written as it stands. When read, the
/// view points into the text read; to be written, it must hold one JSON value.
struct RawValue {
  std::string_view text;
};

/// The member of an R that holds one field.
template <typename R>
using FieldMember =
    std::variant<std::string R::*, bool R::*, std::uint64_t R::*, std::vector<std::string> R::*,
                 std::optional<Value> R::*, std::optional<std::uint64_t> R::*,
                 std::optional<std::string> R::*, RawValue R::*>;

/// How an optional member without a value is written: left out, or as null.
enum class Absent { kLeftOut, kNull };

/// One field of a record of type R: its name as the text spells it and the member that holds
/// it. Rows are made at compile time. A name is at most kMaxFieldName bytes of printable ASCII
/// without '"' or '\\', so it is written as it stands; a row that breaks this does not compile.
template <typename R>
struct FieldType {
  static constexpr std::size_t kMaxFieldName = 60;

  consteval FieldType(std::string_view field_name, FieldMember<R> field_member,
                      Absent when_absent = Absent::kLeftOut)
      : name(field_name), member(field_member), absent(when_absent) {
    if (name.size() > kMaxFieldName) internal::field_name_is_too_long_or_needs_escaping();
    std::size_t n = 0;
    text_[n++] = ',';
    text_[n++] = '"';
    for (char c : name) {
      if (c < ' ' || c > '~' || c == '"' || c == '\\') {
        internal::field_name_is_too_long_or_needs_escaping();
      }
      text_[n++] = c;
    }
    text_[n++] = '"';
    text_[n++] = ':';
    text_[n++] = ' ';
    text_size_ = n;
  }

  /// `,"name": `: the comma before the member, its quoted name, the colon and the space of the
  /// pretty form. Made with the table, so that each rendering writes the part it needs in one
  /// piece.
  constexpr std::string_view member_text() const { return {text_.data(), text_size_}; }

  std::string_view name;
  FieldMember<R> member;
  Absent absent;

 private:
  std::array<char, kMaxFieldName + 5> text_{};
  std::size_t text_size_ = 0;
};

/// A record type: its name as errors spell it ("JsonRpcRequest") and its fields in order, at
/// most 64. A record is read from an object, members in any order, or, when
/// `accepts_array_form`, from an array of exactly one element per field in field order. It is
/// written as an object with its members in field order; an absent optional value is left out.
template <typename R>
struct RecordType {
  using Record = R;

  std::string_view name;
  std::span<const FieldType<R>> fields;
  bool accepts_array_form = false;
};

/// A string value as it stands in the text, checked but not converted: the bytes between its
/// quotes, and whether they hold an escape (when not, they are the value).
struct TextSpan {
  std::string_view raw;
  bool escaped = false;
};

/// A list of strings as it stands in the text, checked but not converted: from its opening
/// bracket to its closing one.
struct ListSpan {
  std::string_view source;
};

/// The value of a string read as a span.
std::string text_of(const TextSpan& span);

/// The strings of a list read as a span.
std::vector<std::string> strings_of(const ListSpan& span);

namespace internal {

/// Where the decoder puts one field's value. A string or list field may also be read as a
/// span of the text (TextSpan, ListSpan), under exactly the rules of its own type.
using FieldSlot = std::variant<std::string*, bool*, std::uint64_t*, std::vector<std::string>*,
                               std::optional<Value>*, std::optional<std::uint64_t>*,
                               std::optional<std::string>*, RawValue*, TextSpan*, ListSpan*>;

/// One field of the record being read: its name and its slot.
struct FieldTarget {
  std::string_view name;
  FieldSlot slot;
};

/// A record type seen through the slots of the one record being read.
struct RecordTarget {
  std::string_view name;
  std::span<const FieldTarget> fields;
  bool accepts_array_form = false;
};

/// The slots of `record`, one per field of `type`.
template <typename R>
std::vector<FieldTarget> targets_of(R& record, const RecordType<R>& type) {
  std::vector<FieldTarget> targets;
  targets.reserve(type.fields.size());
  for (const FieldType<R>& field : type.fields) {
    targets.push_back(
        {field.name,
         std::visit([&](auto member) -> FieldSlot { return &(record.*member); }, field.member)});
  }
  return targets;
}

/// Decodes `text` as one record into the slots of `target`, each emptied first (strings and
/// lists empty, optional values absent, the others zero).
/// REQUIRES: `text` is valid UTF-8.
Result<void> decode_into(std::string_view text, const RecordTarget& target);

/// Decodes `text` as an array of records, each into the slots of `target` emptied first, and
/// calls `take` after each record; `element`, when given, is set to the record's text first.
/// REQUIRES: `text` is valid UTF-8.
Result<void> decode_each_into(std::string_view text, const RecordTarget& target,
                              const std::function<void()>& take,
                              std::string_view* element = nullptr);

/// What stands before a line break of the pretty form: nothing, the brace that opens an object
/// or the comma after the member before.
enum class Lead { kNone, kBrace, kComma };

/// Appends the lead, a line break and the indentation of `depth` levels (two spaces each).
void append_line(std::string& out, Lead lead, int depth);

/// Appends a list of strings, compact or, with `depth` the depth of its opening line, pretty.
void append_string_list(std::string& out, const std::vector<std::string>& list, bool pretty,
                        int depth);

/// Writes one object member by member in the order given, each opened by its field's member
/// text (FieldType::member_text). Compact, or pretty with the object starting on a line at
/// depth `indent`.
template <bool kPretty>
class ObjectWriter {
 public:
  ObjectWriter(std::string& out, int indent) : out_(out), indent_(indent) {}

  void member(std::string_view text, const std::string& value, Absent /*absent*/) {
    open(text);
    append_string(out_, value);
  }
  void member(std::string_view text, bool value, Absent /*absent*/) {
    open(text);
    if (value) {
      out_.append("true", 4);
    } else {
      out_.append("false", 5);
    }
  }
  void member(std::string_view text, std::uint64_t value, Absent /*absent*/) {
    open(text);
    append_unsigned(out_, value);
  }
  void member(std::string_view text, const std::vector<std::string>& value, Absent /*absent*/) {
    open(text);
    append_string_list(out_, value, kPretty, indent_ + 1);
  }
  void member(std::string_view text, const RawValue& value, Absent /*absent*/) {
    open(text);
    out_.append(value.text);
  }
  /// An absent value: nothing, or null.
  template <typename T>
  void member(std::string_view text, const std::optional<T>& value, Absent absent) {
    if (value) {
      member(text, *value, absent);
    } else if (absent == Absent::kNull) {
      open(text);
      out_.append("null", 4);
    }
  }
  void member(std::string_view text, const Value& value, Absent /*absent*/) {
    open(text);
    if constexpr (kPretty) {
      append_pretty(out_, value, indent_ + 1);
    } else {
      append_compact(out_, value);
    }
  }

  /// Closes the object: "{}" when no member was written.
  void close() {
    if (first_) {
      out_.append("{}", 2);
      return;
    }
    if constexpr (kPretty) append_line(out_, Lead::kNone, indent_);
    out_.push_back('}');
  }

 private:
  void open(std::string_view text) {
    if constexpr (kPretty) {
      append_line(out_, first_ ? Lead::kBrace : Lead::kComma, indent_ + 1);
      out_.append(text.data() + 1, text.size() - 1);
    } else if (first_) {
      out_.push_back('{');
      out_.append(text.data() + 1, text.size() - 2);
    } else {
      out_.append(text.data(), text.size() - 1);
    }
    first_ = false;
  }

  std::string& out_;
  int indent_;
  bool first_ = true;
};

/// The record that a record type describes.
template <const auto& kType>
using RecordOf = typename std::remove_cvref_t<decltype(kType)>::Record;

/// One statement per field, made from the table at compile time: each member's text and
/// member pointer are constants, so the rendering is as direct as one written by hand.
template <bool kPretty, const auto& kType, std::size_t... kField>
void write_members(ObjectWriter<kPretty>& writer, const RecordOf<kType>& record,
                   std::index_sequence<kField...>) {
  (writer.member(kType.fields[kField].member_text(),
                 record.*std::get<kType.fields[kField].member.index()>(kType.fields[kField].member),
                 kType.fields[kField].absent),
   ...);
}

template <bool kPretty, const auto& kType>
void write_record(std::string& out, const RecordOf<kType>& record, int indent) {
  ObjectWriter<kPretty> writer(out, indent);
  write_members<kPretty, kType>(writer, record, std::make_index_sequence<kType.fields.size()>());
  writer.close();
}

/// Readers of the text the pretty writer makes, byte for byte: each takes its value from
/// `p` on and moves `p` past it, or returns false when the bytes are not what the writer
/// would write for any value (`p` then stops short of `end`), or end before the value does
/// (`p` is then `end`). Strings are
/// the writer's escapes alone (the short ones where there is one, else a lower-case \u00xx
/// for a control character); numbers are plain digits without a leading zero. UTF-8 is not
/// checked: the caller checks the bytes taken.
bool read_written(const char*& p, const char* end, std::string& out);
bool read_written(const char*& p, const char* end, bool& out);
bool read_written(const char*& p, const char* end, std::uint64_t& out);
/// A list of strings as written pretty, with `depth` the depth of its opening line.
bool read_written(const char*& p, const char* end, std::vector<std::string>& out, int depth);

/// Moves `p` past the lead, line break and indentation that append_line writes.
bool read_written_line(const char*& p, const char* end, Lead lead, int depth);

/// Moves `p` past `text` when the bytes from `p` on start with it (to `end` when they are
/// the start of it).
inline bool read_literal(const char*& p, const char* end, std::string_view text) {
  const auto left = static_cast<std::size_t>(end - p);
  if (left < text.size()) {
    if (std::memcmp(p, text.data(), left) == 0) p = end;
    return false;
  }
  if (std::memcmp(p, text.data(), text.size()) != 0) return false;
  p += text.size();
  return true;
}

template <typename R, typename Member>
bool read_written_member(const char*& p, const char* end, const FieldType<R>& field, bool first,
                         Member& value, int indent) {
  const std::string_view text = field.member_text();
  if (!read_written_line(p, end, first ? Lead::kBrace : Lead::kComma, indent + 1) ||
      !read_literal(p, end, text.substr(1))) {
    return false;
  }
  if constexpr (std::is_same_v<Member, std::vector<std::string>>) {
    return read_written(p, end, value, indent + 1);
  } else if constexpr (std::is_same_v<Member, std::optional<Value>>) {
    return false;  // Left out when absent: not read here.
  } else {
    return read_written(p, end, value);
  }
}

template <const auto& kType, std::size_t... kField>
bool read_written_members(const char*& p, const char* end, RecordOf<kType>& record, int indent,
                          std::index_sequence<kField...>) {
  return (read_written_member(
              p, end, kType.fields[kField], kField == 0,
              record.*std::get<kType.fields[kField].member.index()>(kType.fields[kField].member),
              indent) &&
          ...);
}

}  // namespace internal

/// Reads one record from the start of `text` when the text there is, byte for byte, what
/// append_pretty_record<kType>(out, record, indent) writes for some record, and returns the
/// number of bytes it took; 0 when it is not (any other spacing, order or spelling, an
/// unknown member), or when the text ends first. What it reads, decode_record reads to the
/// same record; what it refuses may still be a record that decode_record reads. UTF-8 is not
/// checked: the caller checks the bytes taken. `record` is emptied first. `cut`, when given,
/// is set to whether a 0 came from the text ending first.
template <const auto& kType>
std::size_t read_written_record(std::string_view text, internal::RecordOf<kType>& record,
                                int indent = 0, bool* cut = nullptr) {
  static_assert(kType.fields.size() > 0, "a record without fields is written as {}");
  record = internal::RecordOf<kType>{};
  const char* p = text.data();
  const char* end = p + text.size();
  if (!internal::read_written_members<kType>(p, end, record, indent,
                                             std::make_index_sequence<kType.fields.size()>()) ||
      !internal::read_written_line(p, end, internal::Lead::kNone, indent) ||
      !internal::read_literal(p, end, "}")) {
    if (cut != nullptr) *cut = p == end;
    return 0;
  }
  if (cut != nullptr) *cut = false;
  return static_cast<std::size_t>(p - text.data());
}

/// Decodes `text` as one record.
/// REQUIRES: `text` is valid UTF-8.
template <typename R>
Result<R> decode_record(std::string_view text, const RecordType<R>& type) {
  Result<R> record = R{};
  const std::vector<internal::FieldTarget> targets = internal::targets_of(record.value(), type);
  Result<void> decoded = internal::decode_into(text, {type.name, targets, type.accepts_array_form});
  if (!decoded.ok()) record = decoded.error();
  return record;
}

/// Decodes `text` as an array of records, handing each to `take` (called with an R&) as soon
/// as it has been read; `take` may move the values out. After a fault, the records already
/// handed over are the caller's to discard.
/// REQUIRES: `text` is valid UTF-8.
template <typename R, typename Take>
Result<void> decode_record_stream(std::string_view text, const RecordType<R>& type, Take&& take) {
  // One record is read into again and again; the decoder empties it before each element.
  R record{};
  const std::vector<internal::FieldTarget> targets = internal::targets_of(record, type);
  return internal::decode_each_into(text, {type.name, targets, type.accepts_array_form},
                                    [&] { take(record); });
}

/// One record of a table of N fields read as spans of the text: field i's value is in
/// texts[i] (a string), lists[i] (a list of strings), flags[i], numbers[i] or values[i], by
/// its type.
template <std::size_t N>
struct RecordSpans {
  std::array<TextSpan, N> texts{};
  std::array<ListSpan, N> lists{};
  std::array<bool, N> flags{};
  std::array<std::uint64_t, N> numbers{};
  std::array<std::optional<Value>, N> values{};  // Converted: they are no strings.
  std::string_view source;                       // The whole record's text.
};

/// Decodes `text` as decode_record_stream does, with the same verdicts, without converting
/// its strings: each record is read into `spans`, whose views point into `text`, and handed
/// to `take`.
/// REQUIRES: `text` is valid UTF-8.
template <typename R, std::size_t N, typename Take>
Result<void> scan_record_stream(std::string_view text, const RecordType<R>& type,
                                RecordSpans<N>& spans, Take&& take) {
  std::vector<internal::FieldTarget> targets;
  targets.reserve(type.fields.size());
  for (std::size_t i = 0; i < type.fields.size() && i < N; ++i) {
    internal::FieldSlot slot = std::visit(
        [&](auto member) -> internal::FieldSlot {
          using Member = std::remove_cvref_t<decltype(std::declval<R&>().*member)>;
          if constexpr (std::is_same_v<Member, std::string>) {
            return &spans.texts[i];
          } else if constexpr (std::is_same_v<Member, std::vector<std::string>>) {
            return &spans.lists[i];
          } else if constexpr (std::is_same_v<Member, bool>) {
            return &spans.flags[i];
          } else if constexpr (std::is_same_v<Member, std::uint64_t>) {
            return &spans.numbers[i];
          } else {
            // Optional values; the other optional types and raw values (which records
            // scanned so do not have) would be read as any value.
            return &spans.values[i];
          }
        },
        type.fields[i].member);
    targets.push_back({type.fields[i].name, slot});
  }
  return internal::decode_each_into(
      text, {type.name, targets, type.accepts_array_form}, [&] { take(std::as_const(spans)); },
      &spans.source);
}

/// Decodes `text` as an array of records, with the verdicts of decode_record_stream.
/// REQUIRES: `text` is valid UTF-8.
template <typename R>
Result<std::vector<R>> decode_record_array(std::string_view text, const RecordType<R>& type) {
  Result<std::vector<R>> records = std::vector<R>();
  Result<void> decoded =
      decode_record_stream(text, type, [&](R& record) { records->push_back(std::move(record)); });
  if (!decoded.ok()) records = decoded.error();
  return records;
}

/// Appends the compact object form of `record`. `kType` is a record type defined at namespace
/// scope (`json::append_compact_record<kSnippetRecord>(out, snippet)`).
template <const auto& kType>
void append_compact_record(std::string& out, const internal::RecordOf<kType>& record) {
  internal::write_record<false, kType>(out, record, 0);
}

/// Appends the pretty object form of `record`; `indent` is the depth of the line the object
/// starts on (its members are one level deeper).
template <const auto& kType>
void append_pretty_record(std::string& out, const internal::RecordOf<kType>& record,
                          int indent = 0) {
  internal::write_record<true, kType>(out, record, indent);
}

}  // namespace tarnwick::json
