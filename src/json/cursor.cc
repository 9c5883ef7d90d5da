/*
 * Reads JSON from one byte buffer through the offset pos_, which moves forward as text is
 * consumed. The parse methods hand out decoded strings and numbers, while the ignore methods check
 * the grammar and drop the content. A method that meets a fault records it and returns false, and
 * its callers pass that false straight up; fault_message later turns the record into text with
 * line and column. Number reading starts with exact 64-bit integers and moves to doubles for
 * fractions, exponents and values that do not fit. scratch_ and frames_ are working buffers reused
 * from call to call, so their content does not outlast the next user.
 */
#include "json/cursor.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "json/scan.h"

namespace tarnwick::json::internal {
namespace {

// Powers of ten as exact decimal literals, so each is the correctly rounded double.
constexpr double kPow10[309] = {
    1e0,   1e1,   1e2,   1e3,   1e4,   1e5,   1e6,   1e7,   1e8,   1e9,   1e10,  1e11,  1e12,
    1e13,  1e14,  1e15,  1e16,  1e17,  1e18,  1e19,  1e20,  1e21,  1e22,  1e23,  1e24,  1e25,
    1e26,  1e27,  1e28,  1e29,  1e30,  1e31,  1e32,  1e33,  1e34,  1e35,  1e36,  1e37,  1e38,
    1e39,  1e40,  1e41,  1e42,  1e43,  1e44,  1e45,  1e46,  1e47,  1e48,  1e49,  1e50,  1e51,
    1e52,  1e53,  1e54,  1e55,  1e56,  1e57,  1e58,  1e59,  1e60,  1e61,  1e62,  1e63,  1e64,
    1e65,  1e66,  1e67,  1e68,  1e69,  1e70,  1e71,  1e72,  1e73,  1e74,  1e75,  1e76,  1e77,
    1e78,  1e79,  1e80,  1e81,  1e82,  1e83,  1e84,  1e85,  1e86,  1e87,  1e88,  1e89,  1e90,
    1e91,  1e92,  1e93,  1e94,  1e95,  1e96,  1e97,  1e98,  1e99,  1e100, 1e101, 1e102, 1e103,
    1e104, 1e105, 1e106, 1e107, 1e108, 1e109, 1e110, 1e111, 1e112, 1e113, 1e114, 1e115, 1e116,
    1e117, 1e118, 1e119, 1e120, 1e121, 1e122, 1e123, 1e124, 1e125, 1e126, 1e127, 1e128, 1e129,
    1e130, 1e131, 1e132, 1e133, 1e134, 1e135, 1e136, 1e137, 1e138, 1e139, 1e140, 1e141, 1e142,
    1e143, 1e144, 1e145, 1e146, 1e147, 1e148, 1e149, 1e150, 1e151, 1e152, 1e153, 1e154, 1e155,
    1e156, 1e157, 1e158, 1e159, 1e160, 1e161, 1e162, 1e163, 1e164, 1e165, 1e166, 1e167, 1e168,
    1e169, 1e170, 1e171, 1e172, 1e173, 1e174, 1e175, 1e176, 1e177, 1e178, 1e179, 1e180, 1e181,
    1e182, 1e183, 1e184, 1e185, 1e186, 1e187, 1e188, 1e189, 1e190, 1e191, 1e192, 1e193, 1e194,
    1e195, 1e196, 1e197, 1e198, 1e199, 1e200, 1e201, 1e202, 1e203, 1e204, 1e205, 1e206, 1e207,
    1e208, 1e209, 1e210, 1e211, 1e212, 1e213, 1e214, 1e215, 1e216, 1e217, 1e218, 1e219, 1e220,
    1e221, 1e222, 1e223, 1e224, 1e225, 1e226, 1e227, 1e228, 1e229, 1e230, 1e231, 1e232, 1e233,
    1e234, 1e235, 1e236, 1e237, 1e238, 1e239, 1e240, 1e241, 1e242, 1e243, 1e244, 1e245, 1e246,
    1e247, 1e248, 1e249, 1e250, 1e251, 1e252, 1e253, 1e254, 1e255, 1e256, 1e257, 1e258, 1e259,
    1e260, 1e261, 1e262, 1e263, 1e264, 1e265, 1e266, 1e267, 1e268, 1e269, 1e270, 1e271, 1e272,
    1e273, 1e274, 1e275, 1e276, 1e277, 1e278, 1e279, 1e280, 1e281, 1e282, 1e283, 1e284, 1e285,
    1e286, 1e287, 1e288, 1e289, 1e290, 1e291, 1e292, 1e293, 1e294, 1e295, 1e296, 1e297, 1e298,
    1e299, 1e300, 1e301, 1e302, 1e303, 1e304, 1e305, 1e306, 1e307, 1e308};

// Takes an int so that the results of peeking can be tested without a cast; a negative value is
// simply not a digit.
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

// True when `value * 10 + digit` would exceed `limit`.
template <typename T>
bool overflows(T value, T digit, T limit) {
  // Compares against the limit divided by ten, so the test itself cannot overflow. For UINT64_MAX
  // the quotient is 1844674407370955161 and the remainder 5: with that value a digit 5 still fits
  // and a 6 does not.
  return value >= limit / 10 && (value > limit / 10 || digit > limit % 10);
}

// Gives -1 for anything but a hex digit, which decode_hex_escape relies on to spot a bad escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Picks the shortest UTF-8 form by range and puts six bits in each continuation byte; U+20AC
// becomes E2 82 AC. Surrogates are not checked here, so parse_escape must pair or refuse them
// first.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// These texts end up in the messages of fault_message, so rewording one changes what callers and
// tests see. The return after the switch serves values that match no case.
std::string_view fault_text(Fault fault) {
  switch (fault) {
    case Fault::kEofWhileParsingList:
      return "EOF while parsing a list";
    case Fault::kEofWhileParsingObject:
      return "EOF while parsing an object";
    case Fault::kEofWhileParsingString:
      return "EOF while parsing a string";
    case Fault::kEofWhileParsingValue:
      return "EOF while parsing a value";
    case Fault::kExpectedColon:
      return "expected `:`";
    case Fault::kExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case Fault::kExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case Fault::kExpectedIdent:
      return "expected ident";
    case Fault::kExpectedValue:
      return "expected value";
    case Fault::kInvalidEscape:
      return "invalid escape";
    case Fault::kInvalidNumber:
      return "invalid number";
    case Fault::kNumberOutOfRange:
      return "number out of range";
    case Fault::kInvalidUnicodeCodePoint:
      return "invalid unicode code point";
    case Fault::kControlCharacter:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Fault::kKeyMustBeAString:
      return "key must be a string";
    case Fault::kLoneLeadingSurrogate:
      return "lone leading surrogate in hex escape";
    case Fault::kTrailingComma:
      return "trailing comma";
    case Fault::kTrailingCharacters:
      return "trailing characters";
    case Fault::kUnexpectedEndOfHexEscape:
      return "unexpected end of hex escape";
    case Fault::kRecursionLimitExceeded:
      return "recursion limit exceeded";
  }
  return "invalid JSON";
}

// ---- Faults ----

bool Cursor::fail_at(Fault fault, std::size_t at) {
  // Clears message_ because fault_message prefers it over the fault code, and a text left from an
  // earlier failure would otherwise win.
  failed_ = true;
  positioned_ = true;
  fault_ = fault;
  message_.clear();
  fault_at_ = at;
  return false;
}

// Records a free text without a position; fix_position supplies one later. Until then
// fault_message returns the bare text.
bool Cursor::fail_message(std::string text) {
  failed_ = true;
  positioned_ = false;
  message_ = std::move(text);
  return false;
}

// Gives an unplaced message the current offset. A fault that already has a position keeps it, so
// calling this again further up does no harm.
void Cursor::fix_position() {
  if (failed_ && !positioned_) {
    positioned_ = true;
    fault_at_ = pos_;
  }
}

// Finds the line by counting newlines before the fault, a scan paid for only when the message is
// wanted. data_ must therefore still be alive and unchanged at that time.
std::string Cursor::fault_message() const {
  std::string out = message_.empty() ? std::string(fault_text(fault_)) : message_;
  if (!positioned_) return out;
  std::size_t line = 1;
  std::size_t line_start = 0;
  const char* p = data_;
  const char* stop = data_ + fault_at_;
  // The guard keeps an empty text (which may have no buffer at all) away from memchr.
  while (p != stop) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(stop - p));
    if (nl == nullptr) break;
    ++line;
    p = static_cast<const char*>(nl) + 1;
    line_start = static_cast<std::size_t>(p - data_);
  }
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  // The column counts bytes, not characters, from the line start to fault_at_. An offset just past
  // the third byte of the first line gives column 3; an offset just past a newline gives column 0
  // of the next line.
  out += std::to_string(fault_at_ - line_start);
  return out;
}

// ---- Keywords and strings ----

bool Cursor::parse_ident(std::string_view rest) {
  // The caller has consumed the first letter, so `rest` is "ull" for null. Input that ends early,
  // as in `nu`, is an end-of-input fault, while a differing letter is consumed and reported as a
  // bad ident.
  for (char expected : rest) {
    if (pos_ >= size_) return error(Fault::kEofWhileParsingValue);
    if (data_[pos_++] != expected) return error(Fault::kExpectedIdent);
  }
  return true;
}

bool Cursor::decode_hex_escape(std::uint16_t& out) {
  if (size_ - pos_ < 4) {
    // Moves to the end so that the fault is placed where the input stops, not where the escape
    // began.
    pos_ = size_;
    return error(Fault::kEofWhileParsingString);
  }
  unsigned n = 0;
  for (int k = 0; k < 4; ++k) {
    int v = hex_value(data_[pos_++]);
    if (v < 0) return error(Fault::kInvalidEscape);
    n = (n << 4) | static_cast<unsigned>(v);
  }
  out = static_cast<std::uint16_t>(n);
  return true;
}

// Decodes one escape and appends it to `out`; pos_ must stand just after the backslash.
bool Cursor::parse_escape(std::string& out) {
  if (pos_ >= size_) return error(Fault::kEofWhileParsingString);
  switch (data_[pos_++]) {
    case '"':
      out.push_back('"');
      return true;
    case '\\':
      out.push_back('\\');
      return true;
    case '/':
      out.push_back('/');
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'u':
      break;
    default:
      return error(Fault::kInvalidEscape);
  }
  std::uint16_t first;
  if (!decode_hex_escape(first)) return false;
  // A low surrogate cannot come first, so it is refused before the pairing below.
  if (first >= 0xDC00 && first <= 0xDFFF) return error(Fault::kLoneLeadingSurrogate);
  // Outside the surrogate range the four digits are the whole code point, and no second escape is
  // looked for.
  if (first < 0xD800 || first > 0xDBFF) {
    append_utf8(out, first);
    return true;
  }
  // A high surrogate must be followed at once by an escaped low surrogate.
  if (pos_ >= size_) return error(Fault::kEofWhileParsingString);
  if (data_[pos_++] != '\\') return error(Fault::kUnexpectedEndOfHexEscape);
  if (pos_ >= size_) return error(Fault::kEofWhileParsingString);
  if (data_[pos_++] != 'u') return error(Fault::kUnexpectedEndOfHexEscape);
  std::uint16_t second;
  if (!decode_hex_escape(second)) return false;
  if (second < 0xDC00 || second > 0xDFFF) return error(Fault::kLoneLeadingSurrogate);
  std::uint32_t cp =
      ((static_cast<std::uint32_t>(first - 0xD800) << 10) | (second - 0xDC00u)) + 0x10000;
  append_utf8(out, cp);
  return true;
}

namespace {

// The bytes from `from` to the closing quote of a string body, escapes counted as
// written: no escape decodes to more bytes than it takes, so this bounds the decoded
// length. It stops early at a fault, which the decoding pass reports.
std::size_t written_length(const char* from, const char* end) {
  const char* p = from;
  for (;;) {
    p = find_special(p, end);
    if (p == end || *p != '\\') break;
    // A backslash with at most one byte after it leaves no room for a closing quote, so the rest
    // of the input is the bound.
    if (end - p <= 2) return static_cast<std::size_t>(end - from);
    // Steps over the escaped character too, so that `\"` is not taken for the end of the string.
    p += 2;
  }
  return static_cast<std::size_t>(p - from);
}

}  // namespace

// Appends the decoded string to `out` without clearing it, and expects pos_ just past the opening
// quote. It alternates between copying a plain run and decoding the escape that ends it; `a\nb`
// takes two runs with one escape between them. On a fault `out` keeps what was decoded so far.
bool Cursor::parse_string(std::string& out) {
  bool reserved = false;
  for (;;) {
    const char* start = data_ + pos_;
    const char* stop = find_special(start, data_ + size_);
    pos_ = static_cast<std::size_t>(stop - data_);
    if (pos_ == size_) return error(Fault::kEofWhileParsingString);
    char c = *stop;
    // A string with escapes is appended piece by piece; one reservation spares
    // the regrowth of long ones.
    if (c == '\\' && !reserved) {
      out.reserve(out.size() + written_length(start, data_ + size_));
      reserved = true;
    }
    out.append(start, stop);
    // The special character is consumed before it is judged, so a control character is reported
    // with the offset already past it.
    ++pos_;
    if (c == '"') return true;
    if (c != '\\') return error(Fault::kControlCharacter);
    if (!parse_escape(out)) return false;
  }
}

// Checks a string as strictly as parse_string but keeps no text; `escaped` tells the caller
// whether the raw bytes differ from the decoded ones. It overwrites scratch_, and with it a view
// that parse_string_view placed there.
bool Cursor::check_string(bool& escaped) {
  escaped = false;
  for (;;) {
    const char* stop = find_special(data_ + pos_, data_ + size_);
    pos_ = static_cast<std::size_t>(stop - data_);
    if (pos_ == size_) return error(Fault::kEofWhileParsingString);
    char c = *stop;
    ++pos_;
    if (c == '"') return true;
    if (c != '\\') return error(Fault::kControlCharacter);
    escaped = true;
    // Each escape is decoded alone, so that its faults are parse_string's.
    scratch_.clear();
    if (!parse_escape(scratch_)) return false;
  }
}

// Without escapes the view points straight into the input, with no copy. Otherwise it points into
// scratch_ and holds only until the next call that uses that buffer.
bool Cursor::parse_string_view(std::string_view& out) {
  const char* start = data_ + pos_;
  const char* stop = find_special(start, data_ + size_);
  if (stop != data_ + size_ && *stop == '"') {
    out = std::string_view(start, static_cast<std::size_t>(stop - start));
    pos_ = static_cast<std::size_t>(stop - data_) + 1;
    return true;
  }
  // pos_ has not moved yet, so parse_string reads the string again from its first byte and also
  // reports its faults.
  scratch_.clear();
  if (!parse_string(scratch_)) return false;
  out = scratch_;
  return true;
}

bool Cursor::ignore_escape() {
  if (pos_ >= size_) return error(Fault::kEofWhileParsingString);
  switch (data_[pos_++]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return true;
    case 'u': {
      std::uint16_t unused;
      return decode_hex_escape(unused);
    }
    default:
      return error(Fault::kInvalidEscape);
  }
}

// Skips to just past the closing quote without building text or touching scratch_.
bool Cursor::ignore_string() {
  for (;;) {
    const char* stop = find_special(data_ + pos_, data_ + size_);
    pos_ = static_cast<std::size_t>(stop - data_);
    if (pos_ == size_) return error(Fault::kEofWhileParsingString);
    if (*stop == '"') {
      ++pos_;
      return true;
    }
    // A skipped string reports a control character at the character itself.
    if (*stop != '\\') return error(Fault::kControlCharacter);
    ++pos_;
    if (!ignore_escape()) return false;
  }
}

// ---- Numbers ----

bool Cursor::parse_integer(bool positive, Number& out) {
  // The sign has already been consumed and comes in as `positive`, so pos_ stands on the first
  // digit.
  if (pos_ >= size_) return error(Fault::kEofWhileParsingValue);
  char first = data_[pos_++];
  if (first == '0') {
    // JSON allows no leading zero: `0` and `0.5` pass, `01` does not.
    if (is_digit(peek_or_null())) return peek_error(Fault::kInvalidNumber);
    return parse_number(positive, 0, out);
  }
  if (first < '1' || first > '9') return error(Fault::kInvalidNumber);
  std::uint64_t significand = static_cast<std::uint64_t>(first - '0');
  for (;;) {
    int c = peek_or_null();
    if (!is_digit(c)) return parse_number(positive, significand, out);
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // The digit that no longer fits is left unconsumed, because parse_long_integer has to count it
    // as a power of ten.
    if (overflows<std::uint64_t>(significand, digit, UINT64_MAX)) {
      out.kind = Number::Kind::kDouble;
      return parse_long_integer(positive, significand, out.d);
    }
    ++pos_;
    significand = significand * 10 + digit;
  }
}

// Chooses the kind by what follows the integer digits: a point or an exponent makes a double, even
// for `1e2`; otherwise the value stays an exact integer.
bool Cursor::parse_number(bool positive, std::uint64_t significand, Number& out) {
  int c = peek_or_null();
  if (c == '.') {
    out.kind = Number::Kind::kDouble;
    return parse_decimal(positive, significand, 0, out.d);
  }
  if (c == 'e' || c == 'E') {
    out.kind = Number::Kind::kDouble;
    return parse_exponent(positive, significand, 0, out.d);
  }
  if (positive) {
    out.kind = Number::Kind::kUnsigned;
    out.u = significand;
    return true;
  }
  // -0 and magnitudes beyond the signed range become doubles.
  std::int64_t negated = static_cast<std::int64_t>(0 - significand);
  // The subtraction wraps modulo 2^64: 5 gives -5, and 9223372036854775808 gives the smallest
  // signed value. Zero stays 0 and larger magnitudes wrap to a non-negative number, so this one
  // test catches both. The double keeps the minus sign of `-0`.
  if (negated >= 0) {
    out.kind = Number::Kind::kDouble;
    out.d = -static_cast<double>(significand);
  } else {
    out.kind = Number::Kind::kSigned;
    out.i = negated;
  }
  return true;
}

// Fraction digits join the significand, and each lowers the exponent by one. `3.14` arrives with 3
// and exponent 0 and leaves as 314 with exponent -2.
bool Cursor::parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent,
                           double& out) {
  ++pos_;  // The '.'.
  for (int c; is_digit(c = peek_or_null());) {
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (overflows<std::uint64_t>(significand, digit, UINT64_MAX)) {
      return parse_decimal_overflow(positive, significand, exponent, out);
    }
    ++pos_;
    significand = significand * 10 + digit;
    exponent -= 1;
  }
  // At least one digit must follow the point; the count is kept in the exponent.
  if (exponent == 0) {
    return peek_error(pos_ < size_ ? Fault::kInvalidNumber : Fault::kEofWhileParsingValue);
  }
  int c = peek_or_null();
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent, out);
  return f64_from_parts(positive, significand, exponent, out);
}

// Unlike the dropped digits of an integer, these stand to the right of the point, so the exponent
// stays as it is.
bool Cursor::parse_decimal_overflow(bool positive, std::uint64_t significand, std::int32_t exponent,
                                    double& out) {
  // Digits past the 64-bit significand are dropped.
  while (is_digit(peek_or_null())) ++pos_;
  int c = peek_or_null();
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent, out);
  return f64_from_parts(positive, significand, exponent, out);
}

// Adds the written exponent to the one gathered from the digits: `1.5e3` comes in as 15 with -1
// and goes on as 15 with 2, which is 1500.
bool Cursor::parse_exponent(bool positive, std::uint64_t significand,
                            std::int32_t starting_exponent, double& out) {
  ++pos_;  // The 'e'.
  bool positive_exponent = true;
  int sign = peek_or_null();
  if (sign == '+') {
    ++pos_;
  } else if (sign == '-') {
    ++pos_;
    positive_exponent = false;
  }
  if (pos_ >= size_) return error(Fault::kEofWhileParsingValue);
  char first = data_[pos_++];
  if (!is_digit(first)) return error(Fault::kInvalidNumber);
  std::int32_t exp = first - '0';
  for (int c; is_digit(c = peek_or_null());) {
    ++pos_;
    std::int32_t digit = c - '0';
    // This digit is already consumed, so parse_exponent_overflow continues with the one after it.
    if (overflows<std::int32_t>(exp, digit, INT32_MAX)) {
      return parse_exponent_overflow(positive, significand == 0, positive_exponent, out);
    }
    exp = exp * 10 + digit;
  }
  // The sum is taken in 64 bits, since two 32-bit values can exceed 32. Clamping it changes no
  // result: exponents that large are out of range, or reduce the value to zero, either way.
  std::int64_t total = positive_exponent ? std::int64_t{starting_exponent} + exp
                                         : std::int64_t{starting_exponent} - exp;
  if (total > INT32_MAX) total = INT32_MAX;
  if (total < INT32_MIN) total = INT32_MIN;
  return f64_from_parts(positive, significand, static_cast<std::int32_t>(total), out);
}

// An exponent beyond 32 bits decides the result alone. `1e99999999999` is out of range, whereas
// `0e99999999999` and `1e-99999999999` read as zero with the sign kept.
bool Cursor::parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exponent,
                                     double& out) {
  if (!zero_significand && positive_exponent) return error(Fault::kNumberOutOfRange);
  while (is_digit(peek_or_null())) ++pos_;
  out = positive ? 0.0 : -0.0;
  return true;
}

bool Cursor::parse_long_integer(bool positive, std::uint64_t significand, double& out) {
  // The integer no longer fits: further digits only scale it.
  std::int32_t exponent = 0;
  // 18446744073709551616 arrives with significand 1844674407370955161 and its last digit unread,
  // and ends as that significand with exponent 1.
  for (;;) {
    int c = peek_or_null();
    if (is_digit(c)) {
      ++pos_;
      ++exponent;
    } else if (c == '.') {
      return parse_decimal(positive, significand, exponent, out);
    } else if (c == 'e' || c == 'E') {
      return parse_exponent(positive, significand, exponent, out);
    } else {
      return f64_from_parts(positive, significand, exponent, out);
    }
  }
}

bool Cursor::f64_from_parts(bool positive, std::uint64_t significand, std::int32_t exponent,
                            double& out) {
  // Deliberately the simple scaling by one power of ten, not correctly rounded: a number
  // reads as exactly this double, bit for bit, and so echoes and renders as it (the readings
  // of long decimals are pinned in reader_test.cc).
  double f = static_cast<double>(significand);
  for (;;) {
    // Widened before negation, because the smallest 32-bit exponent has no positive counterpart in
    // 32 bits.
    std::uint32_t magnitude = exponent < 0
                                  ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(exponent))
                                  : static_cast<std::uint32_t>(exponent);
    if (magnitude < 309) {
      if (exponent >= 0) {
        f *= kPow10[magnitude];
        // The table covers the exponent, but the product can still exceed a double: `10e308` ends
        // here.
        if (std::isinf(f)) return error(Fault::kNumberOutOfRange);
      } else {
        f /= kPow10[magnitude];
      }
      break;
    }
    // Zero stays zero under further scaling. Without this exit, `0e400` would be refused and a
    // hugely negative exponent would loop millions of times.
    if (f == 0.0) break;
    if (exponent >= 0) return error(Fault::kNumberOutOfRange);
    // Small values are divided in steps the table can serve: for `1e-320` the first round leaves
    // 1e-308 with exponent -12, and the next divides by 1e12.
    f /= 1e308;
    exponent += 308;
  }
  out = positive ? f : -f;
  return true;
}

// ---- Skipping ----

bool Cursor::ignore_integer() {
  char first = pos_ < size_ ? data_[pos_++] : '\0';
  if (first == '0') {
    if (is_digit(peek_or_null())) return peek_error(Fault::kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek_or_null())) ++pos_;
  } else {
    return error(Fault::kInvalidNumber);
  }
  int c = peek_or_null();
  if (c == '.') return ignore_decimal();
  if (c == 'e' || c == 'E') return ignore_exponent();
  return true;
}

// Entered with pos_ on the point; `1.` fails because a digit has to follow.
bool Cursor::ignore_decimal() {
  ++pos_;
  bool any_digit = false;
  while (is_digit(peek_or_null())) {
    ++pos_;
    any_digit = true;
  }
  if (!any_digit) return peek_error(Fault::kInvalidNumber);
  int c = peek_or_null();
  if (c == 'e' || c == 'E') return ignore_exponent();
  return true;
}

// Entered with pos_ on the `e`; one digit is required after the optional sign.
bool Cursor::ignore_exponent() {
  ++pos_;
  int sign = peek_or_null();
  if (sign == '+' || sign == '-') ++pos_;
  char first = pos_ < size_ ? data_[pos_++] : '\0';
  if (!is_digit(first)) return error(Fault::kInvalidNumber);
  while (is_digit(peek_or_null())) ++pos_;
  return true;
}

// Skips one whole value without recursion: frames_ holds the opening bracket of each container
// still open, so deep nesting costs heap bytes and not call stack. For `[1,{"a":2}]` it grows to
// `[{` and empties again at the last bracket.
bool Cursor::ignore_value() {
  // An earlier call that failed midway may have left brackets behind.
  frames_.clear();
  for (;;) {
    // A value is expected here.
    int c = skip_whitespace();
    bool opened = false;
    switch (c) {
      case -1:
        return peek_error(Fault::kEofWhileParsingValue);
      case 'n':
        ++pos_;
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        ++pos_;
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        ++pos_;
        if (!parse_ident("alse")) return false;
        break;
      case '-':
        ++pos_;
        if (!ignore_integer()) return false;
        break;
      case '"':
        ++pos_;
        if (!ignore_string()) return false;
        break;
      case '[':
      case '{':
        ++pos_;
        frames_.push_back(static_cast<char>(c));
        opened = true;
        break;
      default:
        if (!is_digit(c)) return peek_error(Fault::kExpectedValue);
        if (!ignore_integer()) return false;
        break;
    }
    // No container is open, so the scalar just skipped was the whole value.
    if (frames_.empty()) return true;
    // Close containers until the next value has its place.
    bool accept_comma = !opened;
    // A comma is accepted only after a finished value. In `[,` it is left in place and then
    // refused as a missing value; in `[1 2]` the second number is refused for want of a comma.
    for (;;) {
      char frame = frames_.back();
      int next = skip_whitespace();
      if (next == -1) {
        return peek_error(frame == '[' ? Fault::kEofWhileParsingList
                                       : Fault::kEofWhileParsingObject);
      }
      if (next == ',' && accept_comma) {
        ++pos_;
        break;
      }
      // The closer must match the innermost opener. A closed container is itself a finished value
      // of its parent, so the loop goes on and may close several in a row.
      if ((next == ']' && frame == '[') || (next == '}' && frame == '{')) {
        ++pos_;
        frames_.pop_back();
        if (frames_.empty()) return true;
        accept_comma = true;
        continue;
      }
      if (accept_comma) {
        return peek_error(frame == '[' ? Fault::kExpectedListCommaOrEnd
                                       : Fault::kExpectedObjectCommaOrEnd);
      }
      break;
    }
    // In an object the key and colon are consumed here, both after the opening brace and after a
    // comma, so the top of the outer loop meets only values. That is also why `{"a":1,}` fails
    // with the key fault.
    if (frames_.back() == '{') {
      int quote = skip_whitespace();
      if (quote == -1) return peek_error(Fault::kEofWhileParsingObject);
      if (quote != '"') return peek_error(Fault::kKeyMustBeAString);
      ++pos_;
      if (!ignore_string()) return false;
      int colon = skip_whitespace();
      if (colon == -1) return peek_error(Fault::kEofWhileParsingObject);
      if (colon != ':') return peek_error(Fault::kExpectedColon);
      ++pos_;
    }
  }
}

// ---- Type faults ----

bool Cursor::peek_invalid_type(std::string_view expected) {
  // Names the value found where another type was wanted, and returns false on every path. Scalars
  // are read in full to describe them, so a malformed one reports its own syntax fault instead; a
  // container is named by its bracket alone and left unread.
  std::string found;
  switch (peek_or_null()) {
    case 'n':
      ++pos_;
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      ++pos_;
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '-': {
      ++pos_;
      Number number;
      if (!parse_integer(false, number)) return false;
      found = describe_number(number);
      break;
    }
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      Number number;
      if (!parse_integer(true, number)) return false;
      found = describe_number(number);
      break;
    }
    case '"': {
      ++pos_;
      std::string_view text;
      if (!parse_string_view(text)) return false;
      found = describe_string(text);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      return peek_error(Fault::kExpectedValue);
  }
  std::string message = "invalid type: ";
  message += found;
  message += ", expected ";
  message += expected;
  fail_message(std::move(message));
  // Placed at the current offset: just after a scalar that was read, or on the opening bracket.
  fix_position();
  return false;
}

// Called after the top-level value: only whitespace may remain, so `1 x` fails at the `x`.
bool Cursor::end() {
  if (skip_whitespace() != -1) return peek_error(Fault::kTrailingCharacters);
  return true;
}

}  // namespace tarnwick::json::internal
