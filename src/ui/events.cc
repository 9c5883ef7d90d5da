#include "ui/events.h"

#include <array>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "common/platform.h"
#include "common/result.h"

namespace tarnwick::ui {

namespace {

// The first change of a burst is announced this long after it, with every change until then:
// a save is a write and a rename, an import many saves.
constexpr std::chrono::milliseconds kCoalesce{100};
// How often the watch looks at its stop flag, and retries a directory it could not watch.
constexpr std::chrono::milliseconds kPoll{250};
constexpr std::chrono::seconds kRetryWatch{1};
// What a browser waits before it reconnects to a stream that ended, a restarted HUD say.
constexpr int kReconnectMs = 1000;

std::optional<platform::FileWatch> watch_vault(const std::filesystem::path& vault) {
  Result<std::filesystem::path> resolved = platform::resolve_link(vault);
  const std::filesystem::path& path = resolved.ok() ? resolved.value() : vault;
  Result<platform::FileWatch> watch =
      platform::FileWatch::watch(path.parent_path(), path.filename().string());
  if (!watch.ok()) return std::nullopt;
  return std::move(watch.value());
}

}  // namespace

bool is_event_stream_request(std::string_view method, std::string_view path) {
  return method == "GET" && (path == kEventsPath || (path.starts_with(kEventsPath) &&
                                                     path.substr(kEventsPath.size(), 1) == "?"));
}

std::string event_stream_head(std::string_view cors_origin) {
  std::string head =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/event-stream\r\n"
      "Cache-Control: no-store\r\n";
  if (!cors_origin.empty()) {
    head += "Access-Control-Allow-Origin: ";
    head += cors_origin;
    head += "\r\nVary: Origin\r\n";
  }
  head += "Connection: close\r\n\r\nretry: " + std::to_string(kReconnectMs) + "\n\n";
  return head;
}

std::string change_event(std::uint64_t generation) {
  const std::string number = std::to_string(generation);
  return "id: " + number + "\nevent: change\ndata: {\"generation\":" + number + "}\n\n";
}

VaultEvents::VaultEvents(std::filesystem::path vault)
    : watcher_([this, vault = std::move(vault)] { run(vault); }) {}

VaultEvents::~VaultEvents() {
  stopping_.store(true);
  watcher_.join();
}

std::uint64_t VaultEvents::subscribe(Listener listener) {
  MutexLock lock(mu_);
  std::uint64_t token = next_token_++;
  listeners_.emplace(token, std::move(listener));
  return token;
}

void VaultEvents::unsubscribe(std::uint64_t token) {
  MutexLock lock(mu_);
  listeners_.erase(token);
}

bool VaultEvents::open_stream() {
  std::size_t open = streams_.load();
  do {
    if (open >= kMaxEventStreams) return false;
  } while (!streams_.compare_exchange_weak(open, open + 1));
  return true;
}

void VaultEvents::close_stream() {
  streams_.fetch_sub(1);
}

void VaultEvents::announce() {
  generation_.fetch_add(1, std::memory_order_acq_rel);
  std::vector<Listener> listeners;
  {
    MutexLock lock(mu_);
    for (const auto& [token, listener] : listeners_) listeners.push_back(listener);
  }
  // Outside the lock: a listener may be the last owner of a stream that unsubscribes.
  for (const Listener& listener : listeners) listener();
}

void VaultEvents::run(const std::filesystem::path& vault) {
  using Clock = std::chrono::steady_clock;
  std::optional<platform::FileWatch> watch;
  std::optional<Clock::time_point> retry_at;
  std::optional<Clock::time_point> due;
  while (!stopping_.load()) {
    if (!watch && (!retry_at || Clock::now() >= *retry_at)) {
      watch = watch_vault(vault);
      retry_at = Clock::now() + kRetryWatch;
    }
    std::chrono::milliseconds timeout = kPoll;
    if (due) {
      timeout = std::min(
          timeout,
          std::max(std::chrono::milliseconds(0),
                   std::chrono::duration_cast<std::chrono::milliseconds>(*due - Clock::now())));
    }
    std::array<platform::Waited, 1> waited{
        platform::Waited{.fd = watch ? watch->descriptor() : -1}};
    if (!platform::wait_ready(waited, timeout).ok()) {
      // A watch that cannot be waited on is made anew.
      watch.reset();
      continue;
    }
    if (waited[0].ready && watch->drain() && !due) due = Clock::now() + kCoalesce;
    if (due && Clock::now() >= *due) {
      due.reset();
      announce();
    }
  }
}

}  // namespace tarnwick::ui
