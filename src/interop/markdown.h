// The vault as a Markdown document for people to read: a heading per snippet, its
// description and tags, and its code in a fence tagged with its language. Titles, tags and
// descriptions are escaped, so that no text of a snippet can start a block, open a fence or
// turn into markup: the code blocks of the document are the snippets' codes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/snippet.h"

namespace tarnwick::interop {

/// The document of `snippets`, in their order.
std::string markdown_document(const std::vector<engine::Snippet>& snippets);

/// `text` as CommonMark inline text that shows exactly `text`: every ASCII punctuation
/// character escaped with a backslash, leading spaces and tabs as character references.
std::string escape_inline(std::string_view text);

/// `text` as CommonMark paragraphs: its lines kept by hard line breaks, an empty line
/// between paragraphs, each line escaped by escape_inline(); empty when `text` is blank.
std::string markdown_paragraphs(std::string_view text);

/// A fence of backticks longer than any run of backticks in `code` (three at least), so
/// that nothing in the code can close it.
std::string code_fence(std::string_view code);

}  // namespace tarnwick::interop
