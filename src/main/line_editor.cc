#include "main/line_editor.h"

#include <utility>

#include "main/styled_text.h"

#ifndef _WIN32
#include <cerrno>
#include <cstring>

#include <termios.h>
#include <unistd.h>
#endif

namespace tarnwick::main {

namespace {

constexpr char kEscape = 0x1B;

bool is_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

constexpr char ctrl(char letter) {
  return static_cast<char>(letter & 0x1F);
}

// The number of characters (not continuation bytes) in `text`: the columns the cursor moves
// over, for the text the editor takes in.
std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  for (char byte : text) {
    if (!is_continuation(byte)) ++count;
  }
  return count;
}

}  // namespace

LineEditor::LineEditor(std::string text) : text_(std::move(text)), cursor_(text_.size()) {}

std::optional<LineEnd> LineEditor::feed(char byte) {
  if (escape_) {
    // CSI and SS3 sequences: ESC [ params final, ESC O final.
    if (escape_->empty()) {
      if (byte == '[' || byte == 'O') {
        escape_->push_back(byte);
      } else {
        escape_.reset();  // A lone ESC (or Alt-key) does nothing.
      }
      return std::nullopt;
    }
    if (static_cast<unsigned char>(byte) >= 0x40 && static_cast<unsigned char>(byte) <= 0x7E &&
        !(escape_->size() == 1 && (*escape_)[0] == '[' && byte == '[')) {
      escape_sequence(byte);
      escape_.reset();
    } else {
      escape_->push_back(byte);
      if (escape_->size() > 16) escape_.reset();
    }
    return std::nullopt;
  }
  if (after_ctrl_x_) {
    after_ctrl_x_ = false;
    if (byte == ctrl('E')) return LineEnd::kEditor;
  }
  switch (byte) {
    case '\r':
    case '\n':
      return LineEnd::kEntered;
    case ctrl('C'):
      return LineEnd::kCancelled;
    case ctrl('D'):
      if (text_.empty()) return LineEnd::kCancelled;
      erase_right();
      return std::nullopt;
    default:
      key(byte);
      return std::nullopt;
  }
}

void LineEditor::key(char byte) {
  switch (byte) {
    case kEscape:
      escape_.emplace();
      break;
    case ctrl('X'):
      after_ctrl_x_ = true;
      break;
    case 0x7F:
    case ctrl('H'):
      erase_left();
      break;
    case ctrl('A'):
      cursor_ = 0;
      break;
    case ctrl('E'):
      cursor_ = text_.size();
      break;
    case ctrl('B'):
      move_left();
      break;
    case ctrl('F'):
      move_right();
      break;
    case ctrl('U'):
      text_.erase(0, cursor_);
      cursor_ = 0;
      break;
    case ctrl('K'):
      text_.erase(cursor_);
      break;
    case ctrl('W'): {
      // The word before the cursor and the blanks after it, as a shell's Ctrl-W cuts.
      std::size_t start = cursor_;
      while (start > 0 && (text_[start - 1] == ' ' || text_[start - 1] == '\t')) --start;
      while (start > 0 && text_[start - 1] != ' ' && text_[start - 1] != '\t') --start;
      text_.erase(start, cursor_ - start);
      cursor_ = start;
      break;
    }
    default:
      // Other control keys do nothing; a tab is text.
      if (static_cast<unsigned char>(byte) >= 0x20 || byte == '\t') insert(byte);
      break;
  }
}

void LineEditor::escape_sequence(char final_byte) {
  const std::string& params = *escape_;
  if (final_byte == 'C') {
    move_right();
  } else if (final_byte == 'D') {
    move_left();
  } else if (final_byte == 'H') {
    cursor_ = 0;
  } else if (final_byte == 'F') {
    cursor_ = text_.size();
  } else if (final_byte == '~') {
    if (params == "[1" || params == "[7") cursor_ = 0;
    if (params == "[4" || params == "[8") cursor_ = text_.size();
    if (params == "[3") erase_right();
  }
}

void LineEditor::insert(char byte) {
  text_.insert(text_.begin() + static_cast<std::ptrdiff_t>(cursor_), byte);
  ++cursor_;
}

void LineEditor::move_left() {
  while (cursor_ > 0) {
    --cursor_;
    if (!is_continuation(text_[cursor_])) break;
  }
}

void LineEditor::move_right() {
  if (cursor_ >= text_.size()) return;
  ++cursor_;
  while (cursor_ < text_.size() && is_continuation(text_[cursor_])) ++cursor_;
}

void LineEditor::erase_left() {
  const std::size_t end = cursor_;
  move_left();
  text_.erase(cursor_, end - cursor_);
}

void LineEditor::erase_right() {
  const std::size_t start = cursor_;
  move_right();
  text_.erase(start, cursor_ - start);
  cursor_ = start;
}

std::string redraw_line(std::string_view prompt, const LineEditor& editor) {
  std::string out = "\r";
  out += prompt;
  // A default is vault text: no control character of it reaches the terminal as one.
  out += visible_controls(editor.text());
  out += "\x1b[K";
  const std::size_t back =
      characters(visible_controls(std::string_view(editor.text()).substr(editor.cursor())));
  if (back > 0) out += "\x1b[" + std::to_string(back) + "D";
  return out;
}

#ifndef _WIN32

namespace {

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return Error{std::string("could not write to the terminal: ") + std::strerror(errno)};
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// The terminal's settings while it is read raw, and back as they were after.
class RawMode {
 public:
  explicit RawMode(int fd) : fd_(fd) {}
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  ~RawMode() {
    if (saved_) tcsetattr(fd_, TCSANOW, &*saved_);
  }

  Result<void> enter() {
    termios settings{};
    if (tcgetattr(fd_, &settings) != 0) {
      return Error{std::string("not a terminal: ") + std::strerror(errno)};
    }
    saved_ = settings;
    // Bytes as they are typed, no echo, no signals from Ctrl-C (it cancels the line), no
    // CR-to-LF translation (Enter ends the line either way); output processing stays on.
    settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    settings.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    // TCSANOW: what was typed ahead stays to be read.
    if (tcsetattr(fd_, TCSANOW, &settings) != 0) {
      return Error{std::string("could not set up the terminal: ") + std::strerror(errno)};
    }
    return {};
  }

 private:
  int fd_;
  std::optional<termios> saved_;
};

}  // namespace

Result<std::optional<TerminalLine>> read_terminal_line(int fd, std::string_view prompt,
                                                       std::string_view prefill) {
  RawMode raw(fd);
  if (Result<void> entered = raw.enter(); !entered.ok()) return entered.error();
  LineEditor editor{std::string(prefill)};
  std::string shown = redraw_line(prompt, editor);
  if (Result<void> written = write_all(fd, shown); !written.ok()) return written.error();
  for (;;) {
    char byte = 0;
    const ssize_t got = ::read(fd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error{std::string("could not read the terminal: ") + std::strerror(errno)};
    if (got == 0) return std::optional<TerminalLine>();
    const std::string before = editor.text();
    const std::size_t cursor_before = editor.cursor();
    std::optional<LineEnd> end = editor.feed(byte);
    if (end) {
      // The line stays on the screen as typed; a cancelled one is marked as a shell marks it.
      if (Result<void> written = write_all(fd, *end == LineEnd::kCancelled ? "^C\r\n" : "\r\n");
          !written.ok())
        return written.error();
      return std::optional<TerminalLine>(TerminalLine{*end, editor.text()});
    }
    if (editor.text() == before && editor.cursor() == cursor_before) continue;
    std::string bytes;
    if (cursor_before == before.size() && editor.cursor() == editor.text().size() &&
        editor.text().size() > before.size() && editor.text().starts_with(before)) {
      // Typed at the end: echo it alone, so that a long line wraps as the terminal wraps it.
      bytes = visible_controls(std::string_view(editor.text()).substr(before.size()));
    } else {
      bytes = redraw_line(prompt, editor);
    }
    if (Result<void> written = write_all(fd, bytes); !written.ok()) return written.error();
  }
}

#endif

}  // namespace tarnwick::main
