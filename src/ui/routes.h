// The Web HUD's application logic: one request (method, path, body) in, one
// reply out. route_request and url_decode are pure functions of their inputs
// and the engine's state; they do no input or output and may run on many
// threads at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "engine/snippet.h"
#include "engine/snippet_engine.h"

namespace tarnwick::ui {

/// The dashboard page, embedded from ui/page.html at build time.
extern const std::string_view kDashboardPage;

/// One reply of the Web HUD. The list routes carry their snippets rather than
/// the text: BodyWriter renders them piece by piece as the socket drains, so a
/// large vault is never held as text beside its copy.
struct HudReply {
  std::string status;        // "200 OK", "404 Not Found", "500 Internal Server Error", ...
  std::string content_type;  // "text/html; charset=utf-8", "application/json",
                             // "text/plain"
  std::string body;          // UTF-8; may be empty. Empty when `snippets` is set.
  /// When set, the body is the compact JSON array of these snippets.
  std::optional<std::vector<engine::Snippet>> snippets = std::nullopt;
  /// Header lines of this reply beyond the fixed ones (name, value), written after
  /// Content-Length in this order.
  std::vector<std::pair<std::string, std::string>> headers = {};

  bool operator==(const HudReply&) const = default;
};

/// The whole body of `reply` as one text: `body`, or the compact JSON array of
/// its snippets.
std::string body_text(const HudReply& reply);

/// Hands out the body of one reply in pieces. A list is rendered a few snippets
/// at a time, and each snippet is freed once it is rendered. The pieces put
/// together are exactly body_text() of the reply. One per reply, used by one
/// thread.
class BodyWriter {
 public:
  /// Takes the body (its text or its snippets) out of `reply`, leaving the
  /// status and the content type.
  explicit BodyWriter(HudReply& reply);

  /// The length in bytes of the whole body, pieces already handed out included.
  /// Counting renders the snippets not yet handed out, one at a time, into a
  /// scratch text: a reply whose body came whole in its first piece costs
  /// nothing more.
  std::size_t size() const;

  /// Appends the next part of the body to `out`, snippet by snippet, until at
  /// least `piece_bytes` bytes were appended or the body ends. False when
  /// nothing was left to append.
  bool append_piece(std::string& out, std::size_t piece_bytes);

 private:
  std::string text_;
  bool is_list_ = false;
  std::vector<engine::Snippet> snippets_;
  std::size_t next_ = 0;        // The first snippet not yet rendered.
  bool opened_ = false;         // "[" handed out, or the text.
  bool closed_ = false;         // "]" handed out.
  std::size_t handed_out_ = 0;  // Bytes appended so far.
};

/// The reply to a failed engine mutation, with {"error": <message>}: "503
/// Service Unavailable" when the failure may pass (a resource ran out: the
/// vault lock, descriptors, memory), else "500 Internal Server Error".
HudReply mutation_failure_reply(const Error& error);

/// Picks the route for `method` and `path` (both verbatim), calls the engine
/// and builds the reply. Never fails: engine errors become replies. Only the
/// render route records a use; browsing records none.
HudReply route_request(std::string_view method, std::string_view path, std::string_view body,
                       const engine::EngineHandle& engine);

/// Decodes a query value: "+" is a space, "%" reads up to two following
/// characters as a hexadecimal byte (dropped with them when they are not one),
/// and the bytes are then read as UTF-8 with U+FFFD for invalid sequences.
/// REQUIRES: `text` is valid UTF-8.
std::string url_decode(std::string_view text);

}  // namespace tarnwick::ui
