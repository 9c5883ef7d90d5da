#include "engine/journal.h"

#include <algorithm>
#include <utility>

#include "common/utf8.h"
#include "engine/vault_file.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace tarnwick::engine {

namespace {

// Entries past the bound that may pile up before the journal is rewritten: a rewrite per
// append would cost a copy of the whole journal each time.
constexpr std::size_t kTrimMargin = 1'000;

void append_snapshot(std::string& out, const std::optional<Snippet>& snapshot) {
  if (snapshot) {
    append_compact_json(out, *snapshot);
  } else {
    out += "null";
  }
}

Error line_error(std::size_t number, std::string_view why) {
  return Error{"line " + std::to_string(number) + ": " + std::string(why)};
}

// A snapshot member: null, or a snippet object under the vault's own rules.
Result<std::optional<Snippet>> decode_snapshot(const json::Value* member) {
  if (member == nullptr) return Error{"missing snapshot"};
  if (member->is_null()) return std::optional<Snippet>();
  if (!member->is_object()) return Error{"a snapshot is not an object"};
  Result<std::vector<Snippet>> decoded = decode_vault("[" + json::to_compact(*member) + "]");
  if (!decoded.ok()) return decoded.error();
  return std::optional<Snippet>(std::move(decoded->front()));
}

Result<JournalEntry> decode_line(std::string_view line) {
  Result<json::Value> parsed = json::parse(line);
  if (!parsed.ok()) return parsed.error();
  const json::Value& object = *parsed;
  if (!object.is_object()) return Error{"not an object"};
  JournalEntry entry;
  const json::Value* seq = object.find("seq");
  if (seq == nullptr || seq->kind() != json::Value::Kind::kUnsigned) return Error{"no seq"};
  entry.seq = seq->as_unsigned();
  for (auto [name, field] : {std::pair{"time", &entry.time}, std::pair{"source", &entry.source},
                             std::pair{"op", &entry.op}, std::pair{"id", &entry.id}}) {
    const std::string* text = object.find_string(name);
    if (text == nullptr) return Error{std::string("no ") + name};
    *field = *text;
  }
  if (const json::Value* undoes = object.find("undoes"); undoes != nullptr && !undoes->is_null()) {
    if (undoes->kind() != json::Value::Kind::kUnsigned) return Error{"undoes is not a seq"};
    entry.undoes = undoes->as_unsigned();
  }
  if (const json::Value* batch = object.find("batch"); batch != nullptr && !batch->is_null()) {
    if (batch->kind() != json::Value::Kind::kUnsigned) return Error{"batch is not a seq"};
    entry.batch = batch->as_unsigned();
  }
  if (const std::string* reason = object.find_string("reason")) entry.reason = *reason;
  if (const json::Value* place = object.find("place"); place != nullptr && !place->is_null()) {
    if (place->kind() != json::Value::Kind::kUnsigned) return Error{"place is not a number"};
    entry.place = place->as_unsigned();
  }
  Result<std::optional<Snippet>> before = decode_snapshot(object.find("before"));
  if (!before.ok()) return before.error();
  Result<std::optional<Snippet>> after = decode_snapshot(object.find("after"));
  if (!after.ok()) return after.error();
  entry.before = std::move(before.value());
  entry.after = std::move(after.value());
  return entry;
}

}  // namespace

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
  }
  return "console";
}

std::string encode_journal_line(const JournalEntry& entry) {
  std::string out = "{\"seq\":";
  out += std::to_string(entry.seq);
  out += ",\"time\":";
  json::append_string(out, entry.time);
  out += ",\"source\":";
  json::append_string(out, entry.source);
  out += ",\"op\":";
  json::append_string(out, entry.op);
  out += ",\"id\":";
  json::append_string(out, entry.id);
  out += ",\"undoes\":";
  if (entry.undoes) {
    out += std::to_string(*entry.undoes);
  } else {
    out += "null";
  }
  if (entry.batch) {
    // Only on entries of a batch, so that a change of one snippet reads as it always did.
    out += ",\"batch\":";
    out += std::to_string(*entry.batch);
  }
  if (entry.reason) {
    out += ",\"reason\":";
    json::append_string(out, *entry.reason);
  }
  if (entry.place) {
    out += ",\"place\":";
    out += std::to_string(*entry.place);
  }
  out += ",\"before\":";
  append_snapshot(out, entry.before);
  out += ",\"after\":";
  append_snapshot(out, entry.after);
  out += "}\n";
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
  Result<std::optional<platform::FileStamp>> stamp = platform::stamp(path_);
  if (!stamp.ok()) return stamp.error();
  if (!stamp->has_value()) {
    known_stamp_.reset();
    last_seq_ = 0;
    entries_ = 0;
    return std::vector<JournalEntry>();
  }
  Result<platform::OpenFile> file = platform::OpenFile::open(path_);
  if (!file.ok()) return file.error();
  Result<std::string> text = file->read_all();
  if (!text.ok()) return text.error();
  Result<std::vector<JournalEntry>> entries = decode_journal(*text);
  if (!entries.ok()) {
    // The history is lost to this program, the vault is not: keep the bytes aside and go on
    // with an empty journal.
    std::filesystem::path refused = path_;
    refused += ".refused-" + platform::utc_now_for_file_name();
    Result<void> moved = platform::rename_file(path_, refused);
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
  Result<std::optional<platform::FileStamp>> stamp = platform::stamp(path_);
  if (!stamp.ok()) return stamp.error();
  if (stamp->has_value() && known_stamp_ == **stamp) return {};
  known_stamp_.reset();
  last_seq_ = 0;
  entries_ = 0;
  if (!stamp->has_value()) return {};
  Result<platform::OpenFile> file = platform::OpenFile::open(path_);
  if (!file.ok()) return file.error();
  Result<std::string> text = file->read_all();
  if (!text.ok()) return text.error();
  // An append needs only the newest seq and the number of entries. The seqs run on by one
  // from the first line to the newest whole one, so those two lines tell both, without
  // decoding every snapshot in between; a journal that does not read so is read whole (and
  // set aside when it cannot be read). What follows the last line feed is a torn append.
  const std::string_view all = *text;
  const std::size_t end = all.rfind('\n');
  if (end != std::string_view::npos) {
    const std::string_view whole = all.substr(0, end);
    const std::size_t before = whole.rfind('\n');
    const std::string_view first_line = whole.substr(0, whole.find('\n'));
    const std::string_view last_line =
        before == std::string_view::npos ? whole : whole.substr(before + 1);
    if (!utf8::is_valid(first_line) || !utf8::is_valid(last_line)) return read_or_set_aside();
    Result<JournalEntry> first = decode_line(first_line);
    Result<JournalEntry> last = decode_line(last_line);
    if (!first.ok() || !last.ok() || last->seq < first->seq) return read_or_set_aside();
    last_seq_ = last->seq;
    entries_ = static_cast<std::size_t>(last->seq - first->seq + 1);
  }
  known_stamp_ = file->stamp();
  return {};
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
  const std::string now = platform::utc_now_rfc3339();
  const std::uint64_t first = last_seq_ + 1;
  for (JournalEntry& entry : entries) {
    entry.seq = ++last_seq_;
    entry.time = now;
    entry.batch = entries.size() > 1 ? std::optional<std::uint64_t>(first) : std::nullopt;
    text += encode_journal_line(entry);
  }
  Result<void> appended = platform::append_durably(path_, text);
  if (!appended.ok()) {
    last_seq_ -= entries.size();
    known_stamp_.reset();
    return appended;
  }
  entries_ += entries.size();
  Result<std::optional<platform::FileStamp>> stamp = platform::stamp(path_);
  known_stamp_ = stamp.ok() && stamp->has_value() ? **stamp : std::optional<platform::FileStamp>();
  if (entries_ <= std::max(kMaxEntries, kept_) + kTrimMargin) return {};

  // Keep the newest kMaxEntries, and the rest of a batch that they begin inside. A failed
  // trim loses nothing: the journal is only longer.
  Result<std::vector<JournalEntry>> all = read();
  if (!all.ok() || all->size() <= kMaxEntries) return {};
  std::size_t from = all->size() - kMaxEntries;
  while (from > 0 && (*all)[from].batch && (*all)[from].batch == (*all)[from - 1].batch) --from;
  kept_ = all->size() - from;
  if (from == 0) return {};
  std::string kept;
  for (std::size_t i = from; i < all->size(); ++i) kept += encode_journal_line((*all)[i]);
  Result<platform::FileStamp> written = platform::replace_file_durably(path_, kept);
  if (written.ok()) {
    known_stamp_ = *written;
    entries_ = kept_;
  }
  return {};
}

}  // namespace tarnwick::engine
