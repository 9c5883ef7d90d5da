/*
 * Carries vault changes from a watching thread to open event-stream replies.
 * VaultChangeFeed::run() gathers changes into bursts and calls the listeners; one made by
 * open_stream() sends its text to an EventStream, which queues it and wakes the writer to take()
 * it. Each class guards its data with its own mu_, and callbacks run with that lock released.
 */
#include "ui/event_stream.h"

#include <array>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "common/platform.h"
#include "mcp/mcp_server.h"

namespace tarnwick::ui {

namespace {

using Clock = std::chrono::steady_clock;

// How often the watching thread looks whether it is to stop, and how long it waits before
// it tries again to watch a directory that could not be watched.
constexpr std::chrono::milliseconds kStopCheck{250};

}  // namespace

std::string format_event(std::string_view data, std::string_view event_name) {
  std::string out;
  if (!event_name.empty()) {
    out += "event: ";
    out += event_name;
    out += '\n';
  }
  // Every line of the data gets its own field; a reader joins them with line feeds again.
  std::size_t start = 0;
  // Runs at least once, so empty data still gives one "data:" line; "a\n" gives two, the second
  // empty.
  while (true) {
    std::size_t end = data.find('\n', start);
    out += "data: ";
    out += data.substr(start, end == std::string_view::npos ? end : end - start);
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  out += '\n';
  return out;
}

bool EventStream::send(const std::string& events) {
  {
    MutexLock lock(mu_);
    if (closed_) return false;
    queued_ += events;
  }
  // Called after the block has released mu_, because wake() locks it again.
  wake();
  return true;
}

void EventStream::close() {
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  wake();
}

bool EventStream::is_open() const {
  MutexLock lock(mu_);
  return !closed_;
}

void EventStream::set_wakeup(std::function<void()> wakeup) {
  MutexLock lock(mu_);
  wakeup_ = std::move(wakeup);
}

bool EventStream::take(std::string& out) {
  MutexLock lock(mu_);
  out += queued_;
  queued_.clear();
  // Bytes the caller left in `out` count as unwritten too. After close() the last text is thus
  // handed over with true, and false follows once `out` comes in empty.
  return !closed_ || !out.empty();
}

void EventStream::wake() {
  std::function<void()> wakeup;
  {
    MutexLock lock(mu_);
    wakeup = wakeup_;
  }
  if (wakeup) wakeup();
}

// run() may start at once, so thread_ must stay the last member declared: the others are then
// built before it.
VaultChangeFeed::VaultChangeFeed(std::filesystem::path vault_path)
    : vault_path_(std::move(vault_path)), thread_([this] { run(); }) {}

VaultChangeFeed::~VaultChangeFeed() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  thread_.join();
}

std::uint64_t VaultChangeFeed::subscribe(Listener listener) {
  MutexLock lock(mu_);
  std::uint64_t subscription = next_subscription_++;
  // Shared, so that a listener erased during a burst outlives the call that run() is making.
  listeners_.emplace(subscription, std::make_shared<Listener>(std::move(listener)));
  return subscription;
}

void VaultChangeFeed::unsubscribe(std::uint64_t subscription) {
  {
    // mu_ must be released before calling_mu_ is taken: run() locks them in the other order, and
    // holding both here could deadlock.
    MutexLock lock(mu_);
    listeners_.erase(subscription);
  }
  // A call that took the listener before it was erased ends before this does.
  MutexLock wait_for_calls(calling_mu_);
}

std::shared_ptr<EventStream> VaultChangeFeed::open_stream(std::string events) {
  auto stream = std::make_shared<EventStream>();
  // The weak pointer leaves the stream's lifetime to its holders. Once it is gone or closed, the
  // listener returns false and is dropped at the next burst.
  subscribe([weak = std::weak_ptr<EventStream>(stream), events = std::move(events)] {
    std::shared_ptr<EventStream> open = weak.lock();
    return open && open->send(events);
  });
  return stream;
}

void VaultChangeFeed::run() {
  std::optional<platform::FileWatch> watch;
  std::optional<Clock::time_point> due;
  while (true) {
    {
      MutexLock lock(mu_);
      if (stopping_) return;
    }
    if (!watch) {
      Result<platform::FileWatch> started = mcp::watch_vault(vault_path_);
      if (started.ok()) watch = std::move(started.value());
    }
    std::array<platform::Waited, 1> waited{
        platform::Waited{.fd = watch ? watch->descriptor() : -1}};
    std::chrono::milliseconds timeout = kStopCheck;
    if (due) {
      // With 40 ms left until `due` the wait is at most 40 ms, not 250; a time already past gives
      // 0.
      timeout = std::min(
          timeout,
          std::max(std::chrono::milliseconds(0),
                   std::chrono::duration_cast<std::chrono::milliseconds>(*due - Clock::now())));
    }
    if (!platform::wait_ready(waited, timeout).ok()) {
      // A watch that cannot be waited on is made again.
      watch.reset();
      continue;
    }
    // Only the first change of a burst sets `due`. Later ones are drained but do not move it, so
    // steady writing cannot put off the announcement.
    if (waited[0].ready && watch->drain() && !due) due = Clock::now() + mcp::kChangeCoalesce;
    if (!due || Clock::now() < *due) continue;
    due.reset();
    generation_.fetch_add(1, std::memory_order_acq_rel);
    MutexLock calling(calling_mu_);
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Listener>>> listeners;
    {
      MutexLock lock(mu_);
      // Copied so that mu_ is free during the calls and a listener may subscribe another, which
      // first hears the next burst.
      listeners.assign(listeners_.begin(), listeners_.end());
    }
    std::vector<std::uint64_t> done;
    for (const auto& [subscription, listener] : listeners) {
      if (!(*listener)()) done.push_back(subscription);
    }
    MutexLock lock(mu_);
    for (std::uint64_t subscription : done) listeners_.erase(subscription);
  }
}

}  // namespace tarnwick::ui
