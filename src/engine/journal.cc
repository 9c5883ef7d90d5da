#include "engine/journal.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>

#include "common/utf8.h"
#include "engine/vault_file.h"
#include "json/reader.h"
#include "json/record.h"

namespace tarnwick::engine {

namespace {

// Entries past the bound that may pile up before the journal is rewritten: a rewrite per
// append would cost a copy of the whole journal each time.
constexpr std::size_t kTrimMargin = 1'000;

// A journal line as the record layer reads and writes it: the entry, with its snapshots as
// the texts that stand in the line (read under the vault's own rules).
struct JournalLine : JournalEntry {
  json::RawValue before_text;
  json::RawValue after_text;
};

// The members of a line in the order they are written. "undoes" is null on an entry that
// is not an undo; "batch" is left out of a change of one snippet, so that such a change reads
// as it always did, and "reason" and "place" of the entries that have none.
constexpr json::FieldType<JournalLine> kJournalFields[] = {
    {"seq", &JournalLine::seq},
    {"time", &JournalLine::time},
    {"source", &JournalLine::source},
    {"op", &JournalLine::op},
    {"id", &JournalLine::id},
    {"undoes", &JournalLine::undoes, json::Absent::kNull},
    {"batch", &JournalLine::batch},
    {"reason", &JournalLine::reason},
    {"place", &JournalLine::place},
    {"before", &JournalLine::before_text},
    {"after", &JournalLine::after_text},
};

constexpr json::RecordType<JournalLine> kJournalRecord{"JournalEntry", kJournalFields, false};

void append_snapshot(std::string& out, const std::optional<Snippet>& snapshot) {
  if (snapshot) {
    append_compact_json(out, *snapshot);
  } else {
    out += "null";
  }
}

// Calls `each(line_member, entry_member)` for each member the table names but the
// snapshots: the line's member, and the pointer to the same member of an entry.
template <typename Each>
void for_each_head_member(JournalLine& line, Each&& each) {
  for (const json::FieldType<JournalLine>& field : kJournalFields) {
    std::visit(
        [&](auto member) {
          using Member = std::remove_cvref_t<decltype(line.*member)>;
          if constexpr (!std::is_same_v<Member, json::RawValue>) {
            each(line.*member, static_cast<Member JournalEntry::*>(member));
          }
        },
        field.member);
  }
}

// Appends the line whose members `line` holds and whose snapshots `entry` holds, with its
// line feed; the snapshots are encoded into `scratch` and written from there.
void append_line(std::string& out, JournalLine& line, const JournalEntry& entry,
                 std::string& scratch) {
  scratch.clear();
  append_snapshot(scratch, entry.before);
  const std::size_t split = scratch.size();
  append_snapshot(scratch, entry.after);
  line.before_text.text = std::string_view(scratch).substr(0, split);
  line.after_text.text = std::string_view(scratch).substr(split);
  json::append_compact_record<kJournalRecord>(out, line);
  out.push_back('\n');
}

Error line_error(std::size_t number, std::string_view why) {
  return Error{"line " + std::to_string(number) + ": " + std::string(why)};
}

// A snapshot member: null, or a snippet object under the vault's own rules.
Result<std::optional<Snippet>> decode_snapshot(std::string_view text) {
  if (text == "null") return std::optional<Snippet>();
  if (!text.starts_with('{')) return Error{"a snapshot is not an object"};
  std::string array;
  array.reserve(text.size() + 2);
  array.append("[").append(text).append("]");
  Result<std::vector<Snippet>> decoded = decode_vault(array);
  if (!decoded.ok()) return decoded.error();
  return std::optional<Snippet>(std::move(decoded->front()));
}

Result<JournalEntry> decode_line(std::string_view line) {
  // A line that holds some other value is told apart from one that is damaged.
  const std::size_t start = line.find_first_not_of(" \t\r\n");
  if (start != std::string_view::npos && line[start] != '{' &&
      json::parse(line.substr(start)).ok()) {
    return Error{"not an object"};
  }
  Result<JournalLine> read = json::decode_record(line, kJournalRecord);
  if (!read.ok()) return read.error();
  Result<std::optional<Snippet>> before = decode_snapshot(read->before_text.text);
  if (!before.ok()) return before.error();
  Result<std::optional<Snippet>> after = decode_snapshot(read->after_text.text);
  if (!after.ok()) return after.error();
  JournalEntry entry = std::move(static_cast<JournalEntry&>(*read));
  entry.before = std::move(before.value());
  entry.after = std::move(after.value());
  return entry;
}

// The whole lines of a journal file, newest first, read a block at a time from its end.
// What follows the last line feed is a torn append and is left out.
class BackLines {
 public:
  BackLines(platform::Env& env, const platform::OpenFile& file, std::uint64_t size)
      : env_(env), file_(file), pos_(size) {}

  /// The next older line without its line feed, valid until the next call; nothing at the
  /// start of the file.
  Result<std::optional<std::string_view>> previous() {
    if (!tail_skipped_) {
      for (;;) {
        const std::size_t lf = std::string_view(buffer_).substr(0, end_).rfind('\n');
        if (lf != std::string_view::npos) {
          end_ = lf + 1;
          break;
        }
        if (pos_ == 0) {
          end_ = 0;
          break;
        }
        if (Result<void> grown = grow(); !grown.ok()) return grown.error();
      }
      tail_skipped_ = true;
    }
    for (;;) {
      if (end_ == 0) return std::optional<std::string_view>();
      const std::string_view unread(buffer_.data(), end_ - 1);
      const std::size_t lf = unread.rfind('\n');
      if (lf != std::string_view::npos) {
        end_ = lf + 1;
        return std::optional<std::string_view>(unread.substr(lf + 1));
      }
      if (pos_ == 0) {
        end_ = 0;
        return std::optional<std::string_view>(unread);
      }
      if (Result<void> grown = grow(); !grown.ok()) return grown.error();
    }
  }

 private:
  static constexpr std::size_t kBlock = 64 * 1024;

  // Puts the block before the buffer in front of what is unread of it; a block as large
  // as the buffer, so a long line costs a few reads.
  Result<void> grow() {
    const auto more =
        static_cast<std::size_t>(std::min<std::uint64_t>(pos_, std::max(kBlock, buffer_.size())));
    Result<std::string> block = env_.read_range(file_, pos_ - more, more);
    if (!block.ok()) return block.error();
    if (block->size() != more) return Error{"the journal shrank while it was read"};
    block->append(buffer_, 0, end_);
    buffer_ = std::move(block.value());
    end_ += more;
    pos_ -= more;
    return {};
  }

  platform::Env& env_;
  const platform::OpenFile& file_;
  std::uint64_t pos_;   // The file offset of buffer_'s first byte.
  std::string buffer_;  // The bytes from pos_ on; those before end_ are not handed out yet.
  std::size_t end_ = 0;
  bool tail_skipped_ = false;
};

// A cursor over the start of a line as encode_journal_line writes it.
struct HeadCursor {
  std::string_view rest;

  bool literal(std::string_view text) {
    if (!rest.starts_with(text)) return false;
    rest.remove_prefix(text.size());
    return true;
  }
  std::optional<std::uint64_t> number() {
    std::size_t n = 0;
    std::uint64_t value = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
      const auto digit = static_cast<std::uint64_t>(rest[n] - '0');
      if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
      ++n;
    }
    if (n == 0 || (n > 1 && rest[0] == '0')) return std::nullopt;
    rest.remove_prefix(n);
    return value;
  }
  // A string without escapes or control characters.
  std::optional<std::string_view> plain_string() {
    if (!literal("\"")) return std::nullopt;
    std::size_t n = 0;
    while (n < rest.size() && rest[n] != '"') {
      if (rest[n] == '\\' || static_cast<unsigned char>(rest[n]) < 0x20) return std::nullopt;
      ++n;
    }
    if (n == rest.size()) return std::nullopt;
    const std::string_view text = rest.substr(0, n);
    rest.remove_prefix(n + 1);
    return text;
  }
};

// The head of a line, from its head when it has one, else from the line decoded whole.
Result<JournalLineHead> head_of(std::string_view line) {
  if (std::optional<JournalLineHead> head = read_journal_head(line)) return std::move(*head);
  Result<JournalEntry> entry = decode_journal_line(line);
  if (!entry.ok()) return entry.error();
  return JournalLineHead{.seq = entry->seq,
                         .op = std::move(entry->op),
                         .id = std::move(entry->id),
                         .undoes = entry->undoes,
                         .batch = entry->batch};
}

}  // namespace

Result<JournalEntry> decode_journal_line(std::string_view line) {
  if (!utf8::is_valid(line)) return Error{"not UTF-8"};
  return decode_line(line);
}

std::optional<JournalLineHead> read_journal_head(std::string_view line) {
  // The members before the snapshots, as the table writes them: each opened by its name
  // (the first by the brace), an optional one left out or null as its row says.
  HeadCursor at{line};
  JournalLine read;
  bool first = true;
  for (const json::FieldType<JournalLine>& field : kJournalFields) {
    std::string_view opening = field.member_text();
    opening.remove_suffix(1);  // The space of the pretty form.
    if (std::holds_alternative<json::RawValue JournalLine::*>(field.member)) {
      if (!at.rest.starts_with(opening)) return std::nullopt;
      break;
    }
    const bool leaves_out =
        field.absent == json::Absent::kLeftOut &&
        (std::holds_alternative<std::optional<std::uint64_t> JournalLine::*>(field.member) ||
         std::holds_alternative<std::optional<std::string> JournalLine::*>(field.member));
    if (first ? !(at.literal("{") && at.literal(opening.substr(1))) : !at.literal(opening)) {
      if (leaves_out) continue;
      return std::nullopt;
    }
    first = false;
    const bool read_ok = std::visit(
        [&](auto member) {
          using Member = std::remove_cvref_t<decltype(read.*member)>;
          auto plain = [&]() -> std::optional<std::string> {
            std::optional<std::string_view> text = at.plain_string();
            if (!text || !utf8::is_valid(*text)) return std::nullopt;
            return std::string(*text);
          };
          if constexpr (std::is_same_v<Member, std::uint64_t>) {
            std::optional<std::uint64_t> number = at.number();
            if (number) read.*member = *number;
            return number.has_value();
          } else if constexpr (std::is_same_v<Member, std::string>) {
            std::optional<std::string> text = plain();
            if (text) read.*member = std::move(*text);
            return text.has_value();
          } else if constexpr (std::is_same_v<Member, std::optional<std::uint64_t>>) {
            if (at.literal("null")) return true;
            read.*member = at.number();
            return (read.*member).has_value();
          } else if constexpr (std::is_same_v<Member, std::optional<std::string>>) {
            if (at.literal("null")) return true;
            read.*member = plain();
            return (read.*member).has_value();
          } else {
            return false;  // The line holds no other kind of member before its snapshots.
          }
        },
        field.member);
    if (!read_ok) return std::nullopt;
  }
  return JournalLineHead{.seq = read.seq,
                         .op = std::move(read.op),
                         .id = std::move(read.id),
                         .undoes = read.undoes,
                         .batch = read.batch};
}

std::size_t first_kept_entry(std::span<const JournalLineHead> heads, std::size_t max_entries) {
  if (heads.size() <= max_entries) return 0;
  std::size_t first = heads.size() - max_entries;
  // A batch is taken back whole, so it is kept whole.
  const std::optional<std::uint64_t> cut = heads[first].batch;
  while (cut && first > 0 && heads[first - 1].batch == cut) --first;
  return first;
}

std::string_view source_name(ChangeSource source) {
  switch (source) {
    case ChangeSource::kConsole:
      return "console";
    case ChangeSource::kHud:
      return "hud";
    case ChangeSource::kMcp:
      return "mcp";
    case ChangeSource::kImport:
      return "import";
    case ChangeSource::kSync:
      return "sync";
    case ChangeSource::kMcpHttp:
      return "mcp-http";
  }
  return "console";
}

std::string encode_journal_line(const JournalEntry& entry) {
  JournalLine line;
  for_each_head_member(line, [&](auto& to, auto from) { to = entry.*from; });
  std::string out;
  std::string scratch;
  append_line(out, line, entry, scratch);
  return out;
}

Result<std::vector<JournalEntry>> decode_journal(std::string_view text) {
  std::vector<JournalEntry> entries;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t lf = text.find('\n');
    // A crash during an append leaves the last line without its line feed.
    if (lf == std::string_view::npos) break;
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf + 1);
    if (!utf8::is_valid(line)) return line_error(number, "not UTF-8");
    Result<JournalEntry> entry = decode_line(line);
    if (!entry.ok()) return line_error(number, entry.error().message);
    if (!entries.empty() && entry->seq <= entries.back().seq) {
      return line_error(number, "seq " + std::to_string(entry->seq) + " does not follow " +
                                    std::to_string(entries.back().seq));
    }
    entries.push_back(std::move(entry.value()));
  }
  return entries;
}

Result<std::vector<JournalEntry>> Journal::read() {
  Result<std::optional<platform::FileStamp>> stamp = env_.stamp(path_);
  if (!stamp.ok()) return stamp.error();
  if (!stamp->has_value()) {
    known_stamp_.reset();
    last_seq_ = 0;
    entries_ = 0;
    return std::vector<JournalEntry>();
  }
  Result<platform::OpenFile> file = env_.open(path_);
  if (!file.ok()) return file.error();
  Result<std::string> text = env_.read_all(*file);
  if (!text.ok()) return text.error();
  Result<std::vector<JournalEntry>> entries = decode_journal(*text);
  if (!entries.ok()) {
    // The history is lost to this program, the vault is not: keep the bytes aside and go on
    // with an empty journal.
    std::filesystem::path refused = path_;
    refused += ".refused-" + env_.utc_now_for_file_name();
    Result<void> moved = env_.rename_file(path_, refused);
    if (!moved.ok()) return moved.error();
    refused_copy_ = refused;
    known_stamp_.reset();
    last_seq_ = 0;
    entries_ = 0;
    return std::vector<JournalEntry>();
  }
  known_stamp_ = file->stamp();
  last_seq_ = entries->empty() ? 0 : entries->back().seq;
  entries_ = entries->size();
  return entries;
}

Result<void> Journal::refresh_tail() {
  Result<std::optional<platform::FileStamp>> stamp = env_.stamp(path_);
  if (!stamp.ok()) return stamp.error();
  if (stamp->has_value() && known_stamp_ == **stamp) return {};
  known_stamp_.reset();
  last_seq_ = 0;
  entries_ = 0;
  if (!stamp->has_value()) return {};
  Result<platform::OpenFile> file = env_.open(path_);
  if (!file.ok()) return file.error();
  Result<std::uint64_t> size = env_.size(*file);
  if (!size.ok()) return size.error();
  // An append needs only the newest seq and the number of entries. The seqs run on by one
  // from the first line to the newest whole one, so those two lines tell both, read from
  // the two ends of the file; a journal that does not read so is read whole (and set aside
  // when it cannot be read).
  BackLines lines(env_, *file, *size);
  Result<std::optional<std::string_view>> newest = lines.previous();
  if (!newest.ok()) return newest.error();
  if (newest->has_value()) {
    Result<JournalLineHead> last = head_of(**newest);
    if (!last.ok()) return read_or_set_aside();
    // The first line: read on from the start until its line feed.
    std::string start;
    std::size_t lf = std::string::npos;
    for (std::size_t block = 4096; lf == std::string::npos; block *= 4) {
      Result<std::string> read = env_.read_range(*file, 0, block);
      if (!read.ok()) return read.error();
      lf = read->find('\n');
      if (lf == std::string::npos && read->size() < block) return read_or_set_aside();
      start = std::move(read.value());
    }
    Result<JournalLineHead> first = head_of(std::string_view(start).substr(0, lf));
    if (!first.ok() || last->seq < first->seq) return read_or_set_aside();
    last_seq_ = last->seq;
    entries_ = static_cast<std::size_t>(last->seq - first->seq + 1);
  }
  known_stamp_ = file->stamp();
  return {};
}

Result<std::vector<JournalEntry>> Journal::newest(std::size_t limit,
                                                  std::optional<std::string_view> id) {
  std::vector<JournalEntry> found;
  if (limit == 0) return found;
  Result<std::optional<platform::FileStamp>> stamp = env_.stamp(path_);
  if (!stamp.ok()) return stamp.error();
  if (!stamp->has_value()) return found;
  Result<platform::OpenFile> file = env_.open(path_);
  if (!file.ok()) return file.error();
  Result<std::uint64_t> size = env_.size(*file);
  if (!size.ok()) return size.error();
  BackLines lines(env_, *file, *size);
  bool readable = true;
  while (readable && found.size() < limit) {
    Result<std::optional<std::string_view>> line = lines.previous();
    if (!line.ok()) return line.error();
    if (!line->has_value()) break;
    // Skipped by their heads where they tell: an installation of the examples, or an entry
    // of another snippet.
    std::optional<JournalLineHead> head = read_journal_head(**line);
    if (head && (head->is(JournalOp::kSeed) || (id && head->id != *id))) continue;
    Result<JournalEntry> entry = decode_journal_line(**line);
    if (!entry.ok() || (!found.empty() && entry->seq >= found.back().seq)) {
      readable = false;
      break;
    }
    if (!entry->is(JournalOp::kSeed) && (!id || entry->id == *id))
      found.push_back(std::move(entry.value()));
  }
  if (readable) return found;
  // A line that cannot be read: the journal is read whole, and set aside when it is
  // refused.
  Result<std::vector<JournalEntry>> all = read();
  if (!all.ok()) return all.error();
  found.clear();
  for (auto it = all->rbegin(); it != all->rend() && found.size() < limit; ++it) {
    if (!it->is(JournalOp::kSeed) && (!id || it->id == *id)) found.push_back(std::move(*it));
  }
  return found;
}

Result<std::optional<JournalEntry>> Journal::last() {
  Result<std::optional<platform::FileStamp>> stamp = env_.stamp(path_);
  if (!stamp.ok()) return stamp.error();
  if (!stamp->has_value()) return std::optional<JournalEntry>();
  Result<platform::OpenFile> file = env_.open(path_);
  if (!file.ok()) return file.error();
  Result<std::uint64_t> size = env_.size(*file);
  if (!size.ok()) return size.error();
  BackLines lines(env_, *file, *size);
  Result<std::optional<std::string_view>> line = lines.previous();
  if (!line.ok()) return line.error();
  if (!line->has_value()) return std::optional<JournalEntry>();
  Result<JournalEntry> entry = decode_journal_line(**line);
  if (entry.ok()) return std::optional<JournalEntry>(std::move(entry.value()));
  // A line that cannot be read: the journal is read whole, and set aside when it is
  // refused.
  Result<std::vector<JournalEntry>> all = read();
  if (!all.ok()) return all.error();
  if (all->empty()) return std::optional<JournalEntry>();
  return std::optional<JournalEntry>(std::move(all->back()));
}

Result<std::vector<std::string>> Journal::ids() {
  std::vector<std::string> ids;
  Result<std::optional<platform::FileStamp>> stamp = env_.stamp(path_);
  if (!stamp.ok()) return stamp.error();
  if (!stamp->has_value()) return ids;
  Result<platform::OpenFile> file = env_.open(path_);
  if (!file.ok()) return file.error();
  Result<std::string> text = env_.read_all(*file);
  if (!text.ok()) return text.error();
  std::string_view rest = *text;
  for (std::size_t lf = rest.find('\n'); lf != std::string_view::npos; lf = rest.find('\n')) {
    Result<JournalLineHead> head = head_of(rest.substr(0, lf));
    if (!head.ok()) {
      Result<std::vector<JournalEntry>> all = read();
      if (!all.ok()) return all.error();
      ids.clear();
      for (JournalEntry& entry : *all) {
        if (!entry.is(JournalOp::kSeed)) ids.push_back(std::move(entry.id));
      }
      return ids;
    }
    if (!head->is(JournalOp::kSeed)) ids.push_back(std::move(head->id));
    rest.remove_prefix(lf + 1);
  }
  return ids;
}

Result<std::vector<JournalEntry>> Journal::open_change() {
  std::vector<JournalEntry> open;
  Result<std::optional<platform::FileStamp>> stamp = env_.stamp(path_);
  if (!stamp.ok()) return stamp.error();
  if (!stamp->has_value()) return open;
  Result<platform::OpenFile> file = env_.open(path_);
  if (!file.ok()) return file.error();
  Result<std::uint64_t> size = env_.size(*file);
  if (!size.ok()) return size.error();
  BackLines lines(env_, *file, *size);
  // An undo is newer than what it takes back, so reading from the end meets it first.
  std::unordered_set<std::uint64_t> taken_back;
  std::optional<std::uint64_t> newer_seq;
  bool found = false;
  std::optional<std::uint64_t> batch;
  bool readable = true;
  for (;;) {
    Result<std::optional<std::string_view>> line = lines.previous();
    if (!line.ok()) return line.error();
    if (!line->has_value()) break;
    Result<JournalLineHead> head = head_of(**line);
    if (!head.ok() || (newer_seq && head->seq >= *newer_seq)) {
      readable = false;
      break;
    }
    newer_seq = head->seq;
    if (found && (!batch || head->batch != batch)) break;
    const bool is_open = !head->is(JournalOp::kUndo) && !taken_back.contains(head->seq);
    if (!found && head->is(JournalOp::kUndo) && head->undoes) taken_back.insert(*head->undoes);
    if (!is_open) continue;
    Result<JournalEntry> entry = decode_journal_line(**line);
    if (!entry.ok()) {
      readable = false;
      break;
    }
    if (!found) batch = entry->batch;
    found = true;
    open.push_back(std::move(entry.value()));
  }
  if (readable) return open;
  // A line that cannot be read: the journal is read whole, and set aside when it is
  // refused.
  Result<std::vector<JournalEntry>> all = read();
  if (!all.ok()) return all.error();
  open.clear();
  taken_back.clear();
  for (const JournalEntry& entry : *all) {
    if (entry.is(JournalOp::kUndo) && entry.undoes) taken_back.insert(*entry.undoes);
  }
  auto is_open = [&](const JournalEntry& e) {
    return !e.is(JournalOp::kUndo) && !taken_back.contains(e.seq);
  };
  auto newest = std::find_if(all->rbegin(), all->rend(), is_open);
  for (auto it = newest; it != all->rend(); ++it) {
    if (it != newest && (!newest->batch || it->batch != newest->batch)) break;
    if (is_open(*it)) open.push_back(std::move(*it));
  }
  return open;
}

Result<void> Journal::read_or_set_aside() {
  Result<std::vector<JournalEntry>> entries = read();
  if (!entries.ok()) return entries.error();
  return {};
}

Result<void> Journal::append(std::span<JournalEntry> entries) {
  if (entries.empty()) return {};
  Result<void> known = refresh_tail();
  if (!known.ok()) return known;
  std::string text;
  std::string scratch;
  const std::string now = env_.utc_now_rfc3339();
  const std::uint64_t first = last_seq_ + 1;
  for (JournalEntry& entry : entries) {
    entry.seq = ++last_seq_;
    entry.time = now;
    entry.batch = entries.size() > 1 ? std::optional<std::uint64_t>(first) : std::nullopt;
    // The members go to the line and back rather than being copied.
    JournalLine line;
    auto swap = [&](auto& in_line, auto from) { std::swap(in_line, entry.*from); };
    for_each_head_member(line, swap);
    append_line(text, line, entry, scratch);
    for_each_head_member(line, swap);
  }
  Result<void> appended = env_.append_durably(path_, text);
  if (!appended.ok()) {
    last_seq_ -= entries.size();
    known_stamp_.reset();
    return appended;
  }
  entries_ += entries.size();
  Result<std::optional<platform::FileStamp>> stamp = env_.stamp(path_);
  known_stamp_ = stamp.ok() && stamp->has_value() ? **stamp : std::optional<platform::FileStamp>();
  if (entries_ <= std::max(kMaxEntries, kept_) + kTrimMargin) return {};

  trim();
  return {};
}

void Journal::trim() {
  Result<platform::OpenFile> file = env_.open(path_);
  if (!file.ok()) return;
  Result<std::string> text = env_.read_all(*file);
  if (!text.ok()) return;
  // The lines are kept as they are: only their heads are read.
  std::vector<JournalLineHead> heads;
  std::vector<std::size_t> starts;
  std::string_view all = *text;
  for (std::size_t at = 0, lf = all.find('\n'); lf != std::string_view::npos;
       at = lf + 1, lf = all.find('\n', at)) {
    Result<JournalLineHead> head = head_of(all.substr(at, lf - at));
    if (!head.ok()) return;  // Read whole by the next read(), and set aside there.
    heads.push_back(std::move(head.value()));
    starts.push_back(at);
  }
  const std::size_t first = first_kept_entry(heads, kMaxEntries);
  // The next trim runs only past what this one keeps and the margin: a batch longer than
  // the bound is not read again at each append.
  kept_ = heads.size() - first;
  if (first == 0) return;
  const std::size_t whole = all.rfind('\n') + 1;
  Result<platform::FileStamp> written =
      env_.replace_file_durably(path_, all.substr(starts[first], whole - starts[first]));
  if (written.ok()) {
    known_stamp_ = *written;
    entries_ = heads.size() - first;
  }
}

}  // namespace tarnwick::engine
