/*
 * Turns journal entries into lines of text for a terminal, one per entry, with an optional
 * field-by-field diff under each. For every entry the time string is parsed to epoch seconds and
 * formatted in the local zone, falling back to the original string when a step fails. For a diff,
 * both snapshots are reduced to one string per field, and fields that differ are split into lines
 * and compared through a longest-common-subsequence table. No state is kept between calls.
 */
#include "main/history_view.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <optional>
#include <vector>

#include "main/styled_text.h"

namespace tarnwick::main {

namespace {

// Line diffs of texts longer than this many line pairs show every old line, then every new one.
constexpr std::size_t kMaxDiffCells = 250'000;

// Days from 1970-01-01 to a Gregorian date, negative before it. Years are counted from March, so a
// leap day falls at the end of its year and month lengths follow one formula. For 1970-01-01 the
// year becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so a negative year is shifted first: January of year 0 becomes
  // year -1, which must land in era -1 for yoe to stay within 0 to 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yoe = static_cast<unsigned>(year - era * 400);
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The digits of `text` from `at`, `count` of them, as a number; absent when they are not.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

// Seconds since the Unix epoch of an RFC 3339 time.
std::optional<std::int64_t> epoch_seconds(std::string_view text) {
  const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2),
             hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  // The digit checks must come first: a present second proves at least 19 characters, which makes
  // the separator reads by index valid.
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':' ||
      text[16] != ':' || *month < 1 || *month > 12 || *day < 1 || *day > 31) {
    return std::nullopt;
  }
  // A fraction of a second is skipped, not rounded, so 49.5 counts as 49.
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  }
  std::int64_t offset = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const auto hours = digits(text, at + 1, 2), minutes = digits(text, at + 4, 2);
    if (!hours || !minutes || at + 3 >= text.size() || text[at + 3] != ':') return std::nullopt;
    offset = (text[at] == '-' ? -1 : 1) * (*hours * 3600 + *minutes * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  // Local clock time minus its offset gives UTC: 01:00 at +02:00 is 23:00 of the day before.
  return days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second -
         offset;
}

// One field of a snippet as the diff shows it.
struct Field {
  std::string_view name;
  std::string before;
  std::string after;
};

std::string joined_tags(const std::vector<std::string>& tags) {
  std::string out;
  for (const std::string& tag : tags) out += (out.empty() ? "" : ", ") + tag;
  return out;
}

// The views point into the caller's text, which must outlive them. Empty text has no lines, while
// "a\n" has two, "a" and "", so gaining or losing a final newline shows up in a diff.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  if (text.empty()) return lines;
  for (;;) {
    const std::size_t feed = text.find('\n');
    lines.push_back(text.substr(0, feed));
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  return lines;
}

// The lines of a change from `before` to `after`, each marked: the longest run of lines
// both share kept in order, the rest removed and added.
std::string line_diff(const Console& console, std::string_view before, std::string_view after) {
  const std::vector<std::string_view> old_lines = lines_of(before);
  const std::vector<std::string_view> new_lines = lines_of(after);
  const std::size_t n = old_lines.size(), m = new_lines.size();
  auto removed = [&](std::string_view line) {
    return "      " + styled(console, "- " + std::string(line), Colour::kRed) + "\n";
  };
  auto added = [&](std::string_view line) {
    return "      " + styled(console, "+ " + std::string(line), Colour::kGreen) + "\n";
  };
  std::string out;
  // The extra row and column stand for the empty remainders. 499 lines against 499 make exactly
  // 250,000 cells and are still compared; one more line on either side is not.
  if ((n + 1) * (m + 1) > kMaxDiffCells) {
    for (std::string_view line : old_lines) out += removed(line);
    for (std::string_view line : new_lines) out += added(line);
    return out;
  }
  // common[i][j]: the longest shared run of old_lines[i..] and new_lines[j..].
  std::vector<std::uint32_t> common((n + 1) * (m + 1), 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return common[i * (m + 1) + j]; };
  // Filled from the end, because each cell reads its neighbours at i + 1 and j + 1; the last row
  // and column stay zero.
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      at(i, j) = old_lines[i] == new_lines[j] ? at(i + 1, j + 1) + 1
                                              : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  std::size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && old_lines[i] == new_lines[j]) {
      out += "        " + std::string(old_lines[i]) + "\n";
      ++i;
      ++j;
    } else if (i < n && (j == m || at(i + 1, j) >= at(i, j + 1))) {
      // A tie goes to removal, so a replaced line shows its old form first: "a\nb" to "a\nc" gives
      // a, then - b, then + c.
      out += removed(old_lines[i++]);
    } else {
      out += added(new_lines[j++]);
    }
  }
  return out;
}

std::string changed_fields(const Console& console, const engine::JournalEntry& entry) {
  auto field_of = [](const std::optional<engine::Snippet>& snippet, std::string_view name) {
    // A missing snapshot reads as empty fields, so an entry without a before shows additions
    // alone, and one without an after removals alone.
    if (!snippet) return std::string();
    if (name == "title") return snippet->title;
    if (name == "language") return snippet->language;
    if (name == "tags") return joined_tags(snippet->tags);
    if (name == "description") return snippet->description;
    return snippet->code;
  };
  std::string out;
  for (std::string_view name : {"title", "language", "tags", "description", "code"}) {
    const std::string before = field_of(entry.before, name);
    const std::string after = field_of(entry.after, name);
    if (before == after) continue;
    out += "    " + styled(console, std::string(name), Colour::kCyan) + "\n" +
           line_diff(console, before, after);
  }
  return out;
}

}  // namespace

std::string local_time_text(std::string_view rfc3339) {
  const std::optional<std::int64_t> seconds = epoch_seconds(rfc3339);
  if (!seconds) return std::string(rfc3339);
  const auto time = static_cast<std::time_t>(*seconds);
  std::tm local{};
#ifdef _WIN32
  // The two platforms take these arguments in opposite order and report success differently: zero
  // here, a non-null pointer in the other branch.
  if (localtime_s(&local, &time) != 0) return std::string(rfc3339);
#else
  if (localtime_r(&time, &local) == nullptr) return std::string(rfc3339);
#endif
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  // Zero means the result did not fit, and the buffer's contents are then unspecified.
  if (length == 0) return std::string(rfc3339);
  return std::string(text, length);
}

std::string history_lines(std::span<const engine::JournalEntry> entries, const Console& console,
                          bool diff) {
  std::string text;
  for (const engine::JournalEntry& entry : entries) {
    // The newer title wins, so a rename is listed under its new name; the older one serves when
    // there is no after.
    const std::string title = entry.after    ? entry.after->title
                              : entry.before ? entry.before->title
                                             : "";
    std::string seq = std::to_string(entry.seq);
    // Right-aligns to five columns, 42 becoming "   42"; longer numbers are kept whole and push
    // the rest of the line along.
    if (seq.size() < 5) seq.insert(0, 5 - seq.size(), ' ');
    text.append(seq).append("  ").append(local_time_text(entry.time)).append("  ");
    text.append(pad_right(entry.source, 7)).append(" ");
    // Padding comes before styling, so the width is measured on the bare word and not on any
    // colour codes.
    text.append(styled(console, pad_right(entry.op, 7), Colour::kYellow)).append(" ");
    text.append(shown(console, entry.id)).append("  ").append(shown(console, title)).append("\n");
    if (diff) text += changed_fields(console, entry);
  }
  return text;
}

}  // namespace tarnwick::main
