#include "ui/events.h"

#include <string>

namespace tarnwick::ui {

namespace {

// What a browser waits before it reconnects to a stream that ended, a restarted HUD say.
constexpr int kReconnectMs = 1000;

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

std::shared_ptr<EventStream> VaultEvents::open_stream() {
  std::size_t open = streams_->load();
  do {
    if (open >= kMaxEventStreams) return nullptr;
  } while (!streams_->compare_exchange_weak(open, open + 1));
  // The stream with what counts it out when the last owner lets go of it.
  struct CountedStream {
    explicit CountedStream(std::shared_ptr<std::atomic<std::size_t>> count)
        : count(std::move(count)) {}
    CountedStream(const CountedStream&) = delete;
    CountedStream& operator=(const CountedStream&) = delete;
    CountedStream(CountedStream&&) = delete;
    CountedStream& operator=(CountedStream&&) = delete;
    ~CountedStream() { count->fetch_sub(1); }

    EventStream stream;
    std::shared_ptr<std::atomic<std::size_t>> count;
  };
  auto counted = std::make_shared<CountedStream>(streams_);
  std::shared_ptr<EventStream> stream(counted, &counted->stream);
  // The listener goes at the first burst after the stream has ended.
  feed_.subscribe([feed = &feed_, weak = std::weak_ptr<EventStream>(stream)] {
    std::shared_ptr<EventStream> open = weak.lock();
    return open && open->send(change_event(feed->generation()));
  });
  return stream;
}

}  // namespace tarnwick::ui
