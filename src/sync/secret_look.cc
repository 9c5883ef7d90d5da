#include "sync/secret_look.h"

#include <array>
#include <cmath>
#include <set>
#include <string_view>
#include <utility>

#include "common/platform.h"
#include "sync/sealed.h"

namespace tarnwick::sync {

namespace {

using engine::Snippet;

// Where the marks of reviewed snippets are kept, in the data directory.
constexpr std::string_view kReviewedFile = "reviewed-secrets";

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_upper_or_digit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_url_safe(char c) {
  return is_alnum(c) || c == '_' || c == '-';
}
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// How many characters from `at` satisfy `allowed`.
template <typename Allowed>
std::size_t run_of(std::string_view text, std::size_t at, Allowed allowed) {
  std::size_t end = at;
  while (end < text.size() && allowed(text[end])) ++end;
  return end - at;
}

// A token that starts with a fixed prefix and goes on with at least `min` (and, when
// `exact`, exactly `min`) characters of a set, not inside a longer word.
struct PrefixRule {
  std::string_view name;
  std::string_view prefix;
  std::size_t min;
  bool (*allowed)(char);
  bool exact = false;
};

constexpr bool alnum_or_underscore(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
constexpr bool alnum_or_dash(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The well-known formats: their prefixes and lengths as the services document them.
const PrefixRule kPrefixRules[] = {
    {"GitHub token", "ghp_", 36, is_alnum},
    {"GitHub token", "gho_", 36, is_alnum},
    {"GitHub token", "ghu_", 36, is_alnum},
    {"GitHub token", "ghs_", 36, is_alnum},
    {"GitHub token", "ghr_", 36, is_alnum},
    {"GitHub token", "github_pat_", 22, alnum_or_underscore},
    {"GitLab token", "glpat-", 20, is_url_safe},
    {"Slack token", "xoxb-", 10, alnum_or_dash},
    {"Slack token", "xoxp-", 10, alnum_or_dash},
    {"Slack token", "xoxa-", 10, alnum_or_dash},
    {"Slack token", "xoxr-", 10, alnum_or_dash},
    {"Slack token", "xoxs-", 10, alnum_or_dash},
    {"AWS access key id", "AKIA", 16, is_upper_or_digit, true},
    {"AWS access key id", "ASIA", 16, is_upper_or_digit, true},
    {"Google API key", "AIza", 35, is_url_safe, true},
    {"Stripe secret key", "sk_live_", 24, is_alnum},
    {"Stripe secret key", "rk_live_", 24, is_alnum},
    {"npm token", "npm_", 36, is_alnum},
    {"OpenAI API key", "sk-proj-", 32, is_url_safe},
    {"Anthropic API key", "sk-ant-", 32, is_url_safe},
};

bool matches_prefix_rule(std::string_view text, const PrefixRule& rule) {
  for (std::size_t at = text.find(rule.prefix); at != std::string_view::npos;
       at = text.find(rule.prefix, at + 1)) {
    if (at > 0 && is_alnum(text[at - 1])) continue;
    const std::size_t start = at + rule.prefix.size();
    const std::size_t run = run_of(text, start, rule.allowed);
    if (rule.exact ? run == rule.min : run >= rule.min) return true;
  }
  return false;
}

// -----BEGIN … PRIVATE KEY----- (RSA, EC, OPENSSH, DSA, ENCRYPTED, PGP … BLOCK).
bool has_private_key_block(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  for (std::size_t at = text.find(kBegin); at != std::string_view::npos;
       at = text.find(kBegin, at + 1)) {
    const std::size_t end = text.find("-----", at + kBegin.size());
    if (end == std::string_view::npos || end - at > 64) continue;
    if (text.substr(at, end - at).find("PRIVATE KEY") != std::string_view::npos) return true;
  }
  return false;
}

// A JSON Web Token: three base64url parts, the first two JSON objects ("eyJ").
bool has_json_web_token(std::string_view text) {
  for (std::size_t at = text.find("eyJ"); at != std::string_view::npos;
       at = text.find("eyJ", at + 1)) {
    if (at > 0 && is_url_safe(text[at - 1])) continue;
    std::size_t pos = at;
    int parts = 0;
    while (parts < 3) {
      const std::size_t run = run_of(text, pos, is_url_safe);
      if (run < 10 || (parts < 2 && text.substr(pos, 3) != "eyJ")) break;
      ++parts;
      pos += run;
      if (parts < 3 && (pos >= text.size() || text[pos] != '.')) break;
      ++pos;
    }
    if (parts == 3) return true;
  }
  return false;
}

// Bits per character of the value's own letter frequencies.
double entropy(std::string_view value) {
  std::array<int, 256> counts{};
  for (char c : value) ++counts[static_cast<unsigned char>(c)];
  double bits = 0;
  for (int count : counts) {
    if (count == 0) continue;
    const double p = static_cast<double>(count) / static_cast<double>(value.size());
    bits -= p * std::log2(p);
  }
  return bits;
}

// A value that stands for a secret rather than being one: a template placeholder, a shell
// or environment variable, an angle-bracketed hint, a run of stars.
bool is_placeholder(std::string_view value) {
  return value.find("{{") != std::string_view::npos || value.starts_with('$') ||
         value.starts_with('<') || value.starts_with('%') || value.starts_with("***") ||
         value.find("${") != std::string_view::npos;
}

bool looks_random(std::string_view value) {
  if (value.size() < 12 || is_placeholder(value)) return false;
  bool letter = false;
  bool digit = false;
  for (char c : value) {
    letter = letter || (lower(c) >= 'a' && lower(c) <= 'z');
    digit = digit || (c >= '0' && c <= '9');
  }
  return letter && digit && entropy(value) >= 3.0;
}

// NAME = VALUE, NAME: VALUE, "NAME": "VALUE", --NAME=VALUE, for the names of secrets.
bool has_secret_assignment(std::string_view text) {
  static constexpr std::string_view kNames[] = {"password",   "passwd",   "pwd",        "secret",
                                                "token",      "api_key",  "apikey",     "api-key",
                                                "access_key", "auth_key", "private_key"};
  std::string folded(text);
  for (char& c : folded) c = lower(c);
  for (std::string_view name : kNames) {
    for (std::size_t at = folded.find(name); at != std::string::npos;
         at = folded.find(name, at + 1)) {
      std::size_t pos = at + name.size();
      // The rest of a longer name (client_secret, db_password_file) is still the name.
      pos += run_of(folded, pos, alnum_or_underscore);
      if (pos < folded.size() && (folded[pos] == '"' || folded[pos] == '\'')) ++pos;
      pos += run_of(folded, pos, [](char c) { return c == ' ' || c == '\t'; });
      if (pos < folded.size() && folded[pos] == ':') ++pos;
      if (pos < folded.size() && folded[pos] == '=') ++pos;
      if (pos == at + name.size()) continue;
      const char before = folded[pos - 1];
      if (before != ':' && before != '=') continue;
      pos += run_of(folded, pos, [](char c) { return c == ' ' || c == '\t'; });
      if (pos < folded.size() && (folded[pos] == '"' || folded[pos] == '\'')) ++pos;
      const std::size_t length = run_of(text, pos, [](char c) {
        return !is_space(c) && c != '"' && c != '\'' && c != ',' && c != ';' && c != '}';
      });
      if (looks_random(text.substr(pos, length))) return true;
    }
  }
  return false;
}

// scheme://user:password@host, with a password that is not a placeholder.
bool has_password_in_url(std::string_view text) {
  for (std::size_t at = text.find("://"); at != std::string_view::npos;
       at = text.find("://", at + 1)) {
    const std::size_t start = at + 3;
    const std::size_t user = run_of(
        text, start, [](char c) { return !is_space(c) && c != '/' && c != ':' && c != '@'; });
    if (user == 0 || start + user >= text.size() || text[start + user] != ':') continue;
    const std::size_t pass_start = start + user + 1;
    const std::size_t pass =
        run_of(text, pass_start, [](char c) { return !is_space(c) && c != '/' && c != '@'; });
    if (pass == 0 || pass_start + pass >= text.size() || text[pass_start + pass] != '@') continue;
    if (!is_placeholder(text.substr(pass_start, pass))) return true;
  }
  return false;
}

// The rules in the order they are reported.
std::vector<std::string> rules_matched(std::string_view text) {
  std::vector<std::string> rules;
  auto add = [&](std::string_view rule) {
    for (const std::string& held : rules) {
      if (held == rule) return;
    }
    rules.emplace_back(rule);
  };
  if (has_private_key_block(text)) add("private key");
  for (const PrefixRule& rule : kPrefixRules) {
    if (matches_prefix_rule(text, rule)) add(rule.name);
  }
  if (has_json_web_token(text)) add("JSON web token");
  if (has_password_in_url(text)) add("password in a URL");
  if (has_secret_assignment(text)) add("secret-looking value of a password, secret or token");
  return rules;
}

// The digest that a review mark holds: of the texts that the look reads.
std::string text_digest(const Snippet& snippet) {
  std::string input = snippet.title;
  input += '\0';
  input += snippet.code;
  input += '\0';
  input += snippet.description;
  return sha256_hex(input);
}

std::set<std::string> read_marks(const std::filesystem::path& data_directory) {
  std::set<std::string> marks;
  const std::filesystem::path path = data_directory / kReviewedFile;
  if (!platform::exists(path)) return marks;
  Result<std::string> text = platform::read_file(path);
  if (!text.ok()) return marks;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty()) marks.emplace(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return marks;
}

std::string mark_of(const Snippet& snippet) {
  return snippet.id + " " + text_digest(snippet);
}

}  // namespace

std::vector<SecretFinding> look_for_secrets(const Snippet& snippet) {
  std::vector<SecretFinding> findings;
  for (const auto& [field, text] :
       {std::pair{"code", &snippet.code}, std::pair{"title", &snippet.title},
        std::pair{"description", &snippet.description}}) {
    for (std::string& rule : rules_matched(*text)) {
      bool held = false;
      for (const SecretFinding& finding : findings) held = held || finding.rule == rule;
      if (!held) {
        findings.push_back(SecretFinding{
            .id = snippet.id, .title = snippet.title, .rule = std::move(rule), .field = field});
      }
    }
  }
  return findings;
}

std::vector<SecretFinding> look_for_secrets(const std::vector<Snippet>& snippets,
                                            const std::filesystem::path& data_directory) {
  const std::set<std::string> marks = read_marks(data_directory);
  std::vector<SecretFinding> findings;
  for (const Snippet& snippet : snippets) {
    std::vector<SecretFinding> found = look_for_secrets(snippet);
    if (found.empty() || marks.contains(mark_of(snippet))) continue;
    findings.insert(findings.end(), found.begin(), found.end());
  }
  return findings;
}

Result<void> mark_reviewed(const std::vector<Snippet>& snippets,
                           const std::vector<SecretFinding>& findings,
                           const std::filesystem::path& data_directory) {
  std::set<std::string> marks = read_marks(data_directory);
  std::set<std::string> ids;
  for (const SecretFinding& finding : findings) ids.insert(finding.id);
  for (const Snippet& snippet : snippets) {
    if (ids.contains(snippet.id)) marks.insert(mark_of(snippet));
  }
  std::string text;
  for (const std::string& mark : marks) text += mark + "\n";
  Result<platform::FileStamp> written =
      platform::replace_file_durably(data_directory / kReviewedFile, text);
  if (!written.ok()) return written.error();
  return {};
}

std::string describe_findings(const std::vector<SecretFinding>& findings) {
  std::string text;
  for (const SecretFinding& finding : findings) {
    text += "  '" + finding.title + "' (ID: " + finding.id + "): " + finding.rule + " in its " +
            finding.field + "\n";
  }
  return text;
}

}  // namespace tarnwick::sync
