/*
 * Checks the access rules and the reply bytes through the public functions, with no socket or
 * server. The first two tests build requests from bare header lists and compare the verdicts of
 * check_access under a given policy. The last one passes whole replies to format_reply and
 * compares the complete text, so a change in line order, line ends or length shows up. Both tables
 * name the current row with SCOPED_TRACE, because their expectations sit in a shared loop.
 */
#include "ui/access.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/snippet.h"

namespace tarnwick::ui {
namespace {

// check_access reads nothing but the headers, so the method and the path are fixed here and have
// no effect on a verdict.
HttpRequest with_headers(std::vector<std::pair<std::string, std::string>> headers) {
  return {"GET", "/api/snippets", std::move(headers), ""};
}

// Guards the two checks that keep other web pages out: Host against DNS
// rebinding, Origin against cross-site requests; and which origin the reply
// names.
TEST(AccessTest, HostAndOriginTable) {
  const AccessPolicy policy{7575, {"chrome-extension://abcdef", "http://127.0.0.1:3000"}};
  struct Case {
    // A list of pairs, not a map, so that a row can repeat a name and fix the order. The row with
    // two Host headers needs both: the first passes and the second must still refuse the request.
    std::vector<std::pair<std::string, std::string>> headers;
    bool allowed;
    // Empty for each refused row, and also for an allowed row without Origin. In the row with a
    // bad Host and a good Origin the Host comes first, so the walk ends before the origin is
    // stored.
    std::string cors_origin;
  };
  // clang-format off
  const Case cases[] = {
      {{}, true, ""},
      {{{"Host", "127.0.0.1"}}, true, ""},
      {{{"Host", "127.0.0.1:7575"}}, true, ""},
      {{{"host", "localhost:1"}}, true, ""},
      {{{"Host", "LOCALHOST"}}, true, ""},
      {{{"Host", "[::1]:7575"}}, true, ""},
      {{{"Host", "[::1]"}}, true, ""},
      {{{"Host", "localhost:"}}, true, ""},
      {{{"Host", "evil.example"}}, false, ""},
      {{{"Host", "evil.example:7575"}}, false, ""},
      {{{"Host", "127.0.0.1.evil.example"}}, false, ""},
      {{{"Host", "localhost.evil.example"}}, false, ""},
      {{{"Host", "127.0.0.2:7575"}}, false, ""},
      {{{"Host", "localhost:75x"}}, false, ""},
      {{{"Host", "0.0.0.0:7575"}}, false, ""},
      {{{"Host", ""}}, false, ""},
      {{{"Host", "127.0.0.1"}, {"Host", "evil.example"}}, false, ""},
      {{{"Host", "127.0.0.1:7575"}, {"Origin", "http://127.0.0.1:7575"}}, true, "http://127.0.0.1:7575"},
      {{{"Origin", "http://localhost:7575"}}, true, "http://localhost:7575"},
      {{{"Origin", "chrome-extension://abcdef"}}, true, "chrome-extension://abcdef"},
      {{{"Origin", "http://127.0.0.1:3000"}}, true, "http://127.0.0.1:3000"},
      {{{"Origin", "http://127.0.0.1:7576"}}, false, ""},
      {{{"Origin", "http://127.0.0.1"}}, false, ""},
      {{{"Origin", "https://127.0.0.1:7575"}}, false, ""},
      {{{"Origin", "http://127.0.0.1:7575/"}}, false, ""},
      {{{"Origin", "http://evil.example"}}, false, ""},
      {{{"Origin", "null"}}, false, ""},
      {{{"Origin", "chrome-extension://ABCDEF"}}, false, ""},
      {{{"Origin", ""}}, false, ""},
      {{{"Host", "evil.example"}, {"Origin", "http://127.0.0.1:7575"}}, false, ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Built from the headers, so a failure shows which row it came from; the row without headers
    // has an empty label.
    std::string label;
    for (const auto& [name, value] : c.headers) label += name + ": " + value + "; ";
    SCOPED_TRACE(label);
    AccessVerdict verdict = check_access(with_headers(c.headers), policy);
    EXPECT_EQ(verdict.allowed, c.allowed);
    EXPECT_EQ(verdict.cors_origin, c.cors_origin);
    // An allowed verdict leaves the refusal at its defaults, so it is checked for refused rows
    // only. The body need only hold some text, which leaves the wording free to change.
    if (!c.allowed) {
      EXPECT_EQ(verdict.refusal.status, "403 Forbidden");
      EXPECT_EQ(verdict.refusal.content_type, "text/plain");
      EXPECT_FALSE(verdict.refusal.body.empty());
    }
  }
}

TEST(AccessTest, OwnOriginFollowsTheBoundPort) {
  HttpRequest request = with_headers({{"Origin", "http://127.0.0.1:41234"}});
  EXPECT_TRUE(check_access(request, {41234, {}}).allowed);
  EXPECT_FALSE(check_access(request, {7575, {}}).allowed);
}

TEST(ReplyBytesTest, ExactBytes) {
  // Picked for its lengths: the dash in the title is one character but three UTF-8 bytes, and the
  // line feed in the code becomes the two characters \n in JSON. The expected Content-Length of
  // 214 counts both that way; counting the dash as one would give 212.
  const std::vector<engine::Snippet> kOneSnippet = {{"a1",
                                                     "T \xE2\x80\x94",
                                                     "x\ny",
                                                     "text",
                                                     {"t"},
                                                     "",
                                                     false,
                                                     {},
                                                     3,
                                                     "2026-01-01T00:00:00Z",
                                                     "2026-01-01T00:00:00Z"}};
  // The reply's fourth field is an optional list of snippets. An empty list is not the same as
  // none: it gives the body "[]" and length 2, while a reply with an empty body and no list has
  // length 0.
  struct Case {
    std::string label;
    HudReply reply;
    // The length in the expected text covers the body alone, such as 9 for "Not Found". The
    // refusal row has 23: 22 for the reason and one for the line feed that refusal_reply adds.
    std::string cors_origin, expected;
  };
  // clang-format off
  const Case cases[] = {
      {"preflight without origin", {"200 OK", "text/plain", ""}, "",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n"},
      {"Content-Length counts bytes", {"200 OK", "application/json", "[\"\xE2\x80\x94\"]"}, "",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\n"
       "Connection: close\r\n\r\n[\"\xE2\x80\x94\"]"},
      {"allowed origin", {"404 Not Found", "text/plain", "Not Found"}, "http://127.0.0.1:7575",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
       "Access-Control-Allow-Origin: http://127.0.0.1:7575\r\nVary: Origin\r\n"
       "Access-Control-Allow-Methods: GET, POST, DELETE, OPTIONS\r\n"
       "Access-Control-Allow-Headers: Content-Type, Authorization\r\n"
       "Connection: close\r\n\r\nNot Found"},
      {"list of snippets", {"200 OK", "application/json", "", kOneSnippet}, "",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 214\r\n"
       "Connection: close\r\n\r\n"
       R"([{"id":"a1","title":"T —","code":"x\ny","language":"text","tags":["t"],)"
       R"("description":"","is_template":false,"variables":[],"usage_count":3,)"
       R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"}])"},
      {"empty list", {"200 OK", "application/json", "", std::vector<engine::Snippet>{}}, "",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
       "Connection: close\r\n\r\n[]"},
      {"the page, not to be framed", {"200 OK", "text/html", "<p>", std::nullopt, {}, true},
       "http://127.0.0.1:7575",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 3\r\n"
       "Access-Control-Allow-Origin: http://127.0.0.1:7575\r\nVary: Origin\r\n"
       "Access-Control-Allow-Methods: GET, POST, DELETE, OPTIONS\r\n"
       "Access-Control-Allow-Headers: Content-Type, Authorization\r\n"
       "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n"
       "Connection: close\r\n\r\n<p>"},
      {"refusal", refusal_reply("413 Payload Too Large", "Request body too large"), "",
       "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\nContent-Length: 23\r\n"
       "Connection: close\r\n\r\nRequest body too large\n"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(format_reply(c.reply, c.cors_origin), c.expected);
  }
}

}  // namespace
}  // namespace tarnwick::ui
