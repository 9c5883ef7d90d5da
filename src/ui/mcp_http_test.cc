/*
 * Checks the event stream, the vault change feed and the MCP service by calling them directly,
 * with no socket in between. The fixture sets an engine and a feed on the same vault file, so a
 * change made through the engine reaches the service's sessions by way of the feed. That news
 * arrives on another thread, so the tests that wait for it poll in bounded loops rather than
 * expect it at once.
 */
#include "ui/mcp_http.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/snippet_engine.h"
#include "support/temp_dir.h"
#include "ui/event_stream.h"
#include "ui/http_request.h"

namespace tarnwick::ui {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A blank line ends an event, so a line feed inside the data can't be copied through as it is:
// "a\nb" becomes two data fields. Empty data still gets one field.
TEST(FormatEventTest, GivesEachLineItsOwnDataField) {
  EXPECT_EQ(format_event("{}"), "data: {}\n\n");
  EXPECT_EQ(format_event("a\nb", "message"), "event: message\ndata: a\ndata: b\n\n");
  EXPECT_EQ(format_event(""), "data: \n\n");
}

// The writer's side of a stream: what it takes, and when it learns the stream has ended.
TEST(EventStreamTest, HandsOutWhatWasQueuedThenEnds) {
  EventStream stream;
  int wakeups = 0;
  // Set before the first send, so that the count at the end covers every send that was accepted.
  stream.set_wakeup([&wakeups] { ++wakeups; });
  EXPECT_TRUE(stream.send("data: 1\n\n"));
  EXPECT_TRUE(stream.send("data: 2\n\n"));
  std::string out;
  EXPECT_TRUE(stream.take(out));
  EXPECT_EQ(out, "data: 1\n\ndata: 2\n\n");
  stream.close();
  // A send after the close is refused and wakes nobody, which is why the count below stays at
  // three.
  EXPECT_FALSE(stream.send("data: 3\n\n"));
  out.clear();
  // False with nothing handed out is how the writer learns that the stream is over.
  EXPECT_FALSE(stream.take(out));
  EXPECT_EQ(out, "");
  EXPECT_EQ(wakeups, 3);  // Two sends and the close.
}

// Closing stops new events but drops none already queued: take() still returns true here, though
// the stream is closed.
TEST(EventStreamTest, WritesWhatWasQueuedBeforeTheClose) {
  EventStream stream;
  stream.send("data: last\n\n");
  stream.close();
  std::string out;
  EXPECT_TRUE(stream.take(out));
  EXPECT_EQ(out, "data: last\n\n");
}

// A stream opened on the feed hears of each burst of changes to the vault file, once.
TEST(VaultChangeFeedTest, SendsAStreamItsEventAfterABurstOfChanges) {
  testing::TempDir dir;
  auto engine = std::make_shared<engine::SnippetEngine>(dir / "vault.json");
  ASSERT_TRUE(engine->load().ok());
  VaultChangeFeed feed(dir / "vault.json");
  std::shared_ptr<EventStream> stream = feed.open_stream(format_event("changed"));
  // The watch starts on the feed's thread: changes keep coming until it has seen one.
  std::string events;
  // Sleeps for at most 100 times 50 ms, five seconds in all, before the test gives up.
  for (int i = 0; i < 100 && events.empty(); ++i) {
    ASSERT_TRUE(engine->add("t", "x", "bash", {}, "").ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stream->take(events);
  }
  ASSERT_FALSE(events.empty());
  // Changes from the loop may still be on their way as a later event. The pause lets it arrive,
  // and it is taken and thrown away so that the last check sees only the new burst.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  events.clear();
  stream->take(events);
  // Two changes in a row are one burst, and one event.
  ASSERT_TRUE(engine->add("u", "x", "bash", {}, "").ok());
  ASSERT_TRUE(engine->remove("seed-git-undo").ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  events.clear();
  stream->take(events);
  // Compares the whole text, so a second event for the same burst would fail here too.
  EXPECT_EQ(events, "data: changed\n\n");
  stream->close();
}

class McpHttpTest : public ::testing::Test {
 protected:
  McpHttpTest()
      : engine_(std::make_shared<engine::SnippetEngine>(dir_ / "vault.json")),
        feed_(dir_ / "vault.json"),
        service_(engine_, feed_) {
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and can't be
    // used in a constructor.
    EXPECT_TRUE(engine_->load().ok());
  }

  // Goes straight to handle(), and the fixed target keeps its precondition that serves() is true.
  StreamReply request(std::string method, Headers headers, std::string body = "") {
    HttpRequest request{std::move(method), "/mcp", std::move(headers), std::move(body)};
    return service_.handle(request);
  }

  // Accept names both types because an answer comes as plain JSON, or as an event stream when
  // notices travel with it. An empty session sends no session header, as initialize needs.
  StreamReply post(const std::string& session, std::string body) {
    Headers headers{{"Content-Type", "application/json"},
                    {"Accept", "application/json, text/event-stream"}};
    if (!session.empty()) headers.emplace_back("Mcp-Session-Id", session);
    return request("POST", std::move(headers), std::move(body));
  }

  // Opens a session and returns its id from the reply's headers. On failure it records the error
  // and returns an empty string, since ASSERT can't be used in a function that returns a value.
  std::string initialize(std::string_view version = "2025-11-25") {
    StreamReply reply = post("", R"({"jsonrpc":"2.0","id":1,"method":"initialize",)"
                                 R"("params":{"protocolVersion":")" +
                                     std::string(version) + R"("}})");
    EXPECT_EQ(reply.head.status, "200 OK") << reply.head.body;
    for (const auto& [name, value] : reply.head.headers) {
      if (name == "Mcp-Session-Id") return value;
    }
    ADD_FAILURE() << "no session id";
    return "";
  }

  // The order matters: members are built from the top down and destroyed from the bottom up, so
  // the service goes before the feed it refers to.
  testing::TempDir dir_;
  engine::EngineHandle engine_;
  VaultChangeFeed feed_;
  McpHttpService service_;
};

TEST_F(McpHttpTest, ServesOnlyItsPath) {
  EXPECT_TRUE(McpHttpService::serves("/mcp"));
  EXPECT_TRUE(McpHttpService::serves("/mcp?x=1"));
  EXPECT_FALSE(McpHttpService::serves("/mcp/"));
  EXPECT_FALSE(McpHttpService::serves("/mcpx"));
  EXPECT_FALSE(McpHttpService::serves("/api/mcp"));
}

TEST_F(McpHttpTest, AnInitializeThatIsNoValidRequestMakesNoSession) {
  // An id of 1.5 is neither a string nor an integer, so the error carries a null id instead of
  // echoing it.
  StreamReply reply = post("", R"({"jsonrpc":"2.0","id":1.5,"method":"initialize"})");
  EXPECT_EQ(reply.head.status, "400 Bad Request");
  EXPECT_EQ(reply.head.body,
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,)"
            R"("message":"Invalid Request: the id must be a string or an integer"}})");
  EXPECT_TRUE(reply.head.headers.empty());
}

// A change heard while the session has no stream waits for the next answer; with a stream
// open it goes there at once, and never both.
TEST_F(McpHttpTest, ChangeNoticesGoToTheStreamOrWithTheNextAnswer) {
  std::string session = initialize();
  const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  ASSERT_TRUE(engine_->add("t", "echo {{x}}", "bash", {}, "").ok());
  StreamReply reply;
  // The feed may not have seen the change by the first ping, so plain JSON answers are passed over
  // until one comes as an event stream.
  for (int i = 0; i < 50; ++i) {
    reply = post(session, ping);
    if (reply.head.content_type == "text/event-stream") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The notices come first and the ping's own answer last, in the same body.
  EXPECT_EQ(reply.head.body,
            "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/prompts/list_changed\"}\n\n"
            "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/resources/list_changed\"}\n\n"
            "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n\n");

  StreamReply opened =
      request("GET", {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", session}});
  ASSERT_NE(opened.stream, nullptr);
  EXPECT_EQ(opened.head.content_type, "text/event-stream");
  ASSERT_TRUE(engine_->add("u", "echo {{y}}", "bash", {}, "").ok());
  std::string events;
  for (int i = 0; i < 50 && events.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    opened.stream->take(events);
  }
  EXPECT_EQ(events,
            "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/prompts/list_changed\"}\n\n"
            "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/resources/list_changed\"}\n\n");
  // The stream has taken the notices, so this answer has none to carry and is plain JSON again.
  EXPECT_EQ(post(session, ping).head.content_type, "application/json");

  // A second GET replaces the first; ending the session ends the stream.
  StreamReply second =
      request("GET", {{"Accept", "text/event-stream"}, {"Mcp-Session-Id", session}});
  EXPECT_FALSE(opened.stream->is_open());
  EXPECT_EQ(request("DELETE", {{"Mcp-Session-Id", session}}).head.status, "200 OK");
  EXPECT_FALSE(second.stream->is_open());
  EXPECT_EQ(post(session, ping).head.status, "404 Not Found");
}

TEST_F(McpHttpTest, ASessionPastTheLimitEndsTheOneUnusedLongest) {
  std::string first = initialize();
  std::string second = initialize("2025-06-18");
  // Starts at 2 for the two sessions above: 62 more make 64, exactly the limit, so none has been
  // ended yet.
  for (std::size_t i = 2; i < McpHttpService::kMaxSessions; ++i) initialize();
  const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  // The first is used again, so the second is now the one unused longest.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(post(first, ping).head.status, "200 OK");
  // The 65th session, which pushes one out.
  initialize();
  EXPECT_EQ(post(first, ping).head.status, "200 OK");
  EXPECT_EQ(post(second, ping).head.status, "404 Not Found");
}

}  // namespace
}  // namespace tarnwick::ui
