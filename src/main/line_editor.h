// One line of input read on a terminal as a shell prompt reads it: the typed text is shown
// and can be edited, Enter ends it, Ctrl-C cancels. The key handling is a pure state machine
// (LineEditor); read_terminal_line() runs it on a terminal in raw mode. Called on the main
// thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tarnwick::main {

/// How a line ended.
enum class LineEnd {
  kEntered,    ///< Enter: the text is the value.
  kCancelled,  ///< Ctrl-C, or Ctrl-D on an empty line.
  kEditor,     ///< Ctrl-X Ctrl-E: the text is to be edited in the editor.
};

/// The text being typed and the cursor in it (a byte offset at a character boundary). Keys:
/// printable text inserts; Backspace, Delete and Ctrl-D delete; Left, Right, Home, End,
/// Ctrl-A, Ctrl-E, Ctrl-B and Ctrl-F move; Ctrl-U, Ctrl-K and Ctrl-W cut; Enter, Ctrl-C and
/// Ctrl-X Ctrl-E end the line.
class LineEditor {
 public:
  explicit LineEditor(std::string text = {});

  /// Takes one byte from the terminal; the way the line ended once it has.
  std::optional<LineEnd> feed(char byte);

  const std::string& text() const { return text_; }
  std::size_t cursor() const { return cursor_; }

 private:
  void key(char byte);
  void escape_sequence(char final_byte);
  void insert(char byte);
  void move_left();
  void move_right();
  void erase_left();
  void erase_right();

  std::string text_;
  std::size_t cursor_ = 0;
  // Inside an escape sequence: what was read of it after the ESC.
  std::optional<std::string> escape_;
  bool after_ctrl_x_ = false;
};

/// The bytes that redraw `prompt` and the editor's line (its control characters made
/// visible) on the current terminal row and put the cursor where the editor's is.
std::string redraw_line(std::string_view prompt, const LineEditor& editor);

/// A line read on the terminal and how it ended.
struct TerminalLine {
  LineEnd end = LineEnd::kEntered;
  std::string text;
};

#ifndef _WIN32
/// What the user typed on the terminal `fd` after `prompt`, the line starting as `prefill`.
/// The terminal is in raw mode while it is read and put back as it was. Absent when the end
/// of input came before a key that ends the line.
Result<std::optional<TerminalLine>> read_terminal_line(int fd, std::string_view prompt,
                                                       std::string_view prefill);
#endif

}  // namespace tarnwick::main
