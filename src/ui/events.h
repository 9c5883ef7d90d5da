// Live updates of the Web HUD: VaultEvents watches the vault file, whoever changes it (this
// HUD, a console command, an MCP server), and tells its listeners once per burst of changes;
// the server turns that into the server-sent event stream of GET /api/events. Listeners are
// called on the watch's own thread and must only hand the news on.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "common/thread_annotations.h"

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

class VaultEvents {
 public:
  using Listener = std::function<void()>;

  /// Starts watching the directory of `vault` for that file being replaced or removed. A
  /// directory that cannot be watched yet is tried again every second.
  explicit VaultEvents(std::filesystem::path vault);
  VaultEvents(const VaultEvents&) = delete;
  VaultEvents& operator=(const VaultEvents&) = delete;
  /// Stops the watch; waits at most one poll interval.
  ~VaultEvents();

  /// How many bursts of changes were seen so far.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  /// Calls `listener` after each burst, once generation() has moved on; until unsubscribe().
  std::uint64_t subscribe(Listener listener);
  void unsubscribe(std::uint64_t token);

  /// Counts an open stream; false (and nothing counted) when kMaxEventStreams are open.
  bool open_stream();
  void close_stream();

 private:
  void run(const std::filesystem::path& vault);
  void announce();

  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::size_t> streams_{0};
  std::atomic<bool> stopping_{false};
  Mutex mu_;
  std::uint64_t next_token_ GUARDED_BY(mu_) = 0;
  std::map<std::uint64_t, Listener> listeners_ GUARDED_BY(mu_);
  std::thread watcher_;
};

}  // namespace tarnwick::ui
