// The mutations of the list: adding, updating and removing snippets, importing
// and replacing them, and counting their uses.
#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/platform.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "engine/change_support.h"
#include "engine/engine_impl.h"
#include "engine/seed.h"
#include "engine/snippet_engine.h"
#include "engine/uses_file.h"

namespace tarnwick::engine {

namespace {

// A version-4 UUID in canonical lower-case form; fails when the random source
// fails.
Result<std::string> new_uuid(platform::Env& env) {
  std::array<std::byte, 16> raw{};
  Result<void> filled = env.random_bytes(raw);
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

// Past this size the uses file is folded into the vault.
constexpr std::size_t kFoldUsesBytes = 64 * 1024;

// Gives each snippet without an id a new one, and each without a creation time the present
// one; done before any lock is taken.
Result<void> fill_ids_and_times(platform::Env& env, std::vector<Snippet>& snippets) {
  const std::string now = env.utc_now_rfc3339();
  for (Snippet& snippet : snippets) {
    if (snippet.id.empty()) {
      Result<std::string> id = new_uuid(env);
      if (!id.ok()) return id.error();
      snippet.id = std::move(id.value());
    }
    if (snippet.created_at.empty()) {
      snippet.created_at = now;
      snippet.updated_at = now;
    }
  }
  return {};
}

// The language as the vault keeps it, lower-cased; bytes that are not UTF-8 are left as they
// are, for the gate of every change to refuse with the field named.
std::string vault_language(std::string_view language) {
  return utf8::is_valid(language) ? unicode::to_lower(language) : std::string(language);
}

}  // namespace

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
    if (s == nullptr || !count_one_use(s->usage_count)) continue;
    raised.push_back(static_cast<std::size_t>(s - snippets.data()));
    generation = fresh_generation();
  }
  return raised;
}

Result<Snippet> SnippetEngine::add(std::string title, std::string code, std::string_view language,
                                   std::vector<std::string> tags, std::string description) {
  Snippet snippet;
  snippet.variables = extract_variables(code);
  snippet.is_template = !snippet.variables.empty();
  snippet.created_at = impl_->env.utc_now_rfc3339();
  snippet.updated_at = snippet.created_at;
  Result<std::string> id = new_uuid(impl_->env);  // Before any lock is taken.
  if (!id.ok()) return id.error();
  snippet.id = std::move(id.value());
  snippet.title = std::move(title);
  snippet.code = std::move(code);
  snippet.language = vault_language(language);
  snippet.tags = std::move(tags);
  snippet.description = std::move(description);
  snippet.usage_count = 0;
  Snippet added = snippet;
  Result<bool> done = impl_->mutate(
      [&](SnippetList& list, Impl::Rollback& rollback, Impl::JournalEntries& entries, Journal&) {
        entries.push_back(change_entry(JournalOp::kAdd, snippet.id, std::nullopt, snippet));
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
  if (Result<void> filled = fill_ids_and_times(impl_->env, snippets); !filled.ok())
    return filled.error();
  AddedSnippets outcome;
  Result<bool> done = impl_->mutate(
      [&](SnippetList& list, Impl::Rollback& rollback, Impl::JournalEntries& entries, Journal&) {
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
        // The examples the vault holds as installed, by id: an import of a snippet of theirs
        // (an export of another vault) takes their place.
        std::unordered_map<std::string_view, std::size_t> stock;
        {
          const std::vector<Snippet> seeds = seed_snippets();
          for (std::size_t i = 0; i < old_size; ++i) {
            const Snippet& s = list.snippets[i];
            auto seed = std::find_if(seeds.begin(), seeds.end(),
                                     [&](const Snippet& x) { return x.id == s.id; });
            if (seed != seeds.end() && same_but_uses(&s, *seed)) stock.try_emplace(s.id, i);
          }
        }
        auto replaced = std::make_shared<std::vector<std::pair<std::size_t, Snippet>>>();
        for (const Snippet& snippet : snippets) {
          auto example = stock.find(snippet.id);
          if (example != stock.end()) {
            Snippet& held = list.snippets[example->second];
            stock.erase(example);
            if (held == snippet) {
              outcome.skipped.emplace_back(snippet, SkipReason::kSameId);
              continue;
            }
            entries.push_back(change_entry(JournalOp::kUpdate, snippet.id, held, snippet));
            replaced->emplace_back(static_cast<std::size_t>(&held - list.snippets.data()), held);
            // The sets hold views into the list: the example's title and code leave them
            // before they change, and its id stays the buffer it is.
            titles_and_codes.erase(title_and_code(held));
            Snippet incoming = snippet;
            incoming.id = std::move(held.id);
            held = std::move(incoming);
            titles_and_codes.insert(title_and_code(held));
            outcome.replaced.push_back(snippet);
          } else if (ids.contains(snippet.id)) {
            outcome.skipped.emplace_back(snippet, SkipReason::kSameId);
          } else if (!titles_and_codes.insert(title_and_code(snippet)).second) {
            outcome.skipped.emplace_back(snippet, SkipReason::kSameTitleAndCode);
          } else {
            entries.push_back(change_entry(JournalOp::kAdd, snippet.id, std::nullopt, snippet));
            list.snippets.push_back(snippet);
            ids.insert(list.snippets.back().id);
            list.index.append(list.snippets.back());
            outcome.added.push_back(snippet);
          }
        }
        if (outcome.added.empty() && outcome.replaced.empty()) return false;
        if (outcome.replaced.empty()) {
          list.only_appended = true;
        } else {
          list.index.clear();
          list.place_edits.emplace();
          for (const auto& [place, example] : *replaced) {
            list.place_edits->push_back({SnippetList::PlaceEdit::kChanged, place});
          }
          for (std::size_t place = old_size; place < list.snippets.size(); ++place) {
            list.place_edits->push_back({SnippetList::PlaceEdit::kInserted, place});
          }
        }
        rollback = [old_size, replaced](SnippetList& list) {
          list.snippets.resize(old_size);
          for (auto& [place, snippet] : *replaced) list.snippets[place] = snippet;
          list.index.clear();
        };
        return true;
      });
  if (!done.ok()) return done.error();
  return outcome;
}

Result<bool> SnippetEngine::replace_with(std::vector<Snippet> snippets) {
  std::unordered_set<std::string_view> ids;
  if (Result<void> filled = fill_ids_and_times(impl_->env, snippets); !filled.ok())
    return filled.error();
  for (const Snippet& snippet : snippets) {
    if (!ids.insert(snippet.id).second) {
      return Error{"the id " + utf8::decode_lossy(snippet.id) +
                   " is given to more than one snippet; a vault replaced by the file would "
                   "hold it twice"};
    }
  }
  return replace_all([&](const std::vector<Snippet>&) { return snippets; });
}

Result<bool> SnippetEngine::remove(std::string_view id) {
  return impl_->mutate(
      [&](SnippetList& list, Impl::Rollback& rollback, Impl::JournalEntries& entries, Journal&) {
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
            entries.push_back(
                change_entry(JournalOp::kDelete, snippets[i].id, snippets[i], std::nullopt));
            entries.back().place = i;
            taken->emplace_back(i, std::move(snippets[i]));
            ++next;
          } else {
            kept.push_back(std::move(snippets[i]));
          }
        }
        snippets = std::move(kept);
        list.index.erase(places);
        list.place_edits.emplace();
        for (auto place = places.rbegin(); place != places.rend(); ++place) {
          list.place_edits->push_back({SnippetList::PlaceEdit::kErased, *place});
        }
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
  Result<std::optional<std::filesystem::path>> reloaded = impl.lock_and_reload(file_lock);
  if (!reloaded.ok()) return reloaded.error();
  if (*reloaded || !impl.known_file) {
    // The vault is written anyway (a refused one was moved aside, or it is gone):
    // the uses go into it with the list.
    Result<bool> done = impl.apply_locked(
        std::move(reloaded.value()),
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
    Result<void> appended = impl.env.append_durably(impl.uses_path, line);
    if (!appended.ok()) return failure(kCouldNotSave, appended.error());
    end = impl.uses_applied + line.size();
  } else {
    const std::string text = encode_uses_header(impl.known_file->stamp()) + line;
    Result<platform::FileStamp> written = impl.env.replace_file_durably(impl.uses_path, text);
    if (!written.ok()) return failure(kCouldNotSave, written.error());
    end = text.size();
  }
  Result<std::optional<platform::FileStamp>> uses_now = impl.env.stamp(impl.uses_path);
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
  Result<std::optional<std::filesystem::path>> reloaded = impl.lock_and_reload(file_lock);
  if (!reloaded.ok()) return reloaded.error();
  if (!*reloaded && !impl.uses_current) {
    // Another process folded them already.
    impl.uses_to_fold = false;
    return {};
  }
  Result<bool> done = impl.apply_locked(
      std::move(reloaded.value()),
      [](SnippetList& list, Impl::Rollback&, Impl::JournalEntries&, Journal&) {
        list.place_edits.emplace();  // The counts' pieces went when they were counted.
        return true;
      });
  if (!done.ok()) return done.error();
  return {};
}

Result<Snippet> SnippetEngine::update(std::string_view id, const SnippetChanges& changes) {
  std::optional<std::string> language;
  if (changes.language) language = vault_language(*changes.language);
  std::optional<std::vector<std::string>> variables;
  if (changes.code) variables = extract_variables(*changes.code);
  const std::string now = impl_->env.utc_now_rfc3339();
  std::optional<Snippet> result;
  Result<bool> done = impl_->mutate(
      [&](SnippetList& list, Impl::Rollback& rollback, Impl::JournalEntries& entries, Journal&) {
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
        entries.push_back(change_entry(JournalOp::kUpdate, snippet.id, before, snippet));
        const auto place = static_cast<std::size_t>(found - list.snippets.begin());
        list.place_edits = {{SnippetList::PlaceEdit::kChanged, place}};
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

}  // namespace tarnwick::engine
