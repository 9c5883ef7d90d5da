#include "engine/vault_summary.h"

#include <unordered_map>
#include <utility>

#include "engine/uses_file.h"
#include "engine/vault_file.h"
#include "engine/vault_open.h"

namespace tarnwick::engine {

namespace {

enum class Look { kDone, kFullLoad };

// Counts the pending uses of version `version` into `summary`.
Result<Look> count_pending_uses(platform::Env& env, VaultSummary& summary,
                                const std::filesystem::path& uses_path,
                                const platform::FileStamp& version) {
  Result<std::optional<UsesRead>> read = read_uses(env, uses_path, version, 0);
  if (!read.ok()) return failure(kCouldNotRead, read.error());
  if (!read->has_value()) return Look::kDone;
  const PendingUses& uses = (*read)->uses;
  // A refused uses file is moved aside by the full load, which says so.
  if (uses.state == PendingUses::kRefused) return Look::kFullLoad;
  if (uses.ids.empty()) return Look::kDone;
  std::unordered_map<std::string_view, std::size_t> first;
  first.reserve(summary.snippets.size());
  for (std::size_t i = 0; i < summary.snippets.size(); ++i)
    first.try_emplace(summary.snippets[i].id, i);
  for (const std::string& id : uses.ids) {
    auto found = first.find(id);
    if (found != first.end()) count_one_use(summary.snippets[found->second].usage_count);
  }
  return Look::kDone;
}

}  // namespace

Snippet snippet_of(const SnippetSummary& summary) {
  // The text was checked whole when it was read: it decodes.
  Result<Snippet> decoded = json::decode_record(summary.source, kSnippetRecord);
  Snippet snippet = decoded.ok() ? std::move(decoded.value()) : Snippet{};
  snippet.usage_count = summary.usage_count;
  return snippet;
}

Result<std::optional<VaultSummary>> summarize_vault(const std::filesystem::path& vault_path,
                                                    platform::Env& env) {
  // The engine's own first steps, so that a failure of the system fails the command the
  // same way; under the lock no save is under way: the vault and its uses belong together.
  Result<LockedVault> locked = lock_vault(env, vault_path);
  if (!locked.ok()) return locked.error();
  const std::filesystem::path& file_path = locked->file_path;
  Result<std::optional<platform::FileStamp>> there = env.stamp(file_path);
  if (!there.ok()) return failure(kCouldNotRead, there.error());
  if (!there->has_value()) return std::optional<VaultSummary>();  // Seeded by the load.
  Result<platform::OpenFile> opened = env.open(file_path);
  if (!opened.ok()) return failure(kCouldNotRead, opened.error());
  Result<platform::FileBytes> bytes = env.read_bytes(*opened);
  if (!bytes.ok()) return failure(kCouldNotRead, bytes.error());
  VaultSummary summary;
  summary.bytes = std::move(bytes.value());
  summary.snippets.reserve(max_snippets(summary.bytes.size));
  auto text = [&](const json::TextSpan& span) -> std::string_view {
    if (!span.escaped) return span.raw;
    return summary.unescaped.emplace_back(json::text_of(span));
  };
  Result<void> scanned = scan_vault(summary.bytes.view(), [&](const SnippetSpans& spans) {
    summary.snippets.push_back({
        .id = text(spans.texts[snippet_field("id")]),
        .title = text(spans.texts[snippet_field("title")]),
        .language = text(spans.texts[snippet_field("language")]),
        .tags = spans.lists[snippet_field("tags")],
        .is_template = spans.flags[snippet_field("is_template")],
        .usage_count = spans.numbers[snippet_field("usage_count")],
        .source = spans.source,
    });
  });
  // An empty vault is seeded and a refused one moved aside: the full load does both.
  if (!scanned.ok() || summary.snippets.empty()) return std::optional<VaultSummary>();
  Result<Look> counted =
      count_pending_uses(env, summary, uses_path_for(vault_path), opened->stamp());
  if (!counted.ok()) return counted.error();
  if (*counted == Look::kFullLoad) return std::optional<VaultSummary>();
  return std::optional<VaultSummary>(std::move(summary));
}

}  // namespace tarnwick::engine
