// Who may talk to the Web HUD. Any page the user visits can send requests to
// 127.0.0.1, so the HUD answers only requests addressed to the loopback host
// (which stops DNS rebinding) and coming from its own page or from an origin
// the user allowed; only those get the access-control lines that let a browser
// page read the reply. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ui/http_request.h"
#include "ui/routes.h"

namespace tarnwick::ui {

struct AccessPolicy {
  std::uint16_t port = 0;                    // The port actually bound.
  std::vector<std::string> allowed_origins;  // From `ui --allow-origin`, compared exactly.
};

struct AccessVerdict {
  bool allowed = false;
  /// When allowed: the origin that the reply names in
  /// Access-Control-Allow-Origin, or empty for a request without Origin (no
  /// access-control lines then).
  std::string cors_origin;
  /// When refused: what the connection answers ("403 Forbidden", text/plain).
  HudReply refusal;
};

/// Checks every Host and Origin header of `request`. REQUIRES: the head has
/// been read.
AccessVerdict check_access(const HttpRequest& request, const AccessPolicy& policy);

/// True for "127.0.0.1", "localhost" and "[::1]", each with or without
/// ":<port>".
bool is_loopback_host(std::string_view host);

/// The reply of a refused request: `status`, text/plain, `reason` and a line
/// break.
HudReply refusal_reply(std::string_view status, std::string_view reason);

/// The head of a reply whose body holds `content_length` bytes: status line,
/// Content-Type, Content-Length, the reply's own headers, the four access-control lines when
/// `cors_origin` is not empty, "Connection: close" and a blank line. Lines end
/// in CR LF.
std::string format_head(const HudReply& reply, std::size_t content_length,
                        std::string_view cors_origin);

/// The head of a reply whose body is an event stream of unknown length: as format_head, with
/// no Content-Length and with "Cache-Control: no-cache".
std::string format_stream_head(const HudReply& reply, std::string_view cors_origin);

/// The bytes of a whole reply: its head and body_text(), with nothing after it.
std::string format_reply(const HudReply& reply, std::string_view cors_origin);

}  // namespace tarnwick::ui
