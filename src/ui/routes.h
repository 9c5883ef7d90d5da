// The Web HUD's application logic: one request (method, path, body) in, one
// reply out. route_request and url_decode are pure functions of their inputs
// and the engine's state; they do no input or output and may run on many
// threads at once.
#pragma once

#include <string>
#include <string_view>

#include "engine/snippet_engine.h"

namespace tarnwick::ui {

/// The dashboard page, embedded from ui/page.html at build time.
extern const std::string_view kDashboardPage;

/// One reply of the Web HUD.
struct HudReply {
  std::string
      status;  // "200 OK", "404 Not Found", "500 Internal Server Error", ...
  std::string content_type;  // "text/html; charset=utf-8", "application/json",
                             // "text/plain"
  std::string body;          // UTF-8; may be empty.

  bool operator==(const HudReply&) const = default;
};

/// Picks the route for `method` and `path` (both verbatim), calls the engine
/// and builds the reply. Never fails: engine errors become replies. Records no
/// use.
HudReply route_request(std::string_view method, std::string_view path,
                       std::string_view body,
                       const engine::EngineHandle& engine);

/// Decodes a query value: "+" is a space, "%" reads up to two following
/// characters as a hexadecimal byte (dropped with them when they are not one),
/// and the bytes are then read as UTF-8 with U+FFFD for invalid sequences.
/// REQUIRES: `text` is valid UTF-8.
std::string url_decode(std::string_view text);

}  // namespace tarnwick::ui
