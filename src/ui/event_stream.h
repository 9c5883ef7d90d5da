// Server-sent events for the Web HUD: the framing of one event, the stream behind one open
// text/event-stream reply, and the feed that tells subscribers when the vault changed. Any
// route may answer with a stream (hud_server.cc writes it as events arrive, outside the
// deadline of ordinary requests); producers on any thread send to it. No Asio here: the
// server hands each stream its wake-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/thread_annotations.h"
#include "ui/routes.h"

namespace tarnwick::ui {

/// The text of one event: an "event:" line when `event_name` is not empty, one "data:" line
/// for each line of `data`, and the blank line that ends the event.
std::string format_event(std::string_view data, std::string_view event_name = {});

/// The body of one open event-stream reply. Producers queue formatted events; the
/// connection that writes the reply takes them out as the socket drains. Safe from any
/// thread.
class EventStream {
 public:
  /// Queues `events` (one or more formatted events). False once the stream has ended: it
  /// was closed, or the peer went away.
  bool send(const std::string& events);

  /// Ends the stream: what is queued is still written, then the reply ends.
  void close();

  /// False once close() was called.
  bool is_open() const;

  /// For the writer: called after every send() and close(), on their thread; must not block
  /// and must not call back into the stream.
  void set_wakeup(std::function<void()> wakeup);

  /// For the writer: moves what is queued to the end of `out`. False when the stream is
  /// closed and nothing is left to write.
  bool take(std::string& out);

 private:
  void wake();

  mutable Mutex mu_;
  std::string queued_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::function<void()> wakeup_ GUARDED_BY(mu_);
};

/// A reply whose body is an event stream. The head's body is empty; its extra headers are
/// written. When `stream` is null the reply is an ordinary one.
struct StreamReply {
  HudReply head;
  std::shared_ptr<EventStream> stream;
};

/// The server's one watch of the vault file, the same as the stdio MCP server's: calls every
/// subscriber once per burst of changes (the file replaced or removed, by this process or
/// another), on a thread of its own. It feeds both the MCP sessions' notices and the page's
/// change events. A directory that cannot be watched yet is tried again at every poll.
/// Listeners must not block; they may send to streams.
class VaultChangeFeed {
 public:
  /// Returns whether it wants to hear of the next burst too; false takes it off.
  using Listener = std::function<bool()>;

  explicit VaultChangeFeed(std::filesystem::path vault_path);
  VaultChangeFeed(const VaultChangeFeed&) = delete;
  VaultChangeFeed& operator=(const VaultChangeFeed&) = delete;
  /// Stops the watching thread; no listener runs after it returns.
  ~VaultChangeFeed();

  /// How many bursts of changes were seen so far; moved on before the listeners of a burst
  /// are called.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  /// Adds a listener; the number returned takes it off again.
  std::uint64_t subscribe(Listener listener);
  /// Takes a listener off; once it returns, that listener is not running and never runs
  /// again. Not from inside a listener.
  void unsubscribe(std::uint64_t subscription);

  /// A new stream that is sent `events` (formatted with format_event) after every burst of
  /// changes until it ends; then its listener goes. What a route that streams vault changes
  /// to a page returns in its StreamReply.
  std::shared_ptr<EventStream> open_stream(std::string events);

 private:
  void run();

  const std::filesystem::path vault_path_;
  std::atomic<std::uint64_t> generation_{0};
  // Held while listeners run, so that unsubscribe() can wait for the one running.
  Mutex calling_mu_;
  Mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<Listener>> listeners_ GUARDED_BY(mu_);
  std::uint64_t next_subscription_ GUARDED_BY(mu_) = 1;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace tarnwick::ui
