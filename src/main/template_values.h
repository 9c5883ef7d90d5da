// The values a person gives a template on the command line, for show and pick: -v NAME=VALUE
// as render reads it, and NAME=@FILE for a value read from a file (a value of several lines,
// say); NAME=@@TEXT stands for the value @TEXT.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/result.h"
#include "engine/snippet_engine.h"

namespace tarnwick::main {

/// The value a typed "@FILE" names: the file's text, less one line break at its end (the
/// one an editor or `echo` adds); "@@TEXT" gives "@TEXT"; any other text is the value. The
/// file is read through `env`.
Result<std::string> read_value(std::string_view typed, platform::Env& env = platform::real_env());

/// parse_vars() of `vars`, each value then read by read_value(). Fails naming the variable
/// and the file that could not be read.
Result<engine::TemplateValues> read_template_values(const std::vector<std::string>& vars,
                                                    platform::Env& env = platform::real_env());

/// `text` less one line break at its end ("\n" or "\r\n").
std::string without_final_line_break(std::string text);

}  // namespace tarnwick::main
