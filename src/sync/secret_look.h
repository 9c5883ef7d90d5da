// A look at snippets before they leave the machine in clear text (a push to a clear remote,
// an export): the ones that look like credentials — private-key blocks, the token formats
// of well-known services, long random-looking values given to names such as password,
// secret or token, passwords inside URLs — each with the rule that matched. A snippet the
// user has reviewed is not asked about again until its text changes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"
#include "engine/snippet.h"

namespace tarnwick::sync {

struct SecretFinding {
  std::string id;
  std::string title;
  std::string rule;   // The rule's name, as shown: "GitHub token".
  std::string field;  // "code", "title" or "description".
  bool operator==(const SecretFinding&) const = default;
};

/// The rules that `snippet` matches, one finding per rule (the first field it matched in).
std::vector<SecretFinding> look_for_secrets(const engine::Snippet& snippet);

/// The findings over `snippets`, less those of snippets reviewed in their present text.
std::vector<SecretFinding> look_for_secrets(const std::vector<engine::Snippet>& snippets,
                                            const std::filesystem::path& data_directory);

/// Records that the snippets of `findings`, as `snippets` hold them now, were reviewed and
/// may leave: they are not asked about again until their text changes.
Result<void> mark_reviewed(const std::vector<engine::Snippet>& snippets,
                           const std::vector<SecretFinding>& findings,
                           const std::filesystem::path& data_directory);

/// The list shown before asking: one line per finding, "  'TITLE' (ID: …): RULE in FIELD".
std::string describe_findings(const std::vector<SecretFinding>& findings);

}  // namespace tarnwick::sync
