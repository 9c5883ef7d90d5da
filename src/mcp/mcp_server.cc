#include "mcp/mcp_server.h"

#include <exception>
#include <utility>

#include "common/platform.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "json/value.h"
#include "mcp/json_rpc.h"
#include "mcp/tools.h"

namespace tarnwick::mcp {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// Answers one line; `session` is null for a session held at the legacy version.
std::optional<std::string> answer(engine::SnippetEngine& engine, Session* session,
                                  std::string_view line) {
  std::string_view text = unicode::trim(line);
  if (text.empty()) return std::nullopt;
  Result<JsonRpcRequest> request = parse_request(text);
  if (!request.ok()) return parse_error_text(request.error().message) + '\n';
  json::Value id = request->id ? *request->id : json::Value();
  JsonRpcResponse response;
  try {
    response = session ? handle_request(engine, *session, id, request->method, request->params)
                       : handle_request(engine, id, request->method, request->params);
  } catch (const std::exception& failure) {
    // Only a failing random source throws (while a new id is made); the client
    // gets the failure as the tool's error and the loop goes on.
    response.id = id;
    response.outcome = JsonRpcError{kInternalError, failure.what()};
  }
  if (!request->id) return std::nullopt;
  return to_compact(response) + '\n';
}

}  // namespace

std::optional<std::string> answer_line(engine::SnippetEngine& engine, Session& session,
                                       std::string_view line) {
  return answer(engine, &session, line);
}

std::optional<std::string> answer_line(engine::SnippetEngine& engine, std::string_view line) {
  return answer(engine, nullptr, line);
}

void serve(McpServer& server, int in_fd, int out_fd) {
  Session session;
  std::string pending;
  std::size_t start = 0;    // First byte of the current line in `pending`.
  std::size_t scanned = 0;  // Bytes after `start` known to hold no LF.
  bool at_end = false;
  std::string chunk(kReadChunk, '\0');
  while (true) {
    std::size_t lf = pending.find('\n', start + scanned);
    std::size_t next = lf + 1;
    if (lf == std::string::npos) {
      if (!at_end) {
        pending.erase(0, start);
        start = 0;
        scanned = pending.size();
        Result<std::size_t> count = platform::read_some(in_fd, chunk);
        if (!count.ok()) return;
        if (*count == 0) {
          at_end = true;
        } else {
          pending.append(chunk.data(), *count);
        }
        continue;
      }
      // The last line may lack its LF.
      if (start == pending.size()) return;
      lf = pending.size();
      next = lf;
    }
    std::string_view line(pending.data() + start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!utf8::is_valid(line)) return;
    if (std::optional<std::string> reply = answer_line(*server.engine, session, line)) {
      // A reader that has gone away ends nothing here: the loop stops at the
      // end of its input.
      (void)platform::write_all(out_fd, *reply);
    }
    start = next;
    scanned = 0;
  }
}

void run_stdio(McpServer& server) {
  // A client that closes its end early must not kill the server: writes just
  // fail.
  platform::ignore_broken_pipe();
  serve(server, platform::kStdin, platform::kStdout);
}

}  // namespace tarnwick::mcp
