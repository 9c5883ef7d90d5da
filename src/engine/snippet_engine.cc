#include "engine/snippet_engine.h"

#include <array>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/thread_annotations.h"
#include "common/unicode.h"
#include "engine/engine_impl.h"
#include "engine/engine_testing.h"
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
constexpr std::string_view kCouldNotMoveAside =
    "could not move the unreadable vault aside";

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
    : vault_path(std::move(vault)),
      lock_path(lock_path_for(vault_path)),
      file_path(vault_path) {}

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
  // Each snippet goes straight into the list, reserved once.
  check.snippets.reserve(max_snippets(bytes->size()));
  Result<void> decoded = decode_vault_each(*bytes, [&](Snippet& snippet) {
    check.snippets.push_back(std::move(snippet));
  });
  if (!decoded.ok()) {
    check.snippets.clear();
    check.state = FileCheck::kRefused;
    return check;
  }
  check.state = FileCheck::kLoaded;
  check.file = std::move(opened.value());
  return check;
}

void SnippetEngine::Impl::remember_file(
    std::optional<platform::OpenFile> file) {
  known_stamp = file ? std::optional(file->stamp()) : std::nullopt;
  known_file = std::move(file);
}

Result<void> SnippetEngine::Impl::save_entries() {
  std::string text;
  {
    ReaderLock lock(mu);
    text = encode_vault(list.snippets);
  }
  Result<platform::FileStamp> written =
      platform::replace_file_durably(file_path, text);
  if (!written.ok()) return written.error();
  Result<platform::OpenFile> held = platform::OpenFile::open(file_path);
  WriterLock lock(mu);
  if (held.ok() && held->stamp() == *written) {
    remember_file(std::move(held.value()));
  } else {
    remember_file(std::nullopt);  // The next look at the file reads it again.
  }
  refused_stamp.reset();
  return {};
}

template <typename Change>
Result<bool> SnippetEngine::Impl::mutate(Change&& change) {
  MutexLock write_lock(write_mu);
  {
    ReaderLock lock(mu);
    if (damaged) return poisoned();
  }
  // No change runs without the lock: another process could be writing.
  Result<platform::FileLock> file_lock = platform::FileLock::acquire(lock_path);
  if (!file_lock.ok()) return failure(kCouldNotLock, file_lock.error());
  FileCheck check = check_file(file_path, known_file);
  if (check.state == FileCheck::kFailed)
    return failure(kCouldNotRead, check.error);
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
    WriterLock lock(mu);
    if (check.state == FileCheck::kLoaded) {
      list.replace(std::move(check.snippets));
      remember_file(std::move(check.file));
    } else if (check.state != FileCheck::kUnchanged) {
      remember_file(std::nullopt);
    }
    try {
      changed = change(list, undo);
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
    {
      WriterLock lock(mu);
      try {
        if (undo) undo(list);
      } catch (...) {
        damaged = true;
        throw;
      }
    }
    if (moved) (void)platform::rename_file(*moved, file_path);
    return failure(kCouldNotSave, saved.error());
  }
  if (moved) {
    WriterLock lock(mu);
    refused_copy = moved;
  }
  return changed;
}

// Reads do not take the inter-process lock: saves are atomic renames, so a read
// sees one whole version.
void SnippetEngine::Impl::refresh_for_read() {
  // A vanished file, or one that cannot be looked at now (no descriptor left,
  // say), changes nothing: the list is answered from memory.
  Result<std::optional<platform::FileStamp>> current =
      platform::stamp(file_path);
  if (!current.ok() || !current->has_value()) return;
  {
    ReaderLock lock(mu);
    if (known_stamp == **current || refused_stamp == **current) return;
  }
  // A mutation of this process is under way; it reloads the file itself.
  if (!write_mu.try_lock()) return;
  MutexLock write_lock(write_mu, std::adopt_lock);
  FileCheck check = check_file(file_path, known_file);
  if (check.state == FileCheck::kLoaded) {
    WriterLock lock(mu);
    list.replace(std::move(check.snippets));
    remember_file(std::move(check.file));
    refused_stamp.reset();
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
    : vault_path_(vault_path),
      impl_(std::make_unique<Impl>(std::move(vault_path))) {}

SnippetEngine::~SnippetEngine() = default;

Result<void> SnippetEngine::load() {
  Impl& impl = *impl_;
  MutexLock write_lock(impl.write_mu);
  Result<std::filesystem::path> resolved =
      platform::resolve_link(impl.vault_path);
  if (!resolved.ok()) return failure(kCouldNotRead, resolved.error());
  impl.file_path = std::move(resolved.value());
  Result<platform::FileLock> file_lock =
      platform::FileLock::acquire(impl.lock_path);
  if (!file_lock.ok()) return failure(kCouldNotLock, file_lock.error());
  // Temporaries are removed only under the lock: another process may be writing
  // its own.
  platform::remove_stale_temporaries(impl.file_path);
  using FileCheck = Impl::FileCheck;
  FileCheck check = Impl::check_file(impl.file_path, std::nullopt);
  if (check.state == FileCheck::kFailed)
    return failure(kCouldNotRead, check.error);
  if (check.state == FileCheck::kLoaded && !check.snippets.empty()) {
    WriterLock lock(impl.mu);
    impl.list.replace(std::move(check.snippets));
    impl.remember_file(std::move(check.file));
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
  Result<bool> done = impl_->mutate([&](SnippetList& list, Impl::Undo& undo) {
    list.snippets.push_back(std::move(snippet));
    list.index.append(list.snippets.back());
    undo = [](SnippetList& list) {
      list.snippets.pop_back();
      list.index.clear();
    };
    return true;
  });
  if (!done.ok()) return done.error();
  return added;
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
  return impl_->mutate([&](SnippetList& list, Impl::Undo& undo) {
    std::vector<Snippet>& snippets = list.snippets;
    std::vector<std::size_t> places;
    for (std::size_t i = 0; i < snippets.size(); ++i) {
      if (snippets[i].id == id) places.push_back(i);
    }
    if (places.empty()) return false;
    // The removed snippets with their places, to put them back if the save
    // fails.
    auto taken =
        std::make_shared<std::vector<std::pair<std::size_t, Snippet>>>();
    taken->reserve(places.size());
    std::vector<Snippet> kept;
    kept.reserve(snippets.size() - places.size());
    for (std::size_t i = 0, next = 0; i < snippets.size(); ++i) {
      if (next < places.size() && places[next] == i) {
        taken->emplace_back(i, std::move(snippets[i]));
        ++next;
      } else {
        kept.push_back(std::move(snippets[i]));
      }
    }
    snippets = std::move(kept);
    list.index.erase(places);
    undo = [taken](SnippetList& list) {
      // In rising order of place, each insert lands where the snippet was.
      for (auto& [place, snippet] : *taken) {
        list.snippets.insert(
            list.snippets.begin() + static_cast<std::ptrdiff_t>(place),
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
  Result<bool> done = impl_->mutate([&](SnippetList& list, Impl::Undo& undo) {
    std::vector<Snippet>& snippets = list.snippets;
    // The usage count is not searched text: the snippet is changed in place and
    // the caches stay. A console search records every result it shows, possibly
    // thousands: past a few ids, one pass maps each id to its first snippet.
    constexpr std::size_t kFewIds = 4;
    std::unordered_map<std::string_view, std::size_t> first;
    if (ids.size() > kFewIds) {
      first.reserve(snippets.size());
      for (std::size_t i = 0; i < snippets.size(); ++i)
        first.try_emplace(snippets[i].id, i);
    }
    auto find_first = [&](const std::string& id) -> Snippet* {
      if (ids.size() > kFewIds) {
        auto found = first.find(id);
        return found == first.end() ? nullptr : &snippets[found->second];
      }
      for (Snippet& s : snippets) {
        if (s.id == id) return &s;
      }
      return nullptr;
    };
    // A count at its maximum stays there rather than wrapping to zero.
    auto raised = std::make_shared<std::vector<std::size_t>>();
    for (const std::string& id : ids) {
      Snippet* s = find_first(id);
      if (s == nullptr) continue;
      if (s->usage_count == std::numeric_limits<std::uint64_t>::max()) continue;
      ++s->usage_count;
      raised->push_back(static_cast<std::size_t>(s - snippets.data()));
    }
    if (raised->empty()) return false;
    undo = [raised](SnippetList& list) {
      for (std::size_t place : *raised) --list.snippets[place].usage_count;
    };
    return true;
  });
  if (!done.ok()) return done.error();
  return {};
}

Result<void> SnippetEngine::save(const std::vector<Snippet>& snippets) {
  // The engine's own record of the file is left as it was, so the engine reads
  // this version back at its next operation.
  MutexLock write_lock(impl_->write_mu);
  Result<platform::FileLock> file_lock =
      platform::FileLock::acquire(impl_->lock_path);
  if (!file_lock.ok()) return failure(kCouldNotLock, file_lock.error());
  Result<platform::FileStamp> written =
      platform::replace_file_durably(impl_->file_path, encode_vault(snippets));
  if (!written.ok()) return written.error();
  return {};
}

// ---- Test seams (engine_testing.h). ----

Result<bool> EngineTesting::mutate(SnippetEngine& engine,
                                   const Change& change) {
  return engine.impl_->mutate(
      [&](SnippetList& list, SnippetEngine::Impl::Undo& undo) {
        return change(list, undo);
      });
}

void damage_for_testing(SnippetEngine& engine) {
  try {
    (void)EngineTesting::mutate(engine,
                                [](SnippetList&, EngineTesting::Undo&) -> bool {
                                  throw std::bad_alloc();
                                });
  } catch (const std::bad_alloc&) {
    // The engine marked itself damaged on the way out.
  }
}

}  // namespace tarnwick::engine
