#include "main/line_editor.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tarnwick::main {
namespace {

// Guards the keys of the value prompt: what each leaves of the line, where the cursor ends
// and how the line ends.
TEST(LineEditorTest, Keys) {
  struct Row {
    std::string prefill;
    std::string keys;
    std::string text;
    std::optional<LineEnd> end;
  };
  const Row rows[] = {
      {"", "8080\r", "8080", LineEnd::kEntered},
      {"", "8080\n", "8080", LineEnd::kEntered},
      {"app", "\r", "app", LineEnd::kEntered},
      {"app", "\x15web\r", "web", LineEnd::kEntered},  // Ctrl-U cuts the default
      {"",
       "80x\x7f"
       "80\r",
       "8080", LineEnd::kEntered},                    // Backspace
      {"", "ac\x1b[Db\r", "abc", LineEnd::kEntered},  // Left, then insert
      {"",
       "bc\x01"
       "a\x05"
       "d\r",
       "abcd", LineEnd::kEntered},                                // Ctrl-A, Ctrl-E
      {"", "ab\x1bOHx\x1b[Fy\r", "xaby", LineEnd::kEntered},      // Home and End (SS3, CSI)
      {"", "abc\x1b[D\x1b[D\x1b[3~\r", "ac", LineEnd::kEntered},  // Delete
      {"", "abc\x02\x02\x0b\r", "a", LineEnd::kEntered},          // Ctrl-B twice, Ctrl-K
      {"", "ls -la dir\x17\r", "ls -la ", LineEnd::kEntered},     // Ctrl-W
      {"", "\xc3\xa9\x7f\r", "", LineEnd::kEntered},              // Backspace takes a character
      {"",
       "\xc3\xa9"
       "a\x1b[D\x1b[Dx\r",
       "x\xc3\xa9"
       "a",
       LineEnd::kEntered},
      {"", "a\tb\r", "a\tb", LineEnd::kEntered},
      {"", "a\x07\x1b[1;5Cb\r", "ab", LineEnd::kEntered},  // other keys do nothing
      {"keep", "xx\x03", "keepxx", LineEnd::kCancelled},
      {"", "\x04", "", LineEnd::kCancelled},
      {"ab", "\x01\x04\r", "b", LineEnd::kEntered},  // Ctrl-D deletes when there is text
      {"draft", "\x18\x05", "draft", LineEnd::kEditor},
      {"", "\x18x\r", "x", LineEnd::kEntered},  // Ctrl-X then another key: that key
      {"", "abc", "abc", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.keys);
    LineEditor editor{row.prefill};
    std::optional<LineEnd> end;
    for (char byte : row.keys) {
      ASSERT_FALSE(end) << "a key after the end";
      end = editor.feed(byte);
    }
    EXPECT_EQ(editor.text(), row.text);
    EXPECT_EQ(end, row.end);
  }
}

TEST(LineEditorTest, RedrawPutsTheCursorBackOverCharacters) {
  LineEditor editor{"a\xc3\xa9z"};
  editor.feed(0x02);  // Ctrl-B: before the z
  editor.feed(0x02);  // before the é
  EXPECT_EQ(redraw_line("v: ", editor), "\rv: a\xc3\xa9z\x1b[K\x1b[2D");
  editor.feed(0x05);
  EXPECT_EQ(redraw_line("v: ", editor), "\rv: a\xc3\xa9z\x1b[K");
}

}  // namespace
}  // namespace tarnwick::main
