// The strict JSON reader. Its verdicts, error texts and positions are part of the program's
// interface (they reach MCP clients as "Parse error: ..."). A refusal reads "<description>
// at line L column C": L counts lines from 1, C the bytes of that line up to the fault, which
// lies just after the byte that showed it (a stray first byte is column 1; a text that ends
// too soon is refused at its end, column 0 at the start of a line). Arrays and objects nest
// at most 127 deep; the 128th level is "recursion limit exceeded". The reader never
// recurses, whatever the input. Records, structs read straight from text, are in record.h.
#pragma once

#include <string_view>

#include "common/result.h"
#include "json/value.h"

namespace tarnwick::json {

inline constexpr int kRecursionLimit = 128;

/// Parses `text` as one JSON value; only space, tab, CR and LF may surround it.
/// REQUIRES: `text` is valid UTF-8 (callers validate bytes first).
Result<Value> parse(std::string_view text);

}  // namespace tarnwick::json
