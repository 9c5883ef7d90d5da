#include "main/pick.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>
#endif

#include "common/platform.h"
#include "common/process.h"
#include "common/unicode.h"
#include "engine/fuzzy.h"
#include "main/editing.h"
#include "main/line_editor.h"
#include "main/styled_text.h"
#include "main/template_values.h"

namespace tarnwick::main {

namespace {

// The controlling terminal: the picker's questions go there and its answers come from
// there, since standard output is what a key binding reads and inserts.
#ifdef _WIN32
// Windows names the console's two sides.
constexpr const char* kTerminalIn = "CONIN$";
constexpr const char* kTerminalOut = "CONOUT$";
#else
constexpr const char* kTerminalIn = "/dev/tty";
#endif

// The clipboard programs tried in order, with the arguments that make each read its
// standard input into the clipboard.
struct ClipboardTool {
  std::string_view program;
  std::vector<std::string> argv;
};

const std::vector<ClipboardTool>& clipboard_tools() {
  static const std::vector<ClipboardTool> tools = {
      {"wl-copy", {"wl-copy"}},
      {"xclip", {"xclip", "-selection", "clipboard", "-in"}},
      {"xsel", {"xsel", "--clipboard", "--input"}},
  };
  return tools;
}

#ifdef _WIN32
struct Terminal {
  std::ifstream in;
  std::ofstream out;

  static std::optional<Terminal> open() {
    Terminal terminal;
    terminal.in.open(kTerminalIn);
    terminal.out.open(kTerminalOut);
    if (!terminal.in.is_open() || !terminal.out.is_open()) return std::nullopt;
    return terminal;
  }

  void write(std::string_view text) {
    out << text;
    out.flush();
  }

  // The console's own line input edits the answer; a default is shown in the question and
  // taken for an empty answer, since the console cannot be given a line to start from.
  Result<std::optional<TerminalLine>> ask(std::string_view question, std::string_view prefill) {
    std::string shown(question);
    if (!prefill.empty()) {
      shown.resize(shown.size() - (shown.ends_with(": ") ? 2 : 0));
      shown += " [" + std::string(prefill) + "]: ";
    }
    write(shown);
    std::string line;
    if (!std::getline(in, line)) return std::optional<TerminalLine>();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) line = prefill;
    return std::optional<TerminalLine>(TerminalLine{LineEnd::kEntered, std::move(line)});
  }
};
#else
struct Terminal {
  int fd = -1;

  Terminal() = default;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  Terminal(Terminal&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Terminal& operator=(Terminal&&) = delete;
  ~Terminal() {
    if (fd >= 0) ::close(fd);
  }

  static std::optional<Terminal> open() {
    Terminal terminal;
    terminal.fd = ::open(kTerminalIn, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal.fd < 0) return std::nullopt;
    return terminal;
  }

  void write(std::string_view text) const {
    while (!text.empty()) {
      const ssize_t written = ::write(fd, text.data(), text.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(written));
    }
  }

  // The answer typed after `question`, the line starting as `prefill`; absent at the end
  // of input.
  Result<std::optional<TerminalLine>> ask(std::string_view question,
                                          std::string_view prefill) const {
    return read_terminal_line(fd, question, prefill);
  }
};
#endif

// One line of text for a list: line breaks and tabs as spaces.
std::string one_line(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return line;
}

// The code as printf's %b reads it back: backslashes doubled, line breaks, tabs and other
// control bytes escaped, so that it fits in one field of an fzf line.
std::string escaped_for_preview(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      // Any other control byte as an octal escape, which %b reads back.
      const auto byte = static_cast<unsigned char>(c);
      out += "\\0";
      out += static_cast<char>('0' + (byte >> 6));
      out += static_cast<char>('0' + ((byte >> 3) & 7));
      out += static_cast<char>('0' + (byte & 7));
    } else {
      out += c;
    }
  }
  return out;
}

// Shown on the terminal, by fzf or by the numbered list: its control characters visible.
std::string label(const engine::Snippet& snippet) {
  return visible_controls(one_line(snippet.title) + "  [" +
                          unicode::to_upper(one_line(snippet.language)) + "]");
}

// The snippet chosen in fzf: each line is "<number>\t<label>\t<code>"; fzf shows the label,
// previews the code and prints the chosen line. Absent when the user cancelled.
Result<std::optional<std::size_t>> pick_with_fzf(const std::vector<engine::Snippet>& snippets) {
  std::string lines;
  for (std::size_t i = 0; i < snippets.size(); ++i) {
    lines += std::to_string(i + 1) + "\t" + label(snippets[i]) + "\t" +
             escaped_for_preview(visible_controls(snippets[i].code)) + "\n";
  }
  platform::ProcessOptions options;
  options.argv = {"fzf",
                  "--delimiter=\t",
                  "--with-nth=2",
                  "--prompt=snippet> ",
                  "--preview=printf '%b' {3}",
                  "--preview-window=down,wrap",
                  "--height=60%",
                  "--layout=reverse"};
  options.input = std::move(lines);
  // fzf draws on the terminal itself; what it says about its own faults goes there too.
  options.capture_errors = false;
  Result<platform::ProcessResult> ran = platform::run_process(options);
  if (!ran.ok()) return ran.error();
  // 1: nothing matched; 130: the user pressed Escape or Ctrl-C.
  if (ran->exit_code == 1 || ran->exit_code == 130) return std::optional<std::size_t>();
  if (ran->exit_code != 0) {
    return Error{"fzf exited with status " + std::to_string(ran->exit_code)};
  }
  const std::string& chosen = ran->output;
  const std::size_t tab = chosen.find('\t');
  std::size_t number = 0;
  for (char c : chosen.substr(0, tab)) {
    if (c < '0' || c > '9') return Error{"fzf printed a line that it was not given"};
    number = number * 10 + static_cast<std::size_t>(c - '0');
  }
  if (number == 0 || number > snippets.size()) {
    return Error{"fzf printed a line that it was not given"};
  }
  return std::optional<std::size_t>(number - 1);
}

// The places of `snippets` that match `typed` forgivingly, best first (the more used, then
// the earlier, among equals).
std::vector<std::size_t> closest_places(const std::vector<engine::Snippet>& snippets,
                                        std::string_view typed) {
  const engine::FuzzyQuery query(typed);
  std::vector<std::pair<std::uint32_t, std::size_t>> scored;
  for (std::size_t i = 0; i < snippets.size(); ++i) {
    const std::uint32_t score = query.score(snippets[i].title, snippets[i].tags);
    if (score >= engine::kFuzzyThreshold) scored.emplace_back(score, i);
  }
  std::stable_sort(scored.begin(), scored.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return static_cast<std::uint32_t>(snippets[a.second].usage_count) >
           static_cast<std::uint32_t>(snippets[b.second].usage_count);
  });
  std::vector<std::size_t> places;
  places.reserve(scored.size());
  for (const auto& [score, place] : scored) places.push_back(place);
  return places;
}

// The snippet chosen from a numbered list on the terminal; absent when the user gave no
// answer. An answer that is not a number narrows the list to the snippets it matches
// forgivingly, numbered again.
Result<std::optional<std::size_t>> pick_from_list(Terminal& terminal,
                                                  const std::vector<engine::Snippet>& snippets) {
  std::vector<std::size_t> shown(snippets.size());
  for (std::size_t i = 0; i < shown.size(); ++i) shown[i] = i;
  auto list = [&] {
    for (std::size_t i = 0; i < shown.size(); ++i) {
      terminal.write("  " + std::to_string(i + 1) + ". " + label(snippets[shown[i]]) + "\n");
    }
  };
  list();
  for (;;) {
    const std::string question = "Pick a snippet (1-" + std::to_string(shown.size()) + "): ";
    Result<std::optional<TerminalLine>> answer = terminal.ask(question, "");
    if (!answer.ok()) return answer.error();
    if (!*answer || (*answer)->end != LineEnd::kEntered) return std::optional<std::size_t>();
    const std::string_view typed = unicode::trim((*answer)->text);
    if (typed.empty()) return std::optional<std::size_t>();
    std::size_t number = 0;
    bool digits = typed.size() <= 9;
    for (char c : typed) {
      if (c < '0' || c > '9') digits = false;
      if (digits) number = number * 10 + static_cast<std::size_t>(c - '0');
    }
    if (digits && number >= 1 && number <= shown.size()) {
      return std::optional<std::size_t>(shown[number - 1]);
    }
    const bool all_digits =
        std::all_of(typed.begin(), typed.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!all_digits) {
      std::vector<std::size_t> closest = closest_places(snippets, typed);
      if (!closest.empty()) {
        shown = std::move(closest);
        list();
        continue;
      }
      terminal.write("Nothing matches '" + std::string(typed) + "'. ");
    }
    terminal.write("Type a number from 1 to " + std::to_string(shown.size()) +
                   ", words to narrow the list, or nothing to stop.\n");
  }
}

// Puts `text` on the clipboard with the first clipboard program found; says which, or that
// there is none.
void copy_to_clipboard(const Console& console, const std::string& text) {
  Result<bool> system = platform::set_system_clipboard(text);
  if (!system.ok()) {
    report_error(console, "could not copy: " + system.error().message);
    return;
  }
  if (*system) {
    *console.err << "Copied to the clipboard.\n";
    return;
  }
  for (const ClipboardTool& tool : clipboard_tools()) {
    if (!platform::find_program(tool.program)) continue;
    platform::ProcessOptions options;
    options.argv = tool.argv;
    options.input = text;
    // xclip and wl-copy stay behind to serve the clipboard; they must not hold our pipes.
    options.discard_output = true;
    Result<platform::ProcessResult> ran = platform::run_process(options);
    if (!ran.ok()) {
      report_error(console, "could not copy: " + ran.error().message);
    } else if (ran->exit_code != 0) {
      report_error(console, "could not copy: " + std::string(tool.program) +
                                " exited with status " + std::to_string(ran->exit_code));
    } else {
      *console.err << "Copied to the clipboard with " << tool.program << ".\n";
    }
    return;
  }
  *console.err << render_styled(StyledText{.text = "WARNING:", .colour = Colour::kYellow},
                                console.colour)
               << " no clipboard program found (wl-copy, xclip or xsel); nothing was copied\n";
}

// The value typed for `name`, starting from its default; Ctrl-X Ctrl-E opens the editor on
// what was typed so far, for a value of several lines. Absent when the user cancelled.
Result<std::optional<std::string>> ask_value(Terminal& terminal, const std::string& name,
                                             const std::string& prefill) {
  // The name is vault text: shown with its control characters visible (the line editor
  // shows the default's so).
  Result<std::optional<TerminalLine>> line = terminal.ask(visible_controls(name) + ": ", prefill);
  if (!line.ok()) return line.error();
  if (!*line || (*line)->end == LineEnd::kCancelled) return std::optional<std::string>();
  if ((*line)->end == LineEnd::kEntered) return std::optional<std::string>((*line)->text);
  Result<std::filesystem::path> file =
      platform::write_private_temporary("tarnwick-value", ".txt", (*line)->text + "\n");
  if (!file.ok()) return Error{"could not write the value's file: " + file.error().message};
#ifdef _WIN32
  const std::string editor = editor_command();
#else
  // Standard output is the key binding's pipe; the editor needs the terminal on both sides.
  const std::string editor = "exec </dev/tty >/dev/tty; " + editor_command();
#endif
  Result<int> status = platform::run_editor(editor, *file);
  Result<std::string> text =
      status.ok() ? platform::read_file(*file) : Result<std::string>(status.error());
  platform::remove_file(*file);
  if (!text.ok()) return text.error();
  if (*status != 0) {
    return Error{"the editor exited with status " + std::to_string(*status) +
                 "; nothing was picked"};
  }
  std::string value = without_final_line_break(std::move(text.value()));
  const std::size_t lines =
      static_cast<std::size_t>(std::count(value.begin(), value.end(), '\n')) + 1;
  terminal.write(visible_controls(name) + ": (" + std::to_string(lines) +
                 (lines == 1 ? " line" : " lines") + " from the editor)\n");
  return std::optional<std::string>(std::move(value));
}

}  // namespace

int run_pick(const engine::EngineHandle& engine, const Console& console, const Pick& pick) {
  const std::string query = pick.query.value_or("");
  const bool fzf = platform::find_program("fzf").has_value();
  // fzf matches forgivingly itself; the numbered list gets the snippets in the order of the
  // forgiving match.
  const std::vector<engine::Snippet> snippets =
      fzf || query.empty()
          ? engine->search(query)
          : engine->search_fuzzy(query, std::numeric_limits<std::size_t>::max()).snippets;
  if (snippets.empty()) {
    return report_error(console, pick.query ? "No snippets found matching '" + query + "'"
                                            : std::string("the vault holds no snippets"));
  }
  std::optional<Terminal> terminal = Terminal::open();
  std::optional<std::size_t> chosen;
  if (fzf) {
    Result<std::optional<std::size_t>> picked = pick_with_fzf(snippets);
    if (!picked.ok()) return report_error(console, picked.error().message);
    chosen = *picked;
  } else {
    if (!terminal) return report_error(console, "pick needs a terminal to show the list on");
    Result<std::optional<std::size_t>> picked = pick_from_list(*terminal, snippets);
    if (!picked.ok()) return report_error(console, picked.error().message);
    chosen = *picked;
  }
  if (!chosen) return 1;
  const engine::Snippet& snippet = snippets[*chosen];
  Result<engine::TemplateValues> given = read_template_values(pick.vars, engine->env());
  if (!given.ok()) return report_error(console, given.error().message);
  engine::TemplateValues values = std::move(given.value());
  for (const engine::TemplateVariable& variable : engine::template_variables(snippet.code)) {
    if (values.contains(variable.name)) continue;
    if (!terminal)
      return report_error(console, "pick needs a terminal to ask for the variables on");
    Result<std::optional<std::string>> value =
        ask_value(*terminal, variable.name, variable.default_value.value_or(""));
    if (!value.ok()) return report_error(console, value.error().message);
    if (!*value) return 1;
    values[variable.name] = std::move(**value);
  }
  Result<std::string> rendered = engine->render(snippet.id, values);
  if (!rendered.ok()) return report_error(console, rendered.error().message);
  write_out(console, *rendered + "\n");
  if (pick.copy) copy_to_clipboard(console, *rendered);
  return 0;
}

}  // namespace tarnwick::main
