// SnippetEngine::search_fuzzy: every snippet that passes the filters scored by the
// forgiving match of fuzzy.h over its title and tags.
#include <algorithm>
#include <limits>

#include "common/unicode.h"
#include "engine/engine_impl.h"
#include "engine/fuzzy.h"
#include "engine/snippet_engine.h"

namespace tarnwick::engine {

// Ranks snippets against a mistyped query in two steps: search_fuzzy settles the filters and gets
// the index's matched texts built, then fuzzy_hits scores the list and copies out one page. Both
// the readiness check and the scan run under one hold of the reader lock, so scores and snippets
// come from the same state. A damaged vault gives an empty page.
SearchPage SnippetEngine::search_fuzzy(std::string_view query, std::size_t limit,
                                       std::optional<std::string_view> language,
                                       std::optional<std::string_view> tag) {
  const FuzzyQuery fuzzy(query);
  if (fuzzy.empty()) return search_first(query, limit, language, tag);
  // An empty filter counts as none; left set, it would keep only snippets whose language is itself
  // empty.
  if (language && language->empty()) language.reset();
  if (tag && tag->empty()) tag.reset();
  impl_->refresh_for_read();
  Impl& impl = *impl_;
  // The reader lock is released before the writer lock is taken, so the list may change in
  // between; each round therefore checks damage and readiness again.
  for (;;) {
    {
      ReaderLock lock(impl.mu);
      if (impl.damaged) return {};
      if (impl.list.index.fuzzy_ready()) return impl.fuzzy_hits(fuzzy, limit, language, tag);
    }
    // Building the matched texts changes the caches: other readers wait meanwhile.
    WriterLock lock(impl.mu);
    if (!impl.damaged) impl.list.index.prepare_fuzzy(impl.list.snippets);
  }
}

// The caller holds impl.mu and has seen fuzzy_ready().
SearchPage SnippetEngine::Impl::fuzzy_hits(const FuzzyQuery& fuzzy, std::size_t limit,
                                           std::optional<std::string_view> language,
                                           std::optional<std::string_view> tag) const {
  const std::vector<Snippet>& snippets = list.snippets;
  struct Hit {
    std::uint32_t score;
    std::uint32_t uses;
    std::size_t index;
  };
  std::vector<Hit> hits;
  for (std::size_t i = 0; i < snippets.size(); ++i) {
    const Snippet& snippet = snippets[i];
    if (language && !unicode::ascii_equal_ignore_case(snippet.language, *language)) continue;
    if (tag && std::none_of(snippet.tags.begin(), snippet.tags.end(), [&](const std::string& t) {
          return unicode::ascii_equal_ignore_case(t, *tag);
        })) {
      continue;
    }
    // Position i must name the same snippet in the matched texts as in the list.
    const std::uint32_t score = fuzzy.score(list.index.fuzzy_texts(), i);
    if (score >= kFuzzyThreshold) {
      hits.push_back({score, static_cast<std::uint32_t>(snippet.usage_count), i});
    }
  }
  // Best first; among equals the more used, then vault order.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    return a.score != b.score ? a.score > b.score : a.uses > b.uses;
  });
  SearchPage page;
  // Counted before the cut: 12 hits with a limit of 5 give total 12 and 5 snippets.
  page.total = hits.size();
  const std::size_t kept = std::min(limit, hits.size());
  page.snippets.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) page.snippets.push_back(snippets[hits[i].index]);
  return page;
}

}  // namespace tarnwick::engine
