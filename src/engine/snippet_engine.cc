#include "engine/snippet_engine.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/unicode.h"
#include "engine/engine_impl.h"
#include "engine/seed.h"
#include "engine/vault_file.h"

namespace tarnwick::engine {

namespace {

// A version-4 UUID in canonical lower-case form. Throws when the random source
// fails.
std::string new_uuid() {
  std::array<std::byte, 16> raw{};
  Result<void> filled = platform::random_bytes(raw);
  if (!filled.ok()) {
    throw std::runtime_error("could not retrieve random bytes for uuid: " +
                             filled.error().message);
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

// Renames a refused vault file so that nothing ever overwrites it.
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

Error poisoned() {
  return Error{std::string(kPoisonedLock)};
}

std::filesystem::path lock_path_for(const std::filesystem::path& vault) {
  std::filesystem::path lock = vault;
  lock += ".lock";
  return lock;
}

}  // namespace

SnippetEngine::Impl::Impl(std::filesystem::path vault)
    : vault_path(std::move(vault)), lock_path(lock_path_for(vault_path)), file_path(vault_path) {}

SnippetEngine::Impl::FileCheck SnippetEngine::Impl::check_file(
    const std::filesystem::path& vault,
    const std::optional<platform::OpenFile>& known) {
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
  if (known && known->stamp() == **current) return check;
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
  Result<std::string> bytes = opened->read_all();
  if (!bytes.ok()) return failed(bytes.error());
  // Each snippet goes straight into its entry, in a list reserved once.
  check.entries.reserve(max_snippets(bytes->size()));
  Result<void> decoded = decode_vault_each(*bytes, [&](Snippet& snippet) {
    check.entries.emplace_back().snippet = std::move(snippet);
  });
  if (!decoded.ok()) {
    check.entries.clear();
    check.state = FileCheck::kRefused;
    return check;
  }
  check.state = FileCheck::kLoaded;
  check.file = std::move(opened.value());
  return check;
}

namespace {

// True when lower-casing cannot change `text`: ASCII without capitals. Eight
// bytes at a time.
bool already_lower(std::string_view text) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  constexpr std::uint64_t kLow = 0x0101010101010101ULL;
  const char* p = text.data();
  std::size_t n = text.size(), i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word & kHigh) return false;
    // High bit of each byte: at least 'A' and not above 'Z'.
    std::uint64_t capitals =
        (word + kLow * (0x80 - 'A')) & ~(word + kLow * (0x7F - 'Z')) & kHigh;
    if (capitals != 0) return false;
  }
  for (; i < n; ++i) {
    char c = p[i];
    if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80)
      return false;
  }
  return true;
}

}  // namespace

void SnippetEngine::Impl::lower_texts(Entry& entry) {
  const Snippet& snippet = entry.snippet;
  entry.lower_title = unicode::to_lower(snippet.title);
  entry.lower_code.clear();
  entry.code_changed_by_lowering = false;
  if (!already_lower(snippet.code)) {
    std::string lower_code = unicode::to_lower(snippet.code);
    if (lower_code != snippet.code) {
      entry.lower_code = std::move(lower_code);
      entry.code_changed_by_lowering = true;
    }
  }
  entry.lower_tags.clear();
  entry.lower_tags.reserve(snippet.tags.size());
  for (const std::string& tag : snippet.tags)
    entry.lower_tags.push_back(unicode::to_lower(tag));
}

void SnippetEngine::Impl::install(std::vector<Entry> loaded) {
  entries = std::move(loaded);
  lowered.store(false, std::memory_order_relaxed);
  drop_indexes();
}

void SnippetEngine::Impl::install(std::vector<Snippet> snippets) {
  std::vector<Entry> made;
  made.reserve(snippets.size());
  for (Snippet& s : snippets) made.emplace_back().snippet = std::move(s);
  install(std::move(made));
}

void SnippetEngine::Impl::append_entry(Snippet snippet) {
  Entry& e = entries.emplace_back();
  e.snippet = std::move(snippet);
  if (lowered.load(std::memory_order_relaxed)) lower_texts(e);
  if (indexed.load(std::memory_order_relaxed)) {
    title_index.append(e.lower_title, e.lower_tags);
    code_index.append({e.searched_code()});
  }
}

void SnippetEngine::Impl::lower_entries() {
  if (lowered.load(std::memory_order_acquire)) return;
  std::lock_guard lock(index_mu);
  if (!lowered.load(std::memory_order_relaxed)) {
    for (Entry& e : entries) lower_texts(e);
    lowered.store(true, std::memory_order_release);
  }
}

void SnippetEngine::Impl::drop_indexes() {
  indexed.store(false, std::memory_order_relaxed);
  unindexed_queries.store(0, std::memory_order_relaxed);
  title_index.clear();
  code_index.clear();
}

bool SnippetEngine::Impl::use_indexes() {
  if (indexed.load(std::memory_order_acquire)) return true;
  if (unindexed_queries.fetch_add(1, std::memory_order_relaxed) < 1)
    return false;
  std::lock_guard lock(index_mu);
  if (!indexed.load(std::memory_order_relaxed)) {
    title_index.clear();
    code_index.clear();
    for (const Entry& e : entries) {
      title_index.append(e.lower_title, e.lower_tags);
      code_index.append({e.searched_code()});
    }
    indexed.store(true, std::memory_order_release);
  }
  return true;
}

std::string SnippetEngine::Impl::encode_entries() const {
  if (entries.empty()) return "[]";
  std::size_t estimate = 16;
  for (const Entry& e : entries) {
    estimate += 400 + e.snippet.code.size() + e.snippet.title.size() +
                e.snippet.description.size();
  }
  std::string out;
  out.reserve(estimate);
  out += "[\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ",\n";
    out += "  ";
    append_pretty_json(out, entries[i].snippet, 1);
  }
  out += "\n]";
  return out;
}

const SnippetEngine::Entry* SnippetEngine::Impl::find_entry(
    std::string_view id) const {
  for (const Entry& e : entries) {
    if (e.snippet.id == id) return &e;
  }
  return nullptr;
}

// Writes the engine's list and remembers the written version.
Result<void> SnippetEngine::Impl::save_entries() {
  std::string text;
  {
    std::shared_lock lock(mu);
    text = encode_entries();
  }
  Result<platform::FileStamp> written = platform::replace_file_durably(file_path, text);
  if (!written.ok()) return written.error();
  Result<platform::OpenFile> held = platform::OpenFile::open(file_path);
  std::unique_lock lock(mu);
  if (held.ok() && held->stamp() == *written) {
    known_file = std::move(held.value());
  } else {
    known_file.reset();  // The next look at the file reads it again.
  }
  refused_stamp.reset();
  return {};
}

template <typename Change>
Result<bool> SnippetEngine::Impl::mutate(Change&& change) {
  std::lock_guard write_lock(write_mu);
  {
    std::shared_lock lock(mu);
    if (damaged) return poisoned();
  }
  // No change runs without the lock: another process could be writing.
  Result<platform::FileLock> file_lock = platform::FileLock::acquire(lock_path);
  if (!file_lock.ok()) return failure(kCouldNotLock, file_lock.error());
  FileCheck check = check_file(file_path, known_file);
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
  bool changed = false;
  Undo undo;
  {
    std::unique_lock lock(mu);
    try {
      if (check.state == FileCheck::kLoaded) {
        install(std::move(check.entries));
        known_file = std::move(check.file);
      } else if (check.state != FileCheck::kUnchanged) {
        known_file.reset();
      }
      changed = change(undo);
    } catch (...) {
      damaged = true;
      throw;
    }
  }
  if (!changed && !moved) return false;
  Result<void> saved = save_entries();
  if (!saved.ok()) {
    // The change was not stored, so it is not kept: a later save must not
    // bring it back. A refused file goes back where it was.
    {
      std::unique_lock lock(mu);
      if (undo) undo();
    }
    if (moved) (void)platform::rename_file(*moved, file_path);
    return failure(kCouldNotSave, saved.error());
  }
  if (moved) {
    std::unique_lock lock(mu);
    refused_copy = moved;
  }
  return changed;
}

// Brings the list up to date with a file that another process changed. Reads do
// not take the inter-process lock: saves are atomic renames, so a read sees one
// whole version.
void SnippetEngine::Impl::refresh_for_read() {
  Impl& impl = *this;
  // A vanished file, or one that cannot be looked at now (no descriptor left,
  // say), changes nothing: the list is answered from memory.
  Result<std::optional<platform::FileStamp>> current = platform::stamp(impl.file_path);
  if (!current.ok() || !current->has_value()) return;
  {
    std::shared_lock lock(impl.mu);
    if (impl.known_file && impl.known_file->stamp() == **current) return;
    if (impl.refused_stamp == *current) return;
  }
  std::unique_lock write_lock(impl.write_mu, std::try_to_lock);
  // A mutation of this process is under way; it reloads the file itself.
  if (!write_lock.owns_lock()) return;
  FileCheck check = check_file(impl.file_path, impl.known_file);
  if (check.state == FileCheck::kLoaded) {
    std::unique_lock lock(impl.mu);
    try {
      impl.install(std::move(check.entries));
    } catch (...) {
      impl.damaged = true;
      throw;
    }
    impl.known_file = std::move(check.file);
    impl.refused_stamp.reset();
  } else if (check.state == FileCheck::kRefused && check.stamp) {
    std::unique_lock lock(impl.mu);
    impl.refused_stamp = check.stamp;
  }
}

SnippetEngine::SnippetEngine(std::filesystem::path vault_path)
    : vault_path_(vault_path),
      impl_(std::make_unique<Impl>(std::move(vault_path))) {}

SnippetEngine::~SnippetEngine() = default;

Result<void> SnippetEngine::load() {
  Impl& impl = *impl_;
  std::lock_guard write_lock(impl.write_mu);
  Result<std::filesystem::path> resolved = platform::resolve_link(impl.vault_path);
  if (!resolved.ok()) return failure(kCouldNotRead, resolved.error());
  impl.file_path = std::move(resolved.value());
  Result<platform::FileLock> file_lock = platform::FileLock::acquire(impl.lock_path);
  if (!file_lock.ok()) return failure(kCouldNotLock, file_lock.error());
  // Temporaries are removed only under the lock: another process may be writing
  // its own.
  platform::remove_stale_temporaries(impl.file_path);
  using FileCheck = Impl::FileCheck;
  FileCheck check = Impl::check_file(impl.file_path, std::nullopt);
  if (check.state == FileCheck::kFailed) return failure(kCouldNotRead, check.error);
  if (check.state == FileCheck::kLoaded && !check.entries.empty()) {
    std::unique_lock lock(impl.mu);
    try {
      impl.install(std::move(check.entries));
    } catch (...) {
      impl.damaged = true;
      throw;
    }
    impl.known_file = std::move(check.file);
    return {};
  }
  // Never overwrite a file that could not be read: move it aside first.
  std::optional<std::filesystem::path> moved;
  if (check.state == FileCheck::kRefused) {
    Result<std::filesystem::path> aside = move_aside(impl.file_path);
    if (!aside.ok()) return failure(kCouldNotMoveAside, aside.error());
    moved = std::move(aside.value());
  }
  {
    std::unique_lock lock(impl.mu);
    try {
      impl.install(seed_snippets());
    } catch (...) {
      impl.damaged = true;
      throw;
    }
  }
  Result<void> saved = impl.save_entries();
  if (!saved.ok()) {
    if (moved) (void)platform::rename_file(*moved, impl.file_path);
    std::unique_lock lock(impl.mu);
    impl.install(std::vector<Entry>());
    return failure(kCouldNotSave, saved.error());
  }
  std::unique_lock lock(impl.mu);
  impl.refused_copy = moved;
  return {};
}

std::optional<std::filesystem::path> SnippetEngine::refused_copy() const {
  std::shared_lock lock(impl_->mu);
  return impl_->refused_copy;
}

Result<Snippet> SnippetEngine::add(std::string title, std::string code,
                                   std::string_view language,
                                   std::vector<std::string> tags,
                                   std::string description) {
  Snippet snippet;
  snippet.variables = extract_variables(code);
  snippet.is_template = !snippet.variables.empty();
  snippet.created_at = platform::utc_now_rfc3339();
  snippet.updated_at = snippet.created_at;
  snippet.id = new_uuid();  // Throws before any lock is taken.
  snippet.title = std::move(title);
  snippet.code = std::move(code);
  snippet.language = unicode::to_lower(language);
  snippet.tags = std::move(tags);
  snippet.description = std::move(description);
  snippet.usage_count = 0;
  Snippet added = snippet;
  Result<bool> done = impl_->mutate([&](Impl::Undo& undo) {
    impl_->append_entry(std::move(snippet));
    undo = [impl = impl_.get()] {
      impl->entries.pop_back();
      impl->drop_indexes();
    };
    return true;
  });
  if (!done.ok()) return done.error();
  return added;
}

std::optional<Snippet> SnippetEngine::get(std::string_view id) {
  impl_->refresh_for_read();
  std::shared_lock lock(impl_->mu);
  if (impl_->damaged) return std::nullopt;
  const Entry* entry = impl_->find_entry(id);
  if (entry == nullptr) return std::nullopt;
  return entry->snippet;
}

Result<bool> SnippetEngine::remove(std::string_view id) {
  return impl_->mutate([&](Impl::Undo& undo) {
    std::vector<Entry>& entries = impl_->entries;
    // The removed entries with their places, to put them back if the save fails.
    auto taken = std::make_shared<std::vector<std::pair<std::size_t, Entry>>>();
    std::vector<Entry> kept;
    kept.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].snippet.id == id) {
        taken->emplace_back(i, std::move(entries[i]));
      } else {
        kept.push_back(std::move(entries[i]));
      }
    }
    entries = std::move(kept);
    if (taken->empty()) return false;
    impl_->drop_indexes();
    undo = [impl = impl_.get(), taken] {
      // In rising order of place, each insert lands where the entry was.
      for (auto& [place, entry] : *taken)
        impl->entries.insert(impl->entries.begin() + static_cast<std::ptrdiff_t>(place),
                             std::move(entry));
      impl->drop_indexes();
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
  Result<bool> done = impl_->mutate([&](Impl::Undo& undo) {
    std::vector<Entry>& entries = impl_->entries;
    // The usage count takes no part in the derived texts: the entry is changed
    // in place. A console search records every result it shows, possibly
    // thousands: past a few ids, one pass maps each id to its first entry.
    constexpr std::size_t kFewIds = 4;
    std::unordered_map<std::string_view, std::size_t> first;
    if (ids.size() > kFewIds) {
      first.reserve(entries.size());
      for (std::size_t i = 0; i < entries.size(); ++i)
        first.try_emplace(entries[i].snippet.id, i);
    }
    auto find_first = [&](const std::string& id) -> Entry* {
      if (ids.size() > kFewIds) {
        auto found = first.find(id);
        return found == first.end() ? nullptr : &entries[found->second];
      }
      for (Entry& e : entries) {
        if (e.snippet.id == id) return &e;
      }
      return nullptr;
    };
    // A count at its maximum stays there rather than wrapping to zero.
    auto raised = std::make_shared<std::vector<std::size_t>>();
    for (const std::string& id : ids) {
      Entry* e = find_first(id);
      if (e == nullptr) continue;
      if (e->snippet.usage_count == std::numeric_limits<std::uint64_t>::max()) continue;
      ++e->snippet.usage_count;
      raised->push_back(static_cast<std::size_t>(e - entries.data()));
    }
    if (raised->empty()) return false;
    undo = [impl = impl_.get(), raised] {
      for (std::size_t place : *raised) --impl->entries[place].snippet.usage_count;
    };
    return true;
  });
  if (!done.ok()) return done.error();
  return {};
}

Result<void> SnippetEngine::save(const std::vector<Snippet>& snippets) {
  // The engine's own record of the file is left as it was, so the engine reads
  // this version back at its next operation.
  std::lock_guard write_lock(impl_->write_mu);
  Result<platform::FileLock> file_lock = platform::FileLock::acquire(impl_->lock_path);
  if (!file_lock.ok()) return failure(kCouldNotLock, file_lock.error());
  Result<platform::FileStamp> written =
      platform::replace_file_durably(impl_->file_path, encode_vault(snippets));
  if (!written.ok()) return written.error();
  return {};
}

void SnippetEngine::mark_damaged_for_testing() {
  std::unique_lock lock(impl_->mu);
  impl_->damaged = true;
}

}  // namespace tarnwick::engine
