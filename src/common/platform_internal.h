// What the operating-system layer's own files share (platform_*.cc and process_*.cc); nothing
// outside them includes it.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace tarnwick::platform::internal {

#ifdef _WIN32
/// UTF-8 to UTF-16.
std::wstring widen(std::string_view text);
/// UTF-16 to UTF-8, an unpaired surrogate becoming U+FFFD.
std::string narrow(std::wstring_view text);
/// The system's text for an error code (a DWORD).
std::string system_text(unsigned long code);
/// Whether the error code says a resource ran out that may come back.
bool is_exhausted_code(unsigned long code);
#else
/// The system's text for an errno value.
std::string system_text(int error_number);
/// kExhausted for a resource that may come back, else kSystem.
ErrorKind kind_of(int error_number);
#endif

}  // namespace tarnwick::platform::internal
