// The lexical layer under the value reader and the record decoder: one position in the
// text, the token readers built on it, and the first fault with the position it is
// reported at. Internal to the json module.
//
// Faults come in two kinds. A syntax fault is reported at the position the token reader
// chooses: `error` reports the current position, `peek_error` the position just after the
// byte being looked at. A record fault ("missing field `x`") starts without a position and
// receives the current one when the record that raised it has been closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace tarnwick::json::internal {

enum class Fault : std::uint8_t {
  kEofWhileParsingList,
  kEofWhileParsingObject,
  kEofWhileParsingString,
  kEofWhileParsingValue,
  kExpectedColon,
  kExpectedListCommaOrEnd,
  kExpectedObjectCommaOrEnd,
  kExpectedIdent,
  kExpectedValue,
  kInvalidEscape,
  kInvalidNumber,
  kNumberOutOfRange,
  kInvalidUnicodeCodePoint,
  kControlCharacter,
  kKeyMustBeAString,
  kLoneLeadingSurrogate,
  kTrailingComma,
  kTrailingCharacters,
  kUnexpectedEndOfHexEscape,
  kRecursionLimitExceeded,
};

/// The description of a syntax fault, as error texts spell it.
std::string_view fault_text(Fault fault);

/// A number as the reader classifies it.
struct Number {
  enum class Kind : std::uint8_t { kUnsigned, kSigned, kDouble };
  Kind kind = Kind::kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

/// The text of a value found where another type was expected, e.g. "integer `5`".
std::string describe_number(const Number& number);
/// "string \"...\"" with the string in its debug form: NUL, tab, CR, LF, '\\' and '"' as
/// \0 \t \r \n \\ \", other controls, format, private-use and unassigned characters,
/// separators other than the space and combining marks as \u{hex} (describe.cc lists them),
/// everything else as it stands.
std::string describe_string(std::string_view text);

class Cursor {
 public:
  /// Containers may nest this many levels minus one.
  static constexpr int kDepthLimit = 128;

  explicit Cursor(std::string_view text) : data_(text.data()), size_(text.size()) {}

  // Byte access. peek() is -1 at the end; peek_or_null() is 0 there.
  int peek() const { return pos_ < size_ ? static_cast<unsigned char>(data_[pos_]) : -1; }
  int peek_or_null() const { return pos_ < size_ ? static_cast<unsigned char>(data_[pos_]) : 0; }
  void eat() { ++pos_; }
  /// Skips space, tab, CR and LF; returns the next byte or -1 at the end.
  int skip_whitespace() {
    while (pos_ < size_) {
      char c = data_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
        return static_cast<unsigned char>(c);
      }
      ++pos_;
    }
    return -1;
  }
  std::size_t position() const { return pos_; }
  /// The whole text being read.
  std::string_view text() const { return {data_, size_}; }

  // Faults. Each returns false so that token readers can `return error(...)`.
  bool error(Fault fault) { return fail_at(fault, pos_); }
  bool peek_error(Fault fault) { return fail_at(fault, pos_ + 1 < size_ ? pos_ + 1 : size_); }
  /// A record fault; it has no position until fix_position().
  bool fail_message(std::string text);
  /// Gives a record fault the current position; syntax faults keep theirs.
  void fix_position();
  bool failed() const { return failed_; }
  /// "<description> at line L column C".
  std::string fault_message() const;

  /// Reads the rest of a keyword whose first byte has been eaten.
  bool parse_ident(std::string_view rest);
  /// Reads a number whose sign (if any) has been eaten; the next byte is its first digit
  /// or whatever stands there instead.
  bool parse_integer(bool positive, Number& out);
  /// Reads a string body after the opening quote into `out` (appending).
  bool parse_string(std::string& out);
  /// Reads a string body after the opening quote with the faults of parse_string, keeping
  /// nothing; `escaped` says whether it held an escape.
  bool check_string(bool& escaped);
  /// Reads a string body after the opening quote; the view points into the text when the
  /// string holds no escape, else into an internal buffer valid until the next call.
  bool parse_string_view(std::string_view& out);
  /// Skips one value of any shape without converting it, as unknown members are skipped:
  /// numbers are checked for syntax only, strings are not checked for surrogates, and
  /// nesting is not limited.
  bool ignore_value();
  /// Fails with the "invalid type" fault for the value that starts at the next byte,
  /// reading that value (scalars) to find the position.
  bool peek_invalid_type(std::string_view expected);
  /// After the top value: only whitespace may follow.
  bool end();

  // Containers whose opening bracket has been read. Each moves past the separator before
  // the next element or member; `first` is true before the first one and is then cleared.
  // At the closing bracket, which is not consumed, `at_end` is set instead.
  /// The next list element: its first byte follows.
  bool next_element(bool& first, bool& at_end);
  /// The next object member: reads its name; the colon should follow.
  bool next_member_name(bool& first, bool& at_end, std::string_view& name);
  /// The colon after a member's name.
  bool expect_colon();

 private:
  bool fail_at(Fault fault, std::size_t at);
  bool parse_escape(std::string& out);
  bool decode_hex_escape(std::uint16_t& out);
  bool ignore_string();
  bool ignore_escape();
  bool ignore_integer();
  bool ignore_decimal();
  bool ignore_exponent();
  bool parse_number(bool positive, std::uint64_t significand, Number& out);
  bool parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent, double& out);
  bool parse_decimal_overflow(bool positive, std::uint64_t significand, std::int32_t exponent,
                              double& out);
  bool parse_exponent(bool positive, std::uint64_t significand, std::int32_t starting_exponent,
                      double& out);
  bool parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exponent,
                               double& out);
  bool parse_long_integer(bool positive, std::uint64_t significand, double& out);
  bool f64_from_parts(bool positive, std::uint64_t significand, std::int32_t exponent, double& out);

  const char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;

  bool failed_ = false;
  bool positioned_ = false;
  Fault fault_ = Fault::kExpectedValue;
  std::string message_;  // Set for record faults.
  std::size_t fault_at_ = 0;

  std::string scratch_;
  std::vector<char> frames_;  // Open containers while skipping a value.
};

inline bool Cursor::next_element(bool& first, bool& at_end) {
  int next = skip_whitespace();
  at_end = next == ']';
  if (at_end) return true;
  if (next == -1) return peek_error(Fault::kEofWhileParsingList);
  if (!first) {
    if (next != ',') return peek_error(Fault::kExpectedListCommaOrEnd);
    eat();
    next = skip_whitespace();
    if (next == ']') return peek_error(Fault::kTrailingComma);
    if (next == -1) return peek_error(Fault::kEofWhileParsingValue);
  }
  first = false;
  return true;
}

inline bool Cursor::next_member_name(bool& first, bool& at_end, std::string_view& name) {
  int next = skip_whitespace();
  at_end = next == '}';
  if (at_end) return true;
  if (next == -1) return peek_error(Fault::kEofWhileParsingObject);
  if (!first) {
    if (next != ',') return peek_error(Fault::kExpectedObjectCommaOrEnd);
    eat();
    next = skip_whitespace();
  }
  first = false;
  if (next != '"') {
    if (next == '}') return peek_error(Fault::kTrailingComma);
    if (next == -1) return peek_error(Fault::kEofWhileParsingValue);
    return peek_error(Fault::kKeyMustBeAString);
  }
  eat();
  return parse_string_view(name);
}

inline bool Cursor::expect_colon() {
  int colon = skip_whitespace();
  if (colon != ':') {
    return peek_error(colon == -1 ? Fault::kEofWhileParsingObject : Fault::kExpectedColon);
  }
  eat();
  return true;
}

/// Reads one value into `out` with `depth` containers already open around it; values inside
/// records are read by the same reader as whole texts.
bool read_value(Cursor& cursor, int depth, Value& out);

}  // namespace tarnwick::json::internal
