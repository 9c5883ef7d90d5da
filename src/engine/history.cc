// The user's history of changes: undo, restore, the history itself, and whether
// the vault still holds the examples as installed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/platform.h"
#include "engine/change_support.h"
#include "engine/engine_impl.h"
#include "engine/journal.h"
#include "engine/snippet_engine.h"

namespace tarnwick::engine {

namespace {

// The title a journal entry is known by.
std::string title_of(const JournalEntry& entry) {
  if (entry.after) return entry.after->title;
  if (entry.before) return entry.before->title;
  return "";
}

}  // namespace

Result<std::vector<JournalEntry>> SnippetEngine::undo() {
  std::optional<Error> refusal;
  std::vector<JournalEntry> undone;
  Result<bool> done = impl_->mutate([&](SnippetList& list, Impl::Rollback& rollback,
                                        Impl::JournalEntries& entries, Journal& journal) {
    // A change of several snippets made at once is taken back whole, newest entry first.
    Result<std::vector<JournalEntry>> open = journal.open_change();
    if (!open.ok()) {
      refusal = failure(kCouldNotReadJournal, open.error());
      return false;
    }
    // The examples installed are where the history of this vault starts again.
    if (open->empty() || open->front().is(JournalOp::kSeed)) {
      refusal = conflict("Nothing to undo");
      return false;
    }
    undone = std::move(open.value());
    std::vector<Snippet>& snippets = list.snippets;
    // The places in the list of each id the change names, for changes of any size; the
    // list itself changes only once every entry was found as it left the snippet.
    std::unordered_set<std::string_view> named;
    for (const JournalEntry& change : undone) named.insert(change.id);
    std::unordered_map<std::string_view, std::vector<std::size_t>> places;
    for (std::size_t i = 0; i < snippets.size(); ++i) {
      if (named.contains(snippets[i].id)) places[snippets[i].id].push_back(i);
    }
    std::vector<bool> removed(snippets.size(), false);
    std::vector<std::pair<std::size_t, Snippet>> replaced;      // Place, new version.
    std::vector<std::pair<std::uint64_t, Snippet>> reinserted;  // Place it had, snippet.
    std::unordered_map<std::string_view, std::size_t> put_back;
    std::unordered_set<std::size_t> claimed;
    // Taken back oldest first, so that snippets deleted together go back to their places in
    // the order they had; a snippet put back here does not count as one that was there.
    for (auto change_at = undone.rbegin(); change_at != undone.rend(); ++change_at) {
      const JournalEntry& change = *change_at;
      const std::vector<std::size_t>* held = nullptr;
      if (auto it = places.find(change.id); it != places.end()) held = &it->second;
      std::optional<std::size_t> found;
      bool present = false;
      if (held != nullptr) {
        std::size_t there = 0;
        for (std::size_t place : *held) {
          if (removed[place]) continue;
          ++there;
          if (change.after && !found && !claimed.contains(place) &&
              same_but_uses(&snippets[place], change.after))
            found = place;
        }
        present = there > put_back[change.id];
      }
      if (change.after ? !found : present) {
        list.index.clear();
        entries.clear();
        refusal = conflict("cannot undo the " + change.op + " of '" + title_of(change) +
                           "' (ID: " + change.id + "): the snippet was changed since");
        return false;
      }
      JournalEntry entry =
          change_entry(JournalOp::kUndo, change.id, std::nullopt, std::nullopt, change.seq);
      const Snippet* current = found ? &snippets[*found] : nullptr;
      if (current != nullptr) entry.before = *current;
      if (change.before) {
        Snippet restored = *change.before;
        // Uses counted since the change stay counted.
        if (current != nullptr) restored.usage_count = current->usage_count;
        entry.after = restored;
        if (found) {
          claimed.insert(*found);
          replaced.emplace_back(*found, std::move(restored));
        } else {
          ++put_back[change.id];
          reinserted.emplace_back(change.place.value_or(snippets.size() + reinserted.size()),
                                  std::move(restored));
        }
      } else {
        removed[*found] = true;
      }
      entries.push_back(std::move(entry));
    }
    // Every entry holds: the new list is made, with what a failed save needs to make the
    // old one again (the versions replaced, the snippets removed with their places, and the
    // places of those put back). The save's pieces follow the same steps: the changed
    // places, the erased ones from the last (so that each place still names its snippet),
    // then each one put back at the place it gets, in rising order.
    struct Reverse {
      std::vector<std::pair<std::size_t, Snippet>> replaced;  // Place, version before.
      std::vector<std::pair<std::size_t, Snippet>> removed;   // Place, in rising order.
      std::vector<std::size_t> put_back;                      // Places, in rising order.
    };
    auto reverse = std::make_shared<Reverse>();
    list.place_edits.emplace();
    for (auto& [place, restored] : replaced) {
      list.place_edits->push_back({SnippetList::PlaceEdit::kChanged, place});
      reverse->replaced.emplace_back(place, std::exchange(snippets[place], std::move(restored)));
    }
    for (std::size_t place = snippets.size(); place-- > 0;) {
      if (removed[place]) list.place_edits->push_back({SnippetList::PlaceEdit::kErased, place});
    }
    // The snippets that stay, with each one put back at the place it had: in rising order
    // of place, as inserting them one by one would.
    std::stable_sort(reinserted.begin(), reinserted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Snippet> rebuilt;
    rebuilt.reserve(snippets.size() + reinserted.size());
    std::size_t next = 0;
    auto keep_up_to = [&](std::size_t size) {
      for (; next < snippets.size() && rebuilt.size() < size; ++next) {
        if (removed[next]) {
          reverse->removed.emplace_back(next, std::move(snippets[next]));
        } else {
          rebuilt.push_back(std::move(snippets[next]));
        }
      }
    };
    for (auto& [place, restored] : reinserted) {
      keep_up_to(static_cast<std::size_t>(place));
      list.place_edits->push_back({SnippetList::PlaceEdit::kInserted, rebuilt.size()});
      reverse->put_back.push_back(rebuilt.size());
      rebuilt.push_back(std::move(restored));
    }
    keep_up_to(snippets.size() + reinserted.size());
    for (; next < snippets.size(); ++next) {
      if (removed[next]) reverse->removed.emplace_back(next, std::move(snippets[next]));
    }
    snippets = std::move(rebuilt);
    rollback = [reverse](SnippetList& list) {
      std::vector<Snippet>& snippets = list.snippets;
      for (auto place = reverse->put_back.rbegin(); place != reverse->put_back.rend(); ++place) {
        snippets.erase(snippets.begin() + static_cast<std::ptrdiff_t>(*place));
      }
      // In rising order of place, each insert lands where the snippet was.
      for (auto& [place, snippet] : reverse->removed) {
        snippets.insert(snippets.begin() + static_cast<std::ptrdiff_t>(place), snippet);
      }
      for (auto& [place, snippet] : reverse->replaced) snippets[place] = snippet;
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
                                        Impl::JournalEntries& entries, Journal& journal) {
    Result<std::vector<JournalEntry>> recorded = journal.read();
    if (!recorded.ok()) {
      refusal = failure(kCouldNotReadJournal, recorded.error());
      return false;
    }
    // A deletion is any change after which the snippet was gone: a delete, or the undo
    // of its add.
    auto deleted = [](const JournalEntry& e) { return e.before && !e.after; };
    std::vector<std::string> deleted_ids;
    for (const JournalEntry& e : *recorded) {
      if (deleted(e)) deleted_ids.push_back(e.id);
    }
    Result<std::string> resolved = resolve_id_prefix(typed, deleted_ids);
    if (!resolved.ok()) {
      refusal = resolved.error();
      return false;
    }
    const std::string& id = *resolved;
    auto newest = std::find_if(recorded->rbegin(), recorded->rend(),
                               [&](const JournalEntry& e) { return deleted(e) && e.id == id; });
    if (newest == recorded->rend()) {
      refusal = not_found("No deleted snippet with the id " + id + " in the history");
      return false;
    }
    if (std::any_of(list.snippets.begin(), list.snippets.end(),
                    [&](const Snippet& s) { return s.id == id; })) {
      refusal = conflict("Snippet " + id + " exists; nothing to restore");
      return false;
    }
    // Every snippet of that id the same change deleted (a delete removes them all)
    // comes back, in the order they had.
    std::vector<const JournalEntry*> same_change;
    for (const JournalEntry& e : *recorded) {
      if (deleted(e) && e.id == id &&
          (&e == &*newest || (newest->batch && e.batch == newest->batch)))
        same_change.push_back(&e);
    }
    const std::size_t old_size = list.snippets.size();
    for (const JournalEntry* e : same_change) {
      list.snippets.push_back(*e->before);
      entries.push_back(change_entry(JournalOp::kRestore, id, std::nullopt, *e->before));
    }
    restored = list.snippets[old_size];
    list.index.clear();
    list.only_appended = true;
    rollback = [old_size](SnippetList& list) {
      list.snippets.resize(old_size);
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
  Result<platform::FileLock> file_lock = impl.env.lock(impl.lock_path);
  if (!file_lock.ok()) return failure(kCouldNotLock, file_lock.error());
  std::optional<std::string> wanted;
  if (id) {
    // A snippet that is gone is known by its history alone.
    Result<std::vector<std::string>> ids = impl.journal.ids();
    if (!ids.ok()) return failure(kCouldNotReadJournal, ids.error());
    Result<std::string> resolved = resolve_id_prefix(*id, *ids);
    if (!resolved.ok()) return resolved.error();
    wanted = std::move(resolved.value());
  }
  // Read from the end: the newest entries cost the same however old the journal is.
  Result<std::vector<JournalEntry>> newest =
      impl.journal.newest(limit, wanted ? std::optional<std::string_view>(*wanted) : std::nullopt);
  if (!newest.ok()) return failure(kCouldNotReadJournal, newest.error());
  return newest;
}

Result<std::optional<std::string>> SnippetEngine::seeded_as_installed() {
  Impl& impl = *impl_;
  MutexLock write_lock(impl.write_mu);
  Result<platform::FileLock> file_lock = impl.env.lock(impl.lock_path);
  if (!file_lock.ok()) return failure(kCouldNotLock, file_lock.error());
  Result<std::optional<JournalEntry>> last = impl.journal.last();
  if (!last.ok()) return failure(kCouldNotReadJournal, last.error());
  if (!last->has_value() || !(*last)->is(JournalOp::kSeed)) return std::optional<std::string>();
  return std::optional<std::string>((*last)->reason.value_or(""));
}

}  // namespace tarnwick::engine
