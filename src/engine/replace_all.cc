// The replacement of the whole list by one made from it, as sync and a vault
// replaced by a file use, with a journal entry for each snippet it changes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/change_support.h"
#include "engine/engine_impl.h"
#include "engine/snippet_engine.h"

namespace tarnwick::engine {

Result<bool> SnippetEngine::replace_all(
    const std::function<std::vector<Snippet>(const std::vector<Snippet>&)>& make) {
  return impl_->mutate(
      [&](SnippetList& list, Impl::Rollback& rollback, Impl::JournalEntries& entries, Journal&) {
        std::vector<Snippet> replacement = make(list.snippets);
        if (replacement == list.snippets) return false;
        // The n-th snippet of an id in the old list meets the n-th in the new one.
        using Key = std::pair<std::string_view, std::size_t>;
        std::map<Key, const Snippet*> old_by_key;
        std::map<std::string_view, std::size_t> seen;
        for (const Snippet& s : list.snippets) old_by_key.emplace(Key{s.id, seen[s.id]++}, &s);
        seen.clear();
        // The pieces of the snippets that stay as they were are kept for the save.
        std::vector<std::size_t> kept(replacement.size(), SnippetList::kNoPlace);
        for (std::size_t place = 0; place < replacement.size(); ++place) {
          const Snippet& s = replacement[place];
          auto found = old_by_key.find(Key{s.id, seen[s.id]++});
          if (found == old_by_key.end()) {
            entries.push_back(change_entry(JournalOp::kAdd, s.id, std::nullopt, s));
            continue;
          }
          if (s == *found->second) {
            kept[place] = static_cast<std::size_t>(found->second - list.snippets.data());
          }
          if (!same_but_uses(&s, *found->second)) {
            entries.push_back(change_entry(JournalOp::kUpdate, s.id, *found->second, s));
          }
          old_by_key.erase(found);
        }
        std::unordered_set<const Snippet*> gone;
        for (const auto& [key, old] : old_by_key) gone.insert(old);
        for (const Snippet& s : list.snippets) {
          if (gone.contains(&s)) {
            entries.push_back(change_entry(JournalOp::kDelete, s.id, s, std::nullopt));
            entries.back().place = static_cast<std::uint64_t>(&s - list.snippets.data());
          }
        }
        auto replaced = std::make_shared<std::vector<Snippet>>(
            std::exchange(list.snippets, std::move(replacement)));
        list.index.clear();
        list.kept_places = std::move(kept);
        rollback = [replaced](SnippetList& list) {
          list.snippets = std::move(*replaced);
          list.index.clear();
        };
        return true;
      });
}

}  // namespace tarnwick::engine
