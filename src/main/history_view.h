// How `history` shows the journal's entries to a person: one line per change with its
// sequence number and its time to the second in the local time zone, and on request the
// fields each change made different, before and after. A layer over the entries alone: it
// reads no journal. Pure functions but for the system's time zone.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "engine/journal.h"
#include "main/console.h"

namespace tarnwick::main {

/// The lines for `entries` in their order: "  SEQ  YYYY-MM-DD HH:MM:SS  SOURCE  OP  ID  TITLE";
/// with `diff`, each followed by the fields it changed (title, language, tags, description,
/// code): a field's old lines after "- ", new ones after "+ ", lines both share after two
/// spaces.
std::string history_lines(std::span<const engine::JournalEntry> entries, const Console& console,
                          bool diff);

/// An RFC 3339 time ("2026-12-29T19:01:49.5+00:00") as "2026-12-29 20:01:49" in the local
/// time zone; the text as it stands when it is no such time.
std::string local_time_text(std::string_view rfc3339);

}  // namespace tarnwick::main
