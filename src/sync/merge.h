// The three-way merge of vaults by snippet: what this machine last synced (the base), the
// local vault (ours) and the remote's (theirs) give one merged vault, the conflicts and what
// came in and went out. A pure function: the same three vaults merge to the same vault on
// every machine, whichever side is called ours.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "engine/snippet.h"

namespace tarnwick::sync {

/// What marks the title of the version a conflict set aside.
inline constexpr std::string_view kConflictCopySuffix = " (conflict copy)";

/// A snippet whose fields were changed differently on both sides.
struct MergeConflict {
  std::string id;                   // The snippet merged in place.
  std::string title;                // Its title after the merge.
  std::vector<std::string> fields;  // The fields both sides changed differently, in field order.
  std::string copy_id;              // The snippet that keeps the other version whole.
  std::string copy_title;

  bool operator==(const MergeConflict&) const = default;
};

/// How one vault differs from another, snippet by snippet.
struct VaultChanges {
  std::vector<engine::Snippet> added;    // As they are in the later vault.
  std::vector<engine::Snippet> updated;  // Any field but the use count changed; the later form.
  std::vector<engine::Snippet> deleted;  // As they were in the earlier vault.
  std::size_t used = 0;                  // Snippets whose use count alone changed.

  bool empty() const { return added.empty() && updated.empty() && deleted.empty() && used == 0; }
};

struct MergeResult {
  std::vector<engine::Snippet> merged;
  std::vector<MergeConflict> conflicts;  // In the order of the merged vault.
  VaultChanges incoming;                 // From ours to merged: what came in.
  VaultChanges outgoing;                 // From theirs to merged: what went out.
};

/// Merges by id (the n-th snippet of an id in one vault meets the n-th of that id in the
/// others):
/// - a snippet added on either side is kept; added on both with different fields, the two
///   meet as an edit on both sides, and the use count is the larger;
/// - deleted on one side: deleted when the other side left it unchanged (use counts aside),
///   kept as the other side edited it otherwise;
/// - edited on both sides: each field (title, code with its variables and is_template,
///   language, tags, description, created_at) comes from the side that changed it; a field
///   changed differently on both takes the value of the version with the later updated_at
///   (on a tie, the greater compact JSON), and the other version is kept whole as a conflict
///   copy: an id derived from the two versions, the title with kConflictCopySuffix, no uses;
///   updated_at is the later of the two;
/// - use counts add: base + (ours - base) + (theirs - base), within 0 and 2^64-1;
/// - a side equal to the base (order and counts included) takes the other side whole;
/// - order: ours, except that when ours kept the base's order of the snippets all three hold
///   and theirs did not, those take theirs' order in the same places; then the snippets new
///   from theirs in their order; then the conflict copies.
MergeResult merge_vaults(const std::vector<engine::Snippet>& base,
                         const std::vector<engine::Snippet>& ours,
                         const std::vector<engine::Snippet>& theirs);

/// How `after` differs from `before`, matched as merge_vaults matches snippets.
VaultChanges compare_vaults(const std::vector<engine::Snippet>& before,
                            const std::vector<engine::Snippet>& after);

/// Whether two snippets are equal but for their use counts.
bool same_but_uses(const engine::Snippet& a, const engine::Snippet& b);

/// The id of the conflict copy that keeps `other` beside `kept`: a version-4 UUID form drawn
/// from a hash of both versions (use counts aside), so that every machine that merges the
/// same two versions makes the same copy.
std::string conflict_copy_id(const engine::Snippet& kept, const engine::Snippet& other);

}  // namespace tarnwick::sync
