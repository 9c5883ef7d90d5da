/*
 * Renders JSON values as text by appending to a string that the caller owns. to_compact and
 * to_pretty first walk the value to estimate its size and reserve room, then recurse through it;
 * both renderers write containers themselves and leave the other kinds to append_scalar. Doubles
 * are first reduced to their shortest digits and a decimal point position, and only then laid out
 * as plain or exponent text. No state is kept between calls.
 */
#include "json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/number_text.h"
#include "json/scan.h"

namespace tarnwick::json {
namespace {

// The shortest decimal that reads back as a positive finite double: value is
// 0.<digits> * 10^point.
struct ShortestDecimal {
  char digits[24];
  int length = 0;
  int point = 0;
};

ShortestDecimal shortest_decimal(double magnitude) {
  char buffer[40];
  auto result =
      std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  ShortestDecimal decimal;
  const char* p = buffer;
  for (; p < result.ptr && *p != 'e'; ++p) {
    if (*p != '.') decimal.digits[decimal.length++] = *p;
  }
  int exponent = 0;
  // from_chars accepts a minus sign but no plus, so the plus that to_chars writes is stepped over.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), result.ptr, exponent);
  // The text has one digit before its point, the struct none, hence the added one: 1234 prints as
  // 1.234e+03 and becomes digits 1234 with point 4.
  decimal.point = exponent + 1;
  return decimal;
}

// When the double lies exactly halfway between two shortest candidates, the shortest
// form above takes the even one; these texts take the one of larger magnitude.
void round_tie_up(ShortestDecimal& decimal, double magnitude) {
  // The exact binary value has at most 767 significant decimal digits.
  char exact[800];
  // Precision 780 gives 781 significant digits, padded with zeros, so the value is printed
  // exactly, as the tie test below needs.
  auto result =
      std::to_chars(exact, exact + sizeof exact, magnitude, std::chars_format::scientific, 780);
  std::string digits;
  for (const char* p = exact; p < result.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits.push_back(*p);
  }
  std::size_t n = static_cast<std::size_t>(decimal.length);
  // A tie needs the candidate to be the exact value cut short, followed by a 5. If the shortest
  // form had already rounded up, the prefixes differ and nothing changes.
  if (digits.compare(0, n, decimal.digits, n) != 0 || digits[n] != '5') return;
  if (digits.find_first_not_of('0', n + 1) != std::string::npos) return;
  // Add one unit in the last place of the candidate.
  ShortestDecimal up = decimal;
  int i = up.length - 1;
  // Trailing nines become zeros that the new length then drops: 1299 turns into 13 with the same
  // point.
  while (i >= 0 && up.digits[i] == '9') {
    up.digits[i] = '0';
    --i;
  }
  // All digits were nines, so the number gains a place: 999 with point 3 becomes 1 with point 4,
  // which is 1000.
  if (i < 0) {
    up.digits[0] = '1';
    up.length = 1;
    up.point += 1;
  } else {
    up.digits[i] += 1;
    up.length = i + 1;
  }
  char text[40];
  int k = 0;
  text[k++] = '0';
  text[k++] = '.';
  for (int j = 0; j < up.length; ++j) text[k++] = up.digits[j];
  text[k++] = 'e';
  auto end = std::to_chars(text + k, text + sizeof text, up.point);
  double back = 0;
  std::from_chars(text, end.ptr, back);
  // The larger candidate is kept only if it reads back as the same double. 209437119146582.625
  // ends in .62 in its shortest form; .63 also reads back, so it wins here. A text out of range
  // leaves back at 0, which cannot match a positive magnitude.
  if (back == magnitude) decimal = up;
}

void append_zeros(std::string& out, int count) {
  if (count > 0) out.append(static_cast<std::size_t>(count), '0');
}

void append_exponent(std::string& out, int exponent) {
  // Exponents of doubles run from -324 to 308, four characters at most; to_chars writes no plus,
  // hence 1e22 and not 1e+22.
  char buffer[8];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, exponent);
  out.append(buffer, result.ptr);
}

constexpr char kHex[] = "0123456789abcdef";

void append_indent(std::string& out, int depth) {
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

// The "," (after the first element), the line break and the indentation before an element,
// in one append for the usual depths.
void append_break(std::string& out, bool first, int depth) {
  static constexpr std::string_view kBreaks =
      ",\n                                                                ";
  std::size_t spaces = static_cast<std::size_t>(depth) * 2;
  std::size_t skip = first ? 1 : 0;
  if (spaces + 2 <= kBreaks.size()) {
    out.append(kBreaks.data() + skip, spaces + 2 - skip);
  } else {
    out.append(kBreaks.data() + skip, 2 - skip);
    append_indent(out, depth);
  }
}

void append_scalar(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      out += "null";
      break;
    case Value::Kind::kBool:
      out += value.as_bool() ? "true" : "false";
      break;
    case Value::Kind::kUnsigned:
      append_unsigned(out, value.as_unsigned());
      break;
    case Value::Kind::kSigned: {
      char buffer[24];
      auto result = std::to_chars(buffer, buffer + sizeof buffer, value.as_signed());
      out.append(buffer, result.ptr);
      break;
    }
    case Value::Kind::kDouble:
      append_double(out, value.as_double());
      break;
    case Value::Kind::kString:
      append_string(out, value.as_string());
      break;
    case Value::Kind::kArray:
    case Value::Kind::kObject:
      break;
  }
}

// An estimate of a rendering's size, so that the output rarely grows more than once.
// Strings are counted without their escapes; the slack covers them in ordinary text.
std::size_t estimated_size(const Value& value, int indent, bool pretty) {
  switch (value.kind()) {
    case Value::Kind::kString:
      return value.as_string().size() + 2;
    case Value::Kind::kArray: {
      // Long arrays are measured on a sample of their first elements: walking every
      // element would cost nearly as much as writing them.
      constexpr std::size_t kSample = 32;
      const Array& array = value.as_array();
      std::size_t measured = std::min(array.size(), kSample);
      std::size_t sample = 0;
      for (std::size_t i = 0; i < measured; ++i) {
        sample += estimated_size(array[i], indent + 1, pretty) + 1;
        if (pretty) sample += static_cast<std::size_t>(indent + 1) * 2 + 1;
      }
      // The average is divided out before it is multiplied, so it is rounded down: 32 sampled
      // elements totalling 100 bytes count as 3 each. An empty array skips the division by zero
      // and counts its two brackets.
      std::size_t total = measured == 0 ? 2 : 2 + sample / measured * array.size();
      if (pretty) total += static_cast<std::size_t>(indent) * 2 + 1;
      return total;
    }
    case Value::Kind::kObject: {
      std::size_t total = 2;
      for (const auto& [name, member] : value.as_object()) {
        total += name.size() + 4 + estimated_size(member, indent + 1, pretty);
        if (pretty) total += static_cast<std::size_t>(indent + 1) * 2 + 2;
      }
      if (pretty) total += static_cast<std::size_t>(indent) * 2 + 1;
      return total;
    }
    default:
      // Null, booleans and numbers share one figure, which even the longest double fits:
      // -2.2250738585072014e-308 has 24 characters.
      return 24;
  }
}

void reserve_for(std::string& out, const Value& value, int indent, bool pretty) {
  std::size_t estimate = estimated_size(value, indent, pretty);
  // The extra thirty-second leaves room for escapes: an estimate of 3200 bytes reserves 3300
  // beyond what out already holds.
  out.reserve(out.size() + estimate + estimate / 32);
}

}  // namespace

namespace internal {

// Lays out a finite double without ever using an exponent, so 1e300 takes 301 digits. Unlike in
// append_double, integral values get no ".0", negative zero comes out as -0, and ties go to the
// larger candidate.
void append_plain_double(std::string& out, double d) {
  if (std::signbit(d)) out.push_back('-');
  if (d == 0) {
    out.push_back('0');
    return;
  }
  ShortestDecimal decimal = shortest_decimal(std::fabs(d));
  round_tie_up(decimal, std::fabs(d));
  int n = decimal.length;
  int point = decimal.point;
  if (point >= n) {
    out.append(decimal.digits, static_cast<std::size_t>(n));
    append_zeros(out, point - n);
  } else if (point > 0) {
    out.append(decimal.digits, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(decimal.digits + point, static_cast<std::size_t>(n - point));
  } else {
    out += "0.";
    append_zeros(out, -point);
    out.append(decimal.digits, static_cast<std::size_t>(n));
  }
}

}  // namespace internal

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  // Each round copies the ordinary run up to the next special byte in one append, then escapes
  // that byte. find_special returns end when none is left, so an empty text yields just the two
  // quotes.
  for (;;) {
    const char* stop = internal::find_special(p, end);
    out.append(p, stop);
    if (stop == end) break;
    unsigned char c = static_cast<unsigned char>(*stop);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, 6);
        break;
      }
    }
    p = stop + 1;
  }
  out.push_back('"');
}

void append_unsigned(std::string& out, std::uint64_t u) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, u);
  out.append(buffer, result.ptr);
}

void append_double(std::string& out, double d) {
  if (std::signbit(d)) out.push_back('-');
  if (d == 0) {
    out += "0.0";
    return;
  }
  ShortestDecimal decimal = shortest_decimal(std::fabs(d));
  int n = decimal.length;
  int point = decimal.point;
  // Here point counts the digits before the decimal point: 1e15 has point 16 and is written out,
  // 1e16 has point 17 and takes an exponent. At the small end 1e-5 has point -4 and stays plain,
  // while 1e-6 has point -5 and does not.
  if (point >= n && point <= 16) {
    // 1234e7 -> 12340000000.0
    out.append(decimal.digits, static_cast<std::size_t>(n));
    append_zeros(out, point - n);
    out += ".0";
  } else if (point > 0 && point <= 16) {
    // 1234e-2 -> 12.34
    out.append(decimal.digits, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(decimal.digits + point, static_cast<std::size_t>(n - point));
  } else if (point > -5 && point <= 0) {
    // 1234e-6 -> 0.001234
    out += "0.";
    append_zeros(out, -point);
    out.append(decimal.digits, static_cast<std::size_t>(n));
  } else if (n == 1) {
    // 1e30
    out.push_back(decimal.digits[0]);
    out.push_back('e');
    append_exponent(out, point - 1);
  } else {
    // 1234e30 -> 1.234e33
    out.push_back(decimal.digits[0]);
    out.push_back('.');
    out.append(decimal.digits + 1, static_cast<std::size_t>(n - 1));
    out.push_back('e');
    // Moving the point behind the first digit costs one power of ten: digits 15 with point -6 give
    // 1.5e-7.
    append_exponent(out, point - 1);
  }
}

void append_compact(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Value& element : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_compact(out, element);
      }
      out.push_back(']');
      break;
    }
    case Value::Kind::kObject: {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] : value.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, name);
        out.push_back(':');
        append_compact(out, member);
      }
      out.push_back('}');
      break;
    }
    default:
      append_scalar(out, value);
      break;
  }
}

std::string to_compact(const Value& value) {
  std::string out;
  reserve_for(out, value, 0, false);
  append_compact(out, value);
  return out;
}

// The opening bracket goes wherever the caller's text stopped; children sit one level deeper, and
// the closing bracket returns to the depth passed in.
void append_pretty(std::string& out, const Value& value, int indent) {
  switch (value.kind()) {
    case Value::Kind::kArray: {
      const Array& array = value.as_array();
      if (array.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const Value& element : array) {
        append_break(out, first, indent + 1);
        first = false;
        append_pretty(out, element, indent + 1);
      }
      out.push_back('\n');
      append_indent(out, indent);
      out.push_back(']');
      break;
    }
    case Value::Kind::kObject: {
      const Object& object = value.as_object();
      if (object.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] : object) {
        append_break(out, first, indent + 1);
        first = false;
        append_string(out, name);
        out.append(": ", 2);
        append_pretty(out, member, indent + 1);
      }
      out.push_back('\n');
      append_indent(out, indent);
      out.push_back('}');
      break;
    }
    default:
      append_scalar(out, value);
      break;
  }
}

std::string to_pretty(const Value& value) {
  std::string out;
  reserve_for(out, value, 0, true);
  append_pretty(out, value);
  return out;
}

}  // namespace tarnwick::json
