// The change journal: "journal.jsonl" beside the vault, one compact JSON object per line for
// every change of a snippet (add, update, delete, restore, undo) and every installation of
// the examples (seed), with the snapshots before and after, so that any change can be taken back.
// Use counts are not journaled. The engine appends under the vault lock, after the change is saved,
// so the journal never names a change the vault does not hold. Not safe for concurrent use: the
// engine calls it with its write lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/env.h"
#include "common/platform.h"
#include "common/result.h"
#include "engine/snippet.h"

namespace tarnwick::engine {

/// Where a change came from.
enum class ChangeSource { kConsole, kHud, kMcp, kImport, kSync, kMcpHttp };

/// "console", "hud", "mcp", "import", "sync", "mcp-http".
std::string_view source_name(ChangeSource source);

/// What a journal entry records.
enum class JournalOp { kAdd, kUpdate, kDelete, kRestore, kUndo, kSeed };

/// Each op with the text the journal spells it with, in the order of JournalOp.
inline constexpr std::pair<JournalOp, std::string_view> kJournalOps[] = {
    {JournalOp::kAdd, "add"},       {JournalOp::kUpdate, "update"},
    {JournalOp::kDelete, "delete"}, {JournalOp::kRestore, "restore"},
    {JournalOp::kUndo, "undo"},     {JournalOp::kSeed, "seed"},
};

/// The text of `op`.
constexpr std::string_view op_name(JournalOp op) {
  return kJournalOps[static_cast<std::size_t>(op)].second;
}

static_assert([] {
  for (std::size_t i = 0; i < std::size(kJournalOps); ++i) {
    if (static_cast<std::size_t>(kJournalOps[i].first) != i) return false;
  }
  return true;
}());

/// The reasons of a "seed" entry: the vault file was not there and the data directory had
/// no history, it was not there although the journal was, or it could not be read.
inline constexpr std::string_view kSeedFirstStart = "first start";
inline constexpr std::string_view kSeedMissingFile = "missing file";
inline constexpr std::string_view kSeedRefusedFile = "refused file";

/// One line of the journal. Written with its members in this order.
struct JournalEntry {
  std::uint64_t seq = 0;  // 1 for the first entry, then one more for each.
  std::string time;       // UTC, RFC 3339.
  std::string source;     // A source_name().
  /// An op_name(), or the text of an op this version does not write (from a newer version's
  /// journal): shown as it stands, and taken back as any change of a snippet is.
  std::string op;
  std::string id;  // The snippet changed.
  /// For "undo": the seq of the entry it took back.
  std::optional<std::uint64_t> undoes;
  /// For a change of several snippets made at once (an import, a sync, the undo of either):
  /// the seq of its first entry, on each of its entries. Absent for a change of one snippet.
  std::optional<std::uint64_t> batch;
  /// For "seed" (the example snippets were installed): why, one of the kSeed reasons above.
  std::optional<std::string> reason;
  /// For "delete": the snippet's place in the vault before the change, from 0, so that an
  /// undo puts it back there.
  std::optional<std::uint64_t> place;
  std::optional<Snippet> before;  // Absent for a snippet that did not exist.
  std::optional<Snippet> after;   // Absent for a snippet that no longer exists.

  /// Whether the entry records `what`.
  bool is(JournalOp what) const { return op == op_name(what); }

  bool operator==(const JournalEntry&) const = default;
};

/// The line of `entry`, with its line feed.
std::string encode_journal_line(const JournalEntry& entry);

/// The entries of a journal text, oldest first. A last line without its line feed is an
/// append that a crash cut short and is left out; any other line that cannot be read
/// refuses the text, with the line's number in the error.
Result<std::vector<JournalEntry>> decode_journal(std::string_view text);

/// Decodes one line of a journal (without its line feed).
Result<JournalEntry> decode_journal_line(std::string_view line);

/// What the start of a journal line says, read without its snapshots.
struct JournalLineHead {
  std::uint64_t seq = 0;
  std::string op;
  std::string id;
  std::optional<std::uint64_t> undoes;
  std::optional<std::uint64_t> batch;

  bool is(JournalOp what) const { return op == op_name(what); }
};

/// The head of `line` when it is written as encode_journal_line writes it (its strings
/// without escapes, a "reason" and a "place" read past); nothing otherwise, and then the
/// line is to be decoded whole.
std::optional<JournalLineHead> read_journal_head(std::string_view line);

/// The cap of a journal: of the entries `heads`, oldest first, the index of the first one
/// a trim keeps. The newest `max_entries` are kept, and a batch that the bound would cut
/// is kept whole.
std::size_t first_kept_entry(std::span<const JournalLineHead> heads, std::size_t max_entries);

/// The journal file. Keeps the newest kMaxEntries entries (see first_kept_entry): past a
/// margin, the oldest are dropped by an atomic rewrite, never a part of a batch (a batch is
/// kept whole or dropped whole, so the journal may hold more).
class Journal {
 public:
  static constexpr std::size_t kMaxEntries = 10'000;

  /// The journal at `path`, read and written through `env`.
  explicit Journal(std::filesystem::path path, platform::Env& env = platform::real_env())
      : path_(std::move(path)), env_(env) {}

  const std::filesystem::path& path() const { return path_; }

  /// Every entry, oldest first; none when there is no journal. A journal that cannot be
  /// read is moved aside to "journal.jsonl.refused-<UTC time>" (see refused_copy()) and
  /// reads as empty: it never stops the vault. Fails only when the system fails.
  Result<std::vector<JournalEntry>> read();

  /// The newest `limit` entries of changes of snippets ("seed" records aside), newest
  /// first, of snippet `id` when given; read from the end of the file, decoding only what
  /// is returned.
  Result<std::vector<JournalEntry>> newest(std::size_t limit, std::optional<std::string_view> id);

  /// The newest entry, whatever its op; none when the journal is empty. Read from the end.
  Result<std::optional<JournalEntry>> last();

  /// The id of every entry of a change of a snippet ("seed" records aside), oldest first,
  /// without their snapshots.
  Result<std::vector<std::string>> ids();

  /// What an undo takes back: the newest entry not taken back yet (not an undo itself)
  /// with the entries of its batch not taken back yet, newest first; none when every
  /// change was taken back. A "seed" record is never taken back: when it is the newest
  /// open entry, it is the one returned, and the caller stops there. Read from the end of
  /// the file.
  Result<std::vector<JournalEntry>> open_change();

  /// Gives `entries` their seq numbers and time (and, when there are several, the batch of
  /// the first) and appends them durably.
  /// REQUIRES: the vault lock held.
  Result<void> append(std::span<JournalEntry> entries);

  /// Where read() or append() moved an unreadable journal, if they did.
  const std::optional<std::filesystem::path>& refused_copy() const { return refused_copy_; }

 private:
  /// The seq of the newest entry and the number of entries, from the file when it changed
  /// since this object last looked.
  Result<void> refresh_tail();

  /// read(), for what it leaves known of the file.
  Result<void> read_or_set_aside();

  /// Drops the oldest entries by the cap of first_kept_entry. A failed trim loses nothing.
  void trim();

  std::filesystem::path path_;
  platform::Env& env_;
  std::optional<std::filesystem::path> refused_copy_;
  // What this object knows of the file: its stamp when it last read or wrote it, the seq of
  // its newest entry and how many entries it holds.
  std::optional<platform::FileStamp> known_stamp_;
  std::uint64_t last_seq_ = 0;
  std::size_t entries_ = 0;
  // How many entries the last trim kept: a trim runs again only past this and the margin.
  std::size_t kept_ = 0;
};

}  // namespace tarnwick::engine
