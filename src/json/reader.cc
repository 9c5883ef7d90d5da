#include "json/reader.h"

#include <utility>

#include "json/cursor.h"

namespace tarnwick::json {
namespace {

using internal::Cursor;
using internal::Fault;
using internal::Number;

Value number_value(const Number& number) {
  switch (number.kind) {
    case Number::Kind::kUnsigned:
      return Value(number.u);
    case Number::Kind::kSigned:
      return Value(number.i);
    case Number::Kind::kDouble:
      break;
  }
  return Value(number.d);
}

// One open container while reading a value.
struct Frame {
  Array* array = nullptr;  // Exactly one of array and object is set.
  Object* object = nullptr;
  bool first = true;
};

// Reads one value into `out` with `depth` containers already open around it. Iterative:
// the open containers live in `frames`, never on the call stack.
bool read_value(Cursor& cursor, int depth, Value& out) {
  std::vector<Frame> frames;
  Value* slot = &out;
  for (;;) {
    int c = cursor.skip_whitespace();
    switch (c) {
      case -1:
        return cursor.peek_error(Fault::kEofWhileParsingValue);
      case 'n':
        cursor.eat();
        if (!cursor.parse_ident("ull")) return false;
        *slot = Value();
        break;
      case 't':
        cursor.eat();
        if (!cursor.parse_ident("rue")) return false;
        *slot = Value(true);
        break;
      case 'f':
        cursor.eat();
        if (!cursor.parse_ident("alse")) return false;
        *slot = Value(false);
        break;
      case '-': {
        cursor.eat();
        Number number;
        if (!cursor.parse_integer(false, number)) return false;
        *slot = number_value(number);
        break;
      }
      case '"': {
        cursor.eat();
        std::string_view text;
        if (!cursor.parse_string_view(text)) return false;
        *slot = Value(text);
        break;
      }
      case '[':
      case '{': {
        if (depth + static_cast<int>(frames.size()) + 1 >= Cursor::kDepthLimit) {
          return cursor.peek_error(Fault::kRecursionLimitExceeded);
        }
        cursor.eat();
        Frame frame;
        if (c == '[') {
          *slot = Value(Array());
          frame.array = &slot->as_array();
        } else {
          *slot = Value(Object());
          frame.object = &slot->as_object();
        }
        frames.push_back(frame);
        break;
      }
      default: {
        if (c < '0' || c > '9') return cursor.peek_error(Fault::kExpectedValue);
        Number number;
        if (!cursor.parse_integer(true, number)) return false;
        *slot = number_value(number);
        break;
      }
    }

    // Find the place of the next value, closing finished containers on the way.
    for (;;) {
      if (frames.empty()) return true;
      Frame& frame = frames.back();
      int next = cursor.skip_whitespace();
      if (frame.array != nullptr) {
        if (next == ']') {
          cursor.eat();
          frames.pop_back();
          continue;
        }
        if (next == -1) return cursor.peek_error(Fault::kEofWhileParsingList);
        if (!frame.first) {
          if (next != ',') return cursor.peek_error(Fault::kExpectedListCommaOrEnd);
          cursor.eat();
          next = cursor.skip_whitespace();
          if (next == ']') return cursor.peek_error(Fault::kTrailingComma);
          if (next == -1) return cursor.peek_error(Fault::kEofWhileParsingValue);
        }
        frame.first = false;
        frame.array->emplace_back();
        slot = &frame.array->back();
        break;
      }
      if (next == '}') {
        cursor.eat();
        frames.pop_back();
        continue;
      }
      if (next == -1) return cursor.peek_error(Fault::kEofWhileParsingObject);
      if (!frame.first) {
        if (next != ',') return cursor.peek_error(Fault::kExpectedObjectCommaOrEnd);
        cursor.eat();
        next = cursor.skip_whitespace();
      }
      frame.first = false;
      if (next != '"') {
        if (next == '}') return cursor.peek_error(Fault::kTrailingComma);
        if (next == -1) return cursor.peek_error(Fault::kEofWhileParsingValue);
        return cursor.peek_error(Fault::kKeyMustBeAString);
      }
      cursor.eat();
      std::string_view name;
      if (!cursor.parse_string_view(name)) return false;
      int colon = cursor.skip_whitespace();
      if (colon != ':') {
        return cursor.peek_error(colon == -1 ? Fault::kEofWhileParsingObject
                                             : Fault::kExpectedColon);
      }
      cursor.eat();
      // A repeated name keeps the last value.
      Object& object = *frame.object;
      auto it = object.lower_bound(name);
      if (it != object.end() && it->first == name) {
        it->second = Value();
      } else {
        it = object.emplace_hint(it, std::string(name), Value());
      }
      slot = &it->second;
      break;
    }
  }
}

// ---- Records ----

// The record layer follows the reference's typed decoding: a fault raised by the record
// itself (missing, duplicate, length) gets its position only after the record's closing
// bracket has been consumed.

std::string quoted_name(std::string_view text, std::string_view name) {
  std::string out(text);
  out += " `";
  out += name;
  out.push_back('`');
  return out;
}

// After a failed record or list: the container's end is still consumed before the fault
// gets its position.
void settle_after_fault(Cursor& cursor, char close) {
  int next = cursor.skip_whitespace();
  if (next == close) {
    cursor.eat();
  } else if (next == ',' && close == ']') {
    cursor.eat();
    cursor.skip_whitespace();
  }
  cursor.fix_position();
}

// The end of a list whose elements have all been read.
bool end_list(Cursor& cursor) {
  int next = cursor.skip_whitespace();
  if (next == ']') {
    cursor.eat();
    return true;
  }
  if (next == -1) return cursor.peek_error(Fault::kEofWhileParsingList);
  if (next == ',') {
    cursor.eat();
    if (cursor.skip_whitespace() == ']') return cursor.peek_error(Fault::kTrailingComma);
  }
  return cursor.peek_error(Fault::kTrailingCharacters);
}

// Moves to the next list element. Returns false on a fault; `has_element` tells whether
// an element follows (false at the closing bracket, which is not consumed).
bool next_element(Cursor& cursor, bool& first, bool& has_element) {
  int next = cursor.skip_whitespace();
  if (next == ']') {
    has_element = false;
    return true;
  }
  if (next == -1) return cursor.peek_error(Fault::kEofWhileParsingList);
  if (!first) {
    if (next != ',') return cursor.peek_error(Fault::kExpectedListCommaOrEnd);
    cursor.eat();
    next = cursor.skip_whitespace();
    if (next == ']') return cursor.peek_error(Fault::kTrailingComma);
    if (next == -1) return cursor.peek_error(Fault::kEofWhileParsingValue);
  }
  first = false;
  has_element = true;
  return true;
}

bool read_string(Cursor& cursor, std::string& out) {
  int c = cursor.skip_whitespace();
  if (c == -1) return cursor.peek_error(Fault::kEofWhileParsingValue);
  if (c != '"') return cursor.peek_invalid_type("a string");
  cursor.eat();
  return cursor.parse_string(out);
}

bool read_bool(Cursor& cursor, bool& out) {
  int c = cursor.skip_whitespace();
  if (c == -1) return cursor.peek_error(Fault::kEofWhileParsingValue);
  if (c == 't') {
    cursor.eat();
    out = true;
    return cursor.parse_ident("rue");
  }
  if (c == 'f') {
    cursor.eat();
    out = false;
    return cursor.parse_ident("alse");
  }
  return cursor.peek_invalid_type("a boolean");
}

bool read_unsigned(Cursor& cursor, std::uint64_t& out) {
  int c = cursor.skip_whitespace();
  if (c == -1) return cursor.peek_error(Fault::kEofWhileParsingValue);
  bool positive = true;
  if (c == '-') {
    cursor.eat();
    positive = false;
  } else if (c < '0' || c > '9') {
    return cursor.peek_invalid_type("u64");
  }
  Number number;
  if (!cursor.parse_integer(positive, number)) return false;
  switch (number.kind) {
    case Number::Kind::kUnsigned:
      out = number.u;
      return true;
    case Number::Kind::kSigned:
      cursor.fail_message("invalid value: " + internal::describe_number(number) + ", expected u64");
      break;
    case Number::Kind::kDouble:
      cursor.fail_message("invalid type: " + internal::describe_number(number) + ", expected u64");
      break;
  }
  cursor.fix_position();
  return false;
}

bool read_string_list(Cursor& cursor, int depth, std::vector<std::string>& out) {
  int c = cursor.skip_whitespace();
  if (c == -1) return cursor.peek_error(Fault::kEofWhileParsingValue);
  if (c != '[') return cursor.peek_invalid_type("a sequence");
  if (depth + 1 >= Cursor::kDepthLimit) {
    return cursor.peek_error(Fault::kRecursionLimitExceeded);
  }
  cursor.eat();
  bool first = true;
  for (;;) {
    bool has_element = false;
    if (!next_element(cursor, first, has_element)) return false;
    if (!has_element) break;
    out.emplace_back();
    if (!read_string(cursor, out.back())) return false;
  }
  return end_list(cursor);
}

bool read_optional_value(Cursor& cursor, int depth, Value& out) {
  if (cursor.skip_whitespace() == 'n') {
    cursor.eat();
    out = Value();
    return cursor.parse_ident("ull");
  }
  return read_value(cursor, depth, out);
}

// `depth` counts the containers open around the field's value, the record's own included.
bool read_field(Cursor& cursor, FieldKind kind, int depth, FieldValue& out) {
  switch (kind) {
    case FieldKind::kString:
      return read_string(cursor, out.emplace<std::string>());
    case FieldKind::kBool:
      return read_bool(cursor, out.emplace<bool>());
    case FieldKind::kUnsigned:
      return read_unsigned(cursor, out.emplace<std::uint64_t>());
    case FieldKind::kStringList:
      return read_string_list(cursor, depth, out.emplace<std::vector<std::string>>());
    case FieldKind::kOptionalValue:
      return read_optional_value(cursor, depth, out.emplace<Value>());
  }
  return false;
}

std::string length_fault(std::size_t found, const RecordSpec& record_type) {
  std::string out = "invalid length " + std::to_string(found) + ", expected struct ";
  out += record_type.name;
  out += " with " + std::to_string(record_type.fields.size());
  out += record_type.fields.size() == 1 ? " element" : " elements";
  return out;
}

// The index of the field called `name`, or fields.size() for none. Members mostly
// come in field order, so the search starts at `start` (at most fields.size()) and
// wraps around; names are unique, so the answer does not depend on it.
std::size_t field_index(const RecordSpec& record_type, std::string_view name, std::size_t start) {
  const std::size_t count = record_type.fields.size();
  for (std::size_t k = 0; k < count; ++k) {
    std::size_t index = start + k < count ? start + k : start + k - count;
    if (record_type.fields[index].name == name) return index;
  }
  return count;
}

bool read_record_members(Cursor& cursor, const RecordSpec& record_type, int depth,
                         std::vector<FieldValue>& out) {
  // out holds monostate for every field not yet seen.
  std::uint64_t seen = 0;  // Bit i: field i has been read. Records have at most 64 fields.
  std::size_t expected = 0;  // Where the search for the next member's field starts.
  bool first = true;
  for (;;) {
    int next = cursor.skip_whitespace();
    if (next == '}') break;
    if (next == -1) return cursor.peek_error(Fault::kEofWhileParsingObject);
    if (!first) {
      if (next != ',') return cursor.peek_error(Fault::kExpectedObjectCommaOrEnd);
      cursor.eat();
      next = cursor.skip_whitespace();
    }
    first = false;
    if (next != '"') {
      if (next == '}') return cursor.peek_error(Fault::kTrailingComma);
      if (next == -1) return cursor.peek_error(Fault::kEofWhileParsingValue);
      return cursor.peek_error(Fault::kKeyMustBeAString);
    }
    cursor.eat();
    std::string_view name;
    if (!cursor.parse_string_view(name)) return false;
    std::size_t index = field_index(record_type, name, expected);
    if (index < record_type.fields.size()) expected = index + 1;
    if (index < record_type.fields.size() && ((seen >> index) & 1) != 0) {
      return cursor.fail_message(quoted_name("duplicate field", record_type.fields[index].name));
    }
    int colon = cursor.skip_whitespace();
    if (colon != ':') {
      return cursor.peek_error(colon == -1 ? Fault::kEofWhileParsingObject : Fault::kExpectedColon);
    }
    cursor.eat();
    if (index == record_type.fields.size()) {
      if (!cursor.ignore_value()) return false;
      continue;
    }
    if (!read_field(cursor, record_type.fields[index].kind, depth, out[index])) return false;
    seen |= std::uint64_t{1} << index;
  }
  for (std::size_t index = 0; index < record_type.fields.size(); ++index) {
    if (((seen >> index) & 1) == 0 && record_type.fields[index].kind != FieldKind::kOptionalValue) {
      return cursor.fail_message(quoted_name("missing field", record_type.fields[index].name));
    }
  }
  return true;
}

bool read_record_elements(Cursor& cursor, const RecordSpec& record_type, int depth,
                          std::vector<FieldValue>& out) {
  bool first = true;
  for (std::size_t index = 0; index < record_type.fields.size(); ++index) {
    bool has_element = false;
    if (!next_element(cursor, first, has_element)) return false;
    if (!has_element) return cursor.fail_message(length_fault(index, record_type));
    if (!read_field(cursor, record_type.fields[index].kind, depth, out[index])) return false;
  }
  return true;
}

// Reads one record with `depth` containers open around it.
bool read_record(Cursor& cursor, const RecordSpec& record_type, int depth,
                 std::vector<FieldValue>& out) {
  out.assign(record_type.fields.size(), FieldValue());
  int c = cursor.skip_whitespace();
  if (c == -1) return cursor.peek_error(Fault::kEofWhileParsingValue);
  if (c == '{' || (c == '[' && record_type.accepts_array_form)) {
    if (depth + 1 >= Cursor::kDepthLimit) {
      return cursor.peek_error(Fault::kRecursionLimitExceeded);
    }
    cursor.eat();
    if (c == '{') {
      if (!read_record_members(cursor, record_type, depth + 1, out)) {
        settle_after_fault(cursor, '}');
        return false;
      }
      // The member loop stopped at the closing brace.
      cursor.eat();
      return true;
    }
    if (!read_record_elements(cursor, record_type, depth + 1, out)) {
      settle_after_fault(cursor, ']');
      return false;
    }
    return end_list(cursor);
  }
  return cursor.peek_invalid_type("struct " + std::string(record_type.name));
}

}  // namespace

Result<Value> parse(std::string_view text) {
  Cursor cursor(text);
  Result<Value> result = Value();
  if (!read_value(cursor, 0, result.value()) || !cursor.end()) {
    result = Error{cursor.fault_message()};
  }
  return result;
}

Result<std::vector<FieldValue>> decode_record(std::string_view text,
                                              const RecordSpec& record_type) {
  Cursor cursor(text);
  std::vector<FieldValue> fields;
  if (!read_record(cursor, record_type, 0, fields) || !cursor.end()) {
    return Error{cursor.fault_message()};
  }
  return fields;
}

Result<void> decode_record_stream(std::string_view text, const RecordSpec& record_type,
                                  const std::function<void(std::vector<FieldValue>&)>& take) {
  Cursor cursor(text);
  std::vector<FieldValue> record;
  int c = cursor.skip_whitespace();
  bool ok = true;
  if (c == -1) {
    ok = cursor.peek_error(Fault::kEofWhileParsingValue);
  } else if (c != '[') {
    ok = cursor.peek_invalid_type("a sequence");
  } else {
    cursor.eat();
    bool first = true;
    for (;;) {
      bool has_element = false;
      if (!next_element(cursor, first, has_element)) {
        ok = false;
        break;
      }
      if (!has_element) break;
      if (!read_record(cursor, record_type, 1, record)) {
        ok = false;
        break;
      }
      take(record);
    }
    ok = ok && end_list(cursor);
  }
  if (!ok || !cursor.end()) return Error{cursor.fault_message()};
  return {};
}

Result<std::vector<std::vector<FieldValue>>> decode_record_array(std::string_view text,
                                                                 const RecordSpec& record_type) {
  std::vector<std::vector<FieldValue>> records;
  Result<void> decoded = decode_record_stream(
      text, record_type,
      [&](std::vector<FieldValue>& record) { records.push_back(std::move(record)); });
  if (!decoded.ok()) return decoded.error();
  return records;
}

}  // namespace tarnwick::json
