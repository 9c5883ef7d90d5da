#include "ui/hud_server.h"

#include <algorithm>
#include <array>
#include <atomic>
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

#include "common/platform.h"
#include "common/thread_annotations.h"
#include "common/unicode.h"
#include "ui/access.h"
#include "ui/events.h"
#include "ui/http_request.h"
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
// How often a quiet event stream sends a keep-alive comment.
constexpr std::chrono::seconds kKeepAliveInterval{15};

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

  /// Counts a newly accepted connection and lists it as silent.
  std::shared_ptr<Connection> open(tcp::socket socket) {
    open_.fetch_add(1, std::memory_order_relaxed);
    MutexLock lock(mu_);
    auto connection = std::make_shared<Connection>(std::move(socket), *this, next_ticket_++);
    silent_.emplace(connection->ticket, connection);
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

  /// Called by a connection's destructor, once its socket is closed.
  void closed(std::uint64_t ticket) {
    {
      MutexLock lock(mu_);
      silent_.erase(ticket);
    }
    open_.fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  const std::size_t cap_;
  std::atomic<std::size_t> open_{0};
  Mutex mu_;
  std::uint64_t next_ticket_ GUARDED_BY(mu_) = 0;
  std::map<std::uint64_t, std::weak_ptr<Connection>> silent_ GUARDED_BY(mu_);
};

Connection::~Connection() {
  // The descriptor is free before the count says so.
  asio::error_code ignored;
  socket.close(ignored);
  connections.closed(ticket);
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

// Writes the head and then the body piece by piece, each piece rendered only
// when the one before it has been taken by the socket; a failed write just
// ends the exchange.
asio::awaitable<void> write_reply(tcp::socket& socket, HudReply reply,
                                  std::string_view cors_origin) {
  BodyWriter body(reply);
  std::string piece;
  body.append_piece(piece, kPieceBytes);
  const std::string head = format_head(reply, body.size(), cors_origin);
  const std::array<asio::const_buffer, 2> first = {asio::buffer(head), asio::buffer(piece)};
  auto [error, written] = co_await asio::async_write(socket, first, kNoThrow);
  if (error) co_return;
  for (;;) {
    piece.clear();
    if (!body.append_piece(piece, kPieceBytes)) co_return;
    auto [piece_error, piece_written] =
        co_await asio::async_write(socket, asio::buffer(piece), kNoThrow);
    if (piece_error) co_return;
  }
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

bool expects_continue(const HttpRequest& request) {
  const std::string* expect = find_header(request, "Expect");
  return expect != nullptr && unicode::ascii_equal_ignore_case(*expect, "100-continue");
}

// Serves one request; for the event stream it only reads and checks the request, and returns
// the origin its reply names, for the stream to start once the request's deadline is off.
asio::awaitable<std::optional<std::string>> serve_one_request(
    tcp::socket& socket, engine::EngineHandle engine, std::shared_ptr<const AccessPolicy> policy) {
  RequestReader reader;
  std::vector<char> chunk(kReadChunkBytes);
  bool access_checked = false;
  std::string cors_origin;
  for (;;) {
    auto [error, size] = co_await socket.async_read_some(asio::buffer(chunk), kNoThrow);
    ReadState state;
    if (error == asio::error::eof) {
      state = reader.finish();
    } else if (error) {
      co_return std::nullopt;
    } else {
      state = reader.feed(std::string_view(chunk.data(), size));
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
      if (is_event_stream_request(request.method, request.path)) co_return cors_origin;
      HudReply reply;
      try {
        reply = route_request(request.method, request.path, request.body, engine);
      } catch (const std::bad_alloc&) {
        // Out of memory (see common/result.h): the client hears that the server cannot
        // answer now, and the failure is told on standard error.
        std::fputs("Web HUD: out of memory while answering a request\n", stderr);
        reply = mutation_failure_reply(Error{"out of memory", ErrorKind::kExhausted});
      }
      co_await write_reply(socket, std::move(reply), cors_origin);
      co_return std::nullopt;
    }
  }
}

// Completes when the timer expires or is cancelled, without throwing: an
// exception per connection would cost more than serving it.
asio::awaitable<void> expiry(asio::steady_timer& timer) {
  co_await timer.async_wait(kNoThrow);
}

// What wakes an event stream: the vault's watch posts to the stream's own context, sets
// `woken` and cancels the wait.
struct EventWake {
  explicit EventWake(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  bool woken = false;
};

// A change event whenever the vault's generation has moved on, a keep-alive comment after a
// quiet interval; ends when a write fails or the wait is cancelled from outside.
asio::awaitable<void> send_events(tcp::socket& socket, const VaultEvents& events, EventWake& wake) {
  std::uint64_t sent = events.generation();
  for (;;) {
    // Looked at before every wait: a change announced while a write was under way found no
    // wait to cancel.
    const std::uint64_t now = events.generation();
    if (now != sent) {
      sent = now;
      const std::string event = change_event(now);
      auto [error, written] = co_await asio::async_write(socket, asio::buffer(event), kNoThrow);
      if (error) co_return;
      continue;
    }
    wake.woken = false;
    wake.timer.expires_after(kKeepAliveInterval);
    auto [error] = co_await wake.timer.async_wait(kNoThrow);
    if (error && !wake.woken) co_return;
    if (!error) {
      auto [write_error, written] =
          co_await asio::async_write(socket, asio::buffer(kKeepAlive), kNoThrow);
      if (write_error) co_return;
    }
  }
}

// Completes when the peer closes its side (or the connection fails); whatever it sends is
// dropped.
asio::awaitable<void> until_peer_closes(tcp::socket& socket) {
  std::array<char, 512> sink;
  for (;;) {
    auto [error, size] = co_await socket.async_read_some(asio::buffer(sink), kNoThrow);
    if (error) co_return;
  }
}

// The event stream of GET /api/events, until the peer goes. It holds no thread: between
// events it is a pending read and a timer on the connection's context.
asio::awaitable<void> stream_events(tcp::socket& socket, VaultEvents& events,
                                    std::string cors_origin) {
  if (!events.open_stream()) {
    // The refusal waits for the peer to go, but not beyond a request's deadline.
    asio::steady_timer deadline(socket.get_executor(), kConnectionDeadline);
    co_await (refuse(socket, refusal_reply("503 Service Unavailable", "Too many event streams")) ||
              expiry(deadline));
    co_return;
  }
  auto wake = std::make_shared<EventWake>(socket.get_executor());
  const std::uint64_t token = events.subscribe([weak = std::weak_ptr<EventWake>(wake)] {
    std::shared_ptr<EventWake> target = weak.lock();
    if (!target) return;
    asio::any_io_executor executor = target->timer.get_executor();
    asio::post(executor, [target = std::move(target)] {
      target->woken = true;
      target->timer.cancel();
    });
  });
  const std::string head = event_stream_head(cors_origin);
  auto [error, written] = co_await asio::async_write(socket, asio::buffer(head), kNoThrow);
  if (!error) co_await (send_events(socket, events, *wake) || until_peer_closes(socket));
  events.unsubscribe(token);
  events.close_stream();
}

// Runs on one single-threaded io_context: the deadline and the socket never
// race.
asio::awaitable<void> handle_connection(std::shared_ptr<Connection> connection,
                                        engine::EngineHandle engine,
                                        std::shared_ptr<const AccessPolicy> policy,
                                        std::shared_ptr<VaultEvents> events) {
  asio::steady_timer deadline(co_await asio::this_coro::executor,
                              connection->accepted + kConnectionDeadline);
  // Whichever ends first cancels the other; at the deadline the socket is
  // dropped unanswered.
  auto served =
      co_await (serve_one_request(connection->socket, std::move(engine), std::move(policy)) ||
                expiry(deadline));
  // The event stream outlives the deadline of its request.
  if (auto* stream_origin = std::get_if<0>(&served); stream_origin && *stream_origin) {
    co_await stream_events(connection->socket, *events, std::move(**stream_origin));
  }
}

// Waits, on the connection's own context, until the peer sends something (or
// closes), and only then starts serving it. Shedding, or the deadline of a
// silent connection, closes the socket, and the wait ends with it.
void await_first_bytes(std::shared_ptr<Connection> connection, engine::EngineHandle engine,
                       std::shared_ptr<const AccessPolicy> policy,
                       std::shared_ptr<VaultEvents> events) {
  tcp::socket& socket = connection->socket;
  socket.async_wait(
      tcp::socket::wait_read,
      [connection = std::move(connection), engine = std::move(engine), policy = std::move(policy),
       events = std::move(events)](const asio::error_code& error) mutable {
        if (error) return;
        connection->connections.heard_from(*connection);
        asio::any_io_executor executor = connection->socket.get_executor();
        // Whatever happens to a connection ends that connection only; nothing
        // is reported.
        asio::co_spawn(executor,
                       handle_connection(std::move(connection), std::move(engine),
                                         std::move(policy), std::move(events)),
                       [](const std::exception_ptr&) {});
      });
}

// The worker threads, each running an io_context of its own. A connection stays
// on the context it was accepted onto, from accept to close, so serving it
// never wakes another thread; one shared context run by every thread spent more
// time handing work between threads than serving. One context accepts for all:
// an accept loop in every context on the one listening socket was measured at a
// third of this one's rate, because the reactor gives a listening socket no
// exclusive wake-up and every new connection woke every loop, and passing the
// accepting turn from context to context at a quarter.
struct Workers {
  std::vector<std::unique_ptr<asio::io_context>> contexts;

  /// The context that runs the accept loop; it serves its share of connections
  /// too.
  asio::io_context& acceptor_context() { return *contexts[0]; }
  /// The context for the `n`-th connection, round robin.
  asio::io_context& serving_context(std::size_t n) { return *contexts[n % contexts.size()]; }
};

// True for an accept failure that ends only the connection being accepted; any
// other failure (descriptors or memory running out, above all) could repeat at
// once, and the loop rests before it tries again.
bool fails_one_connection(const asio::error_code& error) {
  return error == asio::error::connection_aborted || error == asio::error::connection_reset;
}

asio::awaitable<void> rest(asio::steady_timer& pause) {
  pause.expires_after(kAcceptPause);
  co_await pause.async_wait(kNoThrow);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Workers& workers,
                                  Connections& connections, engine::EngineHandle engine,
                                  std::shared_ptr<const AccessPolicy> policy,
                                  std::shared_ptr<VaultEvents> events) {
  asio::steady_timer pause(acceptor.get_executor());
  for (std::size_t n = 0;;) {
    if (connections.at_cap()) {
      // The connections that have said nothing make room for one that will.
      connections.shed_silent(connections.shed_batch(), Clock::now() - kSilenceGrace);
      co_await rest(pause);
      continue;
    }
    asio::io_context& target = workers.serving_context(n);
    auto [error, socket] = co_await acceptor.async_accept(target.get_executor(), kNoThrow);
    if (error) {
      if (fails_one_connection(error)) continue;
      if (platform::is_exhaustion(error.value())) {
        connections.shed_silent(connections.shed_batch(), Clock::now() - kSilenceGrace);
      }
      co_await rest(pause);
      continue;
    }
    ++n;
    asio::post(target, [connection = connections.open(std::move(socket)), engine, policy,
                        events]() mutable {
      await_first_bytes(std::move(connection), std::move(engine), std::move(policy),
                        std::move(events));
    });
  }
}

// Closes the connections that stayed silent until their deadline. Once a
// second: a silent connection lives from 10 to 11 seconds.
asio::awaitable<void> sweep_silent(Connections& connections) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    tick.expires_after(kSweepInterval);
    co_await tick.async_wait(kNoThrow);
    connections.shed_silent(std::numeric_limits<std::size_t>::max(),
                            Clock::now() - kConnectionDeadline);
  }
}

void run_forever(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& failure) {
      // A handler that throws must not take the server down: the fault is told, and the
      // server keeps serving.
      std::fprintf(stderr, "Web HUD: %s\n", failure.what());
    } catch (...) {
      std::fputs("Web HUD: a handler failed\n", stderr);
    }
  }
}

}  // namespace

Result<void> start_web_hud(engine::EngineHandle engine, const HudOptions& options) {
  // Every connection is a descriptor: take all the system allows.
  const std::uint64_t descriptor_limit = platform::raise_open_file_limit();
  std::string address = "127.0.0.1:" + std::to_string(options.port);
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  Workers workers;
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

  tcp::acceptor acceptor(workers.acceptor_context());
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
  asio::error_code error;
  acceptor.open(endpoint.protocol(), error);
#if !defined(_WIN32)
  // A restart must not wait for the previous run's closed connections to leave
  // TIME_WAIT. On POSIX systems the option still refuses a port that another
  // socket listens on, so a second HUD fails to bind as before; on Windows it
  // would let a second listener share the port, and TIME_WAIT does not block
  // a bind there anyway.
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
#else
  // Nor may another socket take the port over while the HUD listens, even one that asks to
  // share it with SO_REUSEADDR.
  if (!error) {
    const BOOL exclusive = TRUE;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0) {
      error = asio::error_code(::WSAGetLastError(), asio::error::get_system_category());
    }
  }
#endif
  if (!error) acceptor.bind(endpoint, error);
  // The kernel queues a burst of connections instead of dropping their SYNs,
  // which a client would only retry a second or more later.
  if (!error) acceptor.listen(kListenBacklog, error);
  if (error) return Error{"Failed to bind on " + address + ": " + error.message()};

  // POSIX hands out the lowest free descriptor number, so the listener's
  // number counts the descriptors opened before it: the standard streams, the
  // worker contexts' own, the engine's vault file.
  auto descriptors_in_use = static_cast<std::uint64_t>(acceptor.native_handle()) + 1;
  Connections connections(connection_cap(descriptor_limit, descriptors_in_use));

  std::uint16_t bound_port = acceptor.local_endpoint(error).port();
  auto policy =
      std::make_shared<const AccessPolicy>(AccessPolicy{bound_port, options.allowed_origins});
  const std::string url = "http://127.0.0.1:" + std::to_string(bound_port);
  const std::string banner =
      options.colour ? "\x1b[1;32m[TARNWICK SNIPPET STUDIO]\x1b[0m Web HUD Live: \x1b[1;36m" + url +
                           "\x1b[0m\n"
                     : "[TARNWICK SNIPPET STUDIO] Web HUD Live: " + url + "\n";
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);

  // Every change to the vault file, by whoever, reaches the pages' event streams.
  auto events = std::make_shared<VaultEvents>(engine->vault_path());
  asio::co_spawn(workers.acceptor_context(),
                 accept_loop(acceptor, workers, connections, std::move(engine), std::move(policy),
                             std::move(events)),
                 asio::detached);
  asio::co_spawn(workers.acceptor_context(), sweep_silent(connections), asio::detached);
  // Contexts that wait for their first connection must not run out of work.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  for (auto& context : workers.contexts) keep_running.push_back(asio::make_work_guard(*context));
  std::vector<std::thread> threads_running;
  for (unsigned i = 1; i < threads; ++i) {
    threads_running.emplace_back([&workers, i] { run_forever(*workers.contexts[i]); });
  }
  // The accept loop never ends, so neither does this.
  run_forever(workers.acceptor_context());
  for (std::thread& thread : threads_running) thread.join();
  return {};
}

}  // namespace tarnwick::ui
