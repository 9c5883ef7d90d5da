#include "mcp/mcp_server.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <filesystem>
#include <new>
#include <utility>

#include "common/platform.h"
#include "common/unicode.h"
#include "common/utf8.h"
#include "json/reader.h"
#include "json/value.h"
#include "mcp/json_rpc.h"
#include "mcp/session.h"

namespace tarnwick::mcp {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// Calls the handler; a failure it throws becomes the response's error.
JsonRpcResponse call_handler(engine::SnippetEngine& engine, Session* session, const json::Value& id,
                             std::string_view method, const std::optional<json::Value>& params) {
  try {
    return session ? handle_request(engine, *session, id, method, params)
                   : handle_request(engine, id, method, params);
  } catch (const std::bad_alloc& failure) {
    // Out of memory (see common/result.h); the client gets the failure as the
    // request's error and the loop goes on.
    JsonRpcResponse response;
    response.id = id;
    response.outcome = JsonRpcError{kInternalError, failure.what()};
    return response;
  }
}

std::string invalid_request_text(const json::Value& id, std::string_view fault) {
  return to_compact(JsonRpcResponse{
      .id = id,
      .outcome = JsonRpcError{kInvalidRequest, "Invalid Request: " + std::string(fault)}});
}

bool is_integer(const json::Value& value) {
  return value.kind() == json::Value::Kind::kUnsigned || value.kind() == json::Value::Kind::kSigned;
}

// One message of a session that checks its messages: a request is answered, a notification
// handled without an answer, a response of the client dropped, and anything else refused.
std::optional<std::string> answer_checked(engine::SnippetEngine& engine, Session& session,
                                          const json::Value& message) {
  if (!message.is_object()) return invalid_request_text({}, "a message must be an object");
  const json::Value* id = message.find("id");
  if (id && !id->is_string() && !is_integer(*id)) {
    return invalid_request_text({}, "the id must be a string or an integer");
  }
  json::Value answered_id = id ? *id : json::Value();
  const std::string* jsonrpc = message.find_string("jsonrpc");
  if (!jsonrpc || *jsonrpc != "2.0") {
    return invalid_request_text(answered_id, "\"jsonrpc\" must be \"2.0\"");
  }
  const json::Value* method = message.find("method");
  if (!method) {
    // A response to a request of the server's: it sends none, so there is nothing to match,
    // and a response is never answered.
    if (id && (message.find("result") || message.find("error"))) return std::nullopt;
    return invalid_request_text(answered_id, "a request needs a \"method\"");
  }
  if (!method->is_string()) return invalid_request_text(answered_id, "the method must be a string");
  const json::Value* params = message.find("params");
  JsonRpcResponse response =
      call_handler(engine, &session, answered_id, method->as_string(),
                   params ? std::optional<json::Value>(*params) : std::nullopt);
  if (!id) return std::nullopt;
  return to_compact(response);
}

// Answers one text; `session` is null for a session held at the legacy version.
std::optional<std::string> answer(engine::SnippetEngine& engine, Session* session,
                                  std::string_view line) {
  std::string_view text = unicode::trim(line);
  if (text.empty()) return std::nullopt;
  if (session && session->checks_messages()) {
    Result<json::Value> message = json::parse(text);
    if (!message.ok()) return parse_error_text(message.error().message);
    if (!message->is_array()) return answer_checked(engine, *session, *message);
    if (session->protocol_version != kBatchVersion) {
      return invalid_request_text({}, "a batch is not accepted at " + session->protocol_version);
    }
    if (message->as_array().empty()) return invalid_request_text({}, "the batch is empty");
    // Each element on its own, in order; the answers of the requests make one array.
    std::string answers;
    for (const json::Value& element : message->as_array()) {
      std::optional<std::string> reply = answer_checked(engine, *session, element);
      if (!reply) continue;
      answers += answers.empty() ? '[' : ',';
      answers += *reply;
    }
    if (answers.empty()) return std::nullopt;
    return answers + ']';
  }
  Result<JsonRpcRequest> request = parse_request(text);
  if (!request.ok()) return parse_error_text(request.error().message);
  json::Value id = request->id ? *request->id : json::Value();
  JsonRpcResponse response = call_handler(engine, session, id, request->method, request->params);
  if (!request->id) return std::nullopt;
  return to_compact(response);
}

// The list-changed notifications of a newer session. The vault's directory is watched for
// the vault file being replaced or removed, by this process or any other; the first change
// of a burst makes the notifications due kChangeCoalesce later, and every change until then is
// part of the same burst. The notifications go out only when the output can take them at
// once: a client that reads none of them never blocks the loop, and while they wait, further
// changes add nothing to them.
class ChangeNotices {
 public:
  ChangeNotices(engine::SnippetEngine& engine, int out_fd) : engine_(engine), out_fd_(out_fd) {}

  /// Starts watching, unless it has already; a directory that cannot be watched (not there
  /// yet, say) is tried again on the next call.
  void start() {
    if (watch_) return;
    Result<platform::FileWatch> watch = watch_vault(engine_.vault_path());
    if (watch.ok()) watch_ = std::move(watch.value());
  }

  /// Waits until `in_fd` has input (true) or something else needed doing (false): a change
  /// seen, notifications sent. A failed wait counts as input, so the read reports it.
  bool wait_for_input(int in_fd) {
    std::array<platform::Waited, 3> waited{
        platform::Waited{.fd = in_fd},
        platform::Waited{.fd = watch_ ? watch_->descriptor() : -1},
        platform::Waited{.fd = unsent_ ? out_fd_ : -1, .for_write = true},
    };
    std::optional<std::chrono::milliseconds> timeout;
    if (due_) {
      timeout = std::max(std::chrono::milliseconds(0),
                         std::chrono::duration_cast<std::chrono::milliseconds>(
                             *due_ - std::chrono::steady_clock::now()));
    }
    if (!platform::wait_ready(waited, timeout).ok()) return true;
    if (waited[1].ready && watch_->drain() && !due_ && !unsent_) {
      due_ = std::chrono::steady_clock::now() + kChangeCoalesce;
    }
    if (due_ && std::chrono::steady_clock::now() >= *due_) {
      due_.reset();
      unsent_ = true;
    }
    if (unsent_) send();
    return waited[0].ready;
  }

 private:
  void send() {
    std::array<platform::Waited, 1> output{platform::Waited{.fd = out_fd_, .for_write = true}};
    if (!platform::wait_ready(output, std::chrono::milliseconds(0)).ok() || !output[0].ready) {
      return;
    }
    // Both lines in one write, far below what a writable pipe takes without blocking.
    static constexpr std::string_view kNotices =
        "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/prompts/list_changed\"}\n"
        "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/resources/list_changed\"}\n";
    (void)platform::write_all(out_fd_, kNotices);
    unsent_ = false;
  }

  engine::SnippetEngine& engine_;
  int out_fd_;
  std::optional<platform::FileWatch> watch_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  bool unsent_ = false;
};

}  // namespace

Result<platform::FileWatch> watch_vault(const std::filesystem::path& vault_path) {
  Result<std::filesystem::path> vault = platform::resolve_link(vault_path);
  std::filesystem::path path = vault.ok() ? vault.value() : vault_path;
  return platform::FileWatch::watch(path.parent_path(), path.filename().string());
}

std::optional<std::string> answer_message(engine::SnippetEngine& engine, Session& session,
                                          std::string_view text) {
  return answer(engine, &session, text);
}

std::optional<std::string> answer_line(engine::SnippetEngine& engine, Session& session,
                                       std::string_view line) {
  std::optional<std::string> reply = answer(engine, &session, line);
  if (reply) *reply += '\n';
  return reply;
}

std::optional<std::string> answer_line(engine::SnippetEngine& engine, std::string_view line) {
  std::optional<std::string> reply = answer(engine, nullptr, line);
  if (reply) *reply += '\n';
  return reply;
}

void serve(McpServer& server, int in_fd, int out_fd) {
  Session session;
  ChangeNotices notices(*server.engine, out_fd);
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
        // Newer sessions hear of vault changes; the watch starts once one is agreed.
        if (session.newer_than_legacy()) notices.start();
        if (!notices.wait_for_input(in_fd)) continue;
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
