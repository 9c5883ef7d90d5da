#include "ui/events.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tarnwick::ui {
namespace {

using namespace std::chrono_literals;

TEST(EventStreamRequest, OnlyGetOfTheEventsPath) {
  struct Case {
    std::string_view method;
    std::string_view path;
    bool stream;
  };
  const Case cases[] = {
      {"GET", "/api/events", true},     {"GET", "/api/events?since=3", true},
      {"POST", "/api/events", false},   {"get", "/api/events", false},
      {"GET", "/api/eventsfoo", false}, {"GET", "/api/events/", false},
      {"GET", "/api/snippets", false},  {"HEAD", "/api/events", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_event_stream_request(c.method, c.path), c.stream) << c.method << " " << c.path;
  }
}

TEST(EventStreamText, HeadAndEvents) {
  EXPECT_EQ(event_stream_head(""),
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
            "Connection: close\r\n\r\nretry: 1000\n\n");
  EXPECT_EQ(event_stream_head("http://127.0.0.1:7575"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
            "Access-Control-Allow-Origin: http://127.0.0.1:7575\r\nVary: Origin\r\n"
            "Connection: close\r\n\r\nretry: 1000\n\n");
  EXPECT_EQ(change_event(7), "id: 7\nevent: change\ndata: {\"generation\":7}\n\n");
}

// Counts the announcements, and lets a test wait for one.
struct Heard {
  std::mutex mu;
  std::condition_variable changed;
  int count = 0;

  bool wait_for(int wanted, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, limit, [&] { return count >= wanted; });
  }
};

TEST(VaultEvents, OneAnnouncementPerBurstOfChangesToTheVaultOnly) {
  testing::TempDir dir;
  const std::filesystem::path vault = dir / "vault.json";
  testing::write_file(vault, "[]");
  VaultEvents events(vault);
  Heard heard;
  const std::uint64_t token = events.subscribe([&] {
    std::lock_guard lock(heard.mu);
    ++heard.count;
    heard.changed.notify_all();
  });
  // The watch starts on its own thread: write until it is heard, then let it settle.
  bool watching = false;
  for (int i = 0; i < 30 && !watching; ++i) {
    testing::write_file(vault, "[]");
    watching = heard.wait_for(1, 200ms);
  }
  ASSERT_TRUE(watching);
  std::this_thread::sleep_for(400ms);
  const int settled = [&] {
    std::lock_guard lock(heard.mu);
    return heard.count;
  }();
  EXPECT_EQ(events.generation(), static_cast<std::uint64_t>(settled));

  // Another file in the directory is not the vault.
  testing::write_file(dir / "other.json", "{}");
  EXPECT_FALSE(heard.wait_for(settled + 1, 400ms));

  // A burst: written, replaced by a rename, written again.
  const auto burst_start = std::chrono::steady_clock::now();
  testing::write_file(vault, "[1]");
  testing::write_file(dir / "vault.json.tmp", "[2]");
  std::filesystem::rename(dir / "vault.json.tmp", vault);
  testing::write_file(vault, "[3]");
  const bool quick = std::chrono::steady_clock::now() - burst_start < 50ms;
  ASSERT_TRUE(heard.wait_for(settled + 1, 2s));
  // One announcement, unless a busy machine spread the burst wider than the coalescing.
  if (quick) {
    EXPECT_FALSE(heard.wait_for(settled + 2, 400ms));
  }

  std::filesystem::remove(vault);
  ASSERT_TRUE(heard.wait_for(settled + 2, 2s));

  events.unsubscribe(token);
  std::this_thread::sleep_for(300ms);
  const int before_unsubscribed_write = [&] {
    std::lock_guard lock(heard.mu);
    return heard.count;
  }();
  const std::uint64_t generation = events.generation();
  testing::write_file(vault, "[]");
  EXPECT_FALSE(heard.wait_for(before_unsubscribed_write + 1, 500ms));
  // Still counted, only no longer told.
  for (int i = 0; i < 40 && events.generation() == generation; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_GT(events.generation(), generation);
}

TEST(VaultEvents, AVaultDirectoryMadeLaterIsWatchedOnceItIsThere) {
  testing::TempDir dir;
  const std::filesystem::path vault = dir / "later" / "vault.json";
  VaultEvents events(vault);
  std::this_thread::sleep_for(300ms);
  testing::write_file(vault, "[]");
  // The first write may come before the retry; the next is seen.
  std::this_thread::sleep_for(1500ms);
  testing::write_file(vault, "[1]");
  for (int i = 0; i < 40 && events.generation() == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GE(events.generation(), 1u);
}

TEST(VaultEvents, StreamsAreCountedUpToTheirLimit) {
  testing::TempDir dir;
  VaultEvents events(dir / "vault.json");
  for (std::size_t i = 0; i < kMaxEventStreams; ++i) EXPECT_TRUE(events.open_stream());
  EXPECT_FALSE(events.open_stream());
  events.close_stream();
  EXPECT_TRUE(events.open_stream());
}

}  // namespace
}  // namespace tarnwick::ui
