/*
 * Prepares text for the console in two directions. Styling wraps a text in SGR sequences when the
 * caller's colour flag is on, and the environment functions work out such a flag through one
 * shared decision. Escaping turns control characters into printable text, either inside quotes or
 * in caret form. No state is kept between calls.
 */
#include "main/styled_text.h"

#include <cstdio>

#include "common/platform.h"
#include "common/utf8.h"

namespace tarnwick::main {

namespace {

constexpr std::string_view kReset = "\x1b[0m";

// Joins the chosen codes with semicolons: bold red gives "\x1b[1;31m". With nothing chosen it
// would give "\x1b[m", itself a reset, so append_styled returns before calling it for plain text.
std::string opening_sequence(const StyledText& styled) {
  std::string sequence = "\x1b[";
  bool any = false;
  if (styled.bold) {
    sequence += '1';
    any = true;
  }
  if (styled.dimmed) {
    if (any) sequence += ';';
    sequence += '2';
    any = true;
  }
  if (styled.colour) {
    if (any) sequence += ';';
    sequence += std::to_string(static_cast<int>(*styled.colour));
  }
  sequence += 'm';
  return sequence;
}

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c < 0xa0);
}

}  // namespace

void append_styled(std::string& out, const StyledText& styled, bool colour_on) {
  if (!colour_on || (!styled.colour && !styled.bold && !styled.dimmed)) {
    out += styled.text;
    return;
  }
  const std::string opening = opening_sequence(styled);
  out += opening;
  // A reset inside the text would end the style early; open it again after each
  // one.
  std::string_view rest = styled.text;
  // Each pass copies up to and including one reset, reopens the style and drops that part from
  // rest, so the loop ends.
  for (std::size_t at = rest.find(kReset); at != std::string_view::npos; at = rest.find(kReset)) {
    out += rest.substr(0, at + kReset.size());
    out += opening;
    rest.remove_prefix(at + kReset.size());
  }
  out += rest;
  out += kReset;
}

std::string render_styled(const StyledText& styled, bool colour_on) {
  std::string out;
  append_styled(out, styled, colour_on);
  return out;
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string padded(text);
  // Counts characters, not bytes: a two-byte "é" padded to width 3 gets two spaces.
  const std::size_t length = utf8::char_count(text);
  if (length < width) padded.append(width - length, ' ');
  return padded;
}

bool decide_colour(const std::optional<std::string>& clicolor_force,
                   const std::optional<std::string>& no_color,
                   const std::optional<std::string>& clicolor, bool stdout_is_terminal) {
  // Comes first, so forcing beats NO_COLOR; an empty value counts as set here too.
  if (clicolor_force && *clicolor_force != "0") return true;
  if (no_color) return false;
  return (!clicolor || *clicolor != "0") && stdout_is_terminal;
}

bool colour_from_environment() {
  return decide_colour(platform::env("CLICOLOR_FORCE"), platform::env("NO_COLOR"),
                       platform::env("CLICOLOR"), platform::stdout_is_terminal());
}

bool banner_colour_from_environment() {
  return decide_colour(platform::env("CLICOLOR_FORCE"), platform::env("NO_COLOR"),
                       platform::env("CLICOLOR"), /*stdout_is_terminal=*/true);
}

std::string debug_quoted(std::string_view text) {
  // Declared outside the if because text may be pointed at it and is read until the end.
  std::string valid;
  if (!utf8::is_valid(text)) {
    valid = utf8::decode_lossy(text);
    text = valid;
  }
  std::string quoted = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    // Moves pos past the character, so start to pos spans its bytes for the copy in the default
    // case.
    const char32_t c = utf8::next(text, pos);
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\0':
        quoted += "\\0";
        break;
      case '\t':
        quoted += "\\t";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\n':
        quoted += "\\n";
        break;
      default:
        if (is_control(c)) {
          char escape[16];
          std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(c));
          quoted += escape;
        } else {
          quoted += text.substr(start, pos - start);
        }
    }
  }
  quoted += '"';
  return quoted;
}

std::string debug_list(const std::vector<std::string>& names) {
  std::string list = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += ", ";
    list += debug_quoted(names[i]);
  }
  list += ']';
  return list;
}

namespace {

// The length of the SGR sequence that starts `text` ("\x1b[1;36m"), or 0 when none does.
std::size_t style_sequence_length(std::string_view text) {
  // For "\x1b[1;36m" the result is 7. A screen command such as "\x1b[2J" stops at the J and gives
  // 0, as does a sequence cut off before its m.
  if (!text.starts_with("\x1b[")) return 0;
  for (std::size_t i = 2; i < text.size(); ++i) {
    if (text[i] == 'm') return i + 1;
    if ((text[i] < '0' || text[i] > '9') && text[i] != ';') return 0;
  }
  return 0;
}

std::string visible(std::string_view text, bool keep_styles) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n' || byte == '\t') {
      shown += text[i];
    } else if (byte < 0x20 || byte == 0x7F) {
      const std::size_t style = keep_styles ? style_sequence_length(text.substr(i)) : 0;
      if (style > 0) {
        shown += text.substr(i, style);
        // One less, since the loop's own step adds the last byte.
        i += style - 1;
      } else {
        shown += '^';
        // Flipping bit 6 gives the caret letter: 0x1B becomes '[' and 0x7F becomes '?'.
        shown += static_cast<char>(byte ^ 0x40);
      }
    } else if (byte == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // A C1 control, U+0080 to U+009F: ESC and the letter of its 7-bit form.
      shown += "^[";
      // U+009B is the bytes C2 9B, and 0x9B less 0x40 is '[', so it shows as ^[[.
      shown += static_cast<char>(static_cast<unsigned char>(text[i + 1]) - 0x40);
      ++i;
    } else {
      shown += text[i];
    }
  }
  return shown;
}

}  // namespace

std::string visible_controls(std::string_view text) {
  return visible(text, /*keep_styles=*/false);
}

std::string visible_controls_except_styles(std::string_view text) {
  return visible(text, /*keep_styles=*/true);
}

}  // namespace tarnwick::main
