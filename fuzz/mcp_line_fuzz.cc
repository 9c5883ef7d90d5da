// Any input as the lines of one MCP session, each through the serve loop's line
// handler (answer_line: trim, parse_request, handle_request, to_compact) with
// an engine over a scratch vault. Every line gets exactly one well-formed
// response line, or none when it is blank or a notification; the vault file
// keeps up with the engine.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/unicode.h"
#include "common/utf8.h"
#include "fuzz_check.h"
#include "json/reader.h"
#include "json/writer.h"
#include "mcp/json_rpc.h"
#include "mcp/mcp_server.h"
#include "vault_fixture.h"

namespace {

using tarnwick::json::Value;
namespace mcp = tarnwick::mcp;

// Checks the serve loop's answer to one line: none for a blank line or a
// notification, the parse-error envelope for a line that is not a request, else
// one response that echoes the id and holds exactly one of a result and an
// error.
void check_answer(std::string_view line, const std::optional<std::string>& answer) {
  std::string_view text = tarnwick::unicode::trim(line);
  if (text.empty()) {
    FUZZ_CHECK(!answer.has_value(), line);
    return;
  }
  auto request = mcp::parse_request(text);
  if (request.ok() && !request->id) {
    FUZZ_CHECK(!answer.has_value(), line);
    return;
  }
  FUZZ_CHECK(answer.has_value() && !answer->empty() && answer->back() == '\n', line);
  std::string_view reply(*answer);
  reply.remove_suffix(1);
  FUZZ_CHECK(reply.find('\n') == std::string_view::npos, reply);
  FUZZ_CHECK(tarnwick::utf8::is_valid(reply), reply);
  auto parsed = tarnwick::json::parse(reply);
  FUZZ_CHECK(parsed.ok() && parsed->is_object() && parsed->as_object().size() == 3, reply);

  if (!request.ok()) {
    FUZZ_CHECK(reply == mcp::parse_error_text(request.error().message), reply);
    FUZZ_CHECK(parsed->find("id") != nullptr && parsed->find("id")->is_null(), reply);
    const Value* error = parsed->find("error");
    FUZZ_CHECK(error != nullptr && error->find("code") != nullptr, reply);
    FUZZ_CHECK(*error->find("code") == Value(-32700), reply);
    const std::string* message = error->find_string("message");
    FUZZ_CHECK(message != nullptr && *message == "Parse error: " + request.error().message, reply);
    return;
  }

  const Value& id = *request->id;
  // Members in field order: jsonrpc, id, then result or error.
  std::string opening = "{\"jsonrpc\":\"2.0\",\"id\":" + tarnwick::json::to_compact(id) + ",";
  // The id is compared as text: a double id is echoed in its shortest form,
  // which reads back as a neighbouring double when its decimal is one the
  // reader's scaling by a power of ten does not round correctly.
  FUZZ_CHECK(reply.substr(0, opening.size()) == opening, reply);
  if (const Value* error = parsed->find("error")) {
    constexpr std::string_view kErrorOpening = "\"error\":{\"code\":";
    FUZZ_CHECK(reply.substr(opening.size(), kErrorOpening.size()) == kErrorOpening, reply);
    const Value* code = error->find("code");
    FUZZ_CHECK(code != nullptr && (*code == Value(-32601) || *code == Value(-32603)), reply);
    FUZZ_CHECK(error->find_string("message") != nullptr, reply);
    FUZZ_CHECK(error->as_object().size() == 2, reply);
  } else {
    FUZZ_CHECK(parsed->find("result") != nullptr, reply);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The serve loop stops at a line that is not UTF-8; such input has nothing to
  // show here.
  if (!tarnwick::utf8::is_valid(input)) return 0;
  auto engine = tarnwick::fuzz::vault_fixture().seeded_engine();
  std::string_view rest = input;
  while (!rest.empty()) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    check_answer(line, mcp::answer_line(*engine, line));
  }
  tarnwick::fuzz::check_vault_matches(*engine, input);
  return 0;
}
