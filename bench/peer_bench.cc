// The cost of the HUD's check of who owns a connection (platform::peer_is_current_user: one
// exact socket-diagnostics lookup on Linux), beside the floor it is added to: a loopback
// connection made, accepted and closed, which every request of the HUD costs at the least.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/platform.h"

namespace {

// A listener on 127.0.0.1 with a port of the system's choosing.
struct Listener {
  Listener() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 128);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  }
  ~Listener() { ::close(fd); }

  // Connects to it and accepts; returns both ends.
  std::pair<int, int> pair() const {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return {client, ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)};
  }

  int fd;
  sockaddr_in address{};
};

void BM_PeerLookup(benchmark::State& state) {
  Listener listener;
  auto [client, accepted] = listener.pair();
  for (auto _ : state) {
    tarnwick::Result<bool> same = tarnwick::platform::peer_is_current_user(accepted);
    if (!same.ok() || !*same) state.SkipWithError("the own connection was not recognised");
    benchmark::DoNotOptimize(same);
  }
  ::close(client);
  ::close(accepted);
}
BENCHMARK(BM_PeerLookup);

void BM_ConnectAcceptClose(benchmark::State& state) {
  Listener listener;
  for (auto _ : state) {
    auto [client, accepted] = listener.pair();
    ::close(accepted);
    ::close(client);
  }
}
BENCHMARK(BM_ConnectAcceptClose);

}  // namespace

BENCHMARK_MAIN();
