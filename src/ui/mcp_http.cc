#include "ui/mcp_http.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "common/platform.h"
#include "common/unicode.h"
#include "engine/journal.h"
#include "json/reader.h"
#include "json/value.h"
#include "mcp/json_rpc.h"
#include "mcp/mcp_server.h"
#include "mcp/session.h"

namespace tarnwick::ui {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kEventStream = "text/event-stream";
constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr std::string_view kVersionHeader = "MCP-Protocol-Version";
// The error codes of refusals that are the transport's, not a method's.
constexpr std::int64_t kTransportError = -32000;
constexpr std::int64_t kSessionNotFound = -32001;

// The notifications a vault change brings: the prompts are its templates, the resources its
// snippets.
const std::string& change_notices() {
  static const std::string notices =
      format_event(R"({"jsonrpc":"2.0","method":"notifications/prompts/list_changed"})") +
      format_event(R"({"jsonrpc":"2.0","method":"notifications/resources/list_changed"})");
  return notices;
}

StreamReply whole(std::string_view status, std::string_view content_type, std::string body) {
  return {HudReply{std::string(status), std::string(content_type), std::move(body)}, nullptr};
}

// A refusal of the transport, as a JSON-RPC error without an id.
HudReply refusal(std::string_view status, std::int64_t code, std::string_view message) {
  std::string body = mcp::to_compact(mcp::JsonRpcResponse{
      .id = json::Value(), .outcome = mcp::JsonRpcError{code, std::string(message)}});
  return HudReply{std::string(status), std::string(kJson), std::move(body)};
}

// The media type of a header value without its parameters, trimmed.
std::string_view media_type(std::string_view value) {
  return unicode::trim(value.substr(0, value.find(';')));
}

// True when the Accept header names `type`, its family ("text/*") or "*/*".
bool accepts(const HttpRequest& request, std::string_view type) {
  const std::string* accept = find_header(request, "Accept");
  if (!accept) return false;
  std::string_view family = type.substr(0, type.find('/'));
  std::string_view rest = *accept;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view offered = media_type(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (offered == "*/*" || unicode::ascii_equal_ignore_case(offered, type)) return true;
    if (offered.size() == family.size() + 2 && offered.ends_with("/*") &&
        unicode::ascii_equal_ignore_case(offered.substr(0, family.size()), family)) {
      return true;
    }
  }
  return false;
}

bool is_initialize(const json::Value& message) {
  const std::string* method = message.is_object() ? message.find_string("method") : nullptr;
  return method && *method == "initialize";
}

// A session id: 128 random bits in hexadecimal, visible ASCII as the transport asks.
std::optional<std::string> new_session_id() {
  std::array<std::byte, 16> raw{};
  if (!platform::random_bytes(raw).ok()) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (std::byte b : raw) {
    id += kHex[std::to_integer<unsigned>(b) >> 4];
    id += kHex[std::to_integer<unsigned>(b) & 0xf];
  }
  return id;
}

}  // namespace

struct McpHttpService::HttpSession {
  // Held while one of the session's messages is answered.
  Mutex answering_mu;
  mcp::Session session GUARDED_BY(answering_mu);
  // Fixed once the session is added.
  std::string protocol_version;
  bool hears_changes = false;  // Whether it is told of vault changes (a newer version).

  Mutex mu;
  // The open GET stream, if any.
  std::weak_ptr<EventStream> stream GUARDED_BY(mu);
  // A change came while no stream was open: the notices go out with the next reply.
  bool notices_due GUARDED_BY(mu) = false;
  Clock::time_point last_used GUARDED_BY(mu) = Clock::now();

  void touch() {
    MutexLock lock(mu);
    last_used = Clock::now();
  }

  /// Ends the open stream, if any.
  void close_stream() {
    MutexLock lock(mu);
    if (std::shared_ptr<EventStream> open = stream.lock()) open->close();
    stream.reset();
  }
};

McpHttpService::McpHttpService(engine::EngineHandle engine, VaultChangeFeed& feed)
    : engine_(std::move(engine)), feed_(feed) {
  subscription_ = feed_.subscribe([this] {
    vault_changed();
    return true;
  });
}

McpHttpService::~McpHttpService() {
  feed_.unsubscribe(subscription_);
  MutexLock lock(mu_);
  for (auto& [id, session] : sessions_) session->close_stream();
}

bool McpHttpService::serves(std::string_view path) {
  return path == kMcpPath || (path.starts_with(kMcpPath) && path[kMcpPath.size()] == '?');
}

StreamReply McpHttpService::handle(const HttpRequest& request) {
  if (request.method == "POST") return post(request);
  if (request.method == "GET") return open_stream(request);
  if (request.method == "DELETE") return end_session(request);
  StreamReply reply = whole("405 Method Not Allowed", "text/plain", "Method Not Allowed\n");
  reply.head.headers.emplace_back("Allow", "GET, POST, DELETE, OPTIONS");
  return reply;
}

std::shared_ptr<McpHttpService::HttpSession> McpHttpService::find_session(
    const HttpRequest& request, HudReply& refused) {
  const std::string* id = find_header(request, kSessionHeader);
  if (!id) {
    refused = refusal("400 Bad Request", kTransportError,
                      "Bad Request: the Mcp-Session-Id header is required after initialize");
    return nullptr;
  }
  std::shared_ptr<HttpSession> session;
  {
    MutexLock lock(mu_);
    auto found = sessions_.find(*id);
    if (found != sessions_.end()) session = found->second;
  }
  if (!session) {
    refused = refusal("404 Not Found", kSessionNotFound, "Session not found: " + *id);
    return nullptr;
  }
  // A client that sends no version is one of 2025-03-26, which had no such header. The
  // session's messages are answered at the version it agreed, whichever known one is named.
  const std::string* version = find_header(request, kVersionHeader);
  if (version && !mcp::speaks_version(*version)) {
    refused = refusal("400 Bad Request", kTransportError,
                      "Bad Request: unsupported MCP-Protocol-Version: " + *version);
    return nullptr;
  }
  session->touch();
  return session;
}

std::string McpHttpService::add_session(std::shared_ptr<HttpSession> session) {
  std::optional<std::string> id = new_session_id();
  if (!id) return {};
  std::shared_ptr<HttpSession> dropped;
  {
    MutexLock lock(mu_);
    if (sessions_.size() >= kMaxSessions) {
      auto oldest = sessions_.end();
      Clock::time_point oldest_use = Clock::time_point::max();
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        MutexLock session_lock(it->second->mu);
        if (it->second->last_used < oldest_use) {
          oldest_use = it->second->last_used;
          oldest = it;
        }
      }
      dropped = std::move(oldest->second);
      sessions_.erase(oldest);
    }
    sessions_.emplace(*id, std::move(session));
  }
  if (dropped) dropped->close_stream();
  return *id;
}

StreamReply McpHttpService::post(const HttpRequest& request) {
  const std::string* content_type = find_header(request, "Content-Type");
  if (!content_type || !unicode::ascii_equal_ignore_case(media_type(*content_type), kJson)) {
    return {refusal("415 Unsupported Media Type", kTransportError,
                    "Unsupported Media Type: the body must be application/json"),
            nullptr};
  }
  if (!accepts(request, kJson) || !accepts(request, kEventStream)) {
    return {refusal("406 Not Acceptable", kTransportError,
                    "Not Acceptable: the client must accept application/json and "
                    "text/event-stream"),
            nullptr};
  }
  Result<json::Value> message = json::parse(request.body);
  if (!message.ok()) {
    return whole("400 Bad Request", kJson, mcp::parse_error_text(message.error().message));
  }
  // Changes made here are journaled as this front end's, whatever the process's is.
  engine::SnippetEngine::SourceScope source(engine::ChangeSource::kMcpHttp);
  if (!find_header(request, kSessionHeader)) {
    if (!is_initialize(*message)) {
      return {refusal("400 Bad Request", kTransportError,
                      "Bad Request: the Mcp-Session-Id header is required after initialize"),
              nullptr};
    }
    auto fresh = std::make_shared<HttpSession>();
    std::optional<std::string> answer;
    {
      MutexLock lock(fresh->answering_mu);
      fresh->session.strict = true;
      answer = mcp::answer_message(*engine_, fresh->session, request.body);
      if (!fresh->session.initialized) {
        // The initialize was not a valid request: refused, and no session is made.
        return whole("400 Bad Request", kJson, answer.value_or(""));
      }
      fresh->protocol_version = fresh->session.protocol_version;
      fresh->hears_changes = fresh->session.newer_than_legacy();
    }
    std::string id = add_session(fresh);
    if (id.empty()) {
      return {refusal("503 Service Unavailable", kTransportError,
                      "Service Unavailable: no random bytes for a session id"),
              nullptr};
    }
    StreamReply reply = whole("200 OK", kJson, answer.value_or(""));
    reply.head.headers.emplace_back(kSessionHeader, id);
    return reply;
  }
  HudReply refused;
  std::shared_ptr<HttpSession> session = find_session(request, refused);
  if (!session) return {std::move(refused), nullptr};
  std::optional<std::string> answer;
  {
    MutexLock lock(session->answering_mu);
    answer = mcp::answer_message(*engine_, session->session, request.body);
  }
  // Notifications and responses of the client get no answer.
  if (!answer) return whole("202 Accepted", "text/plain", "");
  bool notices = false;
  {
    MutexLock lock(session->mu);
    // Notices held back for want of a stream go out first, when the client takes a stream.
    if (session->notices_due && session->stream.expired()) {
      notices = true;
      session->notices_due = false;
    }
  }
  if (!notices) return whole("200 OK", kJson, std::move(*answer));
  return whole("200 OK", kEventStream, change_notices() + format_event(*answer, "message"));
}

StreamReply McpHttpService::open_stream(const HttpRequest& request) {
  if (!accepts(request, kEventStream)) {
    return {refusal("406 Not Acceptable", kTransportError,
                    "Not Acceptable: the client must accept text/event-stream"),
            nullptr};
  }
  HudReply refused;
  std::shared_ptr<HttpSession> session = find_session(request, refused);
  if (!session) return {std::move(refused), nullptr};
  auto stream = std::make_shared<EventStream>();
  {
    MutexLock lock(session->mu);
    // One stream per session: a client that opens another has given up on the first.
    if (std::shared_ptr<EventStream> open = session->stream.lock()) open->close();
    session->stream = stream;
    if (session->notices_due) {
      stream->send(change_notices());
      session->notices_due = false;
    }
  }
  return {HudReply{"200 OK", std::string(kEventStream), ""}, stream};
}

StreamReply McpHttpService::end_session(const HttpRequest& request) {
  HudReply refused;
  std::shared_ptr<HttpSession> session = find_session(request, refused);
  if (!session) return {std::move(refused), nullptr};
  {
    MutexLock lock(mu_);
    sessions_.erase(*find_header(request, kSessionHeader));
  }
  session->close_stream();
  return whole("200 OK", "text/plain", "");
}

void McpHttpService::vault_changed() {
  std::vector<std::shared_ptr<HttpSession>> sessions;
  {
    MutexLock lock(mu_);
    for (const auto& [id, session] : sessions_) sessions.push_back(session);
  }
  for (const std::shared_ptr<HttpSession>& session : sessions) {
    if (!session->hears_changes) continue;
    MutexLock lock(session->mu);
    std::shared_ptr<EventStream> open = session->stream.lock();
    if (!open || !open->send(change_notices())) session->notices_due = true;
  }
}

}  // namespace tarnwick::ui
