#include "json/record.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>
#include <utility>

#include "json/cursor.h"
#include "json/scan.h"
#include "json/writer.h"

namespace tarnwick::json::internal {
namespace {

// A fault raised by the record itself (missing, duplicate, length) gets its position only
// after the record's closing bracket has been consumed.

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

// The end of a list whose elements have all been read. Elements beyond a record's last
// field are "trailing characters" at the first of them, although the text is JSON.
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
      cursor.fail_message("invalid value: " + describe_number(number) + ", expected u64");
      break;
    case Number::Kind::kDouble:
      cursor.fail_message("invalid type: " + describe_number(number) + ", expected u64");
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
    bool at_end = false;
    if (!cursor.next_element(first, at_end)) return false;
    if (at_end) break;
    out.emplace_back();
    if (!read_string(cursor, out.back())) return false;
  }
  return end_list(cursor);
}

// read_string's rules, without the copy: the string's bytes stay where they are.
bool read_text_span(Cursor& cursor, TextSpan& out) {
  int c = cursor.skip_whitespace();
  if (c == -1) return cursor.peek_error(Fault::kEofWhileParsingValue);
  if (c != '"') return cursor.peek_invalid_type("a string");
  cursor.eat();
  const std::size_t begin = cursor.position();
  if (!cursor.check_string(out.escaped)) return false;
  out.raw = cursor.text().substr(begin, cursor.position() - 1 - begin);
  return true;
}

// read_string_list's rules, keeping only where the list stands.
bool read_list_span(Cursor& cursor, int depth, ListSpan& out) {
  int c = cursor.skip_whitespace();
  if (c == -1) return cursor.peek_error(Fault::kEofWhileParsingValue);
  if (c != '[') return cursor.peek_invalid_type("a sequence");
  if (depth + 1 >= Cursor::kDepthLimit) {
    return cursor.peek_error(Fault::kRecursionLimitExceeded);
  }
  const std::size_t begin = cursor.position();
  cursor.eat();
  bool first = true;
  TextSpan element;
  for (;;) {
    bool at_end = false;
    if (!cursor.next_element(first, at_end)) return false;
    if (at_end) break;
    if (!read_text_span(cursor, element)) return false;
  }
  if (!end_list(cursor)) return false;
  out.source = cursor.text().substr(begin, cursor.position() - begin);
  return true;
}

bool read_optional_value(Cursor& cursor, int depth, std::optional<Value>& out) {
  Value& value = out.emplace();
  if (cursor.skip_whitespace() == 'n') {
    cursor.eat();
    return cursor.parse_ident("ull");
  }
  return read_value(cursor, depth, value);
}

// The integer, or none for null.
bool read_optional_unsigned(Cursor& cursor, std::optional<std::uint64_t>& out) {
  if (cursor.skip_whitespace() == 'n') {
    cursor.eat();
    out.reset();
    return cursor.parse_ident("ull");
  }
  return read_unsigned(cursor, out.emplace());
}

// The string, or none for null.
bool read_optional_string(Cursor& cursor, std::optional<std::string>& out) {
  if (cursor.skip_whitespace() == 'n') {
    cursor.eat();
    out.reset();
    return cursor.parse_ident("ull");
  }
  return read_string(cursor, out.emplace());
}

bool read_raw_value(Cursor& cursor, RawValue& out) {
  if (cursor.skip_whitespace() == -1) return cursor.peek_error(Fault::kEofWhileParsingValue);
  const std::size_t begin = cursor.position();
  if (!cursor.ignore_value()) return false;
  out.text = cursor.text().substr(begin, cursor.position() - begin);
  return true;
}

// The slot's type chooses the reader, so a value always lands in a member of its own type.
struct FieldReader {
  Cursor& cursor;
  int depth;  // The containers open around the field's value, the record's own included.

  bool operator()(std::string* out) const { return read_string(cursor, *out); }
  bool operator()(bool* out) const { return read_bool(cursor, *out); }
  bool operator()(std::uint64_t* out) const { return read_unsigned(cursor, *out); }
  bool operator()(std::vector<std::string>* out) const {
    return read_string_list(cursor, depth, *out);
  }
  bool operator()(std::optional<Value>* out) const {
    return read_optional_value(cursor, depth, *out);
  }
  bool operator()(std::optional<std::uint64_t>* out) const {
    return read_optional_unsigned(cursor, *out);
  }
  bool operator()(std::optional<std::string>* out) const {
    return read_optional_string(cursor, *out);
  }
  bool operator()(RawValue* out) const { return read_raw_value(cursor, *out); }
  bool operator()(TextSpan* out) const { return read_text_span(cursor, *out); }
  bool operator()(ListSpan* out) const { return read_list_span(cursor, depth, *out); }
};

// Empties a slot before a record is read into it; strings and lists keep their capacity for
// the next record.
struct SlotEmptier {
  void operator()(std::string* slot) const { slot->clear(); }
  void operator()(bool* slot) const { *slot = false; }
  void operator()(std::uint64_t* slot) const { *slot = 0; }
  void operator()(std::vector<std::string>* slot) const { slot->clear(); }
  void operator()(std::optional<Value>* slot) const { slot->reset(); }
  void operator()(std::optional<std::uint64_t>* slot) const { slot->reset(); }
  void operator()(std::optional<std::string>* slot) const { slot->reset(); }
  void operator()(RawValue* slot) const { *slot = RawValue{}; }
  void operator()(TextSpan* slot) const { *slot = TextSpan{}; }
  void operator()(ListSpan* slot) const { *slot = ListSpan{}; }
};

bool is_optional(const FieldSlot& slot) {
  return std::holds_alternative<std::optional<Value>*>(slot) ||
         std::holds_alternative<std::optional<std::uint64_t>*>(slot) ||
         std::holds_alternative<std::optional<std::string>*>(slot);
}

std::string length_fault(std::size_t found, const RecordTarget& target) {
  std::string out = "invalid length " + std::to_string(found) + ", expected struct ";
  out += target.name;
  out += " with " + std::to_string(target.fields.size());
  out += target.fields.size() == 1 ? " element" : " elements";
  return out;
}

// The index of the field called `name`, or fields.size() for none. Members mostly
// come in field order, so the search starts at `start` (at most fields.size()) and
// wraps around; names are unique, so the answer does not depend on it.
std::size_t field_index(const RecordTarget& target, std::string_view name, std::size_t start) {
  const std::size_t count = target.fields.size();
  for (std::size_t k = 0; k < count; ++k) {
    std::size_t index = start + k < count ? start + k : start + k - count;
    if (target.fields[index].name == name) return index;
  }
  return count;
}

bool read_record_members(Cursor& cursor, const RecordTarget& target, int depth) {
  const std::size_t count = target.fields.size();
  std::uint64_t seen = 0;    // Bit i: field i has been read. Records have at most 64 fields.
  std::size_t expected = 0;  // Where the search for the next member's field starts.
  bool first = true;
  for (;;) {
    bool at_end = false;
    std::string_view name;
    if (!cursor.next_member_name(first, at_end, name)) return false;
    if (at_end) break;
    std::size_t index = field_index(target, name, expected);
    if (index < count) expected = index + 1;
    // A repeated field is refused before its colon is looked at.
    if (index < count && ((seen >> index) & 1) != 0) {
      return cursor.fail_message(quoted_name("duplicate field", target.fields[index].name));
    }
    if (!cursor.expect_colon()) return false;
    if (index == count) {
      if (!cursor.ignore_value()) return false;
      continue;
    }
    if (!std::visit(FieldReader{cursor, depth}, target.fields[index].slot)) return false;
    seen |= std::uint64_t{1} << index;
  }
  for (std::size_t index = 0; index < count; ++index) {
    if (((seen >> index) & 1) == 0 && !is_optional(target.fields[index].slot)) {
      return cursor.fail_message(quoted_name("missing field", target.fields[index].name));
    }
  }
  return true;
}

bool read_record_elements(Cursor& cursor, const RecordTarget& target, int depth) {
  bool first = true;
  for (std::size_t index = 0; index < target.fields.size(); ++index) {
    bool at_end = false;
    if (!cursor.next_element(first, at_end)) return false;
    if (at_end) return cursor.fail_message(length_fault(index, target));
    if (!std::visit(FieldReader{cursor, depth}, target.fields[index].slot)) return false;
  }
  return true;
}

// Reads one record with `depth` containers open around it.
bool read_record(Cursor& cursor, const RecordTarget& target, int depth) {
  for (const FieldTarget& field : target.fields) std::visit(SlotEmptier{}, field.slot);
  int c = cursor.skip_whitespace();
  if (c == -1) return cursor.peek_error(Fault::kEofWhileParsingValue);
  if (c == '{' || (c == '[' && target.accepts_array_form)) {
    if (depth + 1 >= Cursor::kDepthLimit) {
      return cursor.peek_error(Fault::kRecursionLimitExceeded);
    }
    cursor.eat();
    if (c == '{') {
      if (!read_record_members(cursor, target, depth + 1)) {
        settle_after_fault(cursor, '}');
        return false;
      }
      // The member loop stopped at the closing brace.
      cursor.eat();
      return true;
    }
    if (!read_record_elements(cursor, target, depth + 1)) {
      settle_after_fault(cursor, ']');
      return false;
    }
    return end_list(cursor);
  }
  return cursor.peek_invalid_type("struct " + std::string(target.name));
}

}  // namespace

Result<void> decode_into(std::string_view text, const RecordTarget& target) {
  Cursor cursor(text);
  if (!read_record(cursor, target, 0) || !cursor.end()) return Error{cursor.fault_message()};
  return {};
}

Result<void> decode_each_into(std::string_view text, const RecordTarget& target,
                              const std::function<void()>& take, std::string_view* element) {
  Cursor cursor(text);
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
      bool at_end = false;
      if (!cursor.next_element(first, at_end)) {
        ok = false;
        break;
      }
      if (at_end) break;
      const std::size_t begin = cursor.position();
      if (!read_record(cursor, target, 1)) {
        ok = false;
        break;
      }
      if (element != nullptr) *element = text.substr(begin, cursor.position() - begin);
      take();
    }
    ok = ok && end_list(cursor);
  }
  if (!ok || !cursor.end()) return Error{cursor.fault_message()};
  return {};
}

void append_line(std::string& out, Lead lead, int depth) {
  static constexpr std::string_view kLines[] = {
      "\n                                                                ",
      "{\n                                                                ",
      ",\n                                                                ",
  };
  const std::string_view line = kLines[static_cast<int>(lead)];
  const std::size_t spaces = static_cast<std::size_t>(depth) * 2;
  const std::size_t head = lead == Lead::kNone ? 1 : 2;
  // One append for the usual depths.
  if (head + spaces <= line.size()) {
    out.append(line.data(), head + spaces);
  } else {
    out.append(line.data(), head);
    out.append(spaces, ' ');
  }
}

void append_string_list(std::string& out, const std::vector<std::string>& list, bool pretty,
                        int depth) {
  if (list.empty()) {
    out.append("[]", 2);
    return;
  }
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (pretty) {
      append_line(out, i == 0 ? Lead::kNone : Lead::kComma, depth + 1);
    } else if (i > 0) {
      out.push_back(',');
    }
    append_string(out, list[i]);
  }
  if (pretty) append_line(out, Lead::kNone, depth);
  out.push_back(']');
}

bool read_written_line(const char*& p, const char* end, Lead lead, int depth) {
  if (lead != Lead::kNone && !read_literal(p, end, lead == Lead::kBrace ? "{" : ",")) return false;
  if (p == end) return false;
  if (*p != '\n') return false;
  const auto spaces = static_cast<std::size_t>(depth) * 2;
  const std::size_t have = std::min(spaces + 1, static_cast<std::size_t>(end - p));
  for (std::size_t i = 1; i < have; ++i) {
    if (p[i] != ' ') {
      p += i;
      return false;
    }
  }
  p += have;
  return have == spaces + 1;
}

namespace {

// The rest of a written string from `stop`, its first special byte after `p`, unescaped
// into `out`.
bool unescape_written(const char*& p, const char* end, const char* stop, std::string& out) {
  for (;; stop = find_special(p, end)) {
    out.append(p, stop);
    p = stop;
    if (p == end) return false;
    const auto c = static_cast<unsigned char>(*p++);
    if (c == '"') return true;
    if (c != '\\') {
      --p;  // A raw control character.
      return false;
    }
    if (p == end) return false;
    switch (*p++) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'u': {
        // Only a control character without a short escape is written this way.
        if (end - p < 4) {
          p = end;
          return false;
        }
        if (p[0] != '0' || p[1] != '0' || (p[2] != '0' && p[2] != '1')) {
          return false;
        }
        const char low = p[3];
        int value = (p[2] - '0') * 16;
        if (low >= '0' && low <= '9') {
          value += low - '0';
        } else if (low >= 'a' && low <= 'f') {
          value += low - 'a' + 10;
        } else {
          return false;
        }
        if (value == '\b' || value == '\t' || value == '\n' || value == '\f' || value == '\r') {
          return false;
        }
        out.push_back(static_cast<char>(value));
        p += 4;
        break;
      }
      default:
        return false;
    }
  }
}

}  // namespace

bool read_written(const char*& p, const char* end, std::string& value) {
  if (p == end || *p != '"') return false;
  ++p;
  // A string without escapes is taken in one piece. One with escapes is unescaped into
  // a buffer kept from string to string and then copied once, so that the value is
  // allocated once at its size rather than grown.
  const char* stop = find_special(p, end);
  if (stop != end && *stop == '"') {
    value.assign(p, stop);
    p = stop + 1;
    return true;
  }
  thread_local std::string unescaped;
  unescaped.clear();
  if (!unescape_written(p, end, stop, unescaped)) return false;
  value.assign(unescaped);
  return true;
}

bool read_written(const char*& p, const char* end, bool& out) {
  if (read_literal(p, end, "true")) {
    out = true;
    return true;
  }
  out = false;
  return read_literal(p, end, "false");
}

bool read_written(const char*& p, const char* end, std::uint64_t& out) {
  const char* start = p;
  while (p != end && *p >= '0' && *p <= '9') ++p;
  // A number is always followed by more of its record: digits up to the end may go on.
  if (p == end) return false;
  if (p == start || (*start == '0' && p - start > 1)) return false;
  const auto [last, fault] = std::from_chars(start, p, out);
  return fault == std::errc() && last == p;
}

bool read_written(const char*& p, const char* end, std::vector<std::string>& out, int depth) {
  out.clear();
  if (read_literal(p, end, "[]")) return true;
  if (!read_literal(p, end, "[")) return false;
  do {
    if (!read_written_line(p, end, out.empty() ? Lead::kNone : Lead::kComma, depth + 1) ||
        !read_written(p, end, out.emplace_back())) {
      return false;
    }
  } while (p != end && *p == ',');
  return read_written_line(p, end, Lead::kNone, depth) && read_literal(p, end, "]");
}

}  // namespace tarnwick::json::internal

namespace tarnwick::json {

std::string text_of(const TextSpan& span) {
  if (!span.escaped) return std::string(span.raw);
  // The span was checked when it was read: it reads again as the same string.
  std::string quoted(span.raw);
  quoted.push_back('"');
  internal::Cursor cursor(quoted);
  std::string out;
  (void)cursor.parse_string(out);
  return out;
}

std::vector<std::string> strings_of(const ListSpan& span) {
  std::vector<std::string> out;
  internal::Cursor cursor(span.source);
  if (cursor.skip_whitespace() != '[') return out;
  cursor.eat();
  bool first = true;
  for (;;) {
    bool at_end = false;
    if (!cursor.next_element(first, at_end) || at_end) break;
    out.emplace_back();
    if (!internal::read_string(cursor, out.back())) break;
  }
  return out;
}

}  // namespace tarnwick::json
