// The strict JSON reader. Its verdicts, error texts and positions are part of the program's
// interface (they reach MCP clients as "Parse error: ..."), so they follow one reference
// reader exactly: "<description> at line L column C", lines and columns counted from 1,
// columns in bytes. Arrays and objects nest at most 127 deep; the 128th level is
// "recursion limit exceeded". The reader never recurses, whatever the input.
//
// The record layer decodes a record straight from text, with the record-level errors
// ("missing field `x`", "duplicate field `x`", "invalid type: integer `5`, expected a
// string", "invalid length 3, expected struct JsonRpcRequest with 4 elements"), skipping
// members it does not know without converting them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "json/value.h"

namespace tarnwick::json {

inline constexpr int kRecursionLimit = 128;

/// Parses `text` as one JSON value; only space, tab, CR and LF may surround it.
/// REQUIRES: `text` is valid UTF-8 (callers validate bytes first).
Result<Value> parse(std::string_view text);

/// How a record field is typed.
enum class FieldKind {
  kString,      // a JSON string
  kBool,        // true or false
  kUnsigned,    // an integer in 0..2^64-1 (no fraction, no exponent)
  kStringList,  // an array of strings
  kOptionalValue,  // any JSON value, and the field may be absent
};

struct FieldSpec {
  std::string_view name;
  FieldKind kind;
};

/// A record type: its name as errors spell it ("JsonRpcRequest") and its fields in declared
/// order. A record is read from an object (members in any order) or, when
/// `accepts_array_form`, from an array of exactly one element per field in field order.
/// A record has at most 64 fields.
struct RecordSpec {
  std::string_view name;
  std::span<const FieldSpec> fields;
  bool accepts_array_form = false;
};

/// One decoded field. kOptionalValue fields hold std::monostate when the member was absent
/// and the Value (null included) when present; the others hold their own type.
using FieldValue = std::variant<std::monostate, std::string, bool, std::uint64_t,
                                std::vector<std::string>, Value>;

/// Decodes `text` as one record; values are in the order of `record_type.fields`.
/// REQUIRES: `text` is valid UTF-8.
Result<std::vector<FieldValue>> decode_record(std::string_view text,
                                              const RecordSpec& record_type);

/// Decodes `text` as an array of records.
/// REQUIRES: `text` is valid UTF-8.
Result<std::vector<std::vector<FieldValue>>> decode_record_array(std::string_view text,
                                                                 const RecordSpec& record_type);

/// Decodes `text` as an array of records as decode_record_array does, with the same
/// verdicts, handing each record to `take` as soon as it has been read; `take` may move
/// the values out. After a fault, the records already handed over are the caller's to
/// discard.
/// REQUIRES: `text` is valid UTF-8.
Result<void> decode_record_stream(std::string_view text, const RecordSpec& record_type,
                                  const std::function<void(std::vector<FieldValue>&)>& take);

}  // namespace tarnwick::json
