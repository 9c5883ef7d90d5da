/*
 * Decides whether a request may be answered and writes replies as HTTP/1.1 bytes. check_access
 * goes through the headers in order, and the first Host or Origin that fails ends the walk with a
 * 403 built by refusal_reply. Both kinds of head come from head_bytes, which differs only by
 * whether it is given a length. No state is kept between calls.
 */
#include "ui/access.h"

#include <algorithm>
#include <optional>

#include "common/unicode.h"

namespace tarnwick::ui {

bool is_loopback_host(std::string_view host) {
  for (std::string_view name :
       {std::string_view("127.0.0.1"), std::string_view("localhost"), std::string_view("[::1]")}) {
    // This matches a prefix only, so the rest must be checked too: "localhostx" passes here,
    // leaves "x" and fails the colon test below.
    if (host.size() < name.size() ||
        !unicode::ascii_equal_ignore_case(host.substr(0, name.size()), name)) {
      continue;
    }
    std::string_view port = host.substr(name.size());
    if (port.empty()) return true;
    if (port.front() != ':') continue;
    port.remove_prefix(1);
    // all_of is true for an empty range, so "localhost:" passes while "localhost:75x" does not.
    // The number is not compared with the bound port.
    return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

AccessVerdict check_access(const HttpRequest& request, const AccessPolicy& policy) {
  std::string own_ip = "http://127.0.0.1:" + std::to_string(policy.port);
  std::string own_name = "http://localhost:" + std::to_string(policy.port);
  AccessVerdict verdict;
  for (const auto& [name, value] : request.headers) {
    if (unicode::ascii_equal_ignore_case(name, "Host") && !is_loopback_host(value)) {
      verdict.refusal = refusal_reply("403 Forbidden", "Forbidden: the Host is not this computer");
      return verdict;
    }
    if (unicode::ascii_equal_ignore_case(name, "Origin")) {
      bool known = value == own_ip || value == own_name ||
                   std::find(policy.allowed_origins.begin(), policy.allowed_origins.end(), value) !=
                       policy.allowed_origins.end();
      if (!known) {
        verdict.refusal = refusal_reply("403 Forbidden", "Forbidden: origin not allowed");
        return verdict;
      }
      // The dashboard's own requests get the access-control lines too: a
      // browser ignores them on same-origin replies, and one rule for every
      // allowed origin is simpler to reason about than a special case.
      if (verdict.cors_origin.empty()) verdict.cors_origin = value;
    }
  }
  // Set only after the whole walk, since a later header can still refuse. cors_origin may be
  // filled by then, so callers must look at `allowed` first.
  verdict.allowed = true;
  return verdict;
}

HudReply refusal_reply(std::string_view status, std::string_view reason) {
  return {std::string(status), "text/plain", std::string(reason) + "\n"};
}

namespace {

// A head with a Content-Length line when `content_length` is set, and none (a body that
// ends when the connection does) otherwise.
std::string head_bytes(const HudReply& reply, std::optional<std::size_t> content_length,
                       std::string_view cors_origin) {
  std::string bytes;
  bytes.reserve(256);
  bytes += "HTTP/1.1 ";
  bytes += reply.status;
  bytes += "\r\nContent-Type: ";
  bytes += reply.content_type;
  if (content_length) {
    bytes += "\r\nContent-Length: ";
    bytes += std::to_string(*content_length);
  } else {
    bytes += "\r\nCache-Control: no-cache";
  }
  // Ends the line left open by either branch above. Each block below ends its own lines, so it can
  // be left out without breaking the head.
  bytes += "\r\n";
  for (const auto& [name, value] : reply.headers) {
    bytes += name;
    bytes += ": ";
    bytes += value;
    bytes += "\r\n";
  }
  if (!cors_origin.empty()) {
    bytes += "Access-Control-Allow-Origin: ";
    bytes += cors_origin;
    bytes +=
        "\r\nVary: Origin\r\n"
        "Access-Control-Allow-Methods: GET, POST, DELETE, OPTIONS\r\n"
        "Access-Control-Allow-Headers: Content-Type, Authorization\r\n";
  }
  bytes += "Connection: close\r\n\r\n";
  return bytes;
}

}  // namespace

std::string format_head(const HudReply& reply, std::size_t content_length,
                        std::string_view cors_origin) {
  return head_bytes(reply, content_length, cors_origin);
}

std::string format_stream_head(const HudReply& reply, std::string_view cors_origin) {
  return head_bytes(reply, std::nullopt, cors_origin);
}

std::string format_reply(const HudReply& reply, std::string_view cors_origin) {
  // The body comes first because the head needs its size, in bytes and not characters.
  std::string body = body_text(reply);
  std::string bytes = format_head(reply, body.size(), cors_origin);
  bytes += body;
  return bytes;
}

}  // namespace tarnwick::ui
