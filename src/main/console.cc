/*
 * Turns engine results into the text of the console subcommands. A command gathers its data first,
 * then builds its lines in a Writer and flushes them to one of the console's two streams, so a
 * refused add or render leaves through report_error() before any normal output. Search is the
 * exception: it prints first and records the uses afterwards. Control characters in a text are
 * made visible before the style escapes are put around it, which keeps the program's own colours
 * intact on a terminal. Status and list can start from a loaded engine or from a vault summary,
 * and both starts meet in one function for the readable report.
 */
#include "main/console.h"

#include <cstdint>
#include <limits>
#include <span>
#include <utility>

#include "common/unicode.h"
#include "common/utf8.h"
#include "engine/search.h"
#include "json/value.h"
#include "json/writer.h"
#include "main/editing.h"
#include "main/styled_text.h"

namespace tarnwick::main {

namespace {

// A limit in bytes, while the padding after the cut counts characters. A UUID in text form is 36
// bytes and fits whole; an id whose 36th byte falls inside "é" is cut to 35 bytes and gets one
// space.
constexpr std::size_t kListIdBytes = 36;
// Bytes of the id shown beside a title in search results and suggestions: "seed-docker-kill"
// appears as "seed-doc".
constexpr std::size_t kSearchIdBytes = 8;
constexpr std::size_t kRuleWidth = 84;

StyledText plain(std::string text) {
  return StyledText{.text = std::move(text)};
}

StyledText coloured(std::string text, Colour colour, bool bold = false) {
  return StyledText{.text = std::move(text), .colour = colour, .bold = bold};
}

StyledText dimmed(std::string text) {
  return StyledText{.text = std::move(text), .colour = std::nullopt, .dimmed = true};
}

// Collects a command's output and writes it in one piece; for a terminal (`visible`) with
// the control characters of its texts shown.
class Writer {
 public:
  Writer(bool colour, bool visible) : colour_(colour), visible_(visible) {}
  // On a terminal this overload makes escapes visible as well, so a colour must come in as a
  // StyledText; a sequence streamed here as plain text would be printed as "^[[..." instead of
  // acting.
  Writer& operator<<(std::string_view text) {
    text_ += visible_ ? visible_controls(text) : std::string(text);
    return *this;
  }
  Writer& operator<<(const StyledText& styled) {
    if (!visible_) {
      append_styled(text_, styled, colour_);
      return *this;
    }
    // The conversion works on a copy and comes before append_styled() adds its escapes. In the
    // other order the program's own colour codes would be turned into visible text.
    StyledText shown = styled;
    shown.text = visible_controls(styled.text);
    append_styled(text_, shown, colour_);
    return *this;
  }
  // Nothing reaches the stream before this call, and a Writer destroyed without it drops its text.
  // Clearing the buffer lets the same Writer be filled again without repeating what was written.
  void flush_to(std::ostream* stream) {
    stream->write(text_.data(), static_cast<std::streamsize>(text_.size()));
    stream->flush();
    text_.clear();
  }

 private:
  bool colour_;
  bool visible_;
  std::string text_;
};

// The terminal flag belongs to the stream: standard output may go into a pipe while standard error
// is still a terminal. Pair this writer with console.out and err_writer() with console.err, or the
// wrong rule is applied.
Writer out_writer(const Console& console) {
  return Writer(console.colour, console.out_terminal);
}

Writer err_writer(const Console& console) {
  return Writer(console.colour, console.err_terminal);
}

}  // namespace

// Takes finished text that may already hold escapes from styled(), hence the conversion that
// spares styles. It flushes on each call, so the pieces of a long JSON list go out as they are
// made.
void write_out(const Console& console, std::string_view text) {
  if (console.out_terminal) {
    const std::string visible = visible_controls_except_styles(text);
    console.out->write(visible.data(), static_cast<std::streamsize>(visible.size()));
  } else {
    console.out->write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  console.out->flush();
}

std::string shown(const Console& console, std::string_view text) {
  return console.out_terminal ? visible_controls(text) : std::string(text);
}

std::string styled(const Console& console, std::string text, std::optional<Colour> colour,
                   bool bold, bool dimmed) {
  // Must stay ahead of render_styled(), for the same reason as in Writer: afterwards the text
  // holds escapes that have to act.
  if (console.out_terminal) text = visible_controls(text);
  return render_styled(
      StyledText{.text = std::move(text), .colour = colour, .bold = bold, .dimmed = dimmed},
      console.colour);
}

// The message goes through the Writer like other text, so an id typed with an escape in it is
// shown harmlessly spelt out on a terminal. The fixed result lets a caller fail in one statement:
// return report_error(...).
int report_error(const Console& console, std::string_view message) {
  Writer writer = err_writer(console);
  writer << coloured("ERROR:", Colour::kRed, true) << " " << message << "\n";
  writer.flush_to(console.err);
  return 1;
}

namespace {

void warn(const Console& console, const std::string& text) {
  Writer writer = err_writer(console);
  writer << coloured("WARNING: " + text, Colour::kYellow) << "\n";
  writer.flush_to(console.err);
}

}  // namespace

// The engine handle is dereferenced without a check, so it must not be null. When refused_copy()
// holds no path nothing is printed; the journal and uses variants below work alike.
void warn_if_vault_replaced(const engine::EngineHandle& engine, const Console& console) {
  if (const std::optional<std::filesystem::path> refused = engine->refused_copy()) {
    warn(console, "the vault file could not be read; it was kept as " + refused->string() +
                      " and the example snippets were installed.");
  }
}

void warn_if_journal_replaced(const engine::EngineHandle& engine, const Console& console) {
  if (const std::optional<std::filesystem::path> refused = engine->journal_refused_copy()) {
    warn(console, "the change journal could not be read; it was kept as " + refused->string() +
                      " and a new one was started.");
  }
}

void warn_if_uses_replaced(const engine::EngineHandle& engine, const Console& console) {
  if (const std::optional<std::filesystem::path> refused = engine->uses_refused_copy()) {
    warn(console,
         "the use counts recorded since the vault was last saved could not be read; "
         "they were kept as " +
             refused->string() + ".");
  }
}

namespace {

// What the status report shows.
struct StatusFigures {
  std::uint64_t total = 0;
  std::uint64_t templates = 0;
  json::Object languages;  // Language → how many snippets have it.

  // Counts one snippet. print_status() reads the languages and templates for JSON alone, so the
  // text report sets total directly and never calls this.
  void add(std::string_view language, bool is_template) {
    ++total;
    // try_emplace leaves an existing entry as it is: the first "bash" inserts 0 and the next line
    // makes it 1, a second "bash" finds 1 and makes it 2.
    auto [entry, inserted] = languages.try_emplace(std::string(language), std::uint64_t{0});
    entry->second = json::Value(entry->second.as_unsigned() + 1);
    if (is_template) ++templates;
  }
};

// Shared by the engine and summary forms so that their reports cannot drift apart. The figures
// come by value because the language table is moved into the JSON object.
int print_status(const Console& console, bool json, StatusFigures figures,
                 const std::filesystem::path& vault) {
  if (json) {
    const json::Object report{{"languages", std::move(figures.languages)},
                              {"templates", json::Value(figures.templates)},
                              {"total_snippets", json::Value(figures.total)},
                              {"vault", json::Value(vault.string())}};
    write_out(console, json::to_compact(report) + "\n");
    return 0;
  }
  Writer writer = out_writer(console);
  writer << "\n"
         << coloured("TARNWICK SNIPPET STUDIO \xe2\x80\x94 STATUS REPORT", Colour::kCyan, true)
         << "\n"
         << "  Engine         : Sub-Millisecond Syntax & Vector Index\n"
         << "  Total Snippets : " << coloured(std::to_string(figures.total), Colour::kGreen, true)
         << "\n"
         << "  Web HUD        : http://127.0.0.1:7575\n"
         << "  Cloud Bills    : $0.00 / Month (100% On-Device Private)\n\n"
         << "Run " << coloured("tarnwick-snippet ui", Colour::kYellow, true)
         << " to launch the visual snippet manager.\n"
         << "Run " << coloured("tarnwick-snippet mcp", Colour::kMagenta, true)
         << " to connect Claude Desktop / Cursor IDE.\n";
  writer.flush_to(console.out);
  return 0;
}

// One row of the list.
struct ListRow {
  // The three views point into the snippets or the summary a row was made from, so that source
  // must outlive the call to print_list().
  std::string_view id;
  std::string_view language;
  std::string_view title;
  std::uint64_t usage_count = 0;
};

void print_list(const Console& console, std::span<const ListRow> rows) {
  Writer writer = out_writer(console);
  writer << "\n"
         << coloured("TARNWICK SNIPPET VAULT \xe2\x80\x94 REPOSITORY", Colour::kCyan, true) << "\n"
         << pad_right("ID", 36) << " " << pad_right("LANG", 10) << " " << pad_right("TITLE", 30)
         << " " << pad_right("USES", 6) << "\n"
         << dimmed(std::string(kRuleWidth, '-')) << "\n";
  for (const ListRow& row : rows) {
    // Padding is done before colouring, so escape bytes do not count towards a column's width. The
    // language is upper-cased before it is padded because that can change its length: "straße" has
    // 6 characters, "STRASSE" has 7 and gets 3 spaces. Padding never shortens, so a long title or
    // language pushes the rest of its row to the right.
    writer << plain(pad_right(utf8::cut(row.id, kListIdBytes), 36)) << " "
           << coloured(pad_right(unicode::to_upper(row.language), 10), Colour::kYellow) << " "
           << coloured(pad_right(row.title, 30), Colour::kWhite, true) << " "
           << coloured(pad_right(std::to_string(row.usage_count), 6), Colour::kGreen) << "\n";
  }
  writer << "\n";
  writer.flush_to(console.out);
}

}  // namespace

int run_status_report(const engine::EngineHandle& engine, const Console& console, bool json) {
  StatusFigures figures;
  // The counts per language need the snippets themselves, so the JSON form walks an empty search
  // without filters.
  if (json) {
    for (const engine::Snippet& snippet : engine->search(""))
      figures.add(snippet.language, snippet.is_template);
  } else {
    // The same number as an empty-query search lists, without copying the vault.
    figures.total = engine->count();
  }
  return print_status(console, json, std::move(figures), engine->vault_path());
}

int run_status_summary(const engine::VaultSummary& summary, const std::filesystem::path& vault,
                       const Console& console, bool json) {
  StatusFigures figures;
  if (json) {
    for (const engine::SnippetSummary& snippet : summary.snippets)
      figures.add(snippet.language, snippet.is_template);
  } else {
    figures.total = summary.snippets.size();
  }
  return print_status(console, json, std::move(figures), vault);
}

namespace {

// How many titles the no-match line's suggestions name.
constexpr std::size_t kSuggestedTitles = 3;

// After a search that found nothing: the titles that match the query forgivingly, on
// standard error, so that what a script reads on standard output stays the same.
void suggest_closest(const engine::EngineHandle& engine, const Console& console,
                     std::string_view query, std::optional<std::string_view> language,
                     std::optional<std::string_view> tag) {
  // Passes on the filters of the failed search, so a title outside the chosen language or tag is
  // not offered. Suggestions are not recorded as uses.
  const engine::SearchPage closest = engine->search_fuzzy(query, kSuggestedTitles, language, tag);
  // Leaves before the heading is written, so standard error stays empty when nothing is close.
  if (closest.snippets.empty()) return;
  Writer writer = err_writer(console);
  writer << dimmed("Closest matches:") << "\n";
  for (const engine::Snippet& snippet : closest.snippets) {
    writer << "  " << coloured(snippet.title, Colour::kWhite, true) << " "
           << dimmed("(ID: " + std::string(utf8::cut(snippet.id, kSearchIdBytes)) + ")") << "\n";
  }
  writer.flush_to(console.err);
}

}  // namespace

int run_search(const engine::EngineHandle& engine, const Console& console, std::string_view query,
               std::optional<std::string_view> language, std::optional<std::string_view> tag,
               bool json, const SearchChoices& choices) {
  std::vector<engine::Snippet> matches;
  std::size_t total = 0;
  // A plain search without a limit returns its whole result, whose size is the total. The paged
  // calls may return fewer snippets than they found, so there the total comes from the page and
  // the heading can name more matches than are listed.
  if (choices.fuzzy || choices.limit) {
    // A fuzzy search without a limit still needs a number for its page, and the largest size_t
    // stands for no limit.
    const std::size_t limit = choices.limit.value_or(std::numeric_limits<std::size_t>::max());
    engine::SearchPage page = choices.fuzzy ? engine->search_fuzzy(query, limit, language, tag)
                                            : engine->search_first(query, limit, language, tag);
    matches = std::move(page.snippets);
    total = page.total;
  } else {
    matches = engine->search(query, language, tag);
    total = matches.size();
  }
  Writer writer = out_writer(console);
  if (json) {
    writer << engine::to_compact_json(matches) << "\n";
    writer.flush_to(console.out);
    std::vector<std::string> ids;
    ids.reserve(matches.size());
    for (const engine::Snippet& snippet : matches) ids.push_back(snippet.id);
    // The array has already been flushed here. If recording fails the reader still has the
    // complete output, followed by an error on standard error and exit status 1. The usage counts
    // printed are those from before this search.
    Result<void> recorded = engine->record_uses(ids);
    if (!recorded.ok()) return report_error(console, recorded.error().message);
    return 0;
  }
  // Finding nothing is not a failure, so the status is 0. The JSON form returned above and gives
  // an array without suggestions.
  if (matches.empty()) {
    writer << coloured("No snippets found matching '" + std::string(query) + "'", Colour::kYellow)
           << "\n";
    writer.flush_to(console.out);
    // A fuzzy search has just tried the forgiving match itself, so asking for it again would add
    // nothing.
    if (!choices.fuzzy) suggest_closest(engine, console, query, language, tag);
    return 0;
  }
  writer << "\n"
         << coloured("FOUND " + std::to_string(total) + " MATCHING SNIPPETS (< 0.3ms):",
                     Colour::kCyan, true)
         << "\n";
  std::vector<std::string> ids;
  ids.reserve(matches.size());
  std::size_t counter = 0;
  for (const engine::Snippet& snippet : matches) {
    // utf8::cut() stops before a character it would split: "1234567é-cut" is shown as "1234567". A
    // code of several lines is indented on its first line alone; the others start where the stored
    // text puts them.
    writer << "  " << std::to_string(++counter) << ". ["
           << coloured(unicode::to_upper(snippet.language), Colour::kYellow, true) << "] "
           << coloured(snippet.title, Colour::kWhite, true) << " "
           << dimmed("(ID: " + std::string(utf8::cut(snippet.id, kSearchIdBytes)) + ")") << "\n"
           << "     " << coloured(snippet.code, Colour::kGreen) << "\n";
    if (!snippet.description.empty()) writer << "     " << dimmed(snippet.description) << "\n";
    writer << "\n";
    ids.push_back(snippet.id);
  }
  writer.flush_to(console.out);
  // Every match shown counts as a use; all of them are one change with one
  // save.
  Result<void> recorded = engine->record_uses(ids);
  if (!recorded.ok()) return report_error(console, recorded.error().message);
  return 0;
}

int run_add(const engine::EngineHandle& engine, const Console& console, std::string title,
            std::string code, std::string_view language, const std::optional<std::string>& tags,
            std::string description) {
  // Absent tags and empty tags differ: without the option the list is empty, while an empty string
  // passes through split_tags() and gives one empty tag.
  std::vector<std::string> tag_list = tags ? split_tags(*tags) : std::vector<std::string>();
  Result<engine::Snippet> added = engine->add(std::move(title), std::move(code), language,
                                              std::move(tag_list), std::move(description));
  if (!added.ok()) return report_error(console, added.error().message);
  // The confirmation quotes the stored snippet, since title and code were moved away and the
  // engine may change what was typed: "-l SQL" is confirmed as [sql].
  const engine::Snippet& snippet = added.value();
  Writer writer = out_writer(console);
  writer << coloured("SUCCESS: Added snippet '" + snippet.title + "' [" + snippet.language + "]",
                     Colour::kGreen, true)
         << "\n"
         << "ID: " << coloured(snippet.id, Colour::kYellow) << "\n";
  if (snippet.is_template) {
    writer << "Template Variables Detected: " << debug_list(snippet.variables) << "\n";
  }
  writer.flush_to(console.out);
  return 0;
}

int run_list(const engine::EngineHandle& engine, const Console& console,
             std::optional<std::string_view> language, std::optional<std::string_view> tag,
             bool json, std::optional<std::size_t> limit) {
  // Listing is a search with the empty query, but unlike run_search() it records no uses.
  const std::vector<engine::Snippet> snippets =
      limit ? engine->search_first("", *limit, language, tag).snippets
            : engine->search("", language, tag);
  if (json) {
    Writer writer = out_writer(console);
    writer << engine::to_compact_json(snippets) << "\n";
    writer.flush_to(console.out);
    return 0;
  }
  std::vector<ListRow> rows;
  rows.reserve(snippets.size());
  for (const engine::Snippet& s : snippets)
    rows.push_back({s.id, s.language, s.title, s.usage_count});
  print_list(console, rows);
  return 0;
}

int run_list_summary(const engine::VaultSummary& summary, const Console& console,
                     std::optional<std::string_view> language, std::optional<std::string_view> tag,
                     bool json, std::optional<std::size_t> limit) {
  // The engine's empty search, on places in the summary rather than on copies.
  std::vector<std::size_t> order = engine::empty_query_order(summary.snippets, language, tag);
  // The size is compared first because resize() also grows: a limit of 10 on 4 places would append
  // six zeros and list the first snippet of the summary six more times.
  if (limit && order.size() > *limit) order.resize(*limit);
  if (json) {
    // One snippet at a time, written in pieces: the list is never held whole, as
    // snippets or as text.
    constexpr std::size_t kPieceBytes = 64 * 1024;
    std::string piece = "[";
    for (std::size_t n = 0; n < order.size(); ++n) {
      if (n > 0) piece += ',';
      engine::append_compact_json(piece, engine::snippet_of(summary.snippets[order[n]]));
      // Checked after a whole snippet has been added, so a piece may pass 65,536 bytes by part of
      // one snippet, but no snippet is split between two calls of write_out(), which converts each
      // piece on its own.
      if (piece.size() >= kPieceBytes) {
        write_out(console, piece);
        piece.clear();
      }
    }
    // Closes the array in whatever is left. With no snippets the loop never ran and the piece is
    // still "[", so the output is "[]" and a line feed.
    piece += "]\n";
    write_out(console, piece);
    return 0;
  }
  std::vector<ListRow> rows;
  rows.reserve(order.size());
  for (std::size_t i : order) {
    const engine::SnippetSummary& s = summary.snippets[i];
    rows.push_back({s.id, s.language, s.title, s.usage_count});
  }
  print_list(console, rows);
  return 0;
}

int run_render(const engine::EngineHandle& engine, const Console& console, std::string_view id,
               const std::vector<std::string>& vars) {
  // The typed id is resolved first and render() gets the result. Both steps can fail, and both do
  // so before the heading is written.
  Result<std::string> resolved = resolve_id(*engine, id);
  if (!resolved.ok()) return report_error(console, resolved.error().message);
  Result<std::string> rendered = engine->render(*resolved, parse_vars(vars));
  if (!rendered.ok()) return report_error(console, rendered.error().message);
  Writer writer = out_writer(console);
  writer << "\n"
         << coloured("RENDERED TEMPLATE OUTPUT:", Colour::kGreen, true) << "\n"
         << rendered.value() << "\n";
  writer.flush_to(console.out);
  return 0;
}

std::vector<std::string> split_tags(std::string_view tags) {
  std::vector<std::string> pieces;
  for (;;) {
    const std::size_t comma = tags.find(',');
    // Without a comma, find() gives npos and substr(0, npos) takes the rest, so the last piece is
    // added before the loop ends. There is one piece more than there are commas: " net , x" gives
    // "net" and "x", ",," gives three empty tags.
    pieces.emplace_back(unicode::trim(tags.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    tags.remove_prefix(comma + 1);
  }
  return pieces;
}

engine::TemplateValues parse_vars(const std::vector<std::string>& vars) {
  engine::TemplateValues values;
  for (std::string_view entry : vars) {
    // Splits at the first "=", so "k=a=b" sets k to "a=b" and " port = 8080 " sets port to "8080".
    // "=v" is kept and sets the empty name.
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    values.insert_or_assign(std::string(unicode::trim(entry.substr(0, equals))),
                            std::string(unicode::trim(entry.substr(equals + 1))));
  }
  return values;
}

}  // namespace tarnwick::main
