#include "engine/snippet_engine.h"

#include <algorithm>
#include <array>
#include <cstring>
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
std::optional<std::filesystem::path> move_aside(
    const std::filesystem::path& vault) {
  std::filesystem::path refused = vault;
  refused += ".refused-" + platform::utc_now_for_file_name();
  if (!platform::rename_file(vault, refused).ok()) return std::nullopt;
  return refused;
}

std::filesystem::path lock_path_for(const std::filesystem::path& vault) {
  std::filesystem::path lock = vault;
  lock += ".lock";
  return lock;
}

}  // namespace

SnippetEngine::Impl::Impl(std::filesystem::path vault)
    : vault_path(std::move(vault)), lock_path(lock_path_for(vault_path)) {}

SnippetEngine::Impl::FileCheck SnippetEngine::Impl::check_file(
    const std::filesystem::path& vault,
    const std::optional<platform::OpenFile>& known) {
  FileCheck check;
  std::optional<platform::FileStamp> current = platform::stamp(vault);
  if (!current) {
    check.state =
        platform::exists(vault) ? FileCheck::kRefused : FileCheck::kMissing;
    return check;
  }
  if (known && known->stamp() == *current) return check;
  // Contents are read through the descriptor whose stamp is recorded, so the
  // pair matches even when another process replaces the file meanwhile.
  Result<platform::OpenFile> opened = platform::OpenFile::open(vault);
  if (!opened.ok()) {
    check.state =
        platform::exists(vault) ? FileCheck::kRefused : FileCheck::kMissing;
    check.stamp = current;
    return check;
  }
  check.stamp = opened->stamp();
  Result<std::string> bytes = opened->read_all();
  if (!bytes.ok()) {
    check.state = FileCheck::kRefused;
    return check;
  }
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
void SnippetEngine::Impl::save_entries() {
  Impl& impl = *this;
  std::string text;
  {
    std::shared_lock lock(impl.mu);
    text = impl.encode_entries();
  }
  Result<platform::FileStamp> written =
      platform::replace_file_durably(impl.vault_path, text);
  // A failed save is not reported: the list keeps the change and the next save
  // writes it all.
  if (!written.ok()) return;
  Result<platform::OpenFile> held = platform::OpenFile::open(impl.vault_path);
  std::unique_lock lock(impl.mu);
  if (held.ok() && held->stamp() == *written) {
    impl.known_file = std::move(held.value());
  } else {
    impl.known_file.reset();  // The next look at the file reads it again.
  }
  impl.refused_stamp.reset();
}

// Runs `change` (which returns whether it changed the list) on the newest list:
// under the inter-process lock, after reloading a file that another process
// changed, then saves. Returns false, changing nothing, when the engine is
// damaged.
template <typename Change>
bool SnippetEngine::Impl::mutate(Change&& change) {
  Impl& impl = *this;
  std::lock_guard write_lock(impl.write_mu);
  // Without the lock file (a read-only directory) the change still happens in
  // memory, and write_mu still orders this process's saves.
  Result<platform::FileLock> file_lock =
      platform::FileLock::acquire(impl.lock_path);
  FileCheck check = check_file(impl.vault_path, impl.known_file);
  // A file that another process left refused is moved aside like one refused at
  // load, and this process's list (the last good state it knows) is written in
  // its place. When it cannot be moved, it is not overwritten: the change stays
  // in memory.
  bool may_write = true;
  std::optional<std::filesystem::path> moved;
  if (check.state == FileCheck::kRefused) {
    moved = move_aside(impl.vault_path);
    may_write = moved.has_value();
  }
  bool changed = false;
  {
    std::unique_lock lock(impl.mu);
    if (impl.damaged) return false;
    try {
      if (check.state == FileCheck::kLoaded) {
        impl.install(std::move(check.entries));
        impl.known_file = std::move(check.file);
      } else if (check.state != FileCheck::kUnchanged) {
        impl.known_file.reset();
      }
      if (moved) impl.refused_copy = moved;
      changed = change();
    } catch (...) {
      impl.damaged = true;
      throw;
    }
  }
  if ((changed || moved) && may_write) impl.save_entries();
  return true;
}

// Brings the list up to date with a file that another process changed. Reads do
// not take the inter-process lock: saves are atomic renames, so a read sees one
// whole version.
void SnippetEngine::Impl::refresh_for_read() {
  Impl& impl = *this;
  std::optional<platform::FileStamp> current = platform::stamp(impl.vault_path);
  {
    std::shared_lock lock(impl.mu);
    // A vanished file changes nothing: the list is answered from memory.
    if (!current) return;
    if (impl.known_file && impl.known_file->stamp() == *current) return;
    if (impl.refused_stamp == current) return;
  }
  std::unique_lock write_lock(impl.write_mu, std::try_to_lock);
  // A mutation of this process is under way; it reloads the file itself.
  if (!write_lock.owns_lock()) return;
  FileCheck check = check_file(impl.vault_path, impl.known_file);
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

void SnippetEngine::load() {
  Impl& impl = *impl_;
  std::lock_guard write_lock(impl.write_mu);
  Result<platform::FileLock> file_lock =
      platform::FileLock::acquire(impl.lock_path);
  // Temporaries are removed only under the lock: another process may be writing
  // its own.
  if (file_lock.ok()) platform::remove_stale_temporaries(impl.vault_path);
  using FileCheck = Impl::FileCheck;
  FileCheck check = Impl::check_file(impl.vault_path, std::nullopt);
  bool may_write = true;
  std::optional<std::filesystem::path> moved;
  if (check.state == FileCheck::kLoaded && !check.entries.empty()) {
    std::unique_lock lock(impl.mu);
    try {
      impl.install(std::move(check.entries));
    } catch (...) {
      impl.damaged = true;
      throw;
    }
    impl.known_file = std::move(check.file);
    return;
  }
  if (check.state == FileCheck::kRefused) {
    // Never overwrite a file that could not be read: move it aside first, and
    // when even that fails, run on the seed set without writing it.
    moved = move_aside(impl.vault_path);
    may_write = moved.has_value();
  }
  {
    std::unique_lock lock(impl.mu);
    try {
      impl.install(seed_snippets());
    } catch (...) {
      impl.damaged = true;
      throw;
    }
    impl.refused_copy = moved;
  }
  if (may_write) impl.save_entries();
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
  bool done = impl_->mutate([&] {
    impl_->append_entry(std::move(snippet));
    return true;
  });
  if (!done) return Error{std::string(kPoisonedLock)};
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
  bool removed = false;
  bool done = impl_->mutate([&] {
    std::size_t before = impl_->entries.size();
    std::erase_if(impl_->entries,
                  [&](const Entry& e) { return e.snippet.id == id; });
    removed = impl_->entries.size() != before;
    if (removed) impl_->drop_indexes();
    return removed;
  });
  if (!done) return Error{std::string(kPoisonedLock)};
  return removed;
}

void SnippetEngine::record_use(std::string_view id) {
  std::string one(id);
  record_uses(std::span<const std::string>(&one, 1));
}

void SnippetEngine::record_uses(std::span<const std::string> ids) {
  if (ids.empty()) return;
  (void)impl_->mutate([&] {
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
    bool changed = false;
    for (const std::string& id : ids) {
      if (Entry* e = find_first(id)) {
        ++e->snippet.usage_count;
        changed = true;
      }
    }
    return changed;
  });
}

Result<void> SnippetEngine::save(const std::vector<Snippet>& snippets) {
  // The engine's own record of the file is left as it was, so the engine reads
  // this version back at its next operation.
  std::lock_guard write_lock(impl_->write_mu);
  Result<platform::FileLock> file_lock =
      platform::FileLock::acquire(impl_->lock_path);
  Result<platform::FileStamp> written =
      platform::replace_file_durably(impl_->vault_path, encode_vault(snippets));
  if (!written.ok()) return written.error();
  return {};
}

void SnippetEngine::mark_damaged_for_testing() {
  std::unique_lock lock(impl_->mu);
  impl_->damaged = true;
}

}  // namespace tarnwick::engine
