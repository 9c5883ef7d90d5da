#include "ui/http_request.h"

#include <algorithm>

#include "common/unicode.h"
#include "common/utf8.h"

namespace tarnwick::ui {

namespace {

constexpr std::string_view kBadRequest = "400 Bad Request";

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Where the blank line that ends the head lies within received[0, limit): the
// size of the head (without the line break of its last line) and the offset of
// the body.
struct HeadEnd {
  bool found = false;
  std::size_t head_size = 0;
  std::size_t body_start = 0;
};

HeadEnd find_head_end(std::string_view received, std::size_t from, std::size_t limit) {
  for (std::size_t i = from; i < limit; ++i) {
    if (received[i] != '\n') continue;
    std::size_t head_size = (i > 0 && received[i - 1] == '\r') ? i - 1 : i;
    // A blank line is LF, or CR LF, right after a line's LF.
    if (i + 1 < limit && received[i + 1] == '\n') return {true, head_size, i + 2};
    if (i + 2 < limit && received[i + 1] == '\r' && received[i + 2] == '\n') {
      return {true, head_size, i + 3};
    }
  }
  return {};
}

// RFC 9112 section 2.2: a CR is only ever the first half of a line break, and
// a NUL has no place in a head. Peers that read a bare CR as a line break see a
// header that this reader would fold into the previous one (an Origin hidden in
// another header's value, say), so both bytes refuse the request.
bool has_forbidden_head_byte(std::string_view received, std::size_t head_size) {
  for (std::size_t i = 0; i < head_size; ++i) {
    if (received[i] == '\0') return true;
    if (received[i] == '\r' && (i + 1 == received.size() || received[i + 1] != '\n')) {
      return true;
    }
  }
  return false;
}

}  // namespace

const std::string* find_header(const HttpRequest& request, std::string_view name) {
  for (const auto& [header_name, value] : request.headers) {
    if (unicode::ascii_equal_ignore_case(header_name, name)) return &value;
  }
  return nullptr;
}

ReadState RequestReader::refuse(std::string_view status, std::string_view reason) {
  refusal_status_ = status;
  refusal_reason_ = reason;
  return state_ = ReadState::kRefused;
}

ReadState RequestReader::feed(std::string_view bytes) {
  if (state_ != ReadState::kNeedMore) return state_;
  if (head_done_) {
    // Bytes past the declared body (a pipelined request) are never looked at.
    std::size_t wanted = body_start_ + content_length_ - received_.size();
    received_.append(bytes.substr(0, wanted));
    return check_body();
  }
  // The blank line may straddle two reads: look again at the last few bytes
  // seen.
  std::size_t from = std::min(received_.size(), kMaxHeadBytes);
  from = from > 3 ? from - 3 : 0;
  received_.append(bytes);
  std::size_t limit = std::min(received_.size(), kMaxHeadBytes);
  HeadEnd end = find_head_end(received_, from, limit);
  if (end.found) return take_head(end.head_size, end.body_start);
  if (received_.size() >= kMaxHeadBytes) {
    return refuse("431 Request Header Fields Too Large", "Request header fields too large");
  }
  return state_;
}

ReadState RequestReader::finish() {
  if (state_ != ReadState::kNeedMore) return state_;
  if (!head_done_) {
    if (received_.empty()) return state_ = ReadState::kNotARequest;
    // No blank line came: everything received is the head.
    if (take_head(received_.size(), received_.size()) != ReadState::kNeedMore) return state_;
  }
  return refuse(kBadRequest, "The body ended before Content-Length bytes arrived");
}

ReadState RequestReader::take_head(std::size_t head_size, std::size_t body_start) {
  if (has_forbidden_head_byte(received_, head_size))
    return refuse(kBadRequest, "Bare CR or NUL in the request head");
  std::string head = utf8::decode_lossy(std::string_view(received_).substr(0, head_size));
  std::string_view rest = head;
  std::size_t line_end = rest.find('\n');
  std::string_view request_line = without_cr(rest.substr(0, line_end));
  rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 1);

  std::vector<std::string_view> tokens = unicode::split_words(request_line);
  if (tokens.size() < 2) return state_ = ReadState::kNotARequest;
  request_.method = std::string(tokens[0]);
  request_.path = std::string(tokens[1]);

  while (!rest.empty()) {
    line_end = rest.find('\n');
    std::string_view line = without_cr(rest.substr(0, line_end));
    rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    // "Content-Length : 5" or a folded line must not pass for an unknown
    // header: the body it announces would be lost.
    if (trim_blanks(name).size() != name.size()) {
      return refuse(kBadRequest, "Blank around a header name");
    }
    request_.headers.emplace_back(std::string(name),
                                  std::string(trim_blanks(line.substr(colon + 1))));
  }
  head_done_ = true;
  body_start_ = body_start;

  // Only Content-Length frames a body; a chunked body would be misread as the
  // next request.
  if (find_header(request_, "Transfer-Encoding") != nullptr) {
    return refuse("411 Length Required", "Transfer-Encoding is not supported; send Content-Length");
  }
  const std::string* length_text = nullptr;
  for (const auto& [name, value] : request_.headers) {
    if (!unicode::ascii_equal_ignore_case(name, "Content-Length")) continue;
    if (length_text != nullptr) return refuse(kBadRequest, "Repeated Content-Length");
    length_text = &value;
  }
  if (length_text != nullptr) {
    if (length_text->empty()) return refuse(kBadRequest, "Invalid Content-Length");
    std::size_t length = 0;
    for (char c : *length_text) {
      if (c < '0' || c > '9') return refuse(kBadRequest, "Invalid Content-Length");
      // Saturate: any length past the limit is refused the same way.
      length = std::min(length * 10 + static_cast<std::size_t>(c - '0'), kMaxBodyBytes + 1);
    }
    if (length > kMaxBodyBytes) return refuse("413 Payload Too Large", "Request body too large");
    content_length_ = length;
  }
  // Keep only the body bytes that belong to this request.
  if (received_.size() > body_start_ + content_length_) {
    received_.resize(body_start_ + content_length_);
  }
  return check_body();
}

ReadState RequestReader::check_body() {
  if (received_.size() < body_start_ + content_length_) return state_;
  request_.body = utf8::decode_lossy(std::string_view(received_).substr(body_start_));
  // The bytes live on in the body alone.
  std::string().swap(received_);
  return state_ = ReadState::kComplete;
}

}  // namespace tarnwick::ui
