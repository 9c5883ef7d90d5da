// JSON renderings. Compact: no whitespace at all. Pretty: two spaces per level, ": " after
// names, "[]" and "{}" for empty containers, no line break at the end. Strings escape only
// '"', '\', and U+0000..U+001F (\b \t \n \f \r, else \u00xx); everything else, "/" and
// non-ASCII included, is written as raw UTF-8. Integers are written in plain decimal; a
// double in the shortest digits that read back, as a plain decimal from 1e-5 up to below
// 1e16 (".0" after an integral one), else with an exponent: 1.0, 0.00001, 1e16, 1.5e-7, -0.0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.h"

namespace tarnwick::json {

/// Appends `text` as a quoted, escaped JSON string.
void append_string(std::string& out, std::string_view text);

/// Appends an unsigned integer in plain decimal.
void append_unsigned(std::string& out, std::uint64_t u);

/// Appends a double in the shortest form that reads back. REQUIRES: finite.
void append_double(std::string& out, double d);

void append_compact(std::string& out, const Value& value);
std::string to_compact(const Value& value);

/// Pretty rendering; `indent` is the depth (in levels) of the line the value starts on.
void append_pretty(std::string& out, const Value& value, int indent = 0);
std::string to_pretty(const Value& value);

}  // namespace tarnwick::json
