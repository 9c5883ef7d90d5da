// Live updates of the Web HUD: the texts of the server-sent event stream of GET /api/events,
// and VaultEvents, which opens such streams on the server's watch of the vault.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ui/event_stream.h"

namespace tarnwick::ui {

/// The target of the event stream; a query string is not part of it.
inline constexpr std::string_view kEventsPath = "/api/events";

/// At most this many event streams are open at once; a further one is refused with 503, so
/// that long-lived streams never take the connections other requests need.
inline constexpr std::size_t kMaxEventStreams = 32;

/// True for the request that opens the event stream.
bool is_event_stream_request(std::string_view method, std::string_view path);

/// The head of the stream's reply (200, text/event-stream, no Content-Length: the stream ends
/// when the connection closes), the access-control lines when `cors_origin` is not empty, and
/// the stream's first bytes: the reconnection delay a browser is to use.
std::string event_stream_head(std::string_view cors_origin);

/// One "change" event; `generation` counts the bursts of changes seen since the HUD started.
std::string change_event(std::uint64_t generation);

/// A comment line the stream sends while nothing happens, so that a peer that has gone is
/// noticed and a proxy does not close a quiet connection.
inline constexpr std::string_view kKeepAlive = ": keep-alive\n\n";

/// The page's event streams (GET /api/events), fed by the server's one watch of the vault,
/// the VaultChangeFeed the MCP sessions hear from too: every open stream is sent a
/// change_event after each burst of changes to the vault file, whoever made them (this HUD,
/// a console command, an MCP server). Safe from any thread.
class VaultEvents {
 public:
  explicit VaultEvents(VaultChangeFeed& feed) : feed_(feed) {}
  VaultEvents(const VaultEvents&) = delete;
  VaultEvents& operator=(const VaultEvents&) = delete;
  VaultEvents(VaultEvents&&) = delete;
  VaultEvents& operator=(VaultEvents&&) = delete;
  ~VaultEvents() = default;

  /// How many bursts of changes were seen so far.
  std::uint64_t generation() const { return feed_.generation(); }

  /// A new stream, sent change_event(generation()) after every burst until it ends, and
  /// counted until it is destroyed; null (and nothing counted) when kMaxEventStreams are open.
  std::shared_ptr<EventStream> open_stream();

 private:
  VaultChangeFeed& feed_;
  // Shared with the streams, which count themselves out when they go.
  std::shared_ptr<std::atomic<std::size_t>> streams_ =
      std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace tarnwick::ui
