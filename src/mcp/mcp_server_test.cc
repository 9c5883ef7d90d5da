#include "mcp/mcp_server.h"

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "engine/snippet_engine.h"
#include "support/temp_dir.h"

namespace tarnwick::mcp {
namespace {

using testing::TempDir;

constexpr std::string_view kPing1 = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
constexpr std::string_view kPing2 = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
constexpr std::string_view kPong1 = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n";
constexpr std::string_view kPong2 = "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n";

class McpServeTest : public ::testing::Test {
 protected:
  McpServeTest() : server_{std::make_shared<engine::SnippetEngine>(dir_ / "vault.json")} {
    EXPECT_TRUE(server_.engine->load().ok());
  }

  /// Runs the serve loop over `input` read from a file and returns what it
  /// wrote.
  std::string transcript(const std::string& input) {
    testing::write_file(dir_ / "input", input);
    int in_fd = ::open((dir_ / "input").c_str(), O_RDONLY | O_CLOEXEC);
    int out_fd = ::open((dir_ / "output").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(in_fd, 0);
    EXPECT_GE(out_fd, 0);
    serve(server_, in_fd, out_fd);
    ::close(in_fd);
    ::close(out_fd);
    return testing::read_file(dir_ / "output");
  }

  TempDir dir_;
  McpServer server_;
};

// Line splitting: terminators, blank lines, the last line without LF, and the
// end at the first line that is not UTF-8.
TEST_F(McpServeTest, SplitsLines) {
  const std::string p1(kPing1), p2(kPing2), r1(kPong1), r2(kPong2);
  struct Case {
    std::string_view name;
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty input", "", ""},
      {"blank lines only", "\n\n  \r\n\t\n\r\n\xc2\xa0\n", ""},
      {"LF and CR LF", p1 + "\n" + p2 + "\r\n", r1 + r2},
      {"blank lines between", "\n" + p1 + "\n\n \n" + p2 + "\n\n", r1 + r2},
      {"last line without LF", p1 + "\n" + p2, r1 + r2},
      {"last line ends in CR", p1 + "\r", r1},
      {"Unicode white space around", "\xe3\x80\x80" + p1 + "\xc2\xa0\t", r1},
      {"invalid UTF-8 ends the loop", p1 + "\n\xff\n" + p2 + "\n", r1},
      {"invalid UTF-8 inside a request", p1 + "\n" + p2.substr(0, 20) + "\xc3(" + "\n" + p2, r1},
      {"truncated sequence in the last line", p1 + "\n" + p2 + "\xe2\x82", r1},
      {"CR alone is no line break", p1 + "\r" + p2 + "\n",
       R"({"error":{"code":-32700,"message":"Parse error: trailing characters at line 1 column 42"},"id":null,"jsonrpc":"2.0"})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(transcript(c.input), c.expected);
  }
}

// A line longer than one read and many lines in one read keep their order and
// contents.
TEST_F(McpServeTest, HandlesLongLinesAndManyLines) {
  std::string long_title(200000, 'q');
  std::string input =
      R"({"jsonrpc":"2.0","id":"long","method":"tools/call","params":{"name":"get_snippet","arguments":{"id_or_title":")" +
      long_title + "\"}}}\n";
  std::string expected =
      R"({"jsonrpc":"2.0","id":"long","error":{"code":-32603,"message":"Snippet ')" + long_title +
      "' not found\"}}\n";
  for (int i = 0; i < 3000; ++i) {
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"ping"})" + "\n";
    expected += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"result":{}})" + "\n";
  }
  EXPECT_EQ(transcript(input), expected);
}

// A notification is handled but not answered: the tool runs, nothing is
// written.
TEST_F(McpServeTest, NotificationRunsWithoutAnswer) {
  std::string output = transcript(
      R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"delete_snippet","arguments":{"id":"seed-git-undo"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n");
  EXPECT_EQ(output, "");
  EXPECT_FALSE(server_.engine->get("seed-git-undo").has_value());
}

// A write that fails (the reader has gone) does not stop the loop: later
// requests still run.
TEST_F(McpServeTest, IgnoresFailedWrites) {
  testing::write_file(
      dir_ / "input",
      std::string(kPing1) + "\n" +
          R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"delete_snippet","arguments":{"id":"seed-git-undo"}}})" +
          "\n");
  int in_fd = ::open((dir_ / "input").c_str(), O_RDONLY | O_CLOEXEC);
  int read_only = ::open((dir_ / "input").c_str(), O_RDONLY | O_CLOEXEC);
  serve(server_, in_fd, read_only);  // Every write fails with EBADF.
  ::close(in_fd);
  ::close(read_only);
  EXPECT_FALSE(server_.engine->get("seed-git-undo").has_value());
}

// The serve loop on a thread, over two pipes, as a client process sees it.
class McpLiveServe {
 public:
  explicit McpLiveServe(McpServer& server) {
    EXPECT_EQ(::pipe2(input_.data(), O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(output_.data(), O_CLOEXEC), 0);
    done_ = std::async(std::launch::async, [&server, this] {
      serve(server, input_[0], output_[1]);
      ::close(output_[1]);
    });
  }
  McpLiveServe(const McpLiveServe&) = delete;
  McpLiveServe& operator=(const McpLiveServe&) = delete;
  ~McpLiveServe() {
    close_input();
    done_.wait();
    ::close(input_[0]);
    ::close(output_[0]);
  }

  void send(std::string_view line) {
    std::string text = std::string(line) + "\n";
    EXPECT_EQ(::write(input_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  /// What the server writes within `wait` (up to the first pause of 300 ms after something
  /// came).
  std::string received(std::chrono::milliseconds wait) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      pollfd ready{.fd = output_[0], .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, got.empty() ? 50 : 300) <= 0) {
        if (got.empty()) continue;
        break;
      }
      std::array<char, 65536> buffer{};
      ssize_t count = ::read(output_[0], buffer.data(), buffer.size());
      if (count <= 0) break;
      got.append(buffer.data(), static_cast<std::size_t>(count));
    }
    return got;
  }

  /// Fills the output pipe as a client that reads nothing would leave it.
  void fill_output() {
    int flags = ::fcntl(output_[1], F_GETFL);
    ASSERT_EQ(::fcntl(output_[1], F_SETFL, flags | O_NONBLOCK), 0);
    std::string block(4096, ' ');
    while (::write(output_[1], block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(::fcntl(output_[1], F_SETFL, flags), 0);
  }

  void close_input() {
    if (input_[1] >= 0) ::close(std::exchange(input_[1], -1));
  }

  /// Whether the loop has ended within `wait`.
  bool ended_within(std::chrono::milliseconds wait) {
    return done_.wait_for(wait) == std::future_status::ready;
  }

 private:
  std::array<int, 2> input_{-1, -1};
  std::array<int, 2> output_{-1, -1};
  std::future<void> done_;
};

constexpr std::string_view kNotices =
    "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/prompts/list_changed\"}\n"
    "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/resources/list_changed\"}\n";

std::string initialize_line(std::string_view version) {
  return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
         std::string(version) + R"("}})";
}

// Guards the live updates: a change by another engine on the same vault, a burst of quick
// writes, then a change by the session itself each bring the two notifications once to a
// newer session, and nothing to a 2024-11-05 one.
TEST_F(McpServeTest, NotifiesNewerSessionsOfVaultChangesOncePerBurst) {
  const std::string delete_request =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"delete_snippet",)"
      R"("arguments":{"id":"seed-git-undo"}}})";
  for (std::string_view version : {"2025-11-25", "2024-11-05"}) {
    SCOPED_TRACE(std::string(version));
    TempDir dir;
    McpServer server{std::make_shared<engine::SnippetEngine>(dir / "vault.json")};
    ASSERT_TRUE(server.engine->load().ok());
    engine::SnippetEngine other(dir / "vault.json");
    ASSERT_TRUE(other.load().ok());
    bool current = version != "2024-11-05";
    McpLiveServe live(server);
    live.send(initialize_line(version));
    EXPECT_NE(live.received(std::chrono::milliseconds(2000)).find("\"id\":1"), std::string::npos);

    ASSERT_TRUE(other.add("t", "{{x}}", "bash", {}, "").ok());
    EXPECT_EQ(live.received(std::chrono::milliseconds(current ? 2000 : 500)),
              current ? std::string(kNotices) : "");

    // Three writes in a row, far quicker than the pause that gathers a burst.
    std::string contents = testing::read_file(dir / "vault.json");
    for (int i = 0; i < 3; ++i) testing::write_file(dir / "vault.json", contents);
    EXPECT_EQ(live.received(std::chrono::milliseconds(current ? 2000 : 500)),
              current ? std::string(kNotices) : "");

    live.send(delete_request);
    std::string answer = live.received(std::chrono::milliseconds(2000));
    EXPECT_TRUE(answer.starts_with(R"({"jsonrpc":"2.0","id":2,"result":)")) << answer;
    EXPECT_EQ(answer.ends_with(kNotices), current) << answer;
  }
}

// Guards a client that reads nothing: with its output full, the change notifications wait,
// the loop keeps reading and ends with its input; once the output drains, they go out.
TEST_F(McpServeTest, AFullOutputHoldsNotificationsWithoutBlocking) {
  engine::SnippetEngine other(dir_ / "vault.json");
  ASSERT_TRUE(other.load().ok());
  {
    McpLiveServe live(server_);
    live.send(initialize_line("2025-06-18"));
    EXPECT_FALSE(live.received(std::chrono::milliseconds(2000)).empty());
    live.fill_output();
    ASSERT_TRUE(other.add("t", "{{x}}", "bash", {}, "").ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(other.add("u", "{{x}}", "bash", {}, "").ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Still reading: the client notification below is taken in and needs no answer; the
    // two changes while the output was full come out as one pair once it drains.
    live.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    std::string output = live.received(std::chrono::milliseconds(2000));
    EXPECT_EQ(output.find_first_not_of(' '), output.size() - kNotices.size());
    EXPECT_TRUE(output.ends_with(kNotices));
  }
  {
    McpLiveServe live(server_);
    live.send(initialize_line("2025-06-18"));
    EXPECT_FALSE(live.received(std::chrono::milliseconds(2000)).empty());
    live.fill_output();
    ASSERT_TRUE(other.add("v", "{{x}}", "bash", {}, "").ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    live.close_input();
    EXPECT_TRUE(live.ended_within(std::chrono::milliseconds(5000)));
    if (!live.ended_within(std::chrono::milliseconds(0))) live.received(std::chrono::seconds(1));
  }
}

TEST(McpAnswerLineTest, AnswersOrStaysSilent) {
  TempDir dir;
  engine::SnippetEngine engine(dir / "vault.json");
  EXPECT_TRUE(engine.load().ok());
  struct Case {
    std::string_view line;
    std::optional<std::string_view> expected;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {" \t\xe2\x80\xa8 ", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"ping"})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"nope"})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"nope","id":null})",
       "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32601,"
       "\"message\":\"Method not "
       "found\"}}\n"},
      {"\xc2\xa0 hello",
       "{\"error\":{\"code\":-32700,\"message\":\"Parse error: expected value "
       "at line 1 column 1\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n"},
      // The id of a line that does not parse is never echoed.
      {R"({"jsonrpc":"2.0","id":9})",
       "{\"error\":{\"code\":-32700,\"message\":\"Parse error: missing field "
       "`method` at line 1 "
       "column 24\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    std::optional<std::string> answer = answer_line(engine, c.line);
    if (c.expected) {
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(*answer, *c.expected);
    } else {
      EXPECT_FALSE(answer.has_value()) << *answer;
    }
  }
}

}  // namespace
}  // namespace tarnwick::mcp
