#include "ui/events.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// The server's one watch of the vault, as the page's streams and the MCP sessions hear it.
TEST(VaultChangeFeedWatch, OneAnnouncementPerBurstOfChangesToTheVaultOnly) {
  testing::TempDir dir;
  const std::filesystem::path vault = dir / "vault.json";
  testing::write_file(vault, "[]");
  VaultChangeFeed events(vault);
  Heard heard;
  const std::uint64_t token = events.subscribe([&] {
    std::lock_guard lock(heard.mu);
    ++heard.count;
    heard.changed.notify_all();
    return true;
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

TEST(VaultChangeFeedWatch, AVaultDirectoryMadeLaterIsWatchedOnceItIsThere) {
  testing::TempDir dir;
  const std::filesystem::path vault = dir / "later" / "vault.json";
  VaultChangeFeed events(vault);
  std::this_thread::sleep_for(300ms);
  testing::write_file(vault, "[]");
  // The first write may come before the retry; the next is seen.
  std::this_thread::sleep_for(1500ms);
  testing::write_file(vault, "[1]");
  for (int i = 0; i < 40 && events.generation() == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GE(events.generation(), 1u);
}

TEST(VaultEvents, StreamsAreCountedUpToTheirLimitUntilTheyGo) {
  testing::TempDir dir;
  VaultChangeFeed feed(dir / "vault.json");
  VaultEvents events(feed);
  std::vector<std::shared_ptr<EventStream>> open;
  for (std::size_t i = 0; i < kMaxEventStreams; ++i) {
    open.push_back(events.open_stream());
    EXPECT_NE(open.back(), nullptr);
  }
  EXPECT_EQ(events.open_stream(), nullptr);
  // A stream that was closed still counts while its writer holds it.
  open.back()->close();
  EXPECT_EQ(events.open_stream(), nullptr);
  open.pop_back();
  open.push_back(events.open_stream());
  EXPECT_NE(open.back(), nullptr);
}

// Every open stream gets the change event of each burst, numbered by the feed's count; one
// that ended gets nothing more.
TEST(VaultEvents, EachOpenStreamIsSentTheChangeEventOfABurst) {
  testing::TempDir dir;
  const std::filesystem::path vault = dir / "vault.json";
  testing::write_file(vault, "[]");
  VaultChangeFeed feed(vault);
  VaultEvents events(feed);
  std::shared_ptr<EventStream> first = events.open_stream();
  std::shared_ptr<EventStream> second = events.open_stream();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // The watch starts on its own thread: write until a burst is seen.
  std::string heard;
  for (int i = 0; i < 40 && heard.empty(); ++i) {
    testing::write_file(vault, "[]");
    std::this_thread::sleep_for(200ms);
    first->take(heard);
  }
  ASSERT_FALSE(heard.empty());
  // Let a burst spread by a busy machine settle, then start afresh.
  std::this_thread::sleep_for(400ms);
  heard.clear();
  first->take(heard);
  std::string other;
  second->take(other);
  second->close();
  const std::uint64_t before = events.generation();
  testing::write_file(vault, "[1]");
  for (int i = 0; i < 40 && events.generation() == before; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GT(events.generation(), before);
  std::this_thread::sleep_for(100ms);
  heard.clear();
  EXPECT_TRUE(first->take(heard));
  EXPECT_EQ(heard, change_event(events.generation()));
  other.clear();
  EXPECT_FALSE(second->take(other));
  EXPECT_EQ(other, "");
}

}  // namespace
}  // namespace tarnwick::ui
