#include "ui/routes.h"

#include <optional>
#include <utility>
#include <vector>

#include "common/utf8.h"
#include "engine/snippet.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace tarnwick::ui {

namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kOk = "200 OK";
constexpr std::string_view kNotFound = "404 Not Found";
constexpr std::string_view kServerError = "500 Internal Server Error";
constexpr std::string_view kUnavailable = "503 Service Unavailable";
constexpr std::string_view kDeletePrefix = "/api/snippets/";

HudReply reply(std::string_view status, std::string_view content_type, std::string body) {
  return {std::string(status), std::string(content_type), std::move(body), {}};
}

HudReply list_reply(std::vector<engine::Snippet> snippets) {
  return {std::string(kOk), std::string(kJson), {}, std::move(snippets)};
}

HudReply error_reply(std::string_view status, std::string_view message) {
  std::string body = "{\"error\":";
  json::append_string(body, message);
  body += '}';
  return reply(status, kJson, std::move(body));
}

int hex_digit(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Reads the characters after a "%" as an unsigned hexadecimal number the way a
// standard integer parser does: at least one digit, one leading "+" allowed
// before a digit.
std::optional<unsigned char> parse_hex_byte(const std::vector<char32_t>& chars) {
  std::size_t first = 0;
  if (!chars.empty() && chars[0] == U'+') first = 1;
  if (first == chars.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = first; i < chars.size(); ++i) {
    int digit = hex_digit(chars[i]);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return static_cast<unsigned char>(value);
}

// The query of GET /api/search: after the first "q=" anywhere in the target, up
// to the next "q=", cut at "&".
std::string search_query(std::string_view path) {
  std::size_t start = path.find("q=");
  if (start == std::string_view::npos) return {};
  std::string_view value = path.substr(start + 2);
  value = value.substr(0, value.find("q="));
  value = value.substr(0, value.find('&'));
  return url_decode(value);
}

// The fields of a POST body: an unreadable body, or one that is not an object,
// reads as {}.
class BodyFields {
 public:
  explicit BodyFields(std::string_view body) {
    Result<json::Value> parsed = json::parse(body);
    if (parsed.ok() && parsed->is_object()) value_ = std::move(parsed.value());
  }

  std::string text(std::string_view name, std::string_view fallback) const {
    const std::string* member = value_.find_string(name);
    return member != nullptr ? *member : std::string(fallback);
  }

  std::vector<std::string> string_list(std::string_view name) const {
    std::vector<std::string> strings;
    const json::Value* member = value_.find(name);
    if (member == nullptr || !member->is_array()) return strings;
    for (const json::Value& element : member->as_array()) {
      if (element.is_string()) strings.push_back(element.as_string());
    }
    return strings;
  }

 private:
  json::Value value_;
};

HudReply create_snippet(std::string_view body, engine::SnippetEngine& engine) {
  BodyFields fields(body);
  Result<engine::Snippet> added = engine.add(
      fields.text("title", "Untitled Snippet"), fields.text("code", ""),
      fields.text("language", "text"), fields.string_list("tags"), fields.text("description", ""));
  if (!added.ok()) return mutation_failure_reply(added.error());
  return reply(kOk, kJson, engine::to_compact_json(added.value()));
}

HudReply capture_webhook(std::string_view body, engine::SnippetEngine& engine) {
  BodyFields fields(body);
  Result<engine::Snippet> added =
      engine.add(fields.text("title", "Webhook Snippet"), fields.text("code", ""),
                 fields.text("language", "bash"), {"webhook"}, "Captured from webhook");
  if (!added.ok()) return mutation_failure_reply(added.error());
  std::string receipt = "{\"id\":";
  json::append_string(receipt, added->id);
  receipt += ",\"webhook_status\":\"saved\"}";
  return reply(kOk, kJson, std::move(receipt));
}

HudReply delete_snippet(std::string_view path, engine::SnippetEngine& engine) {
  Result<bool> removed = engine.remove(path.substr(kDeletePrefix.size()));
  if (!removed.ok()) return mutation_failure_reply(removed.error());
  if (!removed.value()) return error_reply(kNotFound, "Snippet not found");
  return reply(kOk, kJson, "{\"success\":true}");
}

}  // namespace

std::string body_text(const HudReply& reply) {
  if (!reply.snippets) return reply.body;
  return engine::to_compact_json(*reply.snippets);
}

BodyWriter::BodyWriter(HudReply& reply)
    : text_(std::move(reply.body)), is_list_(reply.snippets.has_value()) {
  reply.body.clear();
  if (is_list_) snippets_ = std::move(*reply.snippets);
  reply.snippets.reset();
}

std::size_t BodyWriter::size() const {
  if (!is_list_) return opened_ ? handed_out_ : text_.size();
  std::size_t size = handed_out_;
  if (!opened_) ++size;
  std::string scratch;
  for (std::size_t i = next_; i < snippets_.size(); ++i) {
    if (i > 0) ++size;
    scratch.clear();
    engine::append_compact_json(scratch, snippets_[i]);
    size += scratch.size();
  }
  if (!closed_) ++size;
  return size;
}

bool BodyWriter::append_piece(std::string& out, std::size_t piece_bytes) {
  std::size_t before = out.size();
  if (!is_list_) {
    if (!opened_) out += text_;
    opened_ = true;
    std::string().swap(text_);
  } else {
    if (!opened_) out += '[';
    opened_ = true;
    while (next_ < snippets_.size() && out.size() - before < piece_bytes) {
      if (next_ > 0) out += ',';
      engine::append_compact_json(out, snippets_[next_]);
      // Moving the snippet out frees its texts now, not when the reply ends.
      engine::Snippet written = std::move(snippets_[next_]);
      ++next_;
    }
    if (next_ == snippets_.size() && !closed_) {
      out += ']';
      closed_ = true;
    }
  }
  handed_out_ += out.size() - before;
  return out.size() > before;
}

HudReply mutation_failure_reply(const Error& error) {
  return error_reply(error.kind == ErrorKind::kExhausted ? kUnavailable : kServerError,
                     error.message);
}

std::string url_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t c = utf8::next(text, pos);
    if (c == U'+') {
      bytes += ' ';
    } else if (c == U'%') {
      std::vector<char32_t> taken;
      while (taken.size() < 2 && pos < text.size()) taken.push_back(utf8::next(text, pos));
      if (std::optional<unsigned char> byte = parse_hex_byte(taken)) {
        bytes += static_cast<char>(*byte);
      }
    } else {
      bytes.append(text.substr(start, pos - start));
    }
  }
  return utf8::decode_lossy(bytes);
}

HudReply route_request(std::string_view method, std::string_view path, std::string_view body,
                       const engine::EngineHandle& engine) {
  if (method == "OPTIONS") return reply(kOk, "text/plain", "");
  if (method == "GET" && (path == "/" || path == "/index.html")) {
    return reply(kOk, "text/html; charset=utf-8", std::string(kDashboardPage));
  }
  if (method == "GET" && path == "/api/snippets") {
    return list_reply(engine->search(""));
  }
  if (method == "GET" && path.starts_with("/api/search")) {
    return list_reply(engine->search(search_query(path)));
  }
  if (method == "POST" && path == "/api/snippets") return create_snippet(body, *engine);
  if (method == "POST" && path == "/api/webhook/save") return capture_webhook(body, *engine);
  if (method == "DELETE" && path.starts_with(kDeletePrefix)) return delete_snippet(path, *engine);
  return reply(kNotFound, "text/plain", "Not Found");
}

}  // namespace tarnwick::ui
