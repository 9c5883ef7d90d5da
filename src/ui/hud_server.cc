#include "ui/hud_server.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "ui/access.h"
#include "ui/http_request.h"
#include "ui/routes.h"

namespace tarnwick::ui {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr int kListenBacklog = 128;
// One request per connection, from accept to the last byte of the reply.
constexpr std::chrono::seconds kConnectionDeadline{10};
constexpr std::size_t kReadChunkBytes = 16 * 1024;

// Writes all of `bytes`; a failed write just ends the exchange.
asio::awaitable<void> write_all(tcp::socket& socket, const std::string& bytes) {
  co_await asio::async_write(socket, asio::buffer(bytes), kNoThrow);
}

// Answers a refused request. The peer may still be sending (a body too large,
// say): closing with unread bytes would reset the connection and could destroy
// the refusal before the peer reads it, so the rest is read and dropped until
// the peer closes or the deadline passes.
asio::awaitable<void> refuse(tcp::socket& socket, const HudReply& refusal) {
  co_await write_all(socket, format_reply(refusal, ""));
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, kReadChunkBytes> sink;
  for (;;) {
    auto [error, size] =
        co_await socket.async_read_some(asio::buffer(sink), kNoThrow);
    if (error) break;
  }
}

asio::awaitable<void> serve_one_request(
    tcp::socket& socket, engine::EngineHandle engine,
    std::shared_ptr<const AccessPolicy> policy) {
  RequestReader reader;
  std::array<char, kReadChunkBytes> chunk;
  bool access_checked = false;
  std::string cors_origin;
  for (;;) {
    auto [error, size] =
        co_await socket.async_read_some(asio::buffer(chunk), kNoThrow);
    ReadState state;
    if (error == asio::error::eof) {
      state = reader.finish();
    } else if (error) {
      co_return;
    } else {
      state = reader.feed(std::string_view(chunk.data(), size));
    }
    if (state == ReadState::kNotARequest) co_return;
    if (state == ReadState::kRefused) {
      co_await refuse(socket, refusal_reply(reader.refusal_status(),
                                            reader.refusal_reason()));
      co_return;
    }
    // Host and Origin are judged as soon as the head is in, before any body is
    // read.
    if (!access_checked && reader.head_done()) {
      AccessVerdict verdict = check_access(reader.request(), *policy);
      if (!verdict.allowed) {
        co_await refuse(socket, verdict.refusal);
        co_return;
      }
      access_checked = true;
      cors_origin = std::move(verdict.cors_origin);
    }
    if (state == ReadState::kComplete) {
      const HttpRequest& request = reader.request();
      std::string reply_bytes;
      try {
        reply_bytes = format_reply(
            route_request(request.method, request.path, request.body, engine),
            cors_origin);
      } catch (const std::exception&) {
        // The engine throws only when the random source fails while it makes an
        // id; nothing was stored, and the connection is closed without a reply.
        co_return;
      }
      co_await write_all(socket, reply_bytes);
      co_return;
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
asio::awaitable<void> handle_connection(
    tcp::socket socket, engine::EngineHandle engine,
    std::shared_ptr<const AccessPolicy> policy) {
  asio::steady_timer deadline(co_await asio::this_coro::executor,
                              kConnectionDeadline);
  // Whichever ends first cancels the other; at the deadline the socket is
  // dropped unanswered.
  co_await (serve_one_request(socket, std::move(engine), std::move(policy)) ||
            expiry(deadline));
}

// The worker threads, each running an io_context of its own. A connection stays
// on the context it was accepted onto, from accept to close, so serving it
// never wakes another thread; one shared context run by every thread spent more
// time handing work between threads than serving.
struct Workers {
  std::vector<std::unique_ptr<asio::io_context>> contexts;

  /// The context that runs the accept loop; it serves its share of connections
  /// too.
  asio::io_context& acceptor_context() { return *contexts[0]; }
  /// The context for the `n`-th connection, round robin.
  asio::io_context& serving_context(std::size_t n) {
    return *contexts[n % contexts.size()];
  }
};

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Workers& workers,
                                  engine::EngineHandle engine,
                                  std::shared_ptr<const AccessPolicy> policy) {
  for (std::size_t n = 0;; ++n) {
    asio::io_context& target = workers.serving_context(n);
    auto [error, socket] =
        co_await acceptor.async_accept(target.get_executor(), kNoThrow);
    if (error) continue;
    // Whatever happens to a connection ends that connection only; nothing is
    // reported.
    asio::co_spawn(target, handle_connection(std::move(socket), engine, policy),
                   [](const std::exception_ptr&) {});
  }
}

void run_forever(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
      // A handler that throws must not take the server down; keep serving.
    }
  }
}

}  // namespace

Result<void> start_web_hud(engine::EngineHandle engine,
                           const HudOptions& options) {
  std::string address = "127.0.0.1:" + std::to_string(options.port);
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  Workers workers;
  for (unsigned i = 0; i < threads; ++i) {
    workers.contexts.push_back(std::make_unique<asio::io_context>(1));
  }

  // No socket options: in particular no address reuse, so a port in use fails
  // to bind.
  tcp::acceptor acceptor(workers.acceptor_context());
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
  asio::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(kListenBacklog, error);
  if (error)
    return Error{"Failed to bind on " + address + ": " + error.message()};

  std::uint16_t bound_port = acceptor.local_endpoint(error).port();
  auto policy = std::make_shared<const AccessPolicy>(
      AccessPolicy{bound_port, options.allowed_origins});
  std::string banner =
      "\x1b[1;32m[TARNWICK SNIPPET STUDIO]\x1b[0m Web HUD Live: "
      "\x1b[1;36mhttp://127.0.0.1:" +
      std::to_string(bound_port) + "\x1b[0m\n";
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);

  asio::co_spawn(
      workers.acceptor_context(),
      accept_loop(acceptor, workers, std::move(engine), std::move(policy)),
      asio::detached);
  // Contexts that wait for their first connection must not run out of work.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>>
      keep_running;
  for (auto& context : workers.contexts)
    keep_running.push_back(asio::make_work_guard(*context));
  std::vector<std::thread> threads_running;
  for (unsigned i = 1; i < threads; ++i) {
    threads_running.emplace_back(
        [&workers, i] { run_forever(*workers.contexts[i]); });
  }
  // The accept loop never ends, so neither does this.
  run_forever(workers.acceptor_context());
  for (std::thread& thread : threads_running) thread.join();
  return {};
}

}  // namespace tarnwick::ui
