/*
 * Turns a cursor into the range of one page and wraps that page's entries as a list result. A list
 * method hands its params to requested_page, cuts its entries by the range, and passes both to
 * paged. The offset is checked against the total given, so a cursor holds no other state. The
 * process-wide indexes that spare later pages a rebuild also live here.
 */
#include <algorithm>
#include <cstdint>

#include "mcp/methods.h"

namespace tarnwick::mcp {

using json::Array;
using json::Object;
using json::Value;

Result<Page> page_of(std::size_t total, const std::string* cursor, std::size_t limit) {
  Page page;
  if (cursor) {
    std::string_view digits(*cursor);
    // At most 19 digits follow the "o", so the offset stays below 10^19 and cannot overflow 64
    // bits.
    bool valid = digits.size() > 1 && digits.size() <= 20 && digits.front() == 'o';
    digits.remove_prefix(valid ? 1 : 0);
    std::uint64_t offset = 0;
    for (char digit : digits) {
      if (!valid || digit < '0' || digit > '9') {
        valid = false;
        break;
      }
      offset = offset * 10 + static_cast<std::uint64_t>(digit - '0');
    }
    if (!valid || offset > total) return Error{"Invalid cursor: '" + *cursor + "'"};
    page.start = static_cast<std::size_t>(offset);
  }
  // The offset is at most total, so the subtraction cannot wrap: "o50" of 120 with limit 50 gives
  // [50, 100) and "o100" next. An offset equal to total gives an empty last page.
  page.end = page.start + std::min(limit, total - page.start);
  if (page.end < total) page.next_cursor = "o" + std::to_string(page.end);
  return page;
}

Result<Page> requested_page(std::size_t total, const std::optional<Value>& params) {
  const std::string* cursor = params ? params->find_string("cursor") : nullptr;
  return page_of(total, cursor, kPageSize);
}

Value paged(std::string_view member, Array entries, const Page& page) {
  Object result{{std::string(member), std::move(entries)}};
  if (page.next_cursor) result.emplace("nextCursor", *page.next_cursor);
  return result;
}

VaultIndexes& vault_indexes() {
  // Never destroyed: a server thread may still page while the process exits.
  static VaultIndexes& indexes = *new VaultIndexes;
  return indexes;
}

}  // namespace tarnwick::mcp
