// Reading one HTTP/1.1 request from the bytes of a connection. RequestReader is
// a pure, incremental parser: the server feeds it what each read returned and
// gets a verdict — complete, need more, refused with a status, or not a request
// at all. It does no input or output of its own. One reader per connection; not
// shared between threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::ui {

/// The head may hold at most this many bytes, its blank line included.
inline constexpr std::size_t kMaxHeadBytes = 8 * 1024;
/// The largest Content-Length taken in.
inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

/// One request as the router sees it. Every text is the lossy UTF-8 decoding of
/// the bytes received (each invalid sequence becomes U+FFFD).
struct HttpRequest {
  std::string method;  // The first token of the request line, verbatim.
  std::string path;    // The second token: the request target, not decoded.
  /// Header lines in order of arrival: name as sent, value without surrounding
  /// blanks.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // Exactly Content-Length bytes; empty without Content-Length.
};

enum class ReadState {
  kNeedMore,     // Read more bytes and feed them.
  kComplete,     // request() is the whole request.
  kRefused,      // Reply with refusal_status() and close.
  kNotARequest,  // Close without a reply: nothing sent, or fewer than two
                 // tokens.
};

class RequestReader {
 public:
  /// Takes the next bytes the peer sent.
  ReadState feed(std::string_view bytes);

  /// The peer ended its sending side. Without a blank line, what arrived is the
  /// whole head and the body is empty.
  ReadState finish();

  /// True once the head has been taken apart: method, path and headers of
  /// request() are set, and the server may check them before the body arrives.
  bool head_done() const { return head_done_; }

  /// REQUIRES: head_done() (method, path, headers) or kComplete (body too).
  const HttpRequest& request() const { return request_; }

  /// The body's length as announced (0 without Content-Length). REQUIRES: head_done().
  std::size_t content_length() const { return content_length_; }

  /// Sets aside the memory for the whole body at once, so that it is not regrown as the
  /// bytes arrive. Until then a body is held only as far as it has arrived: the server
  /// calls this once the body has a place in its budget. REQUIRES: head_done().
  void reserve_body() { received_.reserve(body_start_ + content_length_); }

  /// The status line text of a refusal, such as "413 Payload Too Large".
  /// REQUIRES: the last verdict was kRefused.
  std::string_view refusal_status() const { return refusal_status_; }

  /// A short plain-text reason for the refusal. REQUIRES: the last verdict was
  /// kRefused.
  std::string_view refusal_reason() const { return refusal_reason_; }

 private:
  ReadState take_head(std::size_t head_size, std::size_t body_start);
  ReadState refuse(std::string_view status, std::string_view reason);
  ReadState check_body();

  std::string received_;
  bool head_done_ = false;
  std::size_t body_start_ = 0;
  std::size_t content_length_ = 0;
  ReadState state_ = ReadState::kNeedMore;
  HttpRequest request_;
  std::string_view refusal_status_;
  std::string_view refusal_reason_;
};

/// The value of the first header named `name` (ASCII case-insensitive), or
/// nullptr.
const std::string* find_header(const HttpRequest& request, std::string_view name);

}  // namespace tarnwick::ui
