// Any bytes through the JSON reader and the record decoders. Accepted values
// render back to text that reads as the same value; the record decoders never
// call text JSON that the reader refuses for a syntax fault, nor refuse for a
// syntax fault text the reader accepts; every error text is "<description> at
// line L column C". The vault decoder, on the same bytes, agrees with the
// reader the same way, and what it accepts encodes to a vault text that decodes
// to the same snippets; its quick reading of the written form agrees with the exact
// reader on every text, the written form with one byte changed included.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/utf8.h"
#include "engine/snippet.h"
#include "engine/vault_file.h"
#include "fuzz_check.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"
#include "mcp/json_rpc.h"

namespace {

using tarnwick::engine::Snippet;
using tarnwick::json::RecordType;
using tarnwick::json::Value;

// The vault's record, here also in the array form the record layer offers, so
// that both forms of an array of records are tried.
constexpr RecordType<Snippet> kSnippetEitherForm{"Snippet", tarnwick::engine::kSnippetFields, true};

// The reader's descriptions of text that is not JSON.
constexpr std::string_view kSyntaxFaults[] = {
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "EOF while parsing a value",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "expected `\"`",
    "invalid escape",
    "invalid number",
    "number out of range",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "key must be a string",
    "lone leading surrogate in hex escape",
    "trailing comma",
    "trailing characters",
    "unexpected end of hex escape",
    "recursion limit exceeded",
};

// A record skips members it does not know without converting them, so these
// faults inside such a member go unnoticed there while the reader refuses the
// text.
constexpr std::string_view kFaultsSkippedUnconverted[] = {
    "number out of range",
    "lone leading surrogate in hex escape",
    "unexpected end of hex escape",
};

// The record-level descriptions start like this; what follows names a found
// value.
constexpr std::string_view kRecordFaultStarts[] = {
    "missing field `", "duplicate field `", "invalid type: ", "invalid length ", "invalid value: ",
};

template <std::size_t N>
bool contains(const std::string_view (&list)[N], std::string_view text) {
  for (std::string_view entry : list) {
    if (entry == text) return true;
  }
  return false;
}

enum class Fault { kSyntax, kRecord };

struct ErrorText {
  std::string_view description;
  std::size_t line = 0;
  std::size_t column = 0;
};

// Splits "<description> at line L column C"; a text of another form is a
// finding.
ErrorText split_error(std::string_view message) {
  std::size_t at = message.rfind(" at line ");
  FUZZ_CHECK(at != std::string_view::npos && at > 0, message);
  std::string_view rest = message.substr(at + 9);
  std::size_t column = rest.find(" column ");
  FUZZ_CHECK(column != std::string_view::npos, message);
  auto number = [&](std::string_view digits) {
    FUZZ_CHECK(!digits.empty() && digits.size() < 20, message);
    std::size_t n = 0;
    for (char c : digits) {
      FUZZ_CHECK(c >= '0' && c <= '9', message);
      n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
  };
  return {message.substr(0, at), number(rest.substr(0, column)), number(rest.substr(column + 8))};
}

Fault classify(std::string_view message) {
  ErrorText error = split_error(message);
  if (contains(kSyntaxFaults, error.description)) return Fault::kSyntax;
  for (std::string_view start : kRecordFaultStarts) {
    if (error.description.substr(0, start.size()) == start) return Fault::kRecord;
  }
  FUZZ_FAIL(message);
}

std::size_t line_count(std::string_view text) {
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  return lines;
}

// How many doubles lie between two finite doubles of the same sign, counting
// one end.
std::uint64_t steps_between(double a, double b) {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x > y ? static_cast<std::uint64_t>(x - y) : static_cast<std::uint64_t>(y - x);
}

// Equal, except that doubles may lie a few steps apart: the reader scales the
// decimal significand by one power of ten in double precision and so does not
// round every long decimal correctly. The shortest text of a double can
// therefore read back as a neighbour ("-4.4444444444444444e-7" reads as
// -4.4444444444444454e-7, two steps away).
constexpr std::uint64_t kReadingSteps = 8;

bool same_value(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kDouble:
      return a.as_double() == b.as_double() ||
             (std::signbit(a.as_double()) == std::signbit(b.as_double()) &&
              steps_between(a.as_double(), b.as_double()) <= kReadingSteps);
    case Value::Kind::kArray:
      if (a.as_array().size() != b.as_array().size()) return false;
      for (std::size_t i = 0; i < a.as_array().size(); ++i) {
        if (!same_value(a.as_array()[i], b.as_array()[i])) return false;
      }
      return true;
    case Value::Kind::kObject: {
      if (a.as_object().size() != b.as_object().size()) return false;
      auto other = b.as_object().begin();
      for (const auto& [name, member] : a.as_object()) {
        if (name != other->first || !same_value(member, other->second)) return false;
        ++other;
      }
      return true;
    }
    default:
      return a == b;
  }
}

bool holds_double(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kDouble:
      return true;
    case Value::Kind::kArray:
      for (const Value& element : value.as_array()) {
        if (holds_double(element)) return true;
      }
      return false;
    case Value::Kind::kObject:
      for (const auto& [name, member] : value.as_object()) {
        if (holds_double(member)) return true;
      }
      return false;
    default:
      return false;
  }
}

void check_round_trip(const Value& value) {
  std::string compact = tarnwick::json::to_compact(value);
  auto again = tarnwick::json::parse(compact);
  FUZZ_CHECK(again.ok(), compact);
  FUZZ_CHECK(same_value(*again, value), compact);
  if (!holds_double(value)) {
    FUZZ_CHECK(tarnwick::json::to_compact(*again) == compact, compact);
    FUZZ_CHECK(*again == value, compact);
  }
  std::string pretty = tarnwick::json::to_pretty(value);
  auto from_pretty = tarnwick::json::parse(pretty);
  FUZZ_CHECK(from_pretty.ok() &&
                 tarnwick::json::to_compact(*from_pretty) == tarnwick::json::to_compact(*again),
             pretty);
}

// A field that a record decoded equals what the reader found in that place.
void check_field(const std::string& field, const Value* member) {
  FUZZ_CHECK(member != nullptr && member->is_string(), "string field");
  FUZZ_CHECK(field == member->as_string(), "string field");
}

void check_field(bool field, const Value* member) {
  FUZZ_CHECK(member != nullptr && member->is_bool(), "bool field");
  FUZZ_CHECK(field == member->as_bool(), "bool field");
}

void check_field(std::uint64_t field, const Value* member) {
  FUZZ_CHECK(member != nullptr && member->kind() == Value::Kind::kUnsigned, "unsigned field");
  FUZZ_CHECK(field == member->as_unsigned(), "unsigned field");
}

void check_field(const std::vector<std::string>& field, const Value* member) {
  FUZZ_CHECK(member != nullptr && member->is_array(), "list field");
  FUZZ_CHECK(field.size() == member->as_array().size(), "list field");
  for (std::size_t i = 0; i < field.size(); ++i) {
    FUZZ_CHECK(member->as_array()[i].is_string(), "list field");
    FUZZ_CHECK(member->as_array()[i].as_string() == field[i], "list field");
  }
}

void check_field(const std::optional<Value>& field, const Value* member) {
  if (member == nullptr) {
    FUZZ_CHECK(!field.has_value(), "absent field");
  } else {
    FUZZ_CHECK(field.has_value(), "present field");
    FUZZ_CHECK(*field == *member, "present field");
  }
}

void check_field(const std::optional<std::uint64_t>& field, const Value* member) {
  if (member == nullptr || member->is_null()) {
    FUZZ_CHECK(!field.has_value(), "absent integer field");
  } else {
    check_field(field.value_or(0), member);
    FUZZ_CHECK(field.has_value(), "present integer field");
  }
}

void check_field(const std::optional<std::string>& field, const Value* member) {
  if (member == nullptr || member->is_null()) {
    FUZZ_CHECK(!field.has_value(), "absent string field");
  } else {
    FUZZ_CHECK(field.has_value(), "present string field");
    check_field(field.value_or(""), member);
  }
}

void check_field(const tarnwick::json::RawValue& field, const Value* member) {
  FUZZ_CHECK(member != nullptr, "raw field");
  auto read = tarnwick::json::parse(field.text);
  FUZZ_CHECK(read.ok() && *read == *member, "raw field");
}

// Every field of a decoded record, through the record's own table, against
// the value the reader found.
template <typename R>
void check_record(const R& record, const RecordType<R>& record_type, const Value& value) {
  FUZZ_CHECK(value.is_object() || (record_type.accepts_array_form && value.is_array()),
             "record form");
  FUZZ_CHECK(value.is_object() || value.as_array().size() == record_type.fields.size(),
             "record length");
  for (std::size_t i = 0; i < record_type.fields.size(); ++i) {
    const auto& field = record_type.fields[i];
    const Value* member = value.is_object() ? value.find(field.name) : &value.as_array()[i];
    std::visit([&](auto pointer) { check_field(record.*pointer, member); }, field.member);
  }
}

// True when a record in array form, or one of an array of such records, has
// more elements than the record has fields. The surplus is refused as
// "trailing characters", a syntax description, although the text is JSON.
template <typename R>
bool has_surplus_elements(const Value& value, const RecordType<R>& record_type,
                          bool array_of_records) {
  auto too_long = [&](const Value& record) {
    return record.is_array() && record.as_array().size() > record_type.fields.size();
  };
  if (!array_of_records) return too_long(value);
  if (!value.is_array()) return false;
  for (const Value& record : value.as_array()) {
    if (too_long(record)) return true;
  }
  return false;
}

// Whether `text` holds a run of more than 19 digits followed by a point that no digit
// follows.
bool long_integer_with_bare_point(std::string_view text) {
  std::size_t digits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (!digit && text[i] == '.' && digits > 19 &&
        (i + 1 == text.size() || text[i + 1] < '0' || text[i + 1] > '9')) {
      return true;
    }
    digits = digit ? digits + 1 : 0;
  }
  return false;
}

// How one decoder's verdict must relate to the reader's on the same text.
template <typename Decoded, typename R>
bool agrees(const tarnwick::Result<Decoded>& decoded, const tarnwick::Result<Value>& parsed,
            const RecordType<R>& record_type, bool array_of_records, std::string_view text) {
  if (decoded.ok()) {
    if (parsed.ok()) return true;
    return contains(kFaultsSkippedUnconverted, split_error(parsed.error().message).description);
  }
  Fault fault = classify(decoded.error().message);
  if (fault == Fault::kSyntax && parsed.ok() &&
      split_error(decoded.error().message).description == "trailing characters") {
    return has_surplus_elements(*parsed, record_type, array_of_records);
  }
  // The reader this one follows converts an integer too long for 64 bits with a point
  // and no digit after it ("18446744073709551616."), and refuses it where it skips the
  // value unconverted: a skipped member says "invalid number" at the byte after the point.
  if (fault == Fault::kSyntax && parsed.ok() &&
      split_error(decoded.error().message).description == "invalid number") {
    return long_integer_with_bare_point(text);
  }
  // A syntax fault means the text is not JSON; a record fault may stop the
  // decoder before it reaches a syntax fault further on, so it says nothing
  // about the rest of the text.
  return fault == Fault::kRecord || !parsed.ok();
}

// decode_vault reads a text as a save writes it the quick way and any other with the
// exact reader: on every text it gives what the exact reader alone gives, snippets or
// error text.
void check_readers_agree(std::string_view bytes) {
  auto snippets = tarnwick::engine::decode_vault(bytes);
  std::vector<Snippet> exact;
  auto verdict = tarnwick::engine::decode_vault_each(
      bytes, [&](Snippet& snippet) { exact.push_back(std::move(snippet)); });
  FUZZ_CHECK(snippets.ok() == verdict.ok(), bytes);
  if (snippets.ok()) {
    FUZZ_CHECK(*snippets == exact, bytes);
  } else {
    FUZZ_CHECK(snippets.error().message == verdict.error().message, bytes);
  }
}

void check_vault(std::string_view bytes) {
  check_readers_agree(bytes);
  auto snippets = tarnwick::engine::decode_vault(bytes);
  if (!tarnwick::utf8::is_valid(bytes)) {
    FUZZ_CHECK(!snippets.ok() && snippets.error().message == "stream did not contain valid UTF-8",
               bytes);
    return;
  }
  auto parsed = tarnwick::json::parse(bytes);
  FUZZ_CHECK(agrees(snippets, parsed, tarnwick::engine::kSnippetRecord, true, bytes),
             snippets.ok() ? parsed.error().message : snippets.error().message);
  if (!snippets.ok()) return;
  if (parsed.ok()) {
    FUZZ_CHECK(parsed->is_array() && parsed->as_array().size() == snippets->size(), bytes);
    for (std::size_t i = 0; i < snippets->size(); ++i) {
      check_record((*snippets)[i], tarnwick::engine::kSnippetRecord, parsed->as_array()[i]);
    }
  }
  std::string encoded = tarnwick::engine::encode_vault(*snippets);
  auto again = tarnwick::engine::decode_vault(encoded);
  FUZZ_CHECK(again.ok() && *again == *snippets, encoded);
  FUZZ_CHECK(tarnwick::engine::encode_vault(*again) == encoded, encoded);
  // The written form with one byte changed, dropped or added, at a place the input picks:
  // texts next to the quick reader's.
  if (encoded.empty()) return;
  const std::size_t at = (bytes.size() * 7919 + encoded.size()) % encoded.size();
  const char with = bytes.empty() ? ' ' : bytes[bytes.size() / 2];
  std::string changed = encoded;
  changed[at] = with;
  check_readers_agree(changed);
  check_readers_agree(std::string(encoded).erase(at, 1));
  check_readers_agree(std::string(encoded).insert(at, 1, with));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The reader takes valid UTF-8 only; other bytes go through the lossy
  // decoding first.
  std::string text =
      tarnwick::utf8::is_valid(bytes) ? std::string(bytes) : tarnwick::utf8::decode_lossy(bytes);
  FUZZ_CHECK(tarnwick::utf8::is_valid(text), "lossy decoding left invalid UTF-8");

  auto parsed = tarnwick::json::parse(text);
  if (parsed.ok()) {
    check_round_trip(*parsed);
  } else {
    ErrorText error = split_error(parsed.error().message);
    FUZZ_CHECK(contains(kSyntaxFaults, error.description), parsed.error().message);
    FUZZ_CHECK(error.line >= 1 && error.line <= line_count(text), parsed.error().message);
  }

  auto request = tarnwick::mcp::parse_request(text);
  FUZZ_CHECK(agrees(request, parsed, tarnwick::mcp::kRequestRecord, false, text),
             request.ok() ? parsed.error().message : request.error().message);
  if (request.ok() && parsed.ok()) check_record(*request, tarnwick::mcp::kRequestRecord, *parsed);

  auto records = tarnwick::json::decode_record_array(text, kSnippetEitherForm);
  FUZZ_CHECK(agrees(records, parsed, kSnippetEitherForm, true, text),
             records.ok() ? parsed.error().message : records.error().message);
  if (records.ok() && parsed.ok()) {
    FUZZ_CHECK(parsed->is_array() && parsed->as_array().size() == records->size(), "records");
    for (std::size_t i = 0; i < records->size(); ++i) {
      check_record((*records)[i], kSnippetEitherForm, parsed->as_array()[i]);
    }
  }
  check_vault(bytes);
  return 0;
}
