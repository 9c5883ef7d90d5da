// SnippetEngine::search: the additive score over title, tags and code. The
// n-gram indexes only skip entries that cannot score; every score is computed
// from the texts themselves. An empty query lists by use instead, under the one
// rule that the quick look over a vault summary follows too.
#include "engine/search.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <memory>

#include "common/unicode.h"
#include "engine/engine_impl.h"
#include "engine/snippet_engine.h"
#include "json/record.h"

namespace tarnwick::engine {

namespace {

// Whether `word` is the whole query, which a one-word query is.
bool is_whole(const Query& query, const QueryText& word) {
  // A word is part of the query: as long as the query, it is the query.
  return word.text().size() == query.whole.text().size();
}

}  // namespace

// Adds up the terms for one entry, or returns nullopt when none applies. For the query "deploy",
// the title "Deploy", no code or tags and 7 uses, the sum is 150 for the title, 20 for the word in
// it and 7 for use: 177.
std::optional<std::uint32_t> score_entry(const Query& query, const EntryTexts& entry) {
  const QueryText& whole = query.whole;
  const std::size_t i = entry.index;
  const std::string_view title = entry.lowered.title;
  const std::string_view code = entry.lowered.searched_code(entry.snippet);
  std::uint32_t score = 0;
  const bool title_has_query = whole.in_title(i, title);
  if (title_has_query) score += title == whole.text() ? kTitleIsQuery : kTitleHasQuery;
  if (whole.is_tag(i, entry.lowered.tags)) score += kTagIsQuery;
  const bool code_has_query = whole.in_code(i, code);
  if (code_has_query) score += kCodeHasQuery;
  for (const QueryText& word : query.words) {
    // A one-word query is its own word: its answers are known already.
    const bool whole_query = is_whole(query, word);
    // The reuse is more than a shortcut: prepare_query() leaves the candidate bitmaps of such a
    // word unfilled, so its answers have to come from the whole query.
    if (whole_query ? title_has_query : word.in_title(i, title))
      score += kTitleHasWord * word.count;
    if (whole_query ? code_has_query : word.in_code(i, code)) score += kCodeHasWord * word.count;
  }
  // Tested before the usage bonus, so use alone never makes a match. The sum is unsigned 32-bit,
  // so one that wraps to exactly zero also counts as no match.
  if (score == 0) return std::nullopt;
  // The cast comes before the cap and keeps the low 32 bits: 25 uses add 20, while 2^32 + 3 uses
  // add 3.
  return score + std::min(static_cast<std::uint32_t>(entry.snippet.usage_count), kMaxUsageBonus);
}

// Expects `q` already trimmed and lower-cased, and an index that is ready. The bitmaps it fills
// refer to positions in the list as indexed now, so the result must not be used after the list
// changes.
Query prepare_query(const std::string& q, const TextIndex& index) {
  Query query{QueryText(q), {}};
  for (std::string_view w : unicode::split_words(q)) {
    // Repeated words are merged, and score_entry() multiplies by the count instead of searching
    // again: "go go" becomes one word with count 2, worth 40 in a title that contains it.
    auto same = std::find_if(query.words.begin(), query.words.end(),
                             [&](const QueryText& known) { return known.text() == w; });
    if (same != query.words.end()) {
      ++same->count;
    } else {
      query.words.emplace_back(w);
    }
  }
  index.title_candidates(q, query.whole.may_be_in_title);
  index.code_candidates(q, query.whole.may_be_in_code);
  for (QueryText& word : query.words) {
    if (is_whole(query, word)) continue;  // score_entry reuses the whole query's answers.
    index.title_candidates(word.text(), word.may_be_in_title);
    index.code_candidates(word.text(), word.may_be_in_code);
  }
  return query;
}

namespace {

// What the filters and the order of a listing read of an entry, for each kind of entry.
struct SnippetFields {
  static std::string_view language(const Snippet& s) { return s.language; }
  static const std::vector<std::string>& tags(const Snippet& s) { return s.tags; }
  static std::uint64_t uses(const Snippet& s) { return s.usage_count; }
};

struct SummaryFields {
  static std::string_view language(const SnippetSummary& s) { return s.language; }
  // Decoded only when a tag filter asks.
  static std::vector<std::string> tags(const SnippetSummary& s) { return json::strings_of(s.tags); }
  static std::uint64_t uses(const SnippetSummary& s) { return s.usage_count; }
};

// The language and tag filters: absent or empty filters pass everything.
class Filters {
 public:
  // Turning an empty filter into nullopt leaves pass() a single test for each. Only views are
  // kept, so the caller's strings must outlive this object.
  Filters(std::optional<std::string_view> language, std::optional<std::string_view> tag)
      : language_(language && !language->empty() ? language : std::nullopt),
        tag_(tag && !tag->empty() ? tag : std::nullopt) {}

  template <typename Fields, typename Entry>
  bool pass(const Entry& entry) const {
    if (language_ && !unicode::ascii_equal_ignore_case(Fields::language(entry), *language_))
      return false;
    if (!tag_) return true;
    const auto& tags = Fields::tags(entry);
    return std::any_of(tags.begin(), tags.end(), [&](const std::string& t) {
      return unicode::ascii_equal_ignore_case(t, *tag_);
    });
  }

 private:
  std::optional<std::string_view> language_;
  std::optional<std::string_view> tag_;
};

// An empty query scores every entry by its use count, cut to the score's 32 bits.
std::uint32_t empty_query_score(std::uint64_t uses) {
  return static_cast<std::uint32_t>(uses);
}

template <typename Fields, typename Entry>
std::vector<std::size_t> listing_order(std::span<const Entry> entries,
                                       std::optional<std::string_view> language,
                                       std::optional<std::string_view> tag) {
  const Filters filters(language, tag);
  // Sorted with their scores beside them: the sort reads no entry.
  struct Place {
    std::uint32_t score;
    std::size_t index;
  };
  std::vector<Place> places;
  places.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (filters.pass<Fields>(entries[i]))
      places.push_back({empty_query_score(Fields::uses(entries[i])), i});
  }
  std::stable_sort(places.begin(), places.end(),
                   [](const Place& a, const Place& b) { return a.score > b.score; });
  std::vector<std::size_t> order;
  order.reserve(places.size());
  for (const Place& place : places) order.push_back(place.index);
  return order;
}

// The entries that may hold any text of the query: only these can score.
std::vector<std::uint64_t> candidates(const Query& query) {
  // The size of this bitmap bounds the loops below, so the other bitmaps must be at least as long.
  std::vector<std::uint64_t> any = query.whole.may_be_in_title;
  for (std::size_t w = 0; w < any.size(); ++w) any[w] |= query.whole.may_be_in_code[w];
  for (const QueryText& word : query.words) {
    // This word's own bitmaps were not filled, and the whole query's bits already cover it.
    if (is_whole(query, word)) continue;
    for (std::size_t w = 0; w < any.size(); ++w)
      any[w] |= word.may_be_in_title[w] | word.may_be_in_code[w];
  }
  return any;
}

}  // namespace

std::vector<std::size_t> empty_query_order(std::span<const Snippet> snippets,
                                           std::optional<std::string_view> language,
                                           std::optional<std::string_view> tag) {
  return listing_order<SnippetFields>(snippets, language, tag);
}

std::vector<std::size_t> empty_query_order(std::span<const SnippetSummary> snippets,
                                           std::optional<std::string_view> language,
                                           std::optional<std::string_view> tag) {
  return listing_order<SummaryFields>(snippets, language, tag);
}

std::vector<SnippetEngine::Impl::Hit> SnippetEngine::Impl::hits(
    const std::string& q, std::optional<std::string_view> language,
    std::optional<std::string_view> tag) const {
  const std::vector<Snippet>& snippets = list.snippets;
  std::vector<Hit> found;
  if (q.empty()) {
    for (std::size_t i : empty_query_order(snippets, language, tag))
      found.push_back({empty_query_score(snippets[i].usage_count), i});
    return found;
  }
  const Filters filters(language, tag);
  const Query query = prepare_query(q, list.index);
  const std::vector<std::uint64_t> any = candidates(query);
  for (std::size_t w = 0; w < any.size(); ++w) {
    for (std::uint64_t bits = any[w]; bits != 0; bits &= bits - 1) {
      const std::size_t i = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
      const Snippet& snippet = snippets[i];
      if (!filters.pass<SnippetFields>(snippet)) continue;
      if (std::optional<std::uint32_t> score =
              score_entry(query, {i, snippet, list.index.texts(i)}))
        found.push_back({*score, i});
    }
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Hit& a, const Hit& b) { return a.score > b.score; });
  return found;
}

namespace {

// A search's result, as each public function hands it out.
void add_result(std::vector<Snippet>& results, const Snippet& snippet, std::uint32_t) {
  results.push_back(snippet);
}

// The type of the result vector selects the overload, which lets one search() serve both kinds of
// result.
void add_result(std::vector<ScoredSnippet>& results, const Snippet& snippet, std::uint32_t score) {
  results.push_back({snippet, score});
}

}  // namespace

template <typename Item>
std::vector<Item> SnippetEngine::Impl::search(std::string_view query,
                                              std::optional<std::string_view> language,
                                              std::optional<std::string_view> tag, std::size_t skip,
                                              std::size_t limit, std::size_t* total) {
  refresh_for_read();
  const std::string q = unicode::to_lower(unicode::trim(query));
  for (;;) {
    {
      ReaderLock lock(mu);
      if (damaged) return {};
      if (q.empty() || list.index.ready()) {
        // The empty query's order is kept while the list stays the same: a later page of
        // it costs the page alone.
        std::shared_ptr<const std::vector<Hit>> ordered;
        std::vector<Hit> fresh;
        if (q.empty()) {
          ordered = empty_order(language, tag);
        } else {
          fresh = hits(q, language, tag);
        }
        const std::vector<Hit>& found = ordered ? *ordered : fresh;
        if (total != nullptr) *total = found.size();
        // Only the results handed out are copied.
        const std::size_t from = std::min(skip, found.size());
        const std::size_t kept = from + std::min(limit, found.size() - from);
        std::vector<Item> results;
        results.reserve(kept - from);
        for (std::size_t i = from; i < kept; ++i) {
          add_result(results, list.snippets[found[i].index], found[i].score);
        }
        return results;
      }
    }
    // Building a cache changes it: other readers wait meanwhile, as they would
    // for the cache.
    WriterLock lock(mu);
    list.index.prepare(list.snippets);
  }
}

std::vector<Snippet> SnippetEngine::search(std::string_view query,
                                           std::optional<std::string_view> language,
                                           std::optional<std::string_view> tag) {
  return impl_->search<Snippet>(query, language, tag, 0, std::numeric_limits<std::size_t>::max(),
                                nullptr);
}

SearchPage SnippetEngine::search_first(std::string_view query, std::size_t limit,
                                       std::optional<std::string_view> language,
                                       std::optional<std::string_view> tag) {
  SearchPage page;
  page.snippets = impl_->search<Snippet>(query, language, tag, 0, limit, &page.total);
  return page;
}

SearchPage SnippetEngine::search_page(std::string_view query, std::size_t offset, std::size_t limit,
                                      std::optional<std::string_view> language,
                                      std::optional<std::string_view> tag) {
  SearchPage page;
  page.snippets = impl_->search<Snippet>(query, language, tag, offset, limit, &page.total);
  return page;
}

std::vector<ScoredSnippet> SnippetEngine::search_scored(std::string_view query,
                                                        std::optional<std::string_view> language,
                                                        std::optional<std::string_view> tag) {
  return impl_->search<ScoredSnippet>(query, language, tag, 0,
                                      std::numeric_limits<std::size_t>::max(), nullptr);
}

void SnippetEngine::visit_in_vault_order(const std::function<void(const Snippet&)>& visit) {
  impl_->refresh_for_read();
  ReaderLock lock(impl_->mu);
  if (impl_->damaged) return;
  for (const Snippet& snippet : impl_->list.snippets) visit(snippet);
}

// Refreshes before locking, as search() does, and needs no index. A damaged engine counts as
// empty.
std::size_t SnippetEngine::count() {
  impl_->refresh_for_read();
  ReaderLock lock(impl_->mu);
  if (impl_->damaged) return 0;
  return impl_->list.snippets.size();
}

}  // namespace tarnwick::engine
