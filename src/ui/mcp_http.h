// MCP over Streamable HTTP at /mcp of the Web HUD: one JSON-RPC message per POST, a GET
// stream for the server's notifications, DELETE to end a session. Every message goes to the
// same mcp::answer_message as a line of the stdio server, in a session of its own per
// client, held to JSON-RPC 2.0 from its first message. handle() is pure of sockets and safe
// from any thread; the messages of one session are answered one at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/thread_annotations.h"
#include "engine/snippet_engine.h"
#include "ui/event_stream.h"
#include "ui/http_request.h"

namespace tarnwick::ui {

/// The MCP endpoint's target.
inline constexpr std::string_view kMcpPath = "/mcp";

class McpHttpService {
 public:
  /// The most sessions kept at once; a new one past it ends the one unused longest.
  static constexpr std::size_t kMaxSessions = 64;

  /// Serves MCP over `engine`, and tells the sessions of the vault changes `feed` reports.
  /// `feed` must outlive the service.
  McpHttpService(engine::EngineHandle engine, VaultChangeFeed& feed);
  McpHttpService(const McpHttpService&) = delete;
  McpHttpService& operator=(const McpHttpService&) = delete;
  ~McpHttpService();

  /// True for the targets this service answers: "/mcp", with or without a query.
  static bool serves(std::string_view path);

  /// Answers one request to /mcp other than OPTIONS: a whole reply, or for GET an event
  /// stream. REQUIRES: serves(request.path), and the request passed check_access.
  StreamReply handle(const HttpRequest& request);

 private:
  struct HttpSession;

  StreamReply post(const HttpRequest& request);
  StreamReply open_stream(const HttpRequest& request);
  StreamReply end_session(const HttpRequest& request);
  /// The session the request names, or the refusal when it names none or an unknown one,
  /// or sends a protocol version other than the session's.
  std::shared_ptr<HttpSession> find_session(const HttpRequest& request, HudReply& refusal);
  std::string add_session(std::shared_ptr<HttpSession> session);
  void vault_changed();

  engine::EngineHandle engine_;
  VaultChangeFeed& feed_;
  std::uint64_t subscription_ = 0;
  Mutex mu_;
  std::map<std::string, std::shared_ptr<HttpSession>, std::less<>> sessions_ GUARDED_BY(mu_);
};

}  // namespace tarnwick::ui
