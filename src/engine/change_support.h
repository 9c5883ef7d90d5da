// What the engine's source files share: the errors a step of theirs gives, and
// the journal entries their changes make. Not for use outside the engine module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "engine/journal.h"
#include "engine/snippet.h"
#include "engine/vault_open.h"

namespace tarnwick::engine {

// failure(), kCouldNotRead and kCouldNotLock are the first steps' (vault_open.h).
inline constexpr std::string_view kCouldNotSave = "could not save the vault";
inline constexpr std::string_view kCouldNotMoveAside = "could not move the unreadable vault aside";
inline constexpr std::string_view kCouldNotMoveUsesAside =
    "could not move the unreadable uses file aside";

inline constexpr std::string_view kCouldNotJournal = "could not write the journal";
inline constexpr std::string_view kCouldNotReadJournal = "could not read the journal";

// Whether `current` is what a journal entry left (`expected`), use counts aside:
// uses are not journaled.
inline bool same_but_uses(const Snippet* current, const std::optional<Snippet>& expected) {
  if (current == nullptr || !expected) return current == nullptr && !expected;
  Snippet counted = *expected;
  counted.usage_count = current->usage_count;
  return counted == *current;
}

// A journal entry for a change of snippet `id`; seq, time and source are given
// when it is appended.
inline JournalEntry change_entry(JournalOp op, std::string id, std::optional<Snippet> before,
                                 std::optional<Snippet> after,
                                 std::optional<std::uint64_t> undoes = std::nullopt) {
  JournalEntry entry;
  entry.op = std::string(op_name(op));
  entry.id = std::move(id);
  entry.undoes = undoes;
  entry.before = std::move(before);
  entry.after = std::move(after);
  return entry;
}

// A refusal in the vault's present state.
inline Error conflict(std::string message) {
  return Error{std::move(message), ErrorKind::kConflict};
}

// A refusal because what was named is not there.
inline Error not_found(std::string message) {
  return Error{std::move(message), ErrorKind::kNotFound};
}

}  // namespace tarnwick::engine
