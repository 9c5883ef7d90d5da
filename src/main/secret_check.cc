/*
 * Decides whether a send goes ahead: no findings or an allow flag passes at once, a standard input
 * that is no terminal refuses, and otherwise one line read from std::cin settles it.
 */
#include "main/secret_check.h"

#include <iostream>
#include <string>

#include "common/platform.h"

namespace tarnwick::main {

bool approve_secrets(const Console& console, const std::vector<sync::SecretFinding>& findings,
                     const std::vector<engine::Snippet>& snippets, std::string_view destination,
                     bool allow, const std::filesystem::path& data_directory) {
  // Tested before the terminal check, so a run without a terminal can pass with allow.
  if (findings.empty() || allow) return true;
  if (!platform::stdin_is_terminal()) return false;
  *console.err << styled(console,
                         "These snippets look like they hold credentials:", Colour::kYellow, true)
               << "\n"
               << (console.err_terminal ? visible_controls(sync::describe_findings(findings))
                                        : sync::describe_findings(findings))
               << "Send them to " << destination << " in clear text anyway? [y/N] " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  // Left in place, a carriage return would make "y\r" match none of the spellings below.
  if (!answer.empty() && answer.back() == '\r') answer.pop_back();
  if (answer != "y" && answer != "Y" && answer != "yes" && answer != "YES" && answer != "Yes") {
    return false;
  }
  // Reviewed: not asked about again until their text changes.
  if (Result<void> marked = sync::mark_reviewed(snippets, findings, data_directory); !marked.ok()) {
    *console.err << "could not record the review: " << marked.error().message << "\n";
  }
  // A failed marking is only reported; the yes already given stands.
  return true;
}

}  // namespace tarnwick::main
