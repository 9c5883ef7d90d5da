// The vault as a Markdown document for people to read: a heading per snippet, its
// description and tags, and its code in a fence tagged with its language.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/snippet.h"

namespace tarnwick::interop {

/// The document of `snippets`, in their order.
std::string markdown_document(const std::vector<engine::Snippet>& snippets);

/// A fence of backticks longer than any run of backticks in `code` (three at least), so
/// that nothing in the code can close it.
std::string code_fence(std::string_view code);

}  // namespace tarnwick::interop
