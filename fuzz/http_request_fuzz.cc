// Any bytes through the request reader, whole and cut in two at any point (and,
// for short inputs, one byte at a time): the verdict — complete, need more,
// refused, not a request — and the request it yields must not depend on how the
// bytes were split into reads. A request that was read is then judged by the
// access policy: a refusal is a 403, and an allowed origin named in the reply
// is one the policy knows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/unicode.h"
#include "common/utf8.h"
#include "fuzz_check.h"
#include "ui/access.h"
#include "ui/http_request.h"

namespace {

using tarnwick::ui::ReadState;
using tarnwick::ui::RequestReader;

struct Outcome {
  ReadState before_finish = ReadState::kNeedMore;  // After the last feed.
  ReadState verdict = ReadState::kNeedMore;        // After the peer ended its sending side.
};

Outcome read_in_pieces(RequestReader& reader, std::string_view bytes,
                       const std::vector<std::size_t>& cuts) {
  Outcome outcome;
  std::size_t start = 0;
  for (std::size_t cut : cuts) {
    if (outcome.before_finish != ReadState::kNeedMore) break;
    outcome.before_finish = reader.feed(bytes.substr(start, cut - start));
    start = cut;
  }
  if (outcome.before_finish == ReadState::kNeedMore && start < bytes.size()) {
    outcome.before_finish = reader.feed(bytes.substr(start));
  }
  outcome.verdict =
      outcome.before_finish == ReadState::kNeedMore ? reader.finish() : outcome.before_finish;
  // A settled verdict stays settled whatever arrives later.
  FUZZ_CHECK(reader.feed("GET / HTTP/1.1\r\n\r\n") == outcome.verdict, bytes);
  FUZZ_CHECK(reader.finish() == outcome.verdict, bytes);
  return outcome;
}

void check_request(const RequestReader& reader, std::string_view bytes) {
  const auto& request = reader.request();
  FUZZ_CHECK(!request.method.empty() && !request.path.empty(), bytes);
  for (const std::string* text : {&request.method, &request.path}) {
    FUZZ_CHECK(tarnwick::utf8::is_valid(*text), bytes);
    FUZZ_CHECK(tarnwick::unicode::split_words(*text).size() == 1, bytes);
    FUZZ_CHECK(tarnwick::unicode::split_words(*text)[0] == *text, bytes);
  }
  for (const auto& [name, value] : request.headers) {
    FUZZ_CHECK(tarnwick::utf8::is_valid(name) && tarnwick::utf8::is_valid(value), bytes);
    FUZZ_CHECK(name.find(':') == std::string::npos, bytes);
  }
  FUZZ_CHECK(tarnwick::utf8::is_valid(request.body), bytes);
}

void check_policy(const RequestReader& reader, std::string_view bytes) {
  tarnwick::ui::AccessPolicy policy{7575, {"http://example.test"}};
  tarnwick::ui::AccessVerdict verdict = tarnwick::ui::check_access(reader.request(), policy);
  if (!verdict.allowed) {
    FUZZ_CHECK(verdict.refusal.status == "403 Forbidden", bytes);
    FUZZ_CHECK(verdict.refusal.content_type == "text/plain", bytes);
    return;
  }
  const std::string& origin = verdict.cors_origin;
  FUZZ_CHECK(origin.empty() || origin == "http://127.0.0.1:7575" ||
                 origin == "http://localhost:7575" || origin == "http://example.test",
             origin);
}

void check_same(const RequestReader& whole, const Outcome& whole_outcome,
                const RequestReader& pieces, const Outcome& pieces_outcome,
                std::string_view bytes) {
  FUZZ_CHECK(pieces_outcome.before_finish == whole_outcome.before_finish, bytes);
  FUZZ_CHECK(pieces_outcome.verdict == whole_outcome.verdict, bytes);
  if (whole_outcome.verdict == ReadState::kComplete) {
    FUZZ_CHECK(pieces.request().method == whole.request().method, bytes);
    FUZZ_CHECK(pieces.request().path == whole.request().path, bytes);
    FUZZ_CHECK(pieces.request().headers == whole.request().headers, bytes);
    FUZZ_CHECK(pieces.request().body == whole.request().body, bytes);
  }
  if (whole_outcome.verdict == ReadState::kRefused) {
    FUZZ_CHECK(pieces.refusal_status() == whole.refusal_status(), bytes);
    FUZZ_CHECK(pieces.refusal_reason() == whole.refusal_reason(), bytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose where the rest is cut.
  std::size_t cut_choice = static_cast<std::size_t>(data[0]) << 8 | data[1];
  std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::size_t cut = cut_choice % (bytes.size() + 1);

  RequestReader whole;
  Outcome whole_outcome = read_in_pieces(whole, bytes, {});
  if (whole_outcome.verdict == ReadState::kComplete) {
    check_request(whole, bytes);
    check_policy(whole, bytes);
  }
  if (whole_outcome.verdict == ReadState::kRefused) {
    std::string_view status = whole.refusal_status();
    FUZZ_CHECK(status.size() > 4 && status[0] == '4' && status[3] == ' ', status);
    FUZZ_CHECK(!whole.refusal_reason().empty(), status);
  }

  RequestReader halves;
  Outcome halves_outcome = read_in_pieces(halves, bytes, {cut});
  check_same(whole, whole_outcome, halves, halves_outcome, bytes);

  if (bytes.size() <= 512) {
    std::vector<std::size_t> every_byte;
    for (std::size_t i = 1; i < bytes.size(); ++i) every_byte.push_back(i);
    RequestReader trickle;
    Outcome trickle_outcome = read_in_pieces(trickle, bytes, every_byte);
    check_same(whole, whole_outcome, trickle, trickle_outcome, bytes);
  }
  return 0;
}
