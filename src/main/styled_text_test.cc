#include "main/styled_text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/console.h"

namespace tarnwick::main {
namespace {

// The SGR bytes for every combination the commands use, and the two cases that
// write the bare text.
TEST(StyledTextTest, EscapeSequences) {
  struct Case {
    StyledText styled;
    bool colour_on;
    std::string expected;
  };
  // The codes come in a fixed order: bold 1, dimmed 2, then the colour, as in "1;2;37". An empty
  // text with a colour still gets its opening and closing escapes. In the first reset row the text
  // itself ends in a reset, so the style opens once more there, just before the final reset.
  const std::vector<Case> cases = {
      {{.text = "x", .colour = Colour::kCyan, .bold = true}, true, "\x1b[1;36mx\x1b[0m"},
      {{.text = "x", .colour = std::nullopt, .dimmed = true}, true, "\x1b[2mx\x1b[0m"},
      {{.text = "x", .colour = Colour::kYellow}, true, "\x1b[33mx\x1b[0m"},
      {{.text = "x", .colour = Colour::kWhite, .bold = true, .dimmed = true},
       true,
       "\x1b[1;2;37mx\x1b[0m"},
      {{.text = "x", .colour = std::nullopt, .bold = true, .dimmed = true},
       true,
       "\x1b[1;2mx\x1b[0m"},
      {{.text = "x", .colour = Colour::kRed, .bold = true}, false, "x"},
      {{.text = "plain"}, true, "plain"},
      {{.text = "", .colour = Colour::kGreen}, true, "\x1b[32m\x1b[0m"},
      // A reset inside the text re-opens the style right after it.
      {{.text = "a\x1b[0mb\x1b[0m", .colour = Colour::kMagenta},
       true,
       "\x1b[35ma\x1b[0m\x1b[35mb\x1b[0m\x1b[35m\x1b[0m"},
      {{.text = "a\x1b[0mb", .colour = Colour::kMagenta}, false, "a\x1b[0mb"},
      // Padding belongs to the text, inside the escapes.
      {{.text = pad_right("BASH", 10), .colour = Colour::kYellow},
       true,
       "\x1b[33mBASH      \x1b[0m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(render_styled(c.styled, c.colour_on), c.expected);
  }
}

// Widths count characters, not bytes; longer texts stay whole.
TEST(StyledTextTest, PadRightCountsCharacters) {
  EXPECT_EQ(pad_right("ab", 4), "ab  ");
  // é takes two bytes and € three, so a byte count of 5 would add nothing, while two characters
  // leave two spaces to add.
  EXPECT_EQ(pad_right("é€", 4), "é€  ");
  EXPECT_EQ(pad_right("abcdef", 4), "abcdef");
  EXPECT_EQ(pad_right("", 2), "  ");
}

// The rows fix the precedence. A force value other than "0" turns colour on whatever the rest say,
// even when it is empty. A force of "0" counts as unset, so the terminal decides again. After
// that, no_color turns colour off by being present, even as "" or "0". Last, clicolor turns it off
// only as "0", and otherwise the terminal decides.
TEST(StyledTextTest, ColourDecision) {
  struct Case {
    // Optional, because unset and set to empty differ: an empty force gives colour without a
    // terminal, an unset one does not.
    std::optional<std::string> force, no_color, clicolor;
    bool terminal;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"1", std::nullopt, std::nullopt, false, true},
      {"", std::nullopt, std::nullopt, false, true},
      {"yes", "1", "0", false, true},
      {"0", std::nullopt, std::nullopt, false, false},
      {"0", std::nullopt, std::nullopt, true, true},
      {"0", "", std::nullopt, true, false},
      {std::nullopt, "1", std::nullopt, true, false},
      {std::nullopt, "0", std::nullopt, true, false},
      {std::nullopt, std::nullopt, std::nullopt, true, true},
      {std::nullopt, std::nullopt, std::nullopt, false, false},
      {std::nullopt, std::nullopt, "0", true, false},
      {std::nullopt, std::nullopt, "1", true, true},
      {std::nullopt, std::nullopt, "", true, true},
      {std::nullopt, std::nullopt, "1", false, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    EXPECT_EQ(decide_colour(c.force, c.no_color, c.clicolor, c.terminal), c.expected);
  }
}

// The quoted form of failure texts and of variable names.
TEST(StyledTextTest, DebugQuoted) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The NUL row passes its length, 4, since a plain literal would end at the NUL. The bytes c2 85
  // are one character, U+0085, and are escaped by code point. The lone ff is not UTF-8 and becomes
  // U+FFFD, the bytes ef bf bd.
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"Failed to bind on 127.0.0.1:7575: Address already in use (os error 98)",
       "\"Failed to bind on 127.0.0.1:7575: Address already in use (os error "
       "98)\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tline\ncr\r", "\"tab\\tline\\ncr\\r\""},
      {std::string("nul\0", 4), "\"nul\\0\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"\xc2\x85", "\"\\u{85}\""},
      {"it's é €", "\"it's é €\""},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(debug_quoted(c.text), c.expected);
  }
  EXPECT_EQ(debug_list({}), "[]");
  EXPECT_EQ(debug_list({"port"}), "[\"port\"]");
  EXPECT_EQ(debug_list({"a b", "c\"d"}), "[\"a b\", \"c\\\"d\"]");
}

// What a terminal is shown: every control it would act on as text, line feeds, tabs and
// other characters as they are; with styles kept, only the program's SGR sequences pass.
TEST(StyledTextTest, VisibleControls) {
  const struct {
    std::string text;
    std::string visible;
    std::string except_styles;
  } cases[] = {
      {"plain é €\n\tend", "plain é €\n\tend", "plain é €\n\tend"},
      {std::string("nul\0", 4), "nul^@", "nul^@"},
      {"\x1b]52;c;eA==\x07", "^[]52;c;eA==^G", "^[]52;c;eA==^G"},
      {"cr\r del\x7f us\x1f", "cr^M del^? us^_", "cr^M del^? us^_"},
      {"\xc2\x9b"
       "2J \xc2\x80 \xc2\x9f \xc2\xa0",
       "^[[2J ^[@ ^[_ \xc2\xa0", "^[[2J ^[@ ^[_ \xc2\xa0"},
      {"\x1b[1;36mhi\x1b[0m", "^[[1;36mhi^[[0m", "\x1b[1;36mhi\x1b[0m"},
      {"\x1b[2J \x1b[1;3H \x1b[", "^[[2J ^[[1;3H ^[[", "^[[2J ^[[1;3H ^[["},
      {"bad\xff\xc2", "bad\xff\xc2", "bad\xff\xc2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.visible);
    EXPECT_EQ(visible_controls(c.text), c.visible);
    EXPECT_EQ(visible_controls_except_styles(c.text), c.except_styles);
  }
}

// Tags: split at every comma, each piece trimmed by White_Space, empty pieces
// kept.
TEST(ConsoleArgumentsTest, SplitTags) {
  struct Case {
    std::string raw;
    std::vector<std::string> expected;
  };
  // The number of pieces is the number of commas plus one, so an empty text gives one empty tag.
  const std::vector<Case> cases = {
      {"", {""}},
      {",,", {"", "", ""}},
      {"a, b,", {"a", "b", ""}},
      {" git ,\tundo\u3000,commit", {"git", "undo", "commit"}},
      {"one", {"one"}},
      {"a b , c", {"a b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(split_tags(c.raw), c.expected);
  }
}

// Render values: split at the first "=", both sides trimmed, entries without
// "=" skipped, a later name replacing an earlier value.
TEST(ConsoleArgumentsTest, ParseVars) {
  struct Case {
    std::vector<std::string> vars;
    engine::TemplateValues expected;
  };
  // Names are compared after trimming, so "k = 2" replaces "k=1". An empty name is kept.
  const std::vector<Case> cases = {
      {{}, {}},
      {{" port = 8080 ", "x"}, {{"port", "8080"}}},
      {{"a=1", "b=2"}, {{"a", "1"}, {"b", "2"}}},
      {{"k=a=b"}, {{"k", "a=b"}}},
      {{"=v"}, {{"", "v"}}},
      {{"k=1", "k = 2"}, {{"k", "2"}}},
      {{"k="}, {{"k", ""}}},
      {{"\u00a0k\u00a0=\u2003v\u2003"}, {{"k", "v"}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(parse_vars(cases[i].vars), cases[i].expected);
  }
}

}  // namespace
}  // namespace tarnwick::main
