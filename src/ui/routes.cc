#include "ui/routes.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "common/utf8.h"
#include "engine/journal.h"
#include "engine/snippet.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace tarnwick::ui {

namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kOk = "200 OK";
constexpr std::string_view kBadRequest = "400 Bad Request";
constexpr std::string_view kNotFound = "404 Not Found";
constexpr std::string_view kConflict = "409 Conflict";
constexpr std::string_view kServerError = "500 Internal Server Error";
constexpr std::string_view kUnavailable = "503 Service Unavailable";
// The body text of a 404 for a snippet that no snippet's id names.
constexpr std::string_view kNoSuchSnippet = "Snippet not found";
// The routes of one snippet: "/api/snippets/<id>" and "/api/snippets/<id>/render". The id
// is taken verbatim, as every route of one snippet takes it.
constexpr std::string_view kSnippetPrefix = "/api/snippets/";
constexpr std::string_view kRenderSuffix = "/render";
constexpr std::string_view kHistoryPath = "/api/history";
constexpr std::string_view kClosestPath = "/api/closest";
constexpr std::size_t kClosestCount = 3;
constexpr std::size_t kDefaultHistoryLimit = 20;
constexpr std::size_t kMaxHistoryLimit = engine::Journal::kMaxEntries;

// The empty last member leaves the snippet list unset, which is how body_text and BodyWriter know
// that the body is finished text.
HudReply reply(std::string_view status, std::string_view content_type, std::string body) {
  return {std::string(status), std::string(content_type), std::move(body), {}};
}

// Stores the snippets unrendered and leaves the text empty. An empty vector still counts as a
// list, so a search without matches is sent as [] and not as an empty body.
HudReply list_reply(std::vector<engine::Snippet> snippets) {
  return {std::string(kOk), std::string(kJson), {}, std::move(snippets)};
}

HudReply error_reply(std::string_view status, std::string_view message) {
  std::string body = "{\"error\":";
  // append_string supplies the surrounding quotes as well, so the pieces of JSON around it carry
  // none.
  json::append_string(body, message);
  body += '}';
  return reply(status, kJson, std::move(body));
}

// Returns -1 for a character that is not a hexadecimal digit. It takes a whole code point, so a
// character beyond ASCII is turned down rather than cut to a byte that might look like a digit.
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
  // Covers both no characters at all and a lone "+".
  if (first == chars.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = first; i < chars.size(); ++i) {
    int digit = hex_digit(chars[i]);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  // The cast loses nothing as long as the caller passes at most two characters, as url_decode
  // does: "ff" gives 15 * 16 + 15 = 255. A single digit is enough, so "4" gives 4 and "+f" gives
  // 15.
  return static_cast<unsigned char>(value);
}

// The query of GET /api/search: after the first "q=" anywhere in the target, up
// to the next "q=", cut at "&".
std::string search_query(std::string_view path) {
  std::size_t start = path.find("q=");
  if (start == std::string_view::npos) return {};
  std::string_view value = path.substr(start + 2);
  value = value.substr(0, value.find("q="));
  // The cut comes before decoding, so an escaped "&" stays part of the query:
  // "/api/search?q=a%26b&x=1" is cut to "a%26b" and decodes to "a&b". When find has no match,
  // substr keeps the whole value.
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

  // The fallback stands in only when there is no string to read; a member that is present but
  // empty stays empty.
  std::string text(std::string_view name, std::string_view fallback) const {
    const std::string* member = value_.find_string(name);
    return member != nullptr ? *member : std::string(fallback);
  }

  // Elements that are not strings are skipped without an error: ["a", 3, "b"] gives "a" and "b".
  // read_changes is stricter and refuses such a list.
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

// Only title, code and language come from the body. The tag and the description are fixed, so tags
// or a description sent by the caller have no effect.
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

HudReply delete_snippet(std::string_view id, engine::SnippetEngine& engine) {
  Result<bool> removed = engine.remove(id);
  if (!removed.ok()) return mutation_failure_reply(removed.error());
  if (!removed.value()) return error_reply(kNotFound, kNoSuchSnippet);
  return reply(kOk, kJson, "{\"success\":true}");
}

// The failure of an operation on one snippet: 404 when the engine did not find it, else
// the mutation failure of its kind.
HudReply snippet_failure_reply(const Error& error) {
  if (error.kind == ErrorKind::kNotFound) return error_reply(kNotFound, kNoSuchSnippet);
  return mutation_failure_reply(error);
}

// A body that must be one JSON object, unlike the lenient bodies of create and capture.
Result<json::Value> object_body(std::string_view body) {
  Result<json::Value> parsed = json::parse(body);
  if (!parsed.ok()) return Error{"The body is not JSON: " + parsed.error().message};
  if (!parsed->is_object()) return Error{"The body must be a JSON object"};
  return parsed;
}

// The text members an update may change, each once: its name in the body and its field.
struct ChangeField {
  std::string_view name;
  // Points at an optional member, so that a field left out of the body stays unset and can be told
  // from one set to an empty string.
  std::optional<std::string> engine::SnippetChanges::*field;
};
// read_changes checks the members in this order, so when several have the wrong type the first one
// listed here is named in the refusal.
constexpr ChangeField kTextChanges[] = {
    {"title", &engine::SnippetChanges::title},
    {"code", &engine::SnippetChanges::code},
    {"language", &engine::SnippetChanges::language},
    {"description", &engine::SnippetChanges::description},
};

// The changes a PUT body asks for. Members the engine owns (id, counts, times) and unknown
// ones are ignored, as create ignores them; a member of the wrong type refuses the body.
Result<engine::SnippetChanges> read_changes(const json::Value& body) {
  engine::SnippetChanges changes;
  for (const ChangeField& change : kTextChanges) {
    const json::Value* member = body.find(change.name);
    if (member == nullptr) continue;
    // A JSON null is refused too, as it is not a string; to leave a field alone the client omits
    // it.
    if (!member->is_string()) return Error{std::string(change.name) + " must be a string"};
    changes.*change.field = member->as_string();
  }
  if (const json::Value* tags = body.find("tags")) {
    std::vector<std::string> list;
    bool strings = tags->is_array();
    if (strings) {
      for (const json::Value& tag : tags->as_array()) {
        if (!tag.is_string()) {
          strings = false;
          break;
        }
        list.push_back(tag.as_string());
      }
    }
    if (!strings) return Error{"tags must be an array of strings"};
    // Set only once the whole list has passed. An empty array gives a set but empty list, while a
    // body without tags leaves the field unset.
    changes.tags = std::move(list);
  }
  return changes;
}

HudReply update_snippet(std::string_view id, std::string_view body, engine::SnippetEngine& engine) {
  Result<json::Value> object = object_body(body);
  if (!object.ok()) return error_reply(kBadRequest, object.error().message);
  Result<engine::SnippetChanges> changes = read_changes(*object);
  if (!changes.ok()) return error_reply(kBadRequest, changes.error().message);
  Result<engine::Snippet> updated = engine.update(id, *changes);
  if (!updated.ok()) return snippet_failure_reply(updated.error());
  return reply(kOk, kJson, engine::to_compact_json(updated.value()));
}

// The values of a render body: {"variables": {name: text, ...}}; no member renders with no
// values.
Result<engine::TemplateValues> read_values(const json::Value& body) {
  engine::TemplateValues values;
  const json::Value* variables = body.find("variables");
  if (variables == nullptr) return values;
  if (!variables->is_object()) return Error{"variables must be an object of strings"};
  for (const auto& [name, value] : variables->as_object()) {
    if (!value.is_string()) return Error{"variables." + name + " must be a string"};
    values.emplace(name, value.as_string());
  }
  return values;
}

HudReply render_snippet(std::string_view id, std::string_view body, engine::SnippetEngine& engine) {
  Result<json::Value> object = object_body(body);
  if (!object.ok()) return error_reply(kBadRequest, object.error().message);
  Result<engine::TemplateValues> values = read_values(*object);
  if (!values.ok()) return error_reply(kBadRequest, values.error().message);
  std::optional<engine::Snippet> snippet = engine.get(id);
  if (!snippet) return error_reply(kNotFound, kNoSuchSnippet);
  Result<std::string> text = engine.render(id, *values);
  if (!text.ok()) return snippet_failure_reply(text.error());
  std::string out = "{\"text\":";
  json::append_string(out, *text);
  out += ",\"unfilled\":[";
  bool first = true;
  for (const std::string& name : engine::unfilled_variables(snippet->code, *values)) {
    if (!first) out += ',';
    first = false;
    json::append_string(out, name);
  }
  out += "]}";
  return reply(kOk, kJson, std::move(out));
}

// The journal entry as one compact object, as `history --json` prints it.
void append_entry(std::string& out, const engine::JournalEntry& entry) {
  std::string line = engine::encode_journal_line(entry);
  line.pop_back();  // Its line feed.
  out += line;
}

// The limit of GET /api/history: the value of its "limit" parameter, a whole number from 1
// to kMaxHistoryLimit, or kDefaultHistoryLimit without one.
Result<std::size_t> history_limit(std::string_view path) {
  std::size_t query = path.find('?');
  std::string_view rest = query == std::string_view::npos ? "" : path.substr(query + 1);
  std::optional<std::string_view> given;
  while (!rest.empty() && !given) {
    std::string_view parameter = rest.substr(0, rest.find('&'));
    // Drops the parameter and its "&"; min covers the last parameter, which has none. For
    // "a=1&limit=50" the first pass removes 4 characters and the second finds "50". The first
    // limit wins and later ones are not read.
    rest.remove_prefix(std::min(rest.size(), parameter.size() + 1));
    if (parameter.starts_with("limit=")) given = parameter.substr(6);
  }
  if (!given) return kDefaultHistoryLimit;
  const Error refusal{"limit must be a whole number from 1 to " + std::to_string(kMaxHistoryLimit)};
  // At most five characters keeps the sum below at 99999 or less, so it cannot overflow. Leading
  // zeros count towards the five: "00020" is 20, but "000020" is refused.
  if (given->empty() || given->size() > 5) return refusal;
  std::size_t limit = 0;
  for (char c : *given) {
    if (c < '0' || c > '9') return refusal;
    limit = limit * 10 + static_cast<std::size_t>(c - '0');
  }
  if (limit < 1 || limit > kMaxHistoryLimit) return refusal;
  return limit;
}

HudReply list_history(std::string_view path, engine::SnippetEngine& engine) {
  Result<std::size_t> limit = history_limit(path);
  if (!limit.ok()) return error_reply(kBadRequest, limit.error().message);
  Result<std::vector<engine::JournalEntry>> entries = engine.history(std::nullopt, *limit);
  if (!entries.ok()) return mutation_failure_reply(entries.error());
  std::string out = "[";
  for (std::size_t i = 0; i < entries->size(); ++i) {
    if (i > 0) out += ',';
    append_entry(out, (*entries)[i]);
  }
  out += ']';
  return reply(kOk, kJson, std::move(out));
}

HudReply undo_change(engine::SnippetEngine& engine) {
  Result<std::vector<engine::JournalEntry>> undone = engine.undo();
  if (!undone.ok()) {
    // The engine refuses with a conflict when there is nothing to undo or the snippet
    // changed since; anything else (a damaged engine, a failed save) is the server's fault.
    const Error& error = undone.error();
    if (error.kind == ErrorKind::kConflict) return error_reply(kConflict, error.message);
    return mutation_failure_reply(error);
  }
  // The newest change taken back; the others of a batch carry the same batch seq.
  std::string out;
  append_entry(out, undone->front());
  return reply(kOk, kJson, std::move(out));
}

}  // namespace

std::string body_text(const HudReply& reply) {
  if (!reply.snippets) return reply.body;
  return engine::to_compact_json(*reply.snippets);
}

// Takes the content out of the reply and leaves its status and content type, which the caller
// still needs for the head. The list flag is read before the snippets are moved.
BodyWriter::BodyWriter(HudReply& reply)
    : text_(std::move(reply.body)), is_list_(reply.snippets.has_value()) {
  reply.body.clear();
  if (is_list_) snippets_ = std::move(*reply.snippets);
  // A moved-from optional still holds a value, so without the reset the emptied reply would still
  // pass for a list.
  reply.snippets.reset();
}

// The length of the whole body, whatever has been handed out already: bytes given so far plus
// those to come. For snippets of 100 and 50 bytes it is 1 + 100 + 1 + 50 + 1 = 153 at the start,
// and after a first piece of 101 bytes it is 101 + 1 + 50 + 1, again 153. Each remaining snippet
// is rendered just to be measured, one at a time, so the cost is time and not memory.
std::size_t BodyWriter::size() const {
  if (!is_list_) return opened_ ? handed_out_ : text_.size();
  std::size_t size = handed_out_;
  if (!opened_) ++size;
  std::string scratch;
  for (std::size_t i = next_; i < snippets_.size(); ++i) {
    // The comma belongs to the snippet after it, as in append_piece; both must count by the index
    // in the whole list, or the length would differ from the bytes sent.
    if (i > 0) ++size;
    scratch.clear();
    engine::append_compact_json(scratch, snippets_[i]);
    size += scratch.size();
  }
  if (!closed_) ++size;
  return size;
}

// Appends to whatever out already holds and returns false once nothing is left. Plain text comes
// as one piece whatever its size. For a list, piece_bytes must be above zero or no snippet is ever
// written.
bool BodyWriter::append_piece(std::string& out, std::size_t piece_bytes) {
  std::size_t before = out.size();
  if (!is_list_) {
    if (!opened_) out += text_;
    opened_ = true;
    // Swapping with a temporary releases the memory, which clear() need not do.
    std::string().swap(text_);
  } else {
    if (!opened_) out += '[';
    opened_ = true;
    // The size is checked before each snippet and a snippet is never split, so a piece may run
    // past piece_bytes by most of one snippet.
    while (next_ < snippets_.size() && out.size() - before < piece_bytes) {
      if (next_ > 0) out += ',';
      engine::append_compact_json(out, snippets_[next_]);
      // Moving the snippet out frees its texts now, not when the reply ends.
      engine::Snippet written = std::move(snippets_[next_]);
      ++next_;
    }
    // Runs in the same call that writes the last snippet, so an empty list comes out whole as
    // "[]". The flag keeps later calls from adding a second bracket.
    if (next_ == snippets_.size() && !closed_) {
      out += ']';
      closed_ = true;
    }
  }
  handed_out_ += out.size() - before;
  return out.size() > before;
}

HudReply mutation_failure_reply(const Error& error) {
  // A change the engine refused (one the vault's reader would not accept) is the request's
  // fault; a damaged engine is the server's.
  if (error.kind == ErrorKind::kInvalid) {
    return error_reply(kBadRequest, error.message);
  }
  return error_reply(error.kind == ErrorKind::kExhausted ? kUnavailable : kServerError,
                     error.message);
}

std::string url_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    // Steps by whole characters, so the two taken after a "%" are characters and not bytes, and
    // none is cut in half.
    char32_t c = utf8::next(text, pos);
    if (c == U'+') {
      bytes += ' ';
    } else if (c == U'%') {
      std::vector<char32_t> taken;
      while (taken.size() < 2 && pos < text.size()) taken.push_back(utf8::next(text, pos));
      // An escape that does not parse adds nothing, and the characters taken for it are gone as
      // well: "a%zzb" becomes "ab".
      if (std::optional<unsigned char> byte = parse_hex_byte(taken)) {
        bytes += static_cast<char>(*byte);
      }
    } else {
      bytes.append(text.substr(start, pos - start));
    }
  }
  // Decoded only when all bytes are together, because one character may span several escapes:
  // "%C3%A9" is two bytes that form a single letter.
  return utf8::decode_lossy(bytes);
}

HudReply route_request(std::string_view method, std::string_view path, std::string_view body,
                       const engine::EngineHandle& engine) {
  if (method == "OPTIONS") return reply(kOk, "text/plain", "");
  if (method == "GET" && (path == "/" || path == "/index.html")) {
    HudReply page = reply(kOk, "text/html; charset=utf-8", std::string(kDashboardPage));
    page.deny_framing = true;
    return page;
  }
  if (method == "GET" && path == "/api/snippets") {
    return list_reply(engine->search(""));
  }
  if (method == "GET" && path.starts_with("/api/search")) {
    return list_reply(engine->search(search_query(path)));
  }
  // The few snippets closest to a search that found nothing, by the forgiving match.
  if (method == "GET" && path.starts_with(kClosestPath)) {
    return list_reply(engine->search_fuzzy(search_query(path), kClosestCount).snippets);
  }
  if (method == "POST" && path == "/api/snippets") return create_snippet(body, *engine);
  if (method == "POST" && path == "/api/webhook/save") return capture_webhook(body, *engine);
  if (method == "DELETE" && path.starts_with(kSnippetPrefix)) {
    return delete_snippet(path.substr(kSnippetPrefix.size()), *engine);
  }
  if (method == "PUT" && path.starts_with(kSnippetPrefix)) {
    return update_snippet(path.substr(kSnippetPrefix.size()), body, *engine);
  }
  if (method == "POST" && path.starts_with(kSnippetPrefix) && path.ends_with(kRenderSuffix) &&
      path.size() >= kSnippetPrefix.size() + kRenderSuffix.size()) {
    std::string_view id = path.substr(kSnippetPrefix.size());
    return render_snippet(id.substr(0, id.size() - kRenderSuffix.size()), body, *engine);
  }
  if (method == "GET" && (path == kHistoryPath || path.starts_with("/api/history?"))) {
    return list_history(path, *engine);
  }
  if (method == "POST" && path == "/api/undo") return undo_change(*engine);
  return reply(kNotFound, "text/plain", "Not Found");
}

}  // namespace tarnwick::ui
