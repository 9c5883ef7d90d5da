/*
 * Drives RequestReader with byte sequences cut into reads and checks the final verdict, the parsed
 * request and the refusal status. read_request plays the connection: it feeds the chunks in order,
 * optionally closes, and copies the result out of a fresh reader. Two tables cover framing and
 * forbidden head bytes. The later tests aim at what depends on position: the last byte allowed in
 * a head, each place where two reads can meet, and the order of headers.
 */
#include "ui/http_request.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::ui {
namespace {

// What a finished exchange left behind. The request stays empty unless the state is kComplete, and
// the refusal stays empty unless it is kRefused.
struct Outcome {
  ReadState state = ReadState::kNeedMore;
  HttpRequest request;
  std::string refusal;
};

// Feeds `chunks` one read at a time, then reports the end of the peer's sending
// side when `peer_closes` is set.
Outcome read_request(const std::vector<std::string>& chunks, bool peer_closes) {
  RequestReader reader;
  Outcome outcome;
  // Feeding goes on after a final verdict on purpose: the reader must then return the same state
  // again. Without chunks the state stays kNeedMore until finish() turns it into kNotARequest.
  for (const std::string& chunk : chunks) outcome.state = reader.feed(chunk);
  if (peer_closes) outcome.state = reader.finish();
  // The reader may already hold a method and path while it waits for the body or after it refused.
  // They are not copied then, so such table rows expect empty texts.
  if (outcome.state == ReadState::kComplete) outcome.request = reader.request();
  // Copied, like the request, because the reader is gone when this function returns.
  if (outcome.state == ReadState::kRefused) outcome.refusal = std::string(reader.refusal_status());
  return outcome;
}

// Names make a failed comparison readable. They are compared with EXPECT_STREQ, which looks at the
// characters, not at the pointers.
const char* name(ReadState state) {
  switch (state) {
    case ReadState::kNeedMore:
      return "need more";
    case ReadState::kComplete:
      return "complete";
    case ReadState::kRefused:
      return "refused";
    case ReadState::kNotARequest:
      return "not a request";
  }
  // Reached only by a value outside the enumerators. With no default above, a compiler can warn
  // when a new state lacks a case.
  return "?";
}

// The length is pasted in unchecked, so a row can announce something malformed such as "-1" or "5,
// 5". The text ends with the blank line, so whatever a caller appends is body.
std::string with_length(std::string_view length) {
  return "POST /api/snippets HTTP/1.1\r\nContent-Length: " + std::string(length) + "\r\n\r\n";
}

// Guards the framing rules: where the head ends, what makes a request line, how
// much body is taken, and each refusal with its status.
TEST(RequestReaderTest, Table) {
  struct Case {
    std::string label;
    // Each element is one read. An empty list stands for a peer that sent nothing.
    std::vector<std::string> chunks;
    // Decides between otherwise equal rows: "GET / HTTP/1.1" with a Host line but no blank line
    // needs more while the peer may still send, and is complete once it closes.
    bool peer_closes;
    // The length limit is judged from the head alone. 1048576 is exactly 1024 * 1024 and waits for
    // its body, while 1048577 is refused before a body byte arrives. The 26-digit length must not
    // wrap around to a small number: the reader caps the running value at 1048577 after each
    // digit, and it stays there.
    ReadState state;
    std::string method, path, body, refusal;
  };
  // Also the first read of the last row, where a second request and a close follow. The path must
  // still be "/" and not "/other".
  const std::string kGet = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // clang-format off
  const Case cases[] = {
      {"plain GET", {kGet}, false, ReadState::kComplete, "GET", "/", "", ""},
      {"two tokens are enough", {"GET /\r\n\r\n"}, false, ReadState::kComplete, "GET", "/", "", ""},
      {"bare LF lines", {"GET /x HTTP/1.1\nHost: a\n\n"}, false, ReadState::kComplete, "GET", "/x", "", ""},
      {"LF then CR LF", {"GET /x HTTP/1.1\n\r\n"}, false, ReadState::kComplete, "GET", "/x", "", ""},
      {"leading spaces", {"   GET / HTTP/1.1\r\n\r\n"}, false, ReadState::kComplete, "GET", "/", "", ""},
      {"Unicode blanks split tokens", {"\tget\xC2\xA0/a\xE2\x80\x83HTTP/1.1\r\n\r\n"}, false,
       ReadState::kComplete, "get", "/a", "", ""},
      {"query stays in the path", {"GET /api/search?q=a+b%20c HTTP/1.1\r\n\r\n"}, false,
       ReadState::kComplete, "GET", "/api/search?q=a+b%20c", "", ""},
      {"invalid UTF-8 in the target", {"GET /\xFF\xC3 HTTP/1.1\r\n\r\n"}, false,
       ReadState::kComplete, "GET", "/\xEF\xBF\xBD\xEF\xBF\xBD", "", ""},
      {"extra tokens ignored", {"GET / HTTP/1.1 more\r\n\r\n"}, false, ReadState::kComplete, "GET", "/", "", ""},
      {"one token", {"GET\r\n\r\n"}, false, ReadState::kNotARequest, "", "", "", ""},
      {"blank line first", {"\r\n\r\n"}, false, ReadState::kNotARequest, "", "", "", ""},
      {"empty line before the request line", {"\r\nGET / HTTP/1.1\r\n\r\n"}, false,
       ReadState::kNotARequest, "", "", "", ""},
      {"bare LF blank line first", {"\n\nGET / HTTP/1.1\r\n\r\n"}, false, ReadState::kNotARequest, "", "", "", ""},
      {"nothing sent", {}, true, ReadState::kNotARequest, "", "", "", ""},
      {"head without blank line waits", {"GET / HTTP/1.1\r\nHost: a\r\n"}, false, ReadState::kNeedMore, "", "", "", ""},
      {"head ended by the peer", {"GET / HTTP/1.1\r\nHost: a\r\n"}, true, ReadState::kComplete, "GET", "/", "", ""},
      {"request line ended by the peer", {"GET /x"}, true, ReadState::kComplete, "GET", "/x", "", ""},
      {"one word ended by the peer", {"GET"}, true, ReadState::kNotARequest, "", "", "", ""},
      {"body in the same read", {with_length("5") + "hello"}, false, ReadState::kComplete,
       "POST", "/api/snippets", "hello", ""},
      {"body in later reads", {with_length("5"), "he", "llo"}, false, ReadState::kComplete,
       "POST", "/api/snippets", "hello", ""},
      {"body still coming", {with_length("5") + "hel"}, false, ReadState::kNeedMore, "", "", "", ""},
      {"bytes past the body dropped", {with_length("5") + "hello world"}, false,
       ReadState::kComplete, "POST", "/api/snippets", "hello", ""},
      {"no Content-Length, no body", {"POST /p HTTP/1.1\r\n\r\n{\"title\":1}"}, false,
       ReadState::kComplete, "POST", "/p", "", ""},
      {"zero length", {with_length("0")}, false, ReadState::kComplete, "POST", "/api/snippets", "", ""},
      {"name in any case, blanks trimmed",
       {"POST /p HTTP/1.1\r\ncontent-LENGTH: \t 2 \t\r\n\r\nok"}, false, ReadState::kComplete,
       "POST", "/p", "ok", ""},
      {"bare LF head with body", {"POST /p HTTP/1.1\nContent-Length: 2\n\nok"}, false,
       ReadState::kComplete, "POST", "/p", "ok", ""},
      {"invalid UTF-8 in the body", {with_length("3") + "a\xFF" "b"}, false, ReadState::kComplete,
       "POST", "/api/snippets", "a\xEF\xBF\xBD" "b", ""},
      {"largest body taken", {with_length("1048576")}, false, ReadState::kNeedMore, "", "", "", ""},
      {"body too large", {with_length("1048577")}, false, ReadState::kRefused, "", "", "", "413 Payload Too Large"},
      {"huge length", {with_length("99999999999999999999999999")}, false, ReadState::kRefused, "", "", "", "413 Payload Too Large"},
      {"negative length", {with_length("-1")}, false, ReadState::kRefused, "", "", "", "400 Bad Request"},
      {"signed length", {with_length("+5") + "hello"}, false, ReadState::kRefused, "", "", "", "400 Bad Request"},
      {"empty length", {with_length("")}, false, ReadState::kRefused, "", "", "", "400 Bad Request"},
      {"hex length", {with_length("0x10")}, false, ReadState::kRefused, "", "", "", "400 Bad Request"},
      {"two numbers", {with_length("1 2")}, false, ReadState::kRefused, "", "", "", "400 Bad Request"},
      {"list of lengths", {with_length("5, 5") + "hello"}, false, ReadState::kRefused, "", "", "", "400 Bad Request"},
      {"repeated length", {"POST /p HTTP/1.1\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nok"}, false,
       ReadState::kRefused, "", "", "", "400 Bad Request"},
      {"blank before the colon", {"POST /p HTTP/1.1\r\nContent-Length : 2\r\n\r\nok"}, false,
       ReadState::kRefused, "", "", "", "400 Bad Request"},
      {"folded header line", {"POST /p HTTP/1.1\r\nX-A: 1\r\n Content-Length: 2\r\n\r\nok"}, false,
       ReadState::kRefused, "", "", "", "400 Bad Request"},
      {"chunked", {"POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"}, false,
       ReadState::kRefused, "", "", "", "411 Length Required"},
      {"any transfer coding", {"POST /p HTTP/1.1\r\ntransfer-encoding: identity\r\nContent-Length: 2\r\n\r\nok"}, false,
       ReadState::kRefused, "", "", "", "411 Length Required"},
      {"body cut short by the peer", {with_length("5") + "hel"}, true, ReadState::kRefused, "", "", "", "400 Bad Request"},
      {"length without blank line, peer closed", {"POST /p HTTP/1.1\r\nContent-Length: 5"}, true,
       ReadState::kRefused, "", "", "", "400 Bad Request"},
      {"head past 8 KiB", {"GET /" + std::string(9000, 'a')}, false, ReadState::kRefused, "", "", "", "431 Request Header Fields Too Large"},
      {"complete stays complete", {kGet, "GET /other HTTP/1.1\r\n\r\n"}, true, ReadState::kComplete, "GET", "/", "", ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Outcome outcome = read_request(c.chunks, c.peer_closes);
    // This and the checks below do not stop the test, so one run reports each field and row that
    // differs.
    EXPECT_STREQ(name(outcome.state), name(c.state));
    EXPECT_EQ(outcome.request.method, c.method);
    EXPECT_EQ(outcome.request.path, c.path);
    EXPECT_EQ(outcome.request.body, c.body);
    EXPECT_EQ(outcome.refusal, c.refusal);
  }
}

// Guards the strict head bytes: a CR that does not start a line break, or a
// NUL, anywhere in the head refuses the request, wherever the reads split it;
// the body is bytes and may hold both.
TEST(RequestReaderTest, BareCrAndNulInTheHead) {
  struct Case {
    std::string label;
    // Rows with a NUL use the s suffix, which keeps the literal's full length. A std::string built
    // from a plain literal would end at the first NUL, and the row would test something shorter.
    std::vector<std::string> chunks;
    bool peer_closes;
    // The bytes are checked before the tokens are counted: "GET" with a NUL behind it is refused,
    // though "GET" alone is not a request. A CR at the end of a read is not judged until the head
    // has ended, so the row that splits CR LF between reads completes. If the peer closes right
    // after a CR, no LF can follow and the request is refused.
    ReadState state;
    // The check stops at the end of the head, so the same bytes must come through unchanged in the
    // body.
    std::string body, refusal;
  };
  using namespace std::string_literals;
  // clang-format off
  const Case cases[] = {
      {"CR hiding the next header", {"GET / HTTP/1.1\r\nX: y\rOrigin: http://evil.test\r\n\r\n"}, false,
       ReadState::kRefused, "", "400 Bad Request"},
      {"CR inside the request line", {"GET /a\rb HTTP/1.1\r\n\r\n"}, false, ReadState::kRefused, "", "400 Bad Request"},
      {"CR CR LF line end", {"GET / HTTP/1.1\r\r\n\r\n"}, false, ReadState::kRefused, "", "400 Bad Request"},
      {"CR on a line of its own", {"GET / HTTP/1.1\n\r\r\n\n"}, false, ReadState::kRefused, "", "400 Bad Request"},
      {"CR ending a head the peer closed", {"GET /x\r"}, true, ReadState::kRefused, "", "400 Bad Request"},
      {"NUL in a header name", {"GET / HTTP/1.1\r\nOri\0gin: http://evil.test\r\n\r\n"s}, false,
       ReadState::kRefused, "", "400 Bad Request"},
      {"NUL in a header value", {"GET / HTTP/1.1\r\nX: a\0b\r\n\r\n"s}, false, ReadState::kRefused, "", "400 Bad Request"},
      {"NUL in the target", {"GET /\0 HTTP/1.1\r\n\r\n"s}, false, ReadState::kRefused, "", "400 Bad Request"},
      {"NUL before one token", {"GET\0\r\n\r\n"s}, false, ReadState::kRefused, "", "400 Bad Request"},
      {"CR LF split between reads", {"GET / HTTP/1.1\r", "\nX: y\r", "\n\r", "\n"}, false, ReadState::kComplete, "", ""},
      {"CR and NUL in the body", {with_length("4") + "a\r\0\r"s}, false, ReadState::kComplete, "a\r\0\r"s, ""},
      {"CR and NUL in the body, head in LF lines", {"POST /p HTTP/1.1\nContent-Length: 2\n\n\r\0"s}, false,
       ReadState::kComplete, "\r\0"s, ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Outcome outcome = read_request(c.chunks, c.peer_closes);
    EXPECT_STREQ(name(outcome.state), name(c.state));
    EXPECT_EQ(outcome.request.body, c.body);
    EXPECT_EQ(outcome.refusal, c.refusal);
  }
}

// Guards the head limit at its edge: the blank line must end within the first 8
// KiB.
TEST(RequestReaderTest, HeadLimitEdge) {
  // Builds a valid request whose head, blank line included, has exactly `size` bytes.
  auto head_of_size = [](std::size_t size) {
    std::string head = "GET / HTTP/1.1\r\nX-Fill: ";
    // The 4 leaves room for the closing CR LF CR LF. The text before the filler has 24 bytes, so
    // 8192 gives 8164 filler characters. A size below 28 would wrap around, as the subtraction is
    // unsigned.
    head += std::string(size - head.size() - 4, 'f');
    return head + "\r\n\r\n";
  };
  // The edge cases below mean nothing if the helper is off by one, so the test stops here in that
  // case.
  ASSERT_EQ(head_of_size(kMaxHeadBytes).size(), kMaxHeadBytes);
  EXPECT_STREQ(name(read_request({head_of_size(kMaxHeadBytes)}, false).state), "complete");
  // Here the final LF has index 8192, one past the last index the search may look at, so the blank
  // line counts as not found.
  EXPECT_STREQ(name(read_request({head_of_size(kMaxHeadBytes + 1)}, false).state), "refused");
  // Exactly 8 KiB without a blank line cannot become a valid head any more.
  std::string full = head_of_size(kMaxHeadBytes + 1).substr(0, kMaxHeadBytes);
  // `full` lacks just its final LF. One more byte would finish the blank line, but at 8193 bytes,
  // so waiting for it is pointless.
  EXPECT_STREQ(name(read_request({full}, false).state), "refused");
  // With 8191 bytes there is still room for one more, so the reader has to wait.
  EXPECT_STREQ(name(read_request({full.substr(0, kMaxHeadBytes - 1)}, false).state), "need more");
  // The limit holds across reads too.
  EXPECT_STREQ(name(read_request({full.substr(0, 5000), full.substr(5000)}, false).state),
               "refused");
  // A long body does not count against the head.
  std::string body(kMaxHeadBytes * 3, 'b');
  // Head and body arrive in one read of more than 24 KiB. This passes because the reader searches
  // for the blank line before it compares the received size with the head limit.
  Outcome large = read_request({with_length(std::to_string(body.size())) + body}, false);
  EXPECT_STREQ(name(large.state), "complete");
  EXPECT_EQ(large.request.body, body);
}

// Guards reassembly: wherever the reads split a request (inside the blank line,
// inside a multi-byte character of the body), the result is the same.
TEST(RequestReaderTest, EverySplitPoint) {
  // The body has 7 bytes but 6 characters, as the é takes two. The second request uses bare LF, so
  // its blank line is found by the other branch of the search.
  const std::string requests[] = {
      "POST /api/snippets HTTP/1.1\r\nHost: localhost\r\nContent-Length: "
      "7\r\n\r\nh\xC3\xA9llo!",
      "POST /api/snippets HTTP/1.1\nContent-Length: 7\n\nh\xC3\xA9llo!",
  };
  for (const std::string& request : requests) {
    // Both ends are included: split 0 starts with an empty read, and split size() ends with one
    // after the request is already complete. A split between the two bytes of é would give
    // replacement characters if each read were decoded by itself; the reader decodes the body once
    // all of it is there.
    for (std::size_t split = 0; split <= request.size(); ++split) {
      SCOPED_TRACE(split);
      Outcome outcome = read_request({request.substr(0, split), request.substr(split)}, false);
      ASSERT_STREQ(name(outcome.state), "complete");
      EXPECT_EQ(outcome.request.body, "h\xC3\xA9llo!");
    }
    // One byte per read is the hardest case for the blank line, since LF, CR and LF arrive in
    // three reads. The reader finds it by looking again at the last three bytes it had before each
    // read.
    std::vector<std::string> bytes;
    for (char c : request) bytes.emplace_back(1, c);
    Outcome outcome = read_request(bytes, false);
    ASSERT_STREQ(name(outcome.state), "complete");
    EXPECT_EQ(outcome.request.method, "POST");
    EXPECT_EQ(outcome.request.body, "h\xC3\xA9llo!");
  }
}

TEST(RequestReaderTest, HeadersInOrderWithBlanksTrimmed) {
  Outcome outcome = read_request({"GET / HTTP/1.1\r\nHost:127.0.0.1:7575\r\nno "
                                  "colon here\r\nOrigin:  http://x  \r\n"
                                  "X-Empty:\r\n\r\n"},
                                 false);
  ASSERT_STREQ(name(outcome.state), "complete");
  using Header = std::pair<std::string, std::string>;
  EXPECT_EQ(
      outcome.request.headers,
      (std::vector<Header>{{"Host", "127.0.0.1:7575"}, {"Origin", "http://x"}, {"X-Empty", ""}}));
  // The lookup ignores ASCII case, although the stored name keeps the spelling that was sent. An
  // absent header gives nullptr, which a caller can tell from a present but empty one.
  EXPECT_EQ(*find_header(outcome.request, "host"), "127.0.0.1:7575");
  EXPECT_EQ(find_header(outcome.request, "Referer"), nullptr);
}

}  // namespace
}  // namespace tarnwick::ui
