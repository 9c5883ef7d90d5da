#include "engine/snippet_engine.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/thread_annotations.h"
#include "common/unicode.h"
#include "engine/engine_impl.h"
#include "engine/engine_testing.h"
#include "engine/seed.h"
#include "engine/uses_file.h"
#include "engine/vault_file.h"

namespace tarnwick::engine {

namespace {

// A version-4 UUID in canonical lower-case form; fails when the random source
// fails.
Result<std::string> new_uuid() {
  std::array<std::byte, 16> raw{};
  Result<void> filled = platform::random_bytes(raw);
  if (!filled.ok()) {
    return Error{"could not retrieve random bytes for uuid: " + filled.error().message,
                 filled.error().kind};
  }
  raw[6] = (raw[6] & std::byte{0x0F}) | std::byte{0x40};
  raw[8] = (raw[8] & std::byte{0x3F}) | std::byte{0x80};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    auto b = std::to_integer<unsigned>(raw[i]);
    id.push_back(kDigits[b >> 4]);
    id.push_back(kDigits[b & 0xF]);
  }
  return id;
}

// Renames a refused vault (or uses) file so that nothing ever overwrites it.
Result<std::filesystem::path> move_aside(const std::filesystem::path& vault) {
  std::filesystem::path refused = vault;
  refused += ".refused-" + platform::utc_now_for_file_name();
  Result<void> renamed = platform::rename_file(vault, refused);
  if (!renamed.ok()) return renamed.error();
  return refused;
}

// The error of a step that failed, with what the engine was doing: "could not
// save the vault: <path>: <system text>".
Error failure(std::string_view doing, const Error& cause) {
  return Error{std::string(doing) + ": " + cause.message, cause.kind};
}

constexpr std::string_view kCouldNotRead = "could not read the vault";
constexpr std::string_view kCouldNotLock = "could not lock the vault";
constexpr std::string_view kCouldNotSave = "could not save the vault";
constexpr std::string_view kCouldNotMoveAside = "could not move the unreadable vault aside";
constexpr std::string_view kCouldNotMoveUsesAside = "could not move the unreadable uses file aside";

// Past this size the uses file is folded into the vault.
constexpr std::size_t kFoldUsesBytes = 64 * 1024;

constexpr std::string_view kCouldNotJournal = "could not write the journal";
constexpr std::string_view kCouldNotReadJournal = "could not read the journal";
constexpr const char* kJournalFile = "journal.jsonl";

// Whether `current` is what a journal entry left (`expected`), use counts aside:
// uses are not journaled.
bool same_but_uses(const Snippet* current, const std::optional<Snippet>& expected) {
  if (current == nullptr || !expected) return current == nullptr && !expected;
  Snippet counted = *expected;
  counted.usage_count = current->usage_count;
  return counted == *current;
}

// A journal entry for a change of snippet `id`; seq, time and source are given
// when it is appended.
JournalEntry change_entry(std::string op, std::string id, std::optional<Snippet> before,
                          std::optional<Snippet> after,
                          std::optional<std::uint64_t> undoes = std::nullopt) {
  JournalEntry entry;
  entry.op = std::move(op);
  entry.id = std::move(id);
  entry.undoes = undoes;
  entry.before = std::move(before);
  entry.after = std::move(after);
  return entry;
}

// The title a journal entry is known by.
std::string title_of(const JournalEntry& entry) {
  if (entry.after) return entry.after->title;
  if (entry.before) return entry.before->title;
  return "";
}

Error poisoned() {
  return Error{std::string(kPoisonedLock), ErrorKind::kDamaged};
}

// A refusal in the vault's present state.
Error conflict(std::string message) {
  return Error{std::move(message), ErrorKind::kConflict};
}

// A refusal because what was named is not there.
Error not_found(std::string message) {
  return Error{std::move(message), ErrorKind::kNotFound};
}

std::filesystem::path lock_path_for(const std::filesystem::path& vault) {
  std::filesystem::path lock = vault;
  lock += ".lock";
  return lock;
}

}  // namespace

SnippetEngine::Impl::Impl(std::filesystem::path vault)
    : vault_path(std::move(vault)),
      lock_path(lock_path_for(vault_path)),
      file_path(vault_path),
      journal(vault_path.parent_path() / kJournalFile),
      uses_path(uses_path_for(vault_path)) {}

std::vector<std::size_t> SnippetList::count_uses(std::span<const std::string> ids) {
  // A console search records every result it shows, possibly thousands, and a
  // server counts a few ids at a time for as long as it runs: past a few ids the
  // lookup is built, once until the list changes.
  constexpr std::size_t kFewIds = 4;
  if (!first_by_id_ready && ids.size() > kFewIds) {
    first_by_id.reserve(snippets.size());
    for (std::size_t i = 0; i < snippets.size(); ++i) first_by_id.try_emplace(snippets[i].id, i);
    first_by_id_ready = true;
  }
  auto find_first = [&](const std::string& id) -> Snippet* {
    if (first_by_id_ready) {
      auto found = first_by_id.find(id);
      return found == first_by_id.end() ? nullptr : &snippets[found->second];
    }
    for (Snippet& s : snippets) {
      if (s.id == id) return &s;
    }
    return nullptr;
  };
  std::vector<std::size_t> raised;
  for (const std::string& id : ids) {
    Snippet* s = find_first(id);
    // A count at its maximum stays there rather than wrapping to zero.
    if (s == nullptr || s->usage_count == std::numeric_limits<std::uint64_t>::max()) continue;
    ++s->usage_count;
    raised.push_back(static_cast<std::size_t>(s - snippets.data()));
  }
  return raised;
}

SnippetEngine::Impl::FileCheck SnippetEngine::Impl::check_vault(const std::filesystem::path& vault,
                                                                const platform::OpenFile* known) {
  FileCheck check;
  auto failed = [&](Error error) {
    check.state = FileCheck::kFailed;
    check.error = std::move(error);
    return std::move(check);
  };
  Result<std::optional<platform::FileStamp>> current = platform::stamp(vault);
  if (!current.ok()) return failed(current.error());
  if (!current->has_value()) {
    check.state = FileCheck::kMissing;
    return check;
  }
  if (known != nullptr && known->stamp() == **current) return check;
  // Contents are read through the descriptor whose stamp is recorded, so the
  // pair matches even when another process replaces the file meanwhile.
  Result<platform::OpenFile> opened = platform::OpenFile::open(vault);
  if (!opened.ok()) {
    // Gone between the two looks: another process's rename, or a deletion.
    Result<std::optional<platform::FileStamp>> again = platform::stamp(vault);
    if (again.ok() && !again->has_value()) {
      check.state = FileCheck::kMissing;
      return check;
    }
    return failed(opened.error());
  }
  check.stamp = opened->stamp();
  Result<platform::FileBytes> bytes = opened->read_bytes();
  if (!bytes.ok()) return failed(bytes.error());
  // Each snippet goes straight into the list, reserved once.
  check.snippets.reserve(max_snippets(bytes->size));
  Result<void> decoded = decode_vault_each(
      bytes->view(), [&](Snippet& snippet) { check.snippets.push_back(std::move(snippet)); });
  if (!decoded.ok()) {
    check.snippets.clear();
    check.state = FileCheck::kRefused;
    return check;
  }
  check.state = FileCheck::kLoaded;
  check.file = std::move(opened.value());
  return check;
}

SnippetEngine::Impl::FileCheck SnippetEngine::Impl::check_file(const std::filesystem::path& vault,
                                                               const platform::OpenFile* known,
                                                               const std::filesystem::path& uses,
                                                               std::size_t uses_from) {
  // A save writes the vault before it removes the uses it folded, and nothing
  // is read under the lock here when a read calls: uses that name another
  // version than the one read were folded into a newer vault, which is read
  // again, or were already folded into this one and count nothing.
  constexpr int kAttempts = 4;
  FileCheck check;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    check = check_vault(vault, known);
    if (check.state != FileCheck::kUnchanged && check.state != FileCheck::kLoaded) return check;
    const platform::FileStamp version =
        check.state == FileCheck::kLoaded ? check.file->stamp() : known->stamp();
    const std::size_t from = check.state == FileCheck::kLoaded ? 0 : uses_from;
    Result<platform::OpenFile> opened = platform::OpenFile::open(uses);
    if (!opened.ok()) {
      Result<std::optional<platform::FileStamp>> there = platform::stamp(uses);
      if (!there.ok() || there->has_value()) {
        check.state = FileCheck::kFailed;
        check.error = opened.error();
        return check;
      }
      if (from == 0) return check;  // No uses.
      known = nullptr;              // The uses the list holds are gone: read the vault again.
      continue;
    }
    Result<platform::FileBytes> bytes = opened->read_bytes();
    if (!bytes.ok()) {
      check.state = FileCheck::kFailed;
      check.error = bytes.error();
      return check;
    }
    check.uses = decode_uses(bytes->view(), version, from);
    check.uses_stamp = opened->stamp();
    if (check.uses.state == PendingUses::kRefused) return check;
    if (check.uses.other_version) {
      Result<std::optional<platform::FileStamp>> now = platform::stamp(vault);
      if (now.ok() && *now == version) return check;  // Already folded.
      known = nullptr;
      continue;
    }
    if (from > 0 && (check.uses.state != PendingUses::kPending || check.uses.end < from)) {
      known = nullptr;
      continue;
    }
    return check;
  }
  return check;
}

SnippetEngine::Impl::FileCheck SnippetEngine::Impl::check_known() {
  return check_file(file_path, known_file ? &*known_file : nullptr, uses_path, uses_applied);
}

void SnippetEngine::Impl::install(FileCheck& check) {
  if (check.state == FileCheck::kLoaded) {
    list.replace(std::move(check.snippets));
    encoded.clear();
    remember_file(std::move(check.file));
    uses_applied = 0;
    uses_current = false;
  } else if (check.state != FileCheck::kUnchanged) {
    remember_file(std::nullopt);
    uses_applied = 0;
    uses_current = false;
    uses_stamp.reset();
    return;
  }
  uses_stamp = check.uses_stamp;
  if (check.uses.state == PendingUses::kRefused) return;  // Moved aside under the lock.
  uses_current = check.uses.state == PendingUses::kPending;
  uses_applied = uses_current ? check.uses.end : 0;
  if (!check.uses.ids.empty()) forget_encoded(list.count_uses(check.uses.ids));
}

void SnippetEngine::Impl::remember_file(std::optional<platform::OpenFile> file) {
  known_stamp = file ? std::optional(file->stamp()) : std::nullopt;
  known_file = std::move(file);
}

Result<void> SnippetEngine::Impl::save_entries() {
  // encode_vault's text, from the pieces of the snippets that did not change since
  // the last save and new pieces for the others.
  std::string text;
  {
    ReaderLock lock(mu);
    const std::vector<Snippet>& snippets = list.snippets;
    if (encoded.size() > snippets.size()) encoded.clear();
    encoded.resize(snippets.size());
    std::size_t size = 4;
    for (std::size_t i = 0; i < snippets.size(); ++i) {
      if (encoded[i].empty()) append_pretty_json(encoded[i], snippets[i], 1);
      size += encoded[i].size() + 4;
    }
    if (snippets.empty()) {
      text = "[]";
    } else {
      text.reserve(size);
      text += "[\n";
      for (std::size_t i = 0; i < snippets.size(); ++i) {
        if (i > 0) text += ",\n";
        text += "  ";
        text += encoded[i];
      }
      text += "\n]";
    }
  }
  Result<platform::FileStamp> written = platform::replace_file_durably(file_path, text);
  if (!written.ok()) return written.error();
  // The uses are in the vault now. Should the removal not happen (a crash), the
  // file names the version before and counts nothing.
  platform::remove_file(uses_path);
  uses_applied = 0;
  uses_current = false;
  uses_to_fold = false;
  Result<platform::OpenFile> held = platform::OpenFile::open(file_path);
  std::optional<platform::OpenFile> replaced;
  {
    WriterLock lock(mu);
    uses_stamp.reset();
    // The replaced version's descriptor is closed after the lock is let go.
    replaced = std::move(known_file);
    if (held.ok() && held->stamp() == *written) {
      remember_file(std::move(held.value()));
    } else {
      remember_file(std::nullopt);  // The next look at the file reads it again.
    }
    refused_stamp.reset();
  }
  // The replaced version's descriptor closes here, outside the lock, and before
  // anything else is written: on a full disk its blocks are the room the journal's
  // append needs.
  replaced.reset();
  return {};
}

void SnippetEngine::Impl::take_back(const Rollback& rollback) {
  encoded.clear();
  WriterLock lock(mu);
  try {
    if (rollback) rollback(list);
    list.forget_ids();
  } catch (...) {
    // The list may be half restored, and out of step with its caches.
    damaged = true;
    throw;
  }
}

Result<std::optional<std::filesystem::path>> SnippetEngine::Impl::sync_locked() {
  FileCheck check = check_known();
  if (check.state == FileCheck::kFailed) return failure(kCouldNotRead, check.error);
  // A file that another process left refused is moved aside like one refused at
  // load, and this process's list (the last good state it knows) is written in
  // its place.
  std::optional<std::filesystem::path> moved;
  if (check.state == FileCheck::kRefused) {
    Result<std::filesystem::path> aside = move_aside(file_path);
    if (!aside.ok()) return failure(kCouldNotMoveAside, aside.error());
    moved = std::move(aside.value());
  }
  Result<void> uses_kept = keep_refused_uses(check);
  if (!uses_kept.ok()) {
    if (moved) (void)platform::rename_file(*moved, file_path);
    return uses_kept.error();
  }
  WriterLock lock(mu);
  install(check);
  return moved;
}

Result<std::optional<std::filesystem::path>> SnippetEngine::Impl::lock_and_sync(
    std::optional<platform::FileLock>& held) {
  {
    ReaderLock lock(mu);
    if (damaged) return poisoned();
  }
  // No change runs without the lock: another process could be writing.
  Result<platform::FileLock> file_lock = platform::FileLock::acquire(lock_path);
  if (!file_lock.ok()) return failure(kCouldNotLock, file_lock.error());
  held.emplace(std::move(file_lock.value()));
  return sync_locked();
}

Result<void> SnippetEngine::Impl::keep_refused_uses(FileCheck& check) {
  if (check.uses.state != PendingUses::kRefused) return {};
  Result<std::filesystem::path> aside = move_aside(uses_path);
  if (!aside.ok()) return failure(kCouldNotMoveUsesAside, aside.error());
  // Counted as no uses from here on, as a missing file would be.
  check.uses = PendingUses{};
  check.uses_stamp.reset();
  WriterLock lock(mu);
  uses_refused_copy = std::move(aside.value());
  return {};
}

template <typename Change>
Result<bool> SnippetEngine::Impl::mutate(Change&& change) {
  MutexLock write_lock(write_mu);
  std::optional<platform::FileLock> file_lock;
  Result<std::optional<std::filesystem::path>> synced = lock_and_sync(file_lock);
  if (!synced.ok()) return synced.error();
  return apply_locked(std::move(synced.value()), std::forward<Change>(change));
}

template <typename Change>
Result<bool> SnippetEngine::Impl::apply_locked(std::optional<std::filesystem::path> moved,
                                               Change&& change) {
  bool changed = false;
  Rollback rollback;
  JournalEntries entries;
  {
    WriterLock lock(mu);
    try {
      list.only_appended = false;
      changed = change(list, rollback, entries, journal);
      if (changed) {
        list.forget_ids();
        if (!list.only_appended) encoded.clear();
      }
      list.only_appended = false;
    } catch (...) {
      // The list may be half changed, and out of step with its caches.
      damaged = true;
      throw;
    }
  }
  if (!changed && !moved) return false;
  Result<void> saved = save_entries();
  if (!saved.ok()) {
    // The change was not stored, so it is not kept: a later save must not bring
    // it back. A refused file goes back where it was.
    take_back(rollback);
    if (moved) (void)platform::rename_file(*moved, file_path);
    return failure(kCouldNotSave, saved.error());
  }
  if (!entries.empty()) {
    for (JournalEntry& entry : entries) entry.source = std::string(source_name(source));
    Result<void> appended = journal.append(entries);
    if (!appended.ok()) {
      // A change that cannot be taken back is not kept either: the vault goes back
      // to what it was.
      take_back(rollback);
      Error error = failure(kCouldNotJournal, appended.error());
      Result<void> reverted = save_entries();
      if (!reverted.ok()) {
        error.message +=
            "; the change stays saved, and the vault could not be written "
            "back: " +
            reverted.error().message;
      }
      return error;
    }
  }
  if (moved) {
    WriterLock lock(mu);
    refused_copy = moved;
  }
  return changed;
}

// Reads do not take the inter-process lock: saves are atomic renames, so a read
// sees one whole version, and its uses are checked against it.
void SnippetEngine::Impl::refresh_for_read() {
  // A vanished file, or one that cannot be looked at now (no descriptor left,
  // say), changes nothing: the list is answered from memory.
  Result<std::optional<platform::FileStamp>> current = platform::stamp(file_path);
  if (!current.ok() || !current->has_value()) return;
  Result<std::optional<platform::FileStamp>> uses_now = platform::stamp(uses_path);
  if (!uses_now.ok()) return;
  {
    ReaderLock lock(mu);
    if ((known_stamp == **current || refused_stamp == **current) && uses_stamp == *uses_now) return;
  }
  // A mutation of this process is under way; it reloads the file itself.
  if (!write_mu.try_lock()) return;
  MutexLock write_lock(write_mu, std::adopt_lock);
  FileCheck check = check_known();
  if (check.state == FileCheck::kLoaded || check.state == FileCheck::kUnchanged) {
    WriterLock lock(mu);
    install(check);
    if (check.state == FileCheck::kLoaded) refused_stamp.reset();
  } else if (check.state == FileCheck::kRefused && check.stamp) {
    WriterLock lock(mu);
    refused_stamp = check.stamp;
  }
}

const Snippet* SnippetEngine::Impl::find_snippet(std::string_view id) const {
  for (const Snippet& snippet : list.snippets) {
    if (snippet.id == id) return &snippet;
  }
  return nullptr;
}

SnippetEngine::SnippetEngine(std::filesystem::path vault_path)
    : vault_path_(vault_path), impl_(std::make_unique<Impl>(std::move(vault_path))) {}

SnippetEngine::~SnippetEngine() = default;

Result<void> SnippetEngine::load() {
  Impl& impl = *impl_;
  MutexLock write_lock(impl.write_mu);
  Result<std::filesystem::path> resolved = platform::resolve_link(impl.vault_path);
  if (!resolved.ok()) return failure(kCouldNotRead, resolved.error());
  impl.file_path = std::move(resolved.value());
  Result<platform::FileLock> file_lock = platform::FileLock::acquire(impl.lock_path);
  if (!file_lock.ok()) return failure(kCouldNotLock, file_lock.error());
  // Temporaries are removed only under the lock: another process may be writing
  // its own.
  platform::remove_stale_temporaries(impl.file_path);
  using FileCheck = Impl::FileCheck;
  FileCheck check = impl.check_known();
  if (check.state == FileCheck::kFailed) return failure(kCouldNotRead, check.error);
  if (check.state == FileCheck::kLoaded && !check.snippets.empty()) {
    Result<void> uses_kept = impl.keep_refused_uses(check);
    if (!uses_kept.ok()) return uses_kept.error();
    WriterLock lock(impl.mu);
    impl.install(check);
    return {};
  }
  // Never overwrite a file that could not be read: move it aside first.
  std::optional<std::filesystem::path> moved;
  if (check.state == FileCheck::kRefused) {
    Result<std::filesystem::path> aside = move_aside(impl.file_path);
    if (!aside.ok()) return failure(kCouldNotMoveAside, aside.error());
    moved = std::move(aside.value());
  }
  std::vector<Snippet> seeds = seed_snippets();
  {
    impl.encoded.clear();
    WriterLock lock(impl.mu);
    impl.list.replace(std::move(seeds));
  }
  Result<void> saved = impl.save_entries();
  if (!saved.ok()) {
    if (moved) (void)platform::rename_file(*moved, impl.file_path);
    WriterLock lock(impl.mu);
    impl.list.replace({});
    return failure(kCouldNotSave, saved.error());
  }
  WriterLock lock(impl.mu);
  impl.refused_copy = moved;
  return {};
}

std::optional<std::filesystem::path> SnippetEngine::refused_copy() const {
  ReaderLock lock(impl_->mu);
  return impl_->refused_copy;
}

Result<Snippet> SnippetEngine::add(std::string title, std::string code, std::string_view language,
                                   std::vector<std::string> tags, std::string description) {
  Snippet snippet;
  snippet.variables = extract_variables(code);
  snippet.is_template = !snippet.variables.empty();
  snippet.created_at = platform::utc_now_rfc3339();
  snippet.updated_at = snippet.created_at;
  Result<std::string> id = new_uuid();  // Before any lock is taken.
  if (!id.ok()) return id.error();
  snippet.id = std::move(id.value());
  snippet.title = std::move(title);
  snippet.code = std::move(code);
  snippet.language = unicode::to_lower(language);
  snippet.tags = std::move(tags);
  snippet.description = std::move(description);
  snippet.usage_count = 0;
  Snippet added = snippet;
  Result<bool> done = impl_->mutate(
      [&](SnippetList& list, Impl::Rollback& rollback, Impl::JournalEntries& journal, Journal&) {
        journal.push_back(change_entry("add", snippet.id, std::nullopt, snippet));
        list.snippets.push_back(std::move(snippet));
        list.index.append(list.snippets.back());
        list.only_appended = true;
        rollback = [](SnippetList& list) {
          list.snippets.pop_back();
          list.index.clear();
        };
        return true;
      });
  if (!done.ok()) return done.error();
  return added;
}

Result<AddedSnippets> SnippetEngine::add_snippets(std::vector<Snippet> snippets) {
  const std::string now = platform::utc_now_rfc3339();
  for (Snippet& snippet : snippets) {
    if (snippet.id.empty()) {
      Result<std::string> id = new_uuid();  // Before any lock is taken.
      if (!id.ok()) return id.error();
      snippet.id = std::move(id.value());
    }
    if (snippet.created_at.empty()) {
      snippet.created_at = now;
      snippet.updated_at = now;
    }
  }
  AddedSnippets outcome;
  Result<bool> done = impl_->mutate(
      [&](SnippetList& list, Impl::Rollback& rollback, Impl::JournalEntries& journal, Journal&) {
        outcome = {};
        const std::size_t old_size = list.snippets.size();
        // Both sets refer into the list, whose storage is reserved first, and into
        // `snippets`, which outlives the mutation.
        list.snippets.reserve(old_size + snippets.size());
        std::unordered_set<std::string_view> ids;
        std::set<std::pair<std::string_view, std::string_view>> titles_and_codes;
        auto title_and_code = [](const Snippet& s) {
          return std::pair<std::string_view, std::string_view>(s.title, s.code);
        };
        for (const Snippet& s : list.snippets) {
          ids.insert(s.id);
          titles_and_codes.insert(title_and_code(s));
        }
        for (const Snippet& snippet : snippets) {
          if (ids.contains(snippet.id)) {
            outcome.skipped.emplace_back(snippet, SkipReason::kSameId);
          } else if (!titles_and_codes.insert(title_and_code(snippet)).second) {
            outcome.skipped.emplace_back(snippet, SkipReason::kSameTitleAndCode);
          } else {
            journal.push_back(change_entry("add", snippet.id, std::nullopt, snippet));
            list.snippets.push_back(snippet);
            ids.insert(list.snippets.back().id);
            list.index.append(list.snippets.back());
            outcome.added.push_back(snippet);
          }
        }
        if (outcome.added.empty()) return false;
        rollback = [old_size](SnippetList& list) {
          list.snippets.resize(old_size);
          list.index.clear();
        };
        return true;
      });
  if (!done.ok()) return done.error();
  return outcome;
}

std::optional<Snippet> SnippetEngine::get(std::string_view id) {
  impl_->refresh_for_read();
  ReaderLock lock(impl_->mu);
  if (impl_->damaged) return std::nullopt;
  const Snippet* found = impl_->find_snippet(id);
  if (found == nullptr) return std::nullopt;
  return *found;
}

Result<bool> SnippetEngine::remove(std::string_view id) {
  return impl_->mutate(
      [&](SnippetList& list, Impl::Rollback& rollback, Impl::JournalEntries& journal, Journal&) {
        std::vector<Snippet>& snippets = list.snippets;
        std::vector<std::size_t> places;
        for (std::size_t i = 0; i < snippets.size(); ++i) {
          if (snippets[i].id == id) places.push_back(i);
        }
        if (places.empty()) return false;
        // The removed snippets with their places, to put them back if the save
        // fails.
        auto taken = std::make_shared<std::vector<std::pair<std::size_t, Snippet>>>();
        taken->reserve(places.size());
        std::vector<Snippet> kept;
        kept.reserve(snippets.size() - places.size());
        for (std::size_t i = 0, next = 0; i < snippets.size(); ++i) {
          if (next < places.size() && places[next] == i) {
            journal.push_back(change_entry("delete", snippets[i].id, snippets[i], std::nullopt));
            taken->emplace_back(i, std::move(snippets[i]));
            ++next;
          } else {
            kept.push_back(std::move(snippets[i]));
          }
        }
        snippets = std::move(kept);
        list.index.erase(places);
        rollback = [taken](SnippetList& list) {
          // In rising order of place, each insert lands where the snippet was.
          for (auto& [place, snippet] : *taken) {
            list.snippets.insert(list.snippets.begin() + static_cast<std::ptrdiff_t>(place),
                                 std::move(snippet));
          }
          list.index.clear();
        };
        return true;
      });
}

Result<void> SnippetEngine::record_use(std::string_view id) {
  std::string one(id);
  return record_uses(std::span<const std::string>(&one, 1));
}

Result<void> SnippetEngine::record_uses(std::span<const std::string> ids) {
  if (ids.empty()) return {};
  Impl& impl = *impl_;
  MutexLock write_lock(impl.write_mu);
  std::optional<platform::FileLock> file_lock;
  Result<std::optional<std::filesystem::path>> synced = impl.lock_and_sync(file_lock);
  if (!synced.ok()) return synced.error();
  if (*synced || !impl.known_file) {
    // The vault is written anyway (a refused one was moved aside, or it is gone):
    // the uses go into it with the list.
    Result<bool> done = impl.apply_locked(
        std::move(synced.value()),
        [&](SnippetList& list, Impl::Rollback& rollback, Impl::JournalEntries&, Journal&) {
          auto raised = std::make_shared<std::vector<std::size_t>>(list.count_uses(ids));
          if (raised->empty()) return false;
          rollback = [raised](SnippetList& list) {
            for (std::size_t place : *raised) --list.snippets[place].usage_count;
          };
          return true;
        });
    if (!done.ok()) return done.error();
    return {};
  }
  // Uses that count nothing (unknown ids, counts at their maximum) write nothing.
  bool any = false;
  {
    ReaderLock lock(impl.mu);
    for (const std::string& id : ids) {
      const Snippet* s = impl.find_snippet(id);
      if (s != nullptr && s->usage_count != std::numeric_limits<std::uint64_t>::max()) {
        any = true;
        break;
      }
    }
  }
  if (!any) return {};
  // The uses are on disk before they count in memory, so a failed write changes
  // nothing. A uses file of this version takes one more line; any other is
  // replaced by one that names this version.
  const std::string line = encode_uses_line(ids);
  std::size_t end = 0;
  if (impl.uses_current) {
    Result<void> appended = platform::append_durably(impl.uses_path, line);
    if (!appended.ok()) return failure(kCouldNotSave, appended.error());
    end = impl.uses_applied + line.size();
  } else {
    const std::string text = encode_uses_header(impl.known_file->stamp()) + line;
    Result<platform::FileStamp> written = platform::replace_file_durably(impl.uses_path, text);
    if (!written.ok()) return failure(kCouldNotSave, written.error());
    end = text.size();
  }
  Result<std::optional<platform::FileStamp>> uses_now = platform::stamp(impl.uses_path);
  {
    WriterLock lock(impl.mu);
    impl.forget_encoded(impl.list.count_uses(ids));
    // Unknown, a later read of this process looks at the file again.
    impl.uses_stamp = uses_now.ok() ? *uses_now : std::nullopt;
  }
  impl.uses_applied = end;
  impl.uses_current = true;
  impl.uses_to_fold = true;
  // Folding keeps the file short; should it fail, the uses are on disk already
  // and the next save folds them.
  if (end > kFoldUsesBytes) (void)impl.save_entries();
  return {};
}

Result<void> SnippetEngine::fold_uses() {
  Impl& impl = *impl_;
  MutexLock write_lock(impl.write_mu);
  if (!impl.uses_to_fold) return {};
  std::optional<platform::FileLock> file_lock;
  Result<std::optional<std::filesystem::path>> synced = impl.lock_and_sync(file_lock);
  if (!synced.ok()) return synced.error();
  if (!*synced && !impl.uses_current) {
    // Another process folded them already.
    impl.uses_to_fold = false;
    return {};
  }
  Result<bool> done = impl.apply_locked(
      std::move(synced.value()),
      [](SnippetList&, Impl::Rollback&, Impl::JournalEntries&, Journal&) { return true; });
  if (!done.ok()) return done.error();
  return {};
}

std::optional<std::filesystem::path> SnippetEngine::uses_refused_copy() const {
  ReaderLock lock(impl_->mu);
  return impl_->uses_refused_copy;
}

Result<void> SnippetEngine::save(const std::vector<Snippet>& snippets) {
  // The engine's own record of the file is left as it was, so the engine reads
  // this version back at its next operation.
  MutexLock write_lock(impl_->write_mu);
  Result<platform::FileLock> file_lock = platform::FileLock::acquire(impl_->lock_path);
  if (!file_lock.ok()) return failure(kCouldNotLock, file_lock.error());
  Result<platform::FileStamp> written =
      platform::replace_file_durably(impl_->file_path, encode_vault(snippets));
  if (!written.ok()) return written.error();
  return {};
}

Error snippet_not_found(std::string_view id) {
  return not_found("Snippet " + std::string(id) + " not found");
}

Result<std::string> resolve_id_prefix(std::string_view typed, std::span<const std::string> ids) {
  if (typed.size() < kMinIdPrefix || std::find(ids.begin(), ids.end(), typed) != ids.end())
    return std::string(typed);
  std::vector<std::string> matching;
  for (const std::string& id : ids) {
    if (id.starts_with(typed) && std::find(matching.begin(), matching.end(), id) == matching.end())
      matching.push_back(id);
  }
  if (matching.size() > 1) {
    std::string listed;
    for (const std::string& id : matching) listed += "\n  " + id;
    return Error{"the id prefix '" + std::string(typed) + "' is ambiguous; it matches:" + listed};
  }
  return matching.empty() ? std::string(typed) : std::move(matching.front());
}

Result<Snippet> SnippetEngine::update(std::string_view id, const SnippetChanges& changes) {
  std::optional<std::string> language;
  if (changes.language) language = unicode::to_lower(*changes.language);
  std::optional<std::vector<std::string>> variables;
  if (changes.code) variables = extract_variables(*changes.code);
  const std::string now = platform::utc_now_rfc3339();
  std::optional<Snippet> result;
  Result<bool> done = impl_->mutate(
      [&](SnippetList& list, Impl::Rollback& rollback, Impl::JournalEntries& journal, Journal&) {
        auto found = std::find_if(list.snippets.begin(), list.snippets.end(),
                                  [&](const Snippet& s) { return s.id == id; });
        if (found == list.snippets.end()) return false;
        Snippet& snippet = *found;
        Snippet before = snippet;
        if (changes.title) snippet.title = *changes.title;
        if (changes.code) {
          snippet.code = *changes.code;
          snippet.variables = *variables;
          snippet.is_template = !snippet.variables.empty();
        }
        if (language) snippet.language = *language;
        if (changes.tags) snippet.tags = *changes.tags;
        if (changes.description) snippet.description = *changes.description;
        if (snippet == before) {
          result = snippet;
          return false;
        }
        snippet.updated_at = now;
        result = snippet;
        list.index.clear();
        journal.push_back(change_entry("update", snippet.id, before, snippet));
        const auto place = static_cast<std::size_t>(found - list.snippets.begin());
        rollback = [place, before = std::move(before)](SnippetList& list) {
          list.snippets[place] = before;
          list.index.clear();
        };
        return true;
      });
  if (!done.ok()) return done.error();
  if (!result) return snippet_not_found(id);
  return std::move(*result);
}

Result<std::vector<JournalEntry>> SnippetEngine::undo() {
  std::optional<Error> refusal;
  std::vector<JournalEntry> undone;
  Result<bool> done = impl_->mutate([&](SnippetList& list, Impl::Rollback& rollback,
                                        Impl::JournalEntries& journal, Journal& file) {
    Result<std::vector<JournalEntry>> entries = file.read();
    if (!entries.ok()) {
      refusal = failure(kCouldNotReadJournal, entries.error());
      return false;
    }
    std::unordered_set<std::uint64_t> taken_back;
    for (const JournalEntry& entry : *entries) {
      if (entry.op == "undo" && entry.undoes) taken_back.insert(*entry.undoes);
    }
    auto open = [&](const JournalEntry& e) {
      return e.op != "undo" && !taken_back.contains(e.seq);
    };
    auto newest = std::find_if(entries->rbegin(), entries->rend(), open);
    if (newest == entries->rend()) {
      refusal = conflict("Nothing to undo");
      return false;
    }
    // A change of several snippets made at once is taken back whole, newest entry first.
    for (auto it = newest; it != entries->rend(); ++it) {
      if (it != newest && (!newest->batch || it->batch != newest->batch)) break;
      if (open(*it)) undone.push_back(*it);
    }
    std::vector<Impl::Rollback> reverts;
    auto take_back_all = [&reverts](SnippetList& list) {
      for (auto revert = reverts.rbegin(); revert != reverts.rend(); ++revert) (*revert)(list);
    };
    std::vector<Snippet>& snippets = list.snippets;
    for (const JournalEntry& change : undone) {
      auto found = std::find_if(snippets.begin(), snippets.end(),
                                [&](const Snippet& s) { return s.id == change.id; });
      const Snippet* current = found == snippets.end() ? nullptr : &*found;
      if (!same_but_uses(current, change.after)) {
        take_back_all(list);
        list.index.clear();
        journal.clear();
        refusal = conflict("cannot undo the " + change.op + " of '" + title_of(change) +
                           "' (ID: " + change.id + "): the snippet was changed since");
        return false;
      }
      JournalEntry entry = change_entry("undo", change.id, std::nullopt, std::nullopt, change.seq);
      if (current != nullptr) entry.before = *current;
      const auto place = static_cast<std::size_t>(found - snippets.begin());
      if (change.before) {
        Snippet restored = *change.before;
        // Uses counted since the change stay counted.
        if (current != nullptr) restored.usage_count = current->usage_count;
        entry.after = restored;
        if (current != nullptr) {
          Snippet replaced = std::exchange(*found, std::move(restored));
          reverts.emplace_back([place, replaced = std::move(replaced)](SnippetList& list) {
            list.snippets[place] = replaced;
          });
        } else {
          snippets.push_back(std::move(restored));
          reverts.emplace_back([](SnippetList& list) { list.snippets.pop_back(); });
        }
      } else {
        Snippet removed = std::move(*found);
        snippets.erase(found);
        reverts.emplace_back([place, removed = std::move(removed)](SnippetList& list) {
          list.snippets.insert(list.snippets.begin() + static_cast<std::ptrdiff_t>(place), removed);
        });
      }
      journal.push_back(std::move(entry));
    }
    rollback = [reverts = std::move(reverts)](SnippetList& list) {
      for (auto revert = reverts.rbegin(); revert != reverts.rend(); ++revert) (*revert)(list);
      list.index.clear();
    };
    list.index.clear();
    return true;
  });
  if (!done.ok()) return done.error();
  if (refusal) return *refusal;
  return undone;
}

Result<Snippet> SnippetEngine::restore(std::string_view typed) {
  std::optional<Error> refusal;
  Snippet restored;
  Result<bool> done = impl_->mutate([&](SnippetList& list, Impl::Rollback& rollback,
                                        Impl::JournalEntries& journal, Journal& file) {
    Result<std::vector<JournalEntry>> entries = file.read();
    if (!entries.ok()) {
      refusal = failure(kCouldNotReadJournal, entries.error());
      return false;
    }
    // A deletion is any change after which the snippet was gone: a delete, or the undo
    // of its add.
    auto deleted = [](const JournalEntry& e) { return e.before && !e.after; };
    std::vector<std::string> deleted_ids;
    for (const JournalEntry& e : *entries) {
      if (deleted(e)) deleted_ids.push_back(e.id);
    }
    Result<std::string> resolved = resolve_id_prefix(typed, deleted_ids);
    if (!resolved.ok()) {
      refusal = resolved.error();
      return false;
    }
    const std::string& id = *resolved;
    auto newest = std::find_if(entries->rbegin(), entries->rend(),
                               [&](const JournalEntry& e) { return deleted(e) && e.id == id; });
    if (newest == entries->rend()) {
      refusal = not_found("No deleted snippet with the id " + id + " in the history");
      return false;
    }
    if (std::any_of(list.snippets.begin(), list.snippets.end(),
                    [&](const Snippet& s) { return s.id == id; })) {
      refusal = conflict("Snippet " + id + " exists; nothing to restore");
      return false;
    }
    restored = *newest->before;
    list.snippets.push_back(restored);
    list.index.clear();
    journal.push_back(change_entry("restore", id, std::nullopt, restored));
    rollback = [](SnippetList& list) {
      list.snippets.pop_back();
      list.index.clear();
    };
    return true;
  });
  if (!done.ok()) return done.error();
  if (refusal) return *refusal;
  return restored;
}

Result<std::vector<JournalEntry>> SnippetEngine::history(std::optional<std::string_view> id,
                                                         std::size_t limit) {
  Impl& impl = *impl_;
  MutexLock write_lock(impl.write_mu);
  // Reading may move an unreadable journal aside: that is a change of the data
  // directory, made under the lock.
  Result<platform::FileLock> file_lock = platform::FileLock::acquire(impl.lock_path);
  if (!file_lock.ok()) return failure(kCouldNotLock, file_lock.error());
  Result<std::vector<JournalEntry>> entries = impl.journal.read();
  if (!entries.ok()) return failure(kCouldNotReadJournal, entries.error());
  std::optional<std::string> wanted;
  if (id) {
    // A snippet that is gone is known by its history alone.
    std::vector<std::string> ids;
    for (const JournalEntry& e : *entries) ids.push_back(e.id);
    Result<std::string> resolved = resolve_id_prefix(*id, ids);
    if (!resolved.ok()) return resolved.error();
    wanted = std::move(resolved.value());
  }
  std::vector<JournalEntry> newest;
  for (auto it = entries->rbegin(); it != entries->rend() && newest.size() < limit; ++it) {
    if (!wanted || it->id == *wanted) newest.push_back(std::move(*it));
  }
  return newest;
}

Result<bool> SnippetEngine::replace_all(
    const std::function<std::vector<Snippet>(const std::vector<Snippet>&)>& make) {
  return impl_->mutate(
      [&](SnippetList& list, Impl::Rollback& rollback, Impl::JournalEntries& journal, Journal&) {
        std::vector<Snippet> replacement = make(list.snippets);
        if (replacement == list.snippets) return false;
        // The n-th snippet of an id in the old list meets the n-th in the new one.
        using Key = std::pair<std::string_view, std::size_t>;
        std::map<Key, const Snippet*> old_by_key;
        std::map<std::string_view, std::size_t> seen;
        for (const Snippet& s : list.snippets) old_by_key.emplace(Key{s.id, seen[s.id]++}, &s);
        seen.clear();
        for (const Snippet& s : replacement) {
          auto found = old_by_key.find(Key{s.id, seen[s.id]++});
          if (found == old_by_key.end()) {
            journal.push_back(change_entry("add", s.id, std::nullopt, s));
            continue;
          }
          if (!same_but_uses(&s, *found->second)) {
            journal.push_back(change_entry("update", s.id, *found->second, s));
          }
          old_by_key.erase(found);
        }
        std::unordered_set<const Snippet*> gone;
        for (const auto& [key, old] : old_by_key) gone.insert(old);
        for (const Snippet& s : list.snippets) {
          if (gone.contains(&s)) journal.push_back(change_entry("delete", s.id, s, std::nullopt));
        }
        auto replaced = std::make_shared<std::vector<Snippet>>(
            std::exchange(list.snippets, std::move(replacement)));
        list.index.clear();
        rollback = [replaced](SnippetList& list) {
          list.snippets = std::move(*replaced);
          list.index.clear();
        };
        return true;
      });
}

std::vector<Snippet> SnippetEngine::snippets_in_vault_order() {
  impl_->refresh_for_read();
  ReaderLock lock(impl_->mu);
  if (impl_->damaged) return {};
  return impl_->list.snippets;
}

std::vector<std::string> SnippetEngine::ids_with_prefix(std::string_view prefix) {
  impl_->refresh_for_read();
  ReaderLock lock(impl_->mu);
  std::vector<std::string> ids;
  if (impl_->damaged) return ids;
  for (const Snippet& snippet : impl_->list.snippets) {
    if (snippet.id.starts_with(prefix) &&
        std::find(ids.begin(), ids.end(), snippet.id) == ids.end()) {
      ids.push_back(snippet.id);
    }
  }
  return ids;
}

void SnippetEngine::set_change_source(ChangeSource source) {
  MutexLock write_lock(impl_->write_mu);
  impl_->source = source;
}

std::optional<std::filesystem::path> SnippetEngine::journal_refused_copy() {
  MutexLock write_lock(impl_->write_mu);
  return impl_->journal.refused_copy();
}

// ---- Test seams (engine_testing.h). ----

Result<bool> EngineTesting::mutate(SnippetEngine& engine, const Change& change) {
  return engine.impl_->mutate([&](SnippetList& list, SnippetEngine::Impl::Rollback& rollback,
                                  SnippetEngine::Impl::JournalEntries&,
                                  Journal&) { return change(list, rollback); });
}

void damage_for_testing(SnippetEngine& engine) {
  try {
    (void)EngineTesting::mutate(
        engine, [](SnippetList&, EngineTesting::Rollback&) -> bool { throw std::bad_alloc(); });
  } catch (const std::bad_alloc&) {
    // The engine marked itself damaged on the way out.
  }
}

}  // namespace tarnwick::engine
