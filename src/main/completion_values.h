// The values the completion scripts offer, asked of the program at completion time with its
// hidden `__complete <KIND> [PREFIX]` subcommand: snippet ids and the ids of deleted
// snippets with their titles, and the vault's languages and tags with how many snippets
// carry each. One value a line, a tab, then its description. The hidden `__complete-ids
// [PREFIX]` lists the ids alone. Called on the main thread.
#pragma once

#include <string>
#include <string_view>

#include "engine/snippet_engine.h"
#include "main/cli.h"
#include "main/console.h"

namespace tarnwick::main {

/// The kinds of values `__complete` lists, as its KIND argument names them.
inline constexpr std::string_view kCompletionKinds[] = {"ids", "deleted", "languages", "tags"};

/// Prints the values of `values.kind` that start with `values.prefix` (ids byte for byte,
/// languages and tags without regard to ASCII case), sorted. A value holding a control
/// character is left out: no shell could take it as typed. Descriptions are made fit for
/// the listing of `values.shell` (see listing_text()).
int run_complete_values(const engine::EngineHandle& engine, const Console& console,
                        const CompleteValues& values);

/// The ids that start with `prefix`, one a line; ids a shell could not take as one word
/// (white space, control characters) are left out.
int run_complete_ids(const engine::EngineHandle& engine, const Console& console,
                     std::string_view prefix);

/// `text` as a completion listing may show it: control characters (and the characters
/// that break lines or turn text around) as U+FFFD, cut to 60 characters. For bash, whose
/// listing shows a candidate as it would stand on the command line, every ASCII character
/// that means something to the shell is also shown as its full-width form, so that a
/// description put on the line (by menu completion) is plain words.
std::string listing_text(std::string_view text, std::string_view shell);

}  // namespace tarnwick::main
