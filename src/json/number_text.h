// Decimal forms of doubles shared by the writer and the reader's error texts.
// Internal to the json module.
#pragma once

#include <string>

namespace tarnwick::json::internal {

/// Appends a finite double as plain decimal digits with no exponent, in the shortest
/// form that reads back ("1", "-0", "0.0000001", "18446744073709552000"), as found
/// values are named in type errors.
void append_plain_double(std::string& out, double d);

}  // namespace tarnwick::json::internal
