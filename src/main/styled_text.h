// Console text: ANSI SGR styling with the once-per-process colour decision,
// character-wise padding, and the quoted (escaped) form in which error texts
// and name lists are shown. Pure functions apart from
// colour_from_environment().
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::main {

/// Foreground colours by their SGR code.
enum class Colour {
  kRed = 31,
  kGreen = 32,
  kYellow = 33,
  kMagenta = 35,
  kCyan = 36,
  kWhite = 37,
};

/// A text with an optional foreground colour and the bold and dimmed styles.
struct StyledText {
  std::string text;
  std::optional<Colour> colour = std::nullopt;
  bool bold = false;
  bool dimmed = false;
};

/// Appends `styled` to `out`: the bare text when `colour_on` is false or the
/// text has neither colour nor style; else the opening sequence, the text (with
/// the opening sequence repeated after every reset inside it) and ESC "[0m".
void append_styled(std::string& out, const StyledText& styled, bool colour_on);
std::string render_styled(const StyledText& styled, bool colour_on);

/// `text` followed by spaces up to `width` characters (unchanged when already
/// as long).
std::string pad_right(std::string_view text, std::size_t width);

/// The colour decision: CLICOLOR_FORCE set and not "0" → on; else NO_COLOR set
/// → off; else on when CLICOLOR is unset or not "0" and standard output is a
/// terminal.
bool decide_colour(const std::optional<std::string>& clicolor_force,
                   const std::optional<std::string>& no_color,
                   const std::optional<std::string>& clicolor, bool stdout_is_terminal);

/// decide_colour() over this process's environment and standard output.
bool colour_from_environment();

/// The Web HUD banner's colour: the same settings, but coloured by default even when
/// standard output is not a terminal, as the banner always was.
bool banner_colour_from_environment();

/// `text` as a terminal may show it: every control character that a terminal would act on
/// written as visible text. C0 controls other than line feed and tab as ^@ to ^_, DEL as
/// ^?, and C1 controls (U+0080 to U+009F) as ^[ and their 7-bit form (U+009B as ^[[).
/// Everything else, invalid UTF-8 included, is unchanged.
std::string visible_controls(std::string_view text);

/// The same, but keeping the SGR sequences that append_styled() writes (ESC "[", digits and
/// ";", then "m"), so that a styled text keeps its colours.
std::string visible_controls_except_styles(std::string_view text);

/// `text` in double quotes with `"` and `\` backslashed, \0 \t \r \n escaped
/// and every other control character written as \u{hex}. Invalid UTF-8 is shown
/// as U+FFFD.
std::string debug_quoted(std::string_view text);

/// The list notation of names: "[", each name debug_quoted(), joined by ", ",
/// "]".
std::string debug_list(const std::vector<std::string>& names);

}  // namespace tarnwick::main
