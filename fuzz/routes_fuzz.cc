// Any method, path and body through route_request, with an engine over a
// scratch vault: it never crashes, and every reply is well formed — a known
// status and content type, a JSON body that parses, bytes whose Content-Length
// is exact — and the vault file keeps up with the engine. An input is "<method>
// <path>\n<body>": the first line, split at its first space, then everything
// after the first line feed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "fuzz_check.h"
#include "json/reader.h"
#include "ui/access.h"
#include "ui/routes.h"
#include "vault_fixture.h"

namespace {

using tarnwick::ui::HudReply;

bool known_status(std::string_view status) {
  return status == "200 OK" || status == "400 Bad Request" || status == "404 Not Found" ||
         status == "409 Conflict" || status == "500 Internal Server Error" ||
         status == "503 Service Unavailable";
}

bool known_content_type(std::string_view type) {
  return type == "text/html; charset=utf-8" || type == "application/json" || type == "text/plain";
}

// The reply bytes carry exactly the reply: the status line, a Content-Length
// equal to the body's size in bytes, and the body after the blank line with
// nothing after it.
void check_reply_bytes(const HudReply& reply, std::string_view cors_origin,
                       std::string_view input) {
  const std::string body = tarnwick::ui::body_text(reply);
  std::string bytes = tarnwick::ui::format_reply(reply, cors_origin);
  FUZZ_CHECK(bytes.rfind("HTTP/1.1 " + reply.status + "\r\n", 0) == 0, input);
  std::size_t blank = bytes.find("\r\n\r\n");
  FUZZ_CHECK(blank != std::string::npos, input);
  FUZZ_CHECK(bytes.substr(blank + 4) == body, input);
  std::string head = bytes.substr(0, blank + 2);
  std::string length_line = "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  FUZZ_CHECK(head.find(length_line) != std::string::npos, input);
  FUZZ_CHECK(head.find("\r\nContent-Type: " + reply.content_type + "\r\n") != std::string::npos,
             input);
  FUZZ_CHECK(head.find("\r\nConnection: close\r\n") != std::string::npos, input);
  FUZZ_CHECK(
      (head.find("Access-Control-Allow-Origin") != std::string::npos) == !cors_origin.empty(),
      input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The server hands the router lossy-decoded text.
  std::string text =
      tarnwick::utf8::decode_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string_view rest = text;
  std::size_t line_end = rest.find('\n');
  std::string_view line = rest.substr(0, line_end);
  std::string_view body = line_end == std::string_view::npos ? "" : rest.substr(line_end + 1);
  std::size_t space = line.find(' ');
  std::string_view method = line.substr(0, space);
  std::string_view path = space == std::string_view::npos ? "" : line.substr(space + 1);

  FUZZ_CHECK(tarnwick::utf8::is_valid(tarnwick::ui::url_decode(path)), path);

  auto engine = tarnwick::fuzz::vault_fixture().seeded_engine();
  HudReply reply = tarnwick::ui::route_request(method, path, body, engine);

  FUZZ_CHECK(known_status(reply.status), reply.status);
  FUZZ_CHECK(known_content_type(reply.content_type), reply.content_type);
  const std::string reply_body = tarnwick::ui::body_text(reply);
  FUZZ_CHECK(tarnwick::utf8::is_valid(reply_body), text);
  if (reply.content_type == "application/json") {
    auto parsed = tarnwick::json::parse(reply_body);
    FUZZ_CHECK(parsed.ok(), reply_body);
    FUZZ_CHECK(parsed->is_array() || parsed->is_object(), reply_body);
    if (reply.status != "200 OK") {
      FUZZ_CHECK(parsed->find_string("error") != nullptr, reply_body);
    }
  }
  if (reply.content_type == "text/html; charset=utf-8") {
    FUZZ_CHECK(reply_body == tarnwick::ui::kDashboardPage, text);
  }
  if (reply.content_type == "text/plain" && reply.status == "404 Not Found") {
    FUZZ_CHECK(reply_body == "Not Found", text);
  }
  // The pieces the server writes make the same body, with the length it
  // announces before the first one.
  {
    HudReply streamed = reply;
    tarnwick::ui::BodyWriter writer(streamed);
    FUZZ_CHECK(writer.size() == reply_body.size(), text);
    std::string joined;
    while (writer.append_piece(joined, 512)) {
    }
    FUZZ_CHECK(joined == reply_body, text);
  }
  check_reply_bytes(reply, "", text);
  check_reply_bytes(reply, "http://127.0.0.1:7575", text);
  tarnwick::fuzz::check_vault_matches(*engine, text);
  return 0;
}
