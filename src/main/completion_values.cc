/*
 * Answers a shell's completion request with one line per candidate: value, tab and description, or
 * a bare id. listing_of picks the source by kind and gathers a map, which sorts the values and
 * drops duplicates; run_complete_values then passes each description, but not the value, through
 * listing_text. Values must therefore be free of control characters before they enter the map, as
 * a tab or line end in one would break the line format. Both entry points write their output in
 * one call and return 0 even when nothing matches.
 */
#include "main/completion_values.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "common/unicode.h"
#include "common/utf8.h"
#include "engine/journal.h"

namespace tarnwick::main {

namespace {

// Counted in code points, not bytes; the ellipsis of a cut text comes on top.
constexpr std::size_t kListedCharacters = 60;

// C0, DEL and C1 controls, the line and paragraph separators and the marks that turn text
// around or hide in it.
bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// Invalid UTF-8 counts as a control, so such a value is left out whole: a repaired spelling would
// no longer be the stored one.
bool holds_control(std::string_view text) {
  if (!utf8::is_valid(text)) return true;
  for (std::size_t pos = 0; pos < text.size();) {
    if (is_control(utf8::next(text, pos))) return true;
  }
  return false;
}

// Whether a shell takes `id` as one word as it stands.
bool is_plain_word(std::string_view id) {
  for (char c : id) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fall under `<= ' '`,
    // refusing every non-ASCII id.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= ' ' || byte == 0x7F) return false;
  }
  return !id.empty();
}

// The ASCII characters a bash command line takes as plain text in any position.
bool plain_for_bash(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
         std::u32string_view(U" -_.,:/+@%=").find(c) != std::u32string_view::npos;
}

// Appends `c` as UTF-8, six bits to each continuation byte: U+FF04 becomes EF BC 84.
void append_code_point(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         unicode::ascii_equal_ignore_case(text.substr(0, prefix.size()), prefix);
}

std::string snippets_counted(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " snippet" : " snippets");
}

// value → description, in the order of the values.
using Listing = std::map<std::string, std::string>;

// Languages or tags: each spelling that ASCII case alone tells apart counted once, shown in
// the spelling most snippets use (the first seen among equals).
Listing counted_words(const std::vector<std::vector<std::string>>& words_per_snippet,
                      std::string_view prefix) {
  struct Count {
    std::map<std::string, std::size_t> spellings;
    std::vector<std::string> order;
    std::size_t snippets = 0;
  };
  std::map<std::string, Count> by_folded;
  for (const std::vector<std::string>& words : words_per_snippet) {
    std::vector<std::string> seen;
    for (const std::string& word : words) {
      if (word.empty() || holds_control(word) || !starts_with_ignoring_ascii_case(word, prefix)) {
        continue;
      }
      std::string folded = word;
      for (char& c : folded) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      // A snippet tagged both `Go` and `go` counts once, and only its first spelling gets the
      // vote.
      if (std::find(seen.begin(), seen.end(), folded) != seen.end()) continue;
      seen.push_back(folded);
      Count& count = by_folded[folded];
      if (count.spellings[word]++ == 0) count.order.push_back(word);
      ++count.snippets;
    }
  }
  Listing listing;
  for (const auto& [folded, count] : by_folded) {
    std::string shown = count.order.front();
    for (const std::string& spelling : count.order) {
      // The strict `>` keeps the earlier spelling on a tie. With `Go`, `go`, `go` from three
      // snippets, `go` wins 2 to 1 and is listed with "3 snippets".
      if (count.spellings.at(spelling) > count.spellings.at(shown)) shown = spelling;
    }
    listing.emplace(shown, snippets_counted(count.snippets));
  }
  return listing;
}

Listing listing_of(engine::SnippetEngine& engine, const CompleteValues& values) {
  Listing listing;
  const std::string_view prefix = values.prefix;
  if (values.kind == "ids") {
    for (const engine::Snippet& snippet : engine.snippets_in_vault_order()) {
      // Ids match the prefix by exact case, unlike languages and tags.
      if (snippet.id.starts_with(prefix) && !holds_control(snippet.id)) {
        listing.emplace(snippet.id, snippet.title);
      }
    }
  } else if (values.kind == "deleted") {
    // The newest deletion of each id that no snippet in the vault has now.
    Result<std::vector<engine::JournalEntry>> entries =
        engine.history(std::nullopt, engine::Journal::kMaxEntries);
    // A failed history read gives an empty list, not an error.
    if (!entries.ok()) return listing;
    std::vector<std::string> present;
    for (const engine::Snippet& snippet : engine.snippets_in_vault_order()) {
      present.push_back(snippet.id);
    }
    // The binary_search below needs sorted ids.
    std::sort(present.begin(), present.end());
    for (const engine::JournalEntry& entry : *entries) {  // Newest first.
      if (!entry.before || entry.after || !entry.id.starts_with(prefix) ||
          holds_control(entry.id) || std::binary_search(present.begin(), present.end(), entry.id)) {
        continue;
      }
      // emplace keeps an existing entry, so with the newest first an id deleted twice shows the
      // title of its latest deletion.
      listing.emplace(entry.id, entry.before->title);
    }
  } else {
    const bool languages = values.kind == "languages";
    std::vector<std::vector<std::string>> words;
    for (const engine::Snippet& snippet : engine.snippets_in_vault_order()) {
      // A snippet without a language yields one empty word, which counted_words skips.
      words.push_back(languages ? std::vector<std::string>{snippet.language} : snippet.tags);
    }
    listing = counted_words(words, prefix);
  }
  return listing;
}

}  // namespace

std::string listing_text(std::string_view text, std::string_view shell) {
  // A description is only shown, so bad UTF-8 is repaired here, not dropped as in a value.
  const std::string valid = utf8::is_valid(text) ? std::string(text) : utf8::decode_lossy(text);
  std::string out;
  std::size_t characters = 0;
  for (std::size_t pos = 0; pos < valid.size();) {
    char32_t c = utf8::next(valid, pos);
    // A text of exactly 60 characters stays whole; a 61st turns into the ellipsis.
    if (++characters > kListedCharacters) {
      out += "\xe2\x80\xa6";  // …
      break;
    }
    // Must come before the bash case: it takes out tabs, line ends and DEL, which have no
    // full-width form.
    if (is_control(c)) {
      c = 0xFFFD;
    } else if (shell == "bash" && c < 0x80 && !plain_for_bash(c)) {
      // For example `$` (0x24) becomes U+FF04. Only 0x21 to 0x7E get here, as the space counts as
      // plain.
      c += 0xFEE0;  // The full-width form of the printable ASCII character.
    }
    append_code_point(out, c);
  }
  return out;
}

int run_complete_values(const engine::EngineHandle& engine, const Console& console,
                        const CompleteValues& values) {
  std::string lines;
  for (const auto& [value, description] : listing_of(*engine, values)) {
    lines += value + "\t" + listing_text(description, values.shell) + "\n";
  }
  write_out(console, lines);
  return 0;
}

int run_complete_ids(const engine::EngineHandle& engine, const Console& console,
                     std::string_view prefix) {
  std::string lines;
  for (const std::string& id : engine->ids_with_prefix(prefix)) {
    // Ids with a space are left out here, though run_complete_values lists them.
    if (is_plain_word(id)) lines += id + "\n";
  }
  write_out(console, lines);
  return 0;
}

}  // namespace tarnwick::main
