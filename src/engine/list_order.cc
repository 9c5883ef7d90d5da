// The orders a client pages through, kept while the list stays the same: the list's
// generation, and the empty query's results for the filters last asked for.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_impl.h"
#include "engine/snippet_engine.h"

namespace tarnwick::engine {

namespace {

// How many filters' orders are kept: a client pages through one list at a time, and a few
// clients of one server (the HTTP sessions) may each page through their own.
constexpr std::size_t kKeptOrders = 4;

// An absent or empty filter is no filter.
std::optional<std::string> filter_key(std::optional<std::string_view> filter) {
  if (!filter || filter->empty()) return std::nullopt;
  return std::string(*filter);
}

}  // namespace

std::uint64_t fresh_generation() noexcept {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::shared_ptr<const std::vector<SnippetEngine::Impl::Hit>> SnippetEngine::Impl::empty_order(
    std::optional<std::string_view> language, std::optional<std::string_view> tag) const {
  std::optional<std::string> language_key = filter_key(language);
  std::optional<std::string> tag_key = filter_key(tag);
  const std::uint64_t generation = list.generation;
  MutexLock lock(order_mu);
  std::erase_if(empty_orders,
                [generation](const EmptyOrder& order) { return order.generation != generation; });
  for (const EmptyOrder& order : empty_orders) {
    if (order.language == language_key && order.tag == tag_key) return order.hits;
  }
  // Made while the others wait: they would make the same order.
  auto made = std::make_shared<const std::vector<Hit>>(hits("", language, tag));
  if (empty_orders.size() >= kKeptOrders) empty_orders.erase(empty_orders.begin());
  empty_orders.push_back(EmptyOrder{generation, std::move(language_key), std::move(tag_key), made});
  return made;
}

void SnippetEngine::read_in_vault_order(
    const std::function<void(std::span<const Snippet>, std::uint64_t)>& read) {
  impl_->refresh_for_read();
  ReaderLock lock(impl_->mu);
  if (impl_->damaged) return;
  read(impl_->list.snippets, impl_->list.generation);
}

}  // namespace tarnwick::engine
