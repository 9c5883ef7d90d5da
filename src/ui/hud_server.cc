#include "ui/hud_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#if defined(__linux__)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "common/platform.h"
#include "common/thread_annotations.h"
#include "common/unicode.h"
#include "ui/access.h"
#include "ui/event_stream.h"
#include "ui/events.h"
#include "ui/http_request.h"
#include "ui/mcp_http.h"
#include "ui/routes.h"

namespace tarnwick::ui {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
// One request per connection, from accept to the last byte of the reply.
constexpr std::chrono::seconds kConnectionDeadline{10};
constexpr std::size_t kReadChunkBytes = 16 * 1024;
// A reply is rendered and written in pieces of about this size, so a long list
// is never held whole as text.
constexpr std::size_t kPieceBytes = 64 * 1024;
// How long the accept loop rests when it may not or cannot take a connection:
// long enough that waiting costs no processor time, short enough that a
// request queued behind a flood is soon reached.
constexpr std::chrono::milliseconds kAcceptPause{20};
// The listen backlog: a burst of this many connections waits in the kernel.
constexpr int kListenBacklog = 511;
// A connection counts as silent, and may be shed, only once it has had this
// long to send its first bytes: one accepted a moment ago may have sent them
// already without its read having been handled yet.
constexpr std::chrono::milliseconds kSilenceGrace{20};
// How often silent connections are checked against their deadline.
constexpr std::chrono::seconds kSweepInterval{1};
// Descriptors kept free for the engine: a mutation opens the lock file, the
// vault, a temporary file and the directory, and several may wait at once.
constexpr std::uint64_t kEngineReserve = 32;
// From this descriptor limit on, every worker context accepts on a listener of its own.
constexpr std::uint64_t kManyDescriptors = 4096;
// An open event stream writes a comment (kKeepAlive) this long after its last event, so that
// a peer that has gone away is noticed and proxies keep the stream open.
constexpr std::chrono::seconds kKeepAliveInterval{15};
// All request bodies still arriving share this much memory; a body that does
// not fit is refused with 503 before any of it is kept.
constexpr std::size_t kBodyBudgetBytes = std::size_t{64} << 20;
// Freed memory is handed back to the system once at least this many
// connections were open and half of them have closed since.
constexpr std::size_t kReleaseAfterConnections = 64;

// The memory that request bodies may take, shared by every connection.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t total) : left_(total) {}

  /// Takes `bytes` from the budget; false, and nothing taken, when they do not
  /// fit.
  bool take(std::size_t bytes) {
    std::size_t left = left_.load(std::memory_order_relaxed);
    do {
      if (left < bytes) return false;
    } while (!left_.compare_exchange_weak(left, left - bytes, std::memory_order_relaxed));
    return true;
  }
  void give_back(std::size_t bytes) { left_.fetch_add(bytes, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> left_;
};

// A share of the body budget, given back when the request is done with.
class BodyGrant {
 public:
  BodyGrant(BodyBudget& budget, std::size_t bytes) : budget_(&budget), bytes_(bytes) {}
  BodyGrant(const BodyGrant&) = delete;
  BodyGrant& operator=(const BodyGrant&) = delete;
  ~BodyGrant() {
    if (budget_ != nullptr) budget_->give_back(bytes_);
  }

 private:
  BodyBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

class Connections;

// One accepted connection. Until its first bytes arrive it is only a socket
// waiting to be readable, with no coroutine, buffer or timer of its own, so a
// flood of silent connections costs little; then its coroutine owns it. It
// lives as long as whichever of these holds it, and a moment longer while a
// shedding request for it is on its way.
struct Connection {
  Connection(tcp::socket accepted, Connections& registry, std::uint64_t number)
      : socket(std::move(accepted)), connections(registry), ticket(number) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  tcp::socket socket;
  Connections& connections;
  const std::uint64_t ticket;  // Accept order.
  const Clock::time_point accepted = Clock::now();
  // Set once the connection is readable: the peer sent bytes, or closed. Read
  // and written on the connection's own context only.
  bool heard_from = false;
};

// The open connections of the server: how many there are, and which of them
// have sent nothing yet, oldest first, so that under pressure the silent ones
// make room for a request and a silent one is closed at the deadline. Safe
// from any thread: the accept loop opens and sheds on context 0, each
// connection reports on its own context.
class Connections {
 public:
  explicit Connections(std::size_t cap) : cap_(cap) {}

  /// True when no further connection may be taken.
  bool at_cap() const { return open_.load(std::memory_order_relaxed) >= cap_; }

  /// How many silent connections one shedding at the cap closes: a quarter of
  /// the cap. With the pause between sheddings this bounds how fast a flood
  /// that reconnects at once makes the server work.
  std::size_t shed_batch() const { return std::max<std::size_t>(cap_ / 4, 1); }

  /// Whether the caller may shed silent connections now: once per pause, whichever
  /// accept loop asks first, so that loops at the cap together shed no faster than one.
  bool shedding_turn() {
    const std::int64_t now = Clock::now().time_since_epoch().count();
    std::int64_t last = last_shed_.load(std::memory_order_relaxed);
    const auto pause = std::chrono::duration_cast<Clock::duration>(kAcceptPause).count();
    return now - last >= pause &&
           last_shed_.compare_exchange_strong(last, now, std::memory_order_relaxed);
  }

  /// How many connections are open.
  std::size_t open_count() const { return open_.load(std::memory_order_relaxed); }

  /// The most connections that were open at once since the last reset_peak().
  std::size_t peak() const { return peak_.load(std::memory_order_relaxed); }
  void reset_peak() { peak_.store(open_count(), std::memory_order_relaxed); }

  /// Counts a connection about to be served; count_out() when it has closed.
  void count_in() {
    const std::size_t now_open = open_.fetch_add(1, std::memory_order_relaxed) + 1;
    std::size_t peak = peak_.load(std::memory_order_relaxed);
    while (now_open > peak &&
           !peak_.compare_exchange_weak(peak, now_open, std::memory_order_relaxed)) {
    }
  }
  void count_out() { open_.fetch_sub(1, std::memory_order_relaxed); }

  /// Takes a newly accepted connection, counted with count_in(), into the registry and, unless
  /// it was heard from already (`heard`: its first bytes are there, or it closed), lists it
  /// as silent.
  std::shared_ptr<Connection> open(tcp::socket socket, bool heard) {
    auto connection = std::make_shared<Connection>(
        std::move(socket), *this, next_ticket_.fetch_add(1, std::memory_order_relaxed));
    connection->heard_from = heard;
    if (!heard) {
      MutexLock lock(mu_);
      silent_.emplace(connection->ticket, connection);
    }
    return connection;
  }

  /// The connection became readable: it is no longer a candidate for
  /// shedding. REQUIRES: on the connection's own context.
  void heard_from(Connection& connection) {
    connection.heard_from = true;
    MutexLock lock(mu_);
    silent_.erase(connection.ticket);
  }

  /// Closes up to `count` of the silent connections accepted before
  /// `accepted_before`, oldest first. Each is closed on its own context.
  void shed_silent(std::size_t count, Clock::time_point accepted_before) {
    std::vector<std::shared_ptr<Connection>> shed;
    {
      MutexLock lock(mu_);
      auto it = silent_.begin();
      // Accept order is age order: the first one accepted too recently ends
      // the walk.
      while (it != silent_.end() && shed.size() < count) {
        std::shared_ptr<Connection> connection = it->second.lock();
        if (connection && connection->accepted >= accepted_before) break;
        if (connection) shed.push_back(std::move(connection));
        it = silent_.erase(it);
      }
    }
    // Outside the lock: the last owner of a connection may be the one that
    // destroys it, and its destructor takes the lock.
    for (std::shared_ptr<Connection>& connection : shed) {
      asio::any_io_executor executor = connection->socket.get_executor();
      asio::post(executor, [connection = std::move(connection)] {
        // It may have spoken since it was picked.
        if (connection->heard_from) return;
        asio::error_code ignored;
        connection->socket.close(ignored);
      });
    }
  }

  /// Called by a connection's destructor, once its socket is closed; `listed` when it may
  /// still be listed as silent.
  void closed(std::uint64_t ticket, bool listed) {
    if (listed) {
      MutexLock lock(mu_);
      silent_.erase(ticket);
    }
    count_out();
  }

 private:
  const std::size_t cap_;
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> peak_{0};
  std::atomic<std::int64_t> last_shed_{std::numeric_limits<std::int64_t>::min() / 2};
  Mutex mu_;
  // In accept order within a context; across contexts a few microseconds out of step, which
  // shedding does not mind.
  std::atomic<std::uint64_t> next_ticket_{0};
  std::map<std::uint64_t, std::weak_ptr<Connection>> silent_ GUARDED_BY(mu_);
};

Connection::~Connection() {
  // The descriptor is free before the count says so.
  asio::error_code ignored;
  socket.close(ignored);
  // One that was heard from left the silent list then.
  connections.closed(ticket, !heard_from);
}

// How many connections may be open at once: the descriptor limit, less the
// descriptors already open before the first connection, less a reserve for
// the engine's files (an eighth of the limit, at least kEngineReserve, and
// never more than half of what is left). A limit of 0 means the system did
// not say: no cap then, and running out is handled when accept reports it.
std::size_t connection_cap(std::uint64_t limit, std::uint64_t in_use) {
  constexpr std::size_t kNoCap = std::numeric_limits<std::size_t>::max();
  if (limit == 0 || limit >= kNoCap) return kNoCap;
  std::uint64_t available = limit > in_use ? limit - in_use : 0;
  std::uint64_t reserve = std::min(std::max(kEngineReserve, limit / 8), available / 2);
  return static_cast<std::size_t>(std::max<std::uint64_t>(available - reserve, 1));
}

// Answers a refused request. The peer may still be sending (a body too large,
// say): closing with unread bytes would reset the connection and could destroy
// the refusal before the peer reads it, so the rest is read and dropped until
// the peer closes or the deadline passes.
asio::awaitable<void> refuse(tcp::socket& socket, const HudReply& refusal) {
  co_await asio::async_write(socket, asio::buffer(format_reply(refusal, "")), kNoThrow);
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, kReadChunkBytes> sink;
  for (;;) {
    auto [error, size] = co_await socket.async_read_some(asio::buffer(sink), kNoThrow);
    if (error) break;
  }
}

// The start of a reply: its head and the first piece of its body, and how many of their
// bytes the socket has taken so far.
struct ReplyStart {
  std::string head;
  std::string piece;
  std::size_t written = 0;

  /// What is left of head and piece, as buffers to write.
  std::array<asio::const_buffer, 2> rest() const {
    const std::size_t from_head = std::min(written, head.size());
    return {asio::buffer(head) + from_head, asio::buffer(piece) + (written - from_head)};
  }
  bool done() const { return written == head.size() + piece.size(); }
};

// Renders the head of `reply` and the first piece of its body, taken out of `body`.
ReplyStart start_reply(const HudReply& reply, BodyWriter& body, std::string_view cors_origin) {
  ReplyStart start;
  body.append_piece(start.piece, kPieceBytes);
  start.head = format_head(reply, body.size(), cors_origin);
  return start;
}

// Writes what is left of `start`, then the rest of the body piece by piece, each piece
// rendered only when the one before it has been taken by the socket; a failed write just
// ends the exchange.
asio::awaitable<void> write_rest(tcp::socket& socket, ReplyStart start, BodyWriter body) {
  auto [error, written] = co_await asio::async_write(socket, start.rest(), kNoThrow);
  if (error) co_return;
  std::string piece = std::move(start.piece);
  for (;;) {
    piece.clear();
    if (!body.append_piece(piece, kPieceBytes)) co_return;
    auto [piece_error, piece_written] =
        co_await asio::async_write(socket, asio::buffer(piece), kNoThrow);
    if (piece_error) co_return;
  }
}

// Writes the head and then the body piece by piece.
asio::awaitable<void> write_reply(tcp::socket& socket, HudReply reply,
                                  std::string_view cors_origin) {
  BodyWriter body(reply);
  ReplyStart start = start_reply(reply, body, cors_origin);
  co_await write_rest(socket, std::move(start), std::move(body));
}

// What the connections of this process's HUD share besides the engine and the access
// policy: set once by start_web_hud before the first connection is accepted, and never
// changed. A route that streams vault changes opens its stream on `vault_changes`, the one watch
// of the vault (the page's through `page_events`).
struct SharedServices {
  VaultChangeFeed* vault_changes = nullptr;
  McpHttpService* mcp = nullptr;
  VaultEvents* page_events = nullptr;
} services;

// A request answered with an event stream (the page's changes, or an MCP session's): the
// connection writes it once the request's deadline no longer applies.
struct OpenStream {
  /// The head of the reply, with the stream's first bytes when it has any.
  std::string head;
  std::shared_ptr<EventStream> stream;
};

// Writes the stream's events as they come, until it is closed or the write fails.
asio::awaitable<void> pump_events(tcp::socket& socket, EventStream& stream,
                                  asio::steady_timer& ready) {
  for (;;) {
    std::string events;
    bool open = stream.take(events);
    if (!events.empty()) {
      auto [error, written] = co_await asio::async_write(socket, asio::buffer(events), kNoThrow);
      if (error) co_return;
      continue;
    }
    if (!open) co_return;
    // Woken early by the stream (the timer is cancelled), or at the keep-alive.
    ready.expires_after(kKeepAliveInterval);
    auto [waited] = co_await ready.async_wait(kNoThrow);
    if (!waited) {
      auto [error, written] =
          co_await asio::async_write(socket, asio::buffer(kKeepAlive), kNoThrow);
      if (error) co_return;
    }
  }
}

// Completes when the peer closes its side or the connection fails; what it sends is dropped.
asio::awaitable<void> until_peer_leaves(tcp::socket& socket) {
  std::array<char, 512> sink;
  for (;;) {
    auto [error, size] = co_await socket.async_read_some(asio::buffer(sink), kNoThrow);
    if (error) co_return;
  }
}

// Writes an event-stream reply: the head, then the events as the stream gets them, until
// the stream is closed or the peer leaves. The stream is closed at the end either way, so
// its producers learn that nobody listens.
asio::awaitable<void> write_stream(tcp::socket& socket, OpenStream open) {
  std::shared_ptr<EventStream> stream = std::move(open.stream);
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto ready = std::make_shared<asio::steady_timer>(executor);
  // Events are queued before the wake-up is posted, and the pump takes them and starts its
  // wait within one handler on this context, so no event waits for the keep-alive.
  stream->set_wakeup([executor, weak = std::weak_ptr<asio::steady_timer>(ready)] {
    asio::post(executor, [weak] {
      if (std::shared_ptr<asio::steady_timer> timer = weak.lock()) timer->cancel();
    });
  });
  auto [error, written] = co_await asio::async_write(socket, asio::buffer(open.head), kNoThrow);
  if (!error) co_await (pump_events(socket, *stream, *ready) || until_peer_leaves(socket));
  stream->set_wakeup(nullptr);
  stream->close();
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

bool expects_continue(const HttpRequest& request) {
  const std::string* expect = find_header(request, "Expect");
  return expect != nullptr && unicode::ascii_equal_ignore_case(*expect, "100-continue");
}

// The reply of the routes to a whole request (neither an event stream nor MCP).
HudReply answer_route(const HttpRequest& request, const engine::EngineHandle& engine) {
  try {
    return route_request(request.method, request.path, request.body, engine);
  } catch (const std::bad_alloc&) {
    // Out of memory (see common/result.h): the client hears that the server cannot
    // answer now, and the failure is told on standard error.
    std::fputs("Web HUD: out of memory while answering a request\n", stderr);
    return mutation_failure_reply(Error{"out of memory", ErrorKind::kExhausted});
  }
}

// Serves one request; a request answered with an event stream (the page's, or an MCP
// session's) is handed back unwritten, for the stream to start once the request's deadline
// is off.
asio::awaitable<std::optional<OpenStream>> serve_one_request(
    tcp::socket& socket, engine::EngineHandle engine, std::shared_ptr<const AccessPolicy> policy,
    BodyBudget& bodies, std::string first_bytes) {
  RequestReader reader;
  std::optional<BodyGrant> body_memory;
  std::unique_ptr<char[]> chunk;
  bool access_checked = false;
  std::string cors_origin;
  for (;;) {
    ReadState state;
    if (!first_bytes.empty()) {
      state = reader.feed(first_bytes);
      first_bytes = std::string();
    } else {
      if (!chunk) chunk = std::make_unique_for_overwrite<char[]>(kReadChunkBytes);
      auto [error, size] =
          co_await socket.async_read_some(asio::buffer(chunk.get(), kReadChunkBytes), kNoThrow);
      if (error == asio::error::eof) {
        state = reader.finish();
      } else if (error) {
        co_return std::nullopt;
      } else {
        state = reader.feed(std::string_view(chunk.get(), size));
      }
    }
    if (state == ReadState::kNotARequest) co_return std::nullopt;
    if (state == ReadState::kRefused) {
      co_await refuse(socket, refusal_reply(reader.refusal_status(), reader.refusal_reason()));
      co_return std::nullopt;
    }
    // Host and Origin are judged as soon as the head is in, before any body is
    // read.
    if (!access_checked && reader.head_done()) {
      AccessVerdict verdict = check_access(reader.request(), *policy);
      if (!verdict.allowed) {
        co_await refuse(socket, verdict.refusal);
        co_return std::nullopt;
      }
      access_checked = true;
      cors_origin = std::move(verdict.cors_origin);
      // A body still to come is kept only if it has room in the budget shared by all.
      if (state == ReadState::kNeedMore) {
        if (!bodies.take(reader.content_length())) {
          co_await refuse(socket, refusal_reply("503 Service Unavailable",
                                                "Too many request bodies at once; try again"));
          co_return std::nullopt;
        }
        body_memory.emplace(bodies, reader.content_length());
        reader.reserve_body();
      }
      // A client that asked to hear first sends its body only after an interim 100 (curl
      // otherwise waits a second). It is sent once the head is accepted and only when the
      // body is still to come; a refusal above is the final answer instead.
      if (state == ReadState::kNeedMore && expects_continue(reader.request())) {
        auto [write_error, written] =
            co_await asio::async_write(socket, asio::buffer(kContinue), kNoThrow);
        if (write_error) co_return std::nullopt;
      }
    }
    if (state == ReadState::kComplete) {
      const HttpRequest& request = reader.request();
      if (is_event_stream_request(request.method, request.path)) {
        std::shared_ptr<EventStream> stream = services.page_events->open_stream();
        if (!stream) {
          co_await refuse(socket,
                          refusal_reply("503 Service Unavailable", "Too many event streams"));
          co_return std::nullopt;
        }
        co_return OpenStream{event_stream_head(cors_origin), std::move(stream)};
      }
      if (services.mcp && request.method != "OPTIONS" && McpHttpService::serves(request.path)) {
        StreamReply answer = services.mcp->handle(request);
        if (answer.stream) {
          co_return OpenStream{format_stream_head(answer.head, cors_origin),
                               std::move(answer.stream)};
        }
        co_await write_reply(socket, std::move(answer.head), cors_origin);
        co_return std::nullopt;
      }
      co_await write_reply(socket, answer_route(request, engine), cors_origin);
      co_return std::nullopt;
    }
  }
}

// Completes when the timer expires or is cancelled, without throwing: an
// exception per connection would cost more than serving it.
asio::awaitable<void> expiry(asio::steady_timer& timer) {
  co_await timer.async_wait(kNoThrow);
}

// Runs on one single-threaded io_context: the deadline and the socket never
// race.
asio::awaitable<void> handle_connection(std::shared_ptr<Connection> connection,
                                        engine::EngineHandle engine,
                                        std::shared_ptr<const AccessPolicy> policy,
                                        BodyBudget& bodies, std::string first_bytes) {
  asio::steady_timer deadline(co_await asio::this_coro::executor,
                              connection->accepted + kConnectionDeadline);
  // Whichever ends first cancels the other; at the deadline the socket is
  // dropped unanswered.
  auto served = co_await (serve_one_request(connection->socket, std::move(engine),
                                            std::move(policy), bodies, std::move(first_bytes)) ||
                          expiry(deadline));
  // An event stream lives as long as its peer listens.
  if (auto* open = std::get_if<0>(&served); open && *open) {
    co_await write_stream(connection->socket, std::move(**open));
  }
}

// The worker threads, each running an io_context of its own. A connection stays
// on the context it was accepted onto, from accept to close, so serving it
// never wakes another thread; one shared context run by every thread spent more
// time handing work between threads than serving. On Linux every context
// accepts for itself, from a listener of its own on the one port
// (SO_REUSEPORT: the kernel spreads the connections over the listeners and
// wakes only the one it picked); an accept loop in every context on one
// listening socket was measured at a third of one loop's rate, because the
// reactor gives a listening socket no exclusive wake-up and every connection
// woke every loop. Elsewhere one context accepts for all and hands the
// connections round robin to the contexts.
struct Workers {
  std::vector<std::unique_ptr<asio::io_context>> contexts;

  /// The context that runs the sweep (and, without a listener per context, the
  /// one accept loop); it serves its share of connections too.
  asio::io_context& first_context() { return *contexts[0]; }
  /// The context for the `n`-th connection, round robin.
  asio::io_context& serving_context(std::size_t n) { return *contexts[n % contexts.size()]; }
};

// What the accept loops share.
struct Server {
  Workers workers;
  std::unique_ptr<Connections> connections;
  engine::EngineHandle engine;
  std::shared_ptr<const AccessPolicy> policy;
  BodyBudget bodies{kBodyBudgetBytes};
};

// The end of a connection's coroutine. Running out of memory ends that connection only, and
// is told; anything else it throws is a fault of the server, rethrown so that it leaves the
// context's run() and surfaces (see run_forever).
void end_connection(const std::exception_ptr& failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    std::fputs("Web HUD: out of memory while serving a connection\n", stderr);
  }
}

// Starts serving a connection that has been heard from, on its own context; `first_bytes`
// are what was read from it already.
void serve(std::shared_ptr<Connection> connection, Server& server, std::string first_bytes = {}) {
  asio::any_io_executor executor = connection->socket.get_executor();
  asio::co_spawn(executor,
                 handle_connection(std::move(connection), server.engine, server.policy,
                                   server.bodies, std::move(first_bytes)),
                 end_connection);
}

#if defined(__linux__)
// True for a request that may be answered with an event stream.
bool may_stream(const HttpRequest& request) {
  return is_event_stream_request(request.method, request.path) ||
         (services.mcp && request.method != "OPTIONS" && McpHttpService::serves(request.path));
}

// Writes the rest of a reply the socket did not take at once, within the connection's
// deadline.
asio::awaitable<void> finish_reply(std::shared_ptr<Connection> connection, ReplyStart start,
                                   BodyWriter body) {
  asio::steady_timer deadline(co_await asio::this_coro::executor,
                              connection->accepted + kConnectionDeadline);
  co_await (write_rest(connection->socket, std::move(start), std::move(body)) || expiry(deadline));
}

// A reply as far as the socket took it at once: what is left of its start, and the body
// still to render.
struct Unsent {
  ReplyStart start;
  BodyWriter body;
};

// Writes the reply to `request` to `fd` until the socket takes no more (what is left is
// returned) or the reply is written whole or a write fails (nothing then). Whatever happens
// to the connection ends it only: anything thrown ends the exchange.
std::optional<Unsent> send_at_once(int fd, const HttpRequest& request,
                                   const std::string& cors_origin, Server& server) {
  try {
    HudReply reply = answer_route(request, server.engine);
    BodyWriter body(reply);
    ReplyStart start = start_reply(reply, body, cors_origin);
    for (;;) {
      const std::array<asio::const_buffer, 2> rest = start.rest();
      std::array<iovec, 2> pieces{};
      for (std::size_t i = 0; i < rest.size(); ++i) {
        pieces[i] = iovec{const_cast<void*>(rest[i].data()), rest[i].size()};
      }
      msghdr message{};
      message.msg_iov = pieces.data();
      message.msg_iovlen = pieces.size();
      const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          return Unsent{.start = std::move(start), .body = std::move(body)};
        }
        return std::nullopt;
      }
      start.written += static_cast<std::size_t>(sent);
      if (!start.done()) continue;
      start = ReplyStart{};
      if (!body.append_piece(start.piece, kPieceBytes)) return std::nullopt;
    }
  } catch (const std::bad_alloc&) {
    // Out of memory while the reply is being written (answer_route answers 503 when it runs
    // out there): part of the reply may be gone, so the connection ends, and the failure is told.
    std::fputs("Web HUD: out of memory while writing a reply\n", stderr);
    return std::nullopt;
  }
}

// What answer_at_once did with a connection.
struct AtOnce {
  /// False: nothing was done, and it is to be served the ordinary way from the same bytes.
  bool answered = false;
  /// When answered: what the socket did not take at once, to be written as the peer reads.
  std::optional<Unsent> unsent;
};

// Answers there and then a connection whose whole request is in `bytes`: a request for the
// routes, from an allowed origin. The reply goes straight to the socket, so most requests
// cost no coroutine and no timer. Anything else (a request still arriving, refused, or one
// that may be answered with an event stream) is left untouched.
AtOnce answer_at_once(int fd, std::string_view bytes, Server& server) {
  RequestReader reader;
  if (reader.feed(bytes) != ReadState::kComplete || may_stream(reader.request())) return {};
  AccessVerdict verdict = check_access(reader.request(), *server.policy);
  if (!verdict.allowed) return {};
  // From here the connection is answered, come what may (send_at_once ends it if memory runs out).
  return AtOnce{.answered = true,
                .unsent = send_at_once(fd, reader.request(), verdict.cors_origin, server)};
}

// What one read of a connection that may have spoken found.
struct FirstRead {
  bool heard = false;  // Bytes, the end of the stream or a failure: something to handle.
  std::string bytes;
};

FirstRead read_first(int fd) {
  thread_local const std::unique_ptr<char[]> chunk =
      std::make_unique_for_overwrite<char[]>(kReadChunkBytes);
  ssize_t size = -1;
  do {
    size = ::recv(fd, chunk.get(), kReadChunkBytes, MSG_DONTWAIT);
  } while (size < 0 && errno == EINTR);
  FirstRead read;
  read.heard = size >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  if (size > 0) read.bytes.assign(chunk.get(), static_cast<std::size_t>(size));
  return read;
}

// Serves a registered connection that has become readable: at once where it can be, else
// by its coroutine.
void serve_heard(std::shared_ptr<Connection> connection, Server& server) {
  FirstRead read = read_first(connection->socket.native_handle());
  if (!read.bytes.empty()) {
    AtOnce done = answer_at_once(connection->socket.native_handle(), read.bytes, server);
    if (done.answered) {
      if (done.unsent) {
        asio::any_io_executor executor = connection->socket.get_executor();
        asio::co_spawn(executor,
                       finish_reply(std::move(connection), std::move(done.unsent->start),
                                    std::move(done.unsent->body)),
                       end_connection);
      }
      return;
    }
  }
  serve(std::move(connection), server, std::move(read.bytes));
}
#else
void serve_heard(std::shared_ptr<Connection> connection, Server& server) {
  serve(std::move(connection), server);
}
#endif

// Waits, on the connection's own context, until the peer sends something (or
// closes), and only then starts serving it. Shedding, or the deadline of a
// silent connection, closes the socket, and the wait ends with it.
void await_first_bytes(std::shared_ptr<Connection> connection, Server& server) {
  tcp::socket& socket = connection->socket;
  socket.async_wait(tcp::socket::wait_read, [connection = std::move(connection),
                                             &server](const asio::error_code& error) mutable {
    if (error) return;
    connection->connections.heard_from(*connection);
    serve_heard(std::move(connection), server);
  });
}

asio::awaitable<void> rest(asio::steady_timer& pause) {
  pause.expires_after(kAcceptPause);
  co_await pause.async_wait(kNoThrow);
}

#if defined(__linux__)
constexpr bool kListenerPerContext = true;

// Closes a connection counted with count_in() that never came into the registry.
void drop(int fd, Connections& connections) {
  ::close(fd);
  connections.count_out();
}

// Takes the accepted connection `fd` into the count; false, and the connection closed,
// unless it is a peer of the user who runs the HUD. Any other, and one whose owner cannot be
// told, is closed at once, before a byte is read or written.
bool admit(int fd, Connections& connections) {
  Result<bool> same_user = platform::peer_is_current_user(static_cast<std::uintptr_t>(fd));
  if (!same_user.ok() || !*same_user) {
    ::close(fd);
    return false;
  }
  connections.count_in();
  return true;
}

// Serves an admitted connection on `context`, starting with what it has sent. Most clients
// send their request with the connection: it is read and answered at once, and only a
// reply the socket does not take whole registers the connection with the context. One that
// has said nothing yet waits on the silent list.
void serve_accepted(int fd, asio::io_context& context, Server& server) {
  FirstRead read;
  AtOnce done;
  try {
    read = read_first(fd);
    if (!read.bytes.empty()) done = answer_at_once(fd, read.bytes, server);
  } catch (const std::bad_alloc&) {
    drop(fd, *server.connections);
    throw;
  }
  if (done.answered && !done.unsent) {
    drop(fd, *server.connections);
    return;
  }
  asio::error_code error;
  tcp::socket socket(context);
  socket.assign(tcp::v4(), fd, error);
  if (error) {
    drop(fd, *server.connections);
    return;
  }
  std::shared_ptr<Connection> connection = server.connections->open(std::move(socket), read.heard);
  if (done.unsent) {
    asio::co_spawn(context,
                   finish_reply(std::move(connection), std::move(done.unsent->start),
                                std::move(done.unsent->body)),
                   end_connection);
  } else if (read.heard) {
    serve(std::move(connection), server, std::move(read.bytes));
  } else {
    await_first_bytes(std::move(connection), server);
  }
}

// The accept loop of one context on its own listener: each wake-up takes every
// connection waiting (accept4 until EAGAIN) and serves them on this context.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Server& server) {
  Connections& connections = *server.connections;
  asio::steady_timer pause(acceptor.get_executor());
  asio::io_context& context = static_cast<asio::io_context&>(acceptor.get_executor().context());
  for (;;) {
    if (connections.at_cap()) {
      // The connections that have said nothing make room for one that will.
      if (connections.shedding_turn()) {
        connections.shed_silent(connections.shed_batch(), Clock::now() - kSilenceGrace);
      }
      co_await rest(pause);
      continue;
    }
    auto [wait_error] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kNoThrow);
    if (wait_error) {
      co_await rest(pause);
      continue;
    }
    bool exhausted = false;
    while (!connections.at_cap()) {
      const int fd =
          ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int failure = errno;
        if (failure == EINTR || failure == ECONNABORTED) continue;
        if (failure == EAGAIN || failure == EWOULDBLOCK) break;
        if (platform::is_exhaustion(failure) && connections.shedding_turn()) {
          connections.shed_silent(connections.shed_batch(), Clock::now() - kSilenceGrace);
        }
        exhausted = true;
        break;
      }
      if (!admit(fd, connections)) continue;
      try {
        serve_accepted(fd, context, server);
      } catch (const std::bad_alloc&) {
        // Out of memory: told, and the loop rests as when descriptors run out.
        std::fputs("Web HUD: out of memory while taking a connection\n", stderr);
        exhausted = true;
        break;
      }
    }
    if (exhausted) co_await rest(pause);
  }
}
#else
constexpr bool kListenerPerContext = false;

// Takes an accepted connection into service, on the context that will serve it:
// only a peer of the user who runs the HUD is served. Any other, and one whose
// owner cannot be told, is closed at once, before a byte is read or written.
void admit(tcp::socket socket, Server& server) {
  Result<bool> same_user = platform::peer_is_current_user(socket.native_handle());
  if (!same_user.ok() || !*same_user) return;
  server.connections->count_in();
  await_first_bytes(server.connections->open(std::move(socket), false), server);
}

// True for an accept failure that ends only the connection being accepted; any
// other failure (descriptors or memory running out, above all) could repeat at
// once, and the loop rests before it tries again.
bool fails_one_connection(const asio::error_code& error) {
  return error == asio::error::connection_aborted || error == asio::error::connection_reset;
}

// The one accept loop: each connection goes to the next context, round robin,
// and is taken into service there.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Server& server) {
  Connections& connections = *server.connections;
  asio::steady_timer pause(acceptor.get_executor());
  for (std::size_t n = 0;;) {
    if (connections.at_cap()) {
      // The connections that have said nothing make room for one that will.
      if (connections.shedding_turn()) {
        connections.shed_silent(connections.shed_batch(), Clock::now() - kSilenceGrace);
      }
      co_await rest(pause);
      continue;
    }
    asio::io_context& target = server.workers.serving_context(n);
    auto [error, socket] = co_await acceptor.async_accept(target.get_executor(), kNoThrow);
    if (error) {
      if (fails_one_connection(error)) continue;
      if (platform::is_exhaustion(error.value()) && connections.shedding_turn()) {
        connections.shed_silent(connections.shed_batch(), Clock::now() - kSilenceGrace);
      }
      co_await rest(pause);
      continue;
    }
    ++n;
    asio::post(target, [socket = std::move(socket), &server]() mutable {
      admit(std::move(socket), server);
    });
  }
}
#endif

// Closes the connections that stayed silent until their deadline. Once a
// second: a silent connection lives from 10 to 11 seconds. After a crowd of
// connections has left, the memory they used goes back to the system.
asio::awaitable<void> sweep_silent(Connections& connections) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    tick.expires_after(kSweepInterval);
    co_await tick.async_wait(kNoThrow);
    connections.shed_silent(std::numeric_limits<std::size_t>::max(),
                            Clock::now() - kConnectionDeadline);
    const std::size_t peak = connections.peak();
    if (peak >= kReleaseAfterConnections && connections.open_count() <= peak / 2) {
      platform::release_free_memory();
      connections.reset_peak();
    }
  }
}

void run_forever(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::bad_alloc&) {
      // Out of memory in a handler (see common/result.h): told, and the server keeps
      // serving. Anything else a handler throws is a fault of the server and surfaces.
      std::fputs("Web HUD: out of memory while serving\n", stderr);
    }
  }
}

// Opens `acceptor` and binds it to `endpoint`. SO_REUSEADDR on POSIX: a restart
// must not wait for the previous run's closed connections to leave TIME_WAIT,
// and a port that another socket listens on is still refused. On Windows that
// option would let a second listener share the port (and TIME_WAIT does not
// block a bind there anyway), so the listener is exclusive instead: no other
// socket may take the port over, even one that asks to share it. With
// `share_port` the listeners of this process share the port (SO_REUSEPORT).
asio::error_code bind_listener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                               bool share_port) {
  asio::error_code error;
  acceptor.open(endpoint.protocol(), error);
#if !defined(_WIN32)
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
#if defined(SO_REUSEPORT)
  if (!error && share_port) {
    const int on = 1;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
      error = asio::error_code(errno, asio::error::get_system_category());
    }
  }
#endif
#else
  (void)share_port;
  if (!error) {
    const BOOL exclusive = TRUE;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0) {
      error = asio::error_code(::WSAGetLastError(), asio::error::get_system_category());
    }
  }
#endif
  if (!error) acceptor.bind(endpoint, error);
  return error;
}

}  // namespace

Result<void> start_web_hud(engine::EngineHandle engine, const HudOptions& options) {
  // Every connection is a descriptor: take all the system allows.
  const std::uint64_t descriptor_limit = platform::raise_open_file_limit();
  std::string address = "127.0.0.1:" + std::to_string(options.port);
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  Server server;
  Workers& workers = server.workers;
  for (unsigned i = 0; i < threads; ++i) {
    workers.contexts.push_back(std::make_unique<asio::io_context>(1));
    // A context makes its reactor, and the descriptors the reactor needs, on
    // first use. Made now, they are counted with the others below, and cannot
    // fail later, when descriptors have run out, in the middle of an accept.
    try {
      asio::steady_timer make_reactor(*workers.contexts.back());
    } catch (const std::system_error& failure) {
      return Error{"Failed to start the Web HUD: " + failure.code().message(), ErrorKind::kSystem};
    }
  }

  // Every change to the vault file, by whoever, reaches the pages' event streams and the MCP
  // sessions through one watch, the same as the stdio server's. Made before the listeners,
  // so that the descriptor of the watch is counted with the others below.
  VaultChangeFeed vault_changes(engine->vault_path());
  VaultEvents page_events(vault_changes);
  McpHttpService mcp(engine, vault_changes);
  services = SharedServices{&vault_changes, &mcp, &page_events};

  // The port is claimed first by a socket that does not share it: a port that
  // another process (another HUD included) listens on fails here, as it would
  // without the listeners below, and port 0 is given its number. The listeners,
  // which share the port among themselves only, bind beside it (it does not
  // listen, and all of them allow reuse) and it is closed once they listen.
  // Two HUDs started at the very same moment could both pass this claim before
  // either listens: a window of a few system calls.
  tcp::acceptor claim(workers.first_context());
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
  asio::error_code error = bind_listener(claim, endpoint, false);
  if (!error) endpoint.port(claim.local_endpoint(error).port());
  // A listener per context pays where connections are many; under a small descriptor
  // limit the few connections the cap allows are fairest to a single queue (with a backlog
  // per listener, one whose loop waits at the cap would hold a request while the others
  // take the connections that make room). Then the claim itself is the one listener.
  const bool listener_per_context =
      kListenerPerContext && (descriptor_limit == 0 || descriptor_limit >= kManyDescriptors);
  std::vector<std::unique_ptr<tcp::acceptor>> own_listeners;
  std::vector<tcp::acceptor*> listeners;
  if (!error && listener_per_context) {
    for (std::size_t i = 0; i < workers.contexts.size() && !error; ++i) {
      own_listeners.push_back(std::make_unique<tcp::acceptor>(*workers.contexts[i]));
      listeners.push_back(own_listeners.back().get());
      error = bind_listener(*listeners.back(), endpoint, true);
    }
  } else if (!error) {
    listeners.push_back(&claim);
  }
  // The kernel queues a burst of connections instead of dropping their SYNs,
  // which a client would only retry a second or more later.
  for (std::size_t i = 0; i < listeners.size() && !error; ++i) {
    listeners[i]->listen(kListenBacklog, error);
    // The loops drain their listener until accept4 says EAGAIN: it must never block.
    if (!error && kListenerPerContext) listeners[i]->non_blocking(true, error);
#if defined(TCP_DEFER_ACCEPT)
    // A connection is handed over once its first bytes are in (or about a second after it
    // opened, when none came): nearly every request is then answered straight from the
    // accept loop, and a connection that says nothing waits in the kernel, not here.
    if (!error) {
      const int seconds = 1;
      (void)::setsockopt(listeners[i]->native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds,
                         sizeof seconds);
    }
#endif
  }
  if (error) return Error{"Failed to bind on " + address + ": " + error.message()};
  std::uint16_t bound_port = endpoint.port();
  // POSIX hands out the lowest free descriptor number, so the last listener's
  // number counts the descriptors opened before it: the standard streams, the
  // worker contexts' own, the engine's vault file, the other listeners.
  auto descriptors_in_use = static_cast<std::uint64_t>(listeners.back()->native_handle()) + 1;
  if (listener_per_context) claim.close(error);
  server.connections =
      std::make_unique<Connections>(connection_cap(descriptor_limit, descriptors_in_use));
  server.engine = std::move(engine);
  server.policy =
      std::make_shared<const AccessPolicy>(AccessPolicy{bound_port, options.allowed_origins});

  const std::string url = "http://127.0.0.1:" + std::to_string(bound_port);
  const std::string banner =
      options.colour ? "\x1b[1;32m[TARNWICK SNIPPET STUDIO]\x1b[0m Web HUD Live: \x1b[1;36m" + url +
                           "\x1b[0m\n"
                     : "[TARNWICK SNIPPET STUDIO] Web HUD Live: " + url + "\n";
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);

  for (tcp::acceptor* listener : listeners) {
    asio::co_spawn(listener->get_executor(), accept_loop(*listener, server), asio::detached);
  }
  asio::co_spawn(workers.first_context(), sweep_silent(*server.connections), asio::detached);
  // Contexts that wait for their first connection must not run out of work.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  for (auto& context : workers.contexts) keep_running.push_back(asio::make_work_guard(*context));
  std::vector<std::thread> threads_running;
  for (unsigned i = 1; i < threads; ++i) {
    threads_running.emplace_back([&workers, i] { run_forever(*workers.contexts[i]); });
  }
  // The accept loops never end, so neither does this.
  run_forever(workers.first_context());
  for (std::thread& thread : threads_running) thread.join();
  return {};
}

}  // namespace tarnwick::ui
