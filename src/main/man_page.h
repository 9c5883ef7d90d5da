// The manual page, tarnwick-snippet(1) in roff, generated from the command table so that
// every subcommand and option in the table is in it. A pure function of the table.
#pragma once

#include <span>
#include <string>

#include "main/arg_parser.h"

namespace tarnwick::main {

/// The page for the program and its subcommands (hidden ones left out).
std::string man_page(const ProgramInfo& program, std::span<const CommandSyntax* const> commands);

}  // namespace tarnwick::main
