/*
 * Drives MCP requests against a real snippet engine on a temporary vault and compares the replies,
 * mostly as exact JSON text. In the fixture, call() builds a tools/call request for result(),
 * which unwraps what respond() gets from handle_request; the strictness test instead hands raw
 * message text to answer_message. Two pieces of state carry over between requests within a test:
 * the engine's snippets with their usage counts, and the version the session agreed. So
 * initialize() comes before anything that depends on a newer version, and a test that needs a
 * second version starts a new Session. Each test gets its own fixture, so counts start again from
 * the seed values.
 */
#include "mcp/session.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/snippet_engine.h"
#include "json/reader.h"
#include "json/writer.h"
#include "mcp/json_rpc.h"
#include "mcp/mcp_server.h"
#include "mcp/methods.h"
#include "mcp/tools.h"
#include "support/expected_texts.h"
#include "support/temp_dir.h"

namespace tarnwick::mcp {
namespace {

using json::Value;
using testing::kInitializeResult;
using testing::TempDir;

// Bad JSON is recorded as a test failure with the text shown, and a default Value comes back so
// the helper can still return. A caller that then dereferences a find() on it has nothing to find,
// so look at the first reported failure.
Value parse_value(std::string_view text) {
  Result<Value> value = json::parse(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? value.value() : Value();
}

// One session on a fresh vault of the five seed snippets.
class McpSessionTest : public ::testing::Test {
 protected:
  // The vault path is built from dir_, which works because dir_ is declared, and so constructed,
  // before engine_.
  McpSessionTest() : engine_(std::make_shared<engine::SnippetEngine>(dir_ / "vault.json")) {
    // A constructor cannot use the fatal ASSERT macros, so a failed load is recorded here and the
    // test body still runs.
    EXPECT_TRUE(engine_->load().ok());
  }

  // Returns the whole reply as one compact line. The request id is fixed at 1, which is why the
  // expected texts built on this helper carry "id":1. The envelope keeps the order jsonrpc, id,
  // result or error, while the objects inside come out in name order, so expected literals must be
  // written that way.
  std::string respond(std::string_view method, std::optional<std::string_view> params) {
    std::optional<Value> params_value;
    // Without params the optional stays empty, so the handler sees a request with no params at
    // all, which is a different case from an empty object.
    if (params) params_value = parse_value(*params);
    return to_compact(handle_request(*engine_, session_, Value(1), method, params_value));
  }

  /// The result of a request that must succeed.
  Value result(std::string_view method, std::optional<std::string_view> params) {
    // The line is kept so that a failed expectation can show the full reply, including an error
    // the caller did not expect.
    std::string line = respond(method, params);
    Value response = parse_value(line);
    const Value* outcome = response.find("result");
    EXPECT_NE(outcome, nullptr) << line;
    // Returns a copy, because outcome points into response, which dies with this call.
    return outcome ? *outcome : Value();
  }

  // Only checks that the reply has a result. A version the server does not speak would also pass
  // here and leave the session at the newest one, so pass one of the supported versions.
  void initialize(std::string_view version) {
    result("initialize", R"({"protocolVersion":")" + std::string(version) + R"("})");
  }

  /// The result of tools/call for `name` with `arguments` (JSON text).
  Value call(std::string_view name, std::string_view arguments) {
    // Both parts are pasted in unescaped, so arguments must be a complete JSON object. In a newer
    // session a failed tool still counts as a result here and the caller has to look at isError;
    // at the oldest version it is an error reply and fails the expectation in result().
    return result("tools/call", R"({"name":")" + std::string(name) + R"(","arguments":)" +
                                    std::string(arguments) + "}");
  }

  // Reads the count straight from the engine, which does not itself count as a use, so a test can
  // call this repeatedly. An unknown id fails the test and gives 0.
  std::uint64_t usage_of(std::string_view id) {
    std::optional<engine::Snippet> snippet = engine_->get(id);
    EXPECT_TRUE(snippet.has_value()) << id;
    return snippet ? snippet->usage_count : 0;
  }

  // Members are destroyed in reverse order, so the session and this fixture's hold on the engine
  // go before the directory that contains the vault file. Keep dir_ first.
  TempDir dir_;
  engine::EngineHandle engine_;
  Session session_;
};

// This text is spliced between JSON quotes in the expected reply without escaping, so a double
// quote or backslash added here would need its JSON escape in that literal.
constexpr std::string_view kInstructions =
    "This server holds a private, on-device vault of code snippets: shell commands, queries, "
    "functions and prompt templates. Use search_snippets to find snippets by keyword "
    "(optionally by language or tag) and get_snippet to read one in full; list_snippets pages "
    "through the whole vault without counting uses. A template holds {{name}} placeholders: "
    "fill them with render_template. save_snippet stores a new snippet, update_snippet "
    "changes one, delete_snippet removes one. vault_status reports the vault's size and "
    "languages. Every template is also a prompt, its placeholders the prompt's arguments, and "
    "every snippet a resource at snippet:///<id>.";

// Negotiation: each version the server speaks is answered as asked, anything else with the
// newest; only the oldest keeps today's description, tool list and failure form.
TEST_F(McpSessionTest, NegotiatesTheVersion) {
  // An empty params means the request carries none; answered is the version the reply must name.
  struct Case {
    std::optional<std::string_view> params;
    std::string_view answered;
  };
  // After the four spoken versions come the fallbacks: a date before the oldest, a date in the
  // future, a number in place of a string, params that are an array, and no params. None of them
  // is an error; each gets the newest version.
  const std::vector<Case> cases = {
      {R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2024-10-07"})", "2025-11-25"},
      {R"({"protocolVersion":"2099-01-01"})", "2025-11-25"},
      {R"({"protocolVersion":20250618})", "2025-11-25"},
      {"[]", "2025-11-25"},
      {std::nullopt, "2025-11-25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.params.value_or("no params")));
    // Each row needs an unused session, since the first initialize fixes the version and the next
    // row would otherwise be answered in the state the previous one left.
    Session fresh;
    session_ = fresh;
    std::string line = respond("initialize", c.params);
    // Sent after initialize on the same session, so the size of the list shows which version took
    // effect. The temporary result lives until the end of this statement, long enough for the
    // chained calls.
    std::size_t tools = result("tools/list", std::nullopt).find("tools")->as_array().size();
    // An unknown tool is the simplest failure to provoke, and it shows whether failures come as a
    // JSON-RPC error or as a result with isError.
    std::string failure = respond("tools/call", R"({"name":"nope"})");
    if (c.answered == kLegacyVersion) {
      EXPECT_EQ(line, R"({"jsonrpc":"2.0","id":1,"result":)" + kInitializeResult + "}");
      EXPECT_EQ(tools, 6u);
      EXPECT_EQ(
          failure,
          R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"Unknown tool: nope"}})");
    } else {
      // The newer versions share one expected reply apart from the protocolVersion spliced into
      // it, so a change to capabilities or instructions applies to all of them.
      EXPECT_EQ(line, R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":)"
                      R"({"completions":{},"prompts":{"listChanged":true},)"
                      R"("resources":{"listChanged":true},"tools":{}},"instructions":")" +
                          std::string(kInstructions) + R"(","protocolVersion":")" +
                          std::string(c.answered) +
                          R"(","serverInfo":{"name":"tarnwick-snippet-studio-mcp",)"
                          R"("version":"1.0.0"}}})");
      EXPECT_EQ(tools, 8u);
      EXPECT_EQ(failure,
                R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"Unknown tool: nope",)"
                R"("type":"text"}],"isError":true}})");
    }
  }
}

// A session that never initializes is today's server.
TEST_F(McpSessionTest, WithoutInitializeStaysAtTheOldestVersion) {
  // Compares whole values, so any change to a name, description or schema in the list served to an
  // uninitialized session shows up here.
  EXPECT_EQ(result("tools/list", std::nullopt), tool_list());
  // list_snippets exists only in the newer list, so here it is as unknown as a made-up name.
  EXPECT_EQ(
      respond("tools/call", R"({"name":"list_snippets"})"),
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"Unknown tool: list_snippets"}})");
}

// What a client shows and what it asks the user to confirm: the title and hints of each tool,
// and which answer data (an output schema).
TEST_F(McpSessionTest, DescribesEachToolWithTitleHintsAndSchema) {
  // The annotations are written without their title, which the loop adds from the title field so
  // that it is stated once.
  struct Case {
    std::string_view name;
    std::string_view annotations;
    std::string_view title;
    bool has_output_schema;
  };
  // The order matters, because the loop pairs rows with tools by index: the six older tools first,
  // then list_snippets and update_snippet. Tools that only read carry no destructive or idempotent
  // hint, while those that write state all four hints.
  const std::vector<Case> cases = {
      {"search_snippets", R"({"openWorldHint":false,"readOnlyHint":true})", "Search snippets",
       true},
      {"save_snippet",
       R"({"destructiveHint":false,"idempotentHint":false,"openWorldHint":false,"readOnlyHint":false})",
       "Save snippet", true},
      {"get_snippet", R"({"openWorldHint":false,"readOnlyHint":true})", "Get snippet", true},
      {"render_template", R"({"openWorldHint":false,"readOnlyHint":true})", "Render template",
       true},
      {"delete_snippet",
       R"({"destructiveHint":true,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":false})",
       "Delete snippet", false},
      {"vault_status", R"({"openWorldHint":false,"readOnlyHint":true})", "Vault status", true},
      {"list_snippets", R"({"openWorldHint":false,"readOnlyHint":true})", "List snippets", true},
      {"update_snippet",
       R"({"destructiveHint":true,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":false})",
       "Update snippet", true},
  };
  const json::Array tools = newer_tool_list().find("tools")->as_array();
  // Fatal on a mismatch, because the loop indexes tools by the row number.
  ASSERT_EQ(tools.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(*tools[i].find_string("name"), c.name);
    EXPECT_EQ(*tools[i].find_string("title"), c.title);
    // The annotations repeat the title, last in name order.
    std::string annotations(c.annotations.substr(0, c.annotations.size() - 1));
    // The substr above dropped the closing brace so the title can be appended. For vault_status,
    // {"openWorldHint":false,"readOnlyHint":true} becomes
    // {"openWorldHint":false,"readOnlyHint":true,"title":"Vault status"}.
    EXPECT_EQ(json::to_compact(*tools[i].find("annotations")),
              annotations + R"(,"title":")" + std::string(c.title) + R"("})");
    EXPECT_EQ(tools[i].find("outputSchema") != nullptr, c.has_output_schema);
  }
  // The six tools keep their descriptions and arguments; search gains a limit.
  const json::Array legacy = tool_list().find("tools")->as_array();
  // Pairs the two lists by position, so the older tools have to stay at the front of the newer
  // list in the same order.
  for (std::size_t i = 0; i < legacy.size(); ++i) {
    EXPECT_EQ(*tools[i].find("description"), *legacy[i].find("description"));
  }
  // Index 0 is search_snippets, as the loop above has checked. The expected text uses the
  // delimiter json because it contains a parenthesis followed by a quote, which would end a plain
  // raw string early.
  EXPECT_EQ(
      json::to_compact(*tools[0].find("inputSchema")->find("properties")->find("limit")),
      R"json({"description":"How many of the best results to list (default 5)","type":"integer"})json");
}

// Each failure of a tool is a result the model can read, with the text today's error carries.
TEST_F(McpSessionTest, FailuresAreResultsWithIsError) {
  initialize("2025-11-25");
  // The second column is pasted into JSON, so quotes in it are already escaped, as in the row for
  // the limit "5". A string is not converted to a number there. The cursor 'o6' points past the
  // five seeds, and '5' lacks the leading o. A title of 7 has the wrong type and is treated as not
  // given, leaving nothing to update. A call without a name reports an unknown tool with an empty
  // name.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {R"({"name":"delete_snippet","arguments":{"id":"nope"}})", "Snippet 'nope' not found."},
      {R"({"name":"get_snippet","arguments":{}})", "Missing 'id_or_title'"},
      {R"({"name":"get_snippet","arguments":{"id_or_title":"nope"}})", "Snippet 'nope' not found"},
      {R"({"name":"render_template","arguments":{"id":"nope","variables":{}}})",
       "Snippet nope not found"},
      {R"({"name":"save_snippet","arguments":{"title":"t"}})", "Missing 'code'"},
      {R"({"name":"search_snippets","arguments":{"query":"git","limit":0}})",
       "Invalid 'limit': 0 is not a positive integer"},
      {R"({"name":"list_snippets","arguments":{"limit":"5"}})",
       R"(Invalid 'limit': \"5\" is not a positive integer)"},
      {R"({"name":"list_snippets","arguments":{"cursor":"o6"}})", "Invalid cursor: 'o6'"},
      {R"({"name":"list_snippets","arguments":{"cursor":"5"}})", "Invalid cursor: '5'"},
      {R"({"name":"update_snippet","arguments":{"title":"x"}})", "Missing 'id'"},
      {R"({"name":"update_snippet","arguments":{"id":"seed-git-undo","title":7}})",
       "Nothing to update: give any of 'title', 'code', 'language', 'tags', 'description'"},
      {R"({"name":"update_snippet","arguments":{"id":"nope","title":"x"}})",
       "Snippet nope not found"},
      {R"({"arguments":{}})", "Unknown tool: "},
  };
  for (const auto& [params, text] : cases) {
    SCOPED_TRACE(std::string(params));
    EXPECT_EQ(respond("tools/call", params),
              R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":")" + std::string(text) +
                  R"(","type":"text"}],"isError":true}})");
  }
  // 55 is the seed's starting count. The refused search for "git" and the refused update of this
  // very snippet must not have raised it.
  EXPECT_EQ(usage_of("seed-git-undo"), 55u);
}

// The data tools carry their answer as structured content beside the unchanged text.
TEST_F(McpSessionTest, DataToolsAnswerWithStructuredContent) {
  initialize("2025-06-18");
  Value got = call("get_snippet", R"({"id_or_title":"seed-git-undo"})");
  // The text of get_snippet is itself JSON, so parsing it must give the same value as the
  // structured content, whatever the spacing.
  std::string text = *got.find("content")->as_array()[0].find_string("text");
  EXPECT_EQ(*got.find("structuredContent"), parse_value(text));

  Value status = call("vault_status", "{}");
  EXPECT_EQ(*status.find("structuredContent"),
            parse_value(*status.find("content")->as_array()[0].find_string("text")));

  // search_snippets with a limit lists and counts only that many; the total counts all.
  Value found = call("search_snippets", R"({"query":"","limit":2})");
  std::string listing = *found.find("content")->as_array()[0].find_string("text");
  // Only the start is compared: the header has to give the full match count of 5 although two
  // entries are listed.
  EXPECT_TRUE(listing.starts_with("Found 5 matching snippets:\n\n1. [BASH] Undo Last Commit"))
      << listing;
  // The leading newline ties the number to the start of a line, so digits within a title or
  // snippet cannot match. The absence of entry 3 in the next check shows that the limit was
  // applied.
  EXPECT_NE(listing.find("\n2. [BASH] Kill Port"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("\n3. "), std::string::npos) << listing;
  const Value& structured = *found.find("structuredContent");
  EXPECT_EQ(*structured.find("total"), Value(5));
  // Fatal on a wrong size, since the next line reads index 1.
  ASSERT_EQ(structured.find("snippets")->as_array().size(), 2u);
  EXPECT_EQ(*structured.find("snippets")->as_array()[1].find_string("id"), "seed-docker-kill");
  EXPECT_EQ(usage_of("seed-git-undo"), 57u);  // One use by get, one by search.
  // This snippet matched the empty query but fell beyond the limit, so it was not listed and keeps
  // its starting 31.
  EXPECT_EQ(usage_of("seed-sql-upsert"), 31u);
}

// fuzzy: true ranks by the forgiving match in the newer versions; the oldest one reads the
// arguments it declares only, so there the exact search finds nothing.
TEST_F(McpSessionTest, SearchTakesFuzzyInNewerVersions) {
  initialize("2025-11-25");
  // The query is a misspelling that no snippet contains exactly, so a hit can come only from the
  // forgiving match.
  Value found = call("search_snippets", R"({"query":"dockr","fuzzy":true,"limit":1})");
  std::string listing = *found.find("content")->as_array()[0].find_string("text");
  EXPECT_TRUE(listing.starts_with("Found 1 matching snippets:\n\n1. [BASH] Kill Port Conflicts"))
      << listing;
  // The seed starts at 42, and being listed by a fuzzy search counts as one use, just as for an
  // exact one.
  EXPECT_EQ(usage_of("seed-docker-kill"), 43u);
  // A value of the wrong type is refused rather than read as true or ignored.
  EXPECT_EQ(respond("tools/call",
                    R"({"name":"search_snippets","arguments":{"query":"x","fuzzy":"yes"}})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"Invalid 'fuzzy': \"yes\" )"
            R"(is not a boolean","type":"text"}],"isError":true}})");
  // An explicit false gives the exact search, where the misspelling finds nothing. That is still a
  // normal answer, not a failure.
  Value exact = call("search_snippets", R"({"query":"dockr","fuzzy":false})");
  EXPECT_EQ(*exact.find("content")->as_array()[0].find_string("text"),
            "No snippets found matching query 'dockr'");

  session_ = Session{};  // A new session: one initialize fixes a session's version.
  initialize("2024-11-05");
  // The same argument that found a snippet above is ignored here, without an error.
  Value legacy = call("search_snippets", R"({"query":"dockr","fuzzy":true})");
  EXPECT_EQ(*legacy.find("content")->as_array()[0].find_string("text"),
            "No snippets found matching query 'dockr'");
}

// Paging: every snippet comes exactly once across the pages, in the empty search's order, and
// listing counts no use.
TEST_F(McpSessionTest, ListsTheVaultPageByPage) {
  initialize("2025-11-25");
  // Seven additions to the five seeds make twelve snippets, enough for two full pages of five and
  // a short last one.
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(engine_->add("Extra " + std::to_string(i), "echo", "bash", {}, "").ok());
  }
  std::vector<std::string> expected;
  // The expected order is taken from the engine directly. Searching there does not count uses; the
  // counting belongs to the search_snippets tool, which is why the check for 55 at the end still
  // holds.
  for (const engine::Snippet& snippet : engine_->search("")) expected.push_back(snippet.id);
  ASSERT_EQ(expected.size(), 12u);

  std::vector<std::string> seen;
  std::vector<std::size_t> page_sizes;
  // The first request has no cursor, which means start at the beginning.
  std::string arguments = R"({"limit":5})";
  // Three pages are expected. The bound of four ends the loop even if a cursor kept coming back,
  // and a surplus page would then show up in page_sizes.
  for (int page = 0; page < 4; ++page) {
    Value listed = call("list_snippets", arguments);
    const Value& structured = *listed.find("structuredContent");
    EXPECT_EQ(*structured.find("total"), Value(12));
    page_sizes.push_back(structured.find("snippets")->as_array().size());
    for (const Value& snippet : structured.find("snippets")->as_array()) {
      seen.push_back(*snippet.find_string("id"));
    }
    // A missing nextCursor marks the last page. The pointer refers into listed, so the cursor is
    // copied into arguments before this round ends.
    const std::string* cursor = structured.find_string("nextCursor");
    if (!cursor) break;
    arguments = R"({"limit":5,"cursor":")" + *cursor + R"("})";
  }
  EXPECT_EQ(page_sizes, (std::vector<std::size_t>{5, 5, 2}));
  // Comparing the full sequence rules out gaps, repeats and reordering at the page borders in one
  // check.
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(usage_of("seed-git-undo"), 55u);

  // The filter applies before paging: seven extras and two bash seeds give the 9, and the cursor
  // 'o2' holds the offset of the next entry within that filtered list.
  Value first = call("list_snippets", R"({"limit":2,"language":"bash"})");
  EXPECT_EQ(*first.find("content")->as_array()[0].find_string("text"),
            "Snippets 1 to 2 of 9:\n"
            "1. [BASH] Undo Last Commit (Keep Changes Staged) (ID: seed-git-undo)\n"
            "2. [BASH] Kill Port Conflicts & Free Socket (ID: seed-docker-kill)\n"
            "\nMore remain: call list_snippets again with cursor 'o2'.");
  // A filter that matches nothing is a success with an empty array and a total of 0, and no
  // nextCursor.
  Value none = call("list_snippets", R"({"tag":"nope"})");
  EXPECT_EQ(*none.find("content")->as_array()[0].find_string("text"), "No snippets found");
  EXPECT_EQ(json::to_compact(*none.find("structuredContent")), R"({"snippets":[],"total":0})");
}

// update_snippet changes only the given fields, and get_snippet then shows them.
TEST_F(McpSessionTest, UpdatesThenGets) {
  initialize("2025-11-25");
  // Title and language are not given, and the reply must still show the seed's own. The new code
  // has a placeholder, so the snippet is reported as a template.
  Value updated = call("update_snippet",
                       R"({"id":"seed-sql-upsert","code":"SELECT {{col}} FROM t","tags":["db"]})");
  EXPECT_EQ(*updated.find("content")->as_array()[0].find_string("text"),
            "Snippet updated successfully! ID: seed-sql-upsert, Title: 'PostgreSQL Atomic UPSERT "
            "(ON CONFLICT)', Language: sql, IsTemplate: true");
  // A successful answer leaves isError out altogether instead of sending false.
  EXPECT_EQ(updated.find("isError"), nullptr);
  Value got = call("get_snippet", R"({"id_or_title":"seed-sql-upsert"})");
  const Value& snippet = *got.find("structuredContent");
  EXPECT_EQ(*snippet.find_string("code"), "SELECT {{col}} FROM t");
  EXPECT_EQ(json::to_compact(*snippet.find("tags")), R"(["db"])");
  // The variables are worked out again from the new code rather than kept from the old.
  EXPECT_EQ(json::to_compact(*snippet.find("variables")), R"(["col"])");
  // The update counted no use, and get_snippet reports the count from before the use it adds
  // itself, so the reply still says 31.
  EXPECT_EQ(*snippet.find("usage_count"), Value(31));
}

// Prompt names: the word characters of every script, lower-cased, every other run one
// hyphen, whole characters up to kMaxPromptSlug bytes.
TEST(PromptSlugTest, KeepsLettersOfEveryScript) {
  // Titles are UTF-8 bytes. Some literals are split because a hex escape runs on over following
  // hex digits: the c of "code" would otherwise join the escape before it. Underscores and dots
  // separate words, combining accents stay with their letter, and separators at either end vanish,
  // as do the emoji and the final control byte. With no word characters left, the slug is
  // "template". The limit is 48 bytes with hyphens included: "ab-" leaves room for 45 c's.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Kill Port Conflicts & Free Socket", "kill-port-conflicts-free-socket"},
      {"  --Tail a LOG!! ", "tail-a-log"},
      {"Caf\xc3\xa9 2 go", "caf\xc3\xa9-2-go"},
      {"\xc3\x9c"
       "n\xc3\xaf"
       "code deploy",
       "\xc3\xbc"
       "n\xc3\xaf"
       "code-deploy"},
      {"\xd0\x94\xd0\xb5\xd0\xbf\xd0\xbb\xd0\xbe\xd0\xb9 API",
       "\xd0\xb4\xd0\xb5\xd0\xbf\xd0\xbb\xd0\xbe\xd0\xb9-api"},
      {"\xe9\x83\xa8\xe7\xbd\xb2 \xe6\x9c\x8d\xe5\x8a\xa1",
       "\xe9\x83\xa8\xe7\xbd\xb2-\xe6\x9c\x8d\xe5\x8a\xa1"},
      {"\xd9\x86\xd8\xb4\xd8\xb1 \xd9\xa3", "\xd9\x86\xd8\xb4\xd8\xb1-\xd9\xa3"},
      {"e\xcc\x81t\xc3\xa9", "e\xcc\x81t\xc3\xa9"},
      {"\xf0\x9f\x9a\x80 launch \xe2\x80\xae"
       "evil\x1b]0;x\x07",
       "launch-evil-0-x"},
      {"ETL_v2.1", "etl-v2-1"},
      {"\xe2\x80\x94", "template"},
      {"", "template"},
      {std::string(100, 'a'), std::string(48, 'a')},
      {"ab " + std::string(60, 'c'), "ab-" + std::string(45, 'c')},
  };
  for (const auto& [title, slug] : cases) {
    SCOPED_TRACE(title);
    EXPECT_EQ(prompt_slug(title), slug);
  }
  // Thirty two-byte letters make 60 bytes, and the slug keeps the first 48, which is 24 whole
  // letters.
  std::string accents;
  for (int i = 0; i < 30; ++i) accents += "\xc3\xa9";
  EXPECT_EQ(prompt_slug(accents), accents.substr(0, 48));
}

// Templates as prompts: one per template in vault order, named by title and id; getting one
// renders it, counts the use, and refuses unknown names and missing arguments.
TEST_F(McpSessionTest, OffersTemplatesAsPrompts) {
  initialize("2025-11-25");
  // This title, the second one below and the seed's title differ in case and punctuation but give
  // the same slug, so only the id part can tell the prompts apart.
  Result<engine::Snippet> first =
      engine_->add("Kill port conflicts, free socket!", "kill -9 {{pid}}", "bash", {}, "");
  ASSERT_TRUE(first.ok());
  // Has no placeholder, so it must not appear among the prompts.
  ASSERT_TRUE(engine_->add("Plain", "ls", "bash", {}, "").ok());
  Result<engine::Snippet> second =
      engine_->add("Kill Port Conflicts Free Socket", "{{a}}{{b}}", "bash", {}, "d");
  ASSERT_TRUE(second.ok());
  // The suffix is the first eight characters of the id: seed-docker-kill gives seed-doc.
  const std::string seed_name = "kill-port-conflicts-free-socket-seed-doc";
  const std::string first_name = "kill-port-conflicts-free-socket-" + first->id.substr(0, 8);
  const std::string second_name = "kill-port-conflicts-free-socket-" + second->id.substr(0, 8);
  auto names = [&] {
    std::vector<std::string> listed;
    // Held in a variable because the loop below walks an array inside it; looping over a temporary
    // result would leave the array dangling.
    const Value answer = result("prompts/list", "{}");
    for (const Value& prompt : answer.find("prompts")->as_array()) {
      listed.push_back(*prompt.find_string("name"));
    }
    return listed;
  };
  EXPECT_EQ(names(),
            (std::vector<std::string>{seed_name, "postgresql-atomic-upsert-on-conflict-seed-sql",
                                      first_name, second_name}));
  // Entry 3 is the second added template. Its placeholders have no defaults, so both arguments are
  // required.
  Value listed = result("prompts/list", "{}");
  EXPECT_EQ(listed.find("nextCursor"), nullptr);
  EXPECT_EQ(json::to_compact(listed.find("prompts")->as_array()[3]),
            R"({"arguments":[{"name":"a","required":true},{"name":"b","required":true}],)"
            R"("description":"d","name":")" +
                second_name +
                R"(",)"
                R"("title":"Kill Port Conflicts Free Socket"})");

  // The given port replaces the placeholder in the text of a single user message. The middle
  // literal needs its own delimiter because the description ends in a parenthesis right before a
  // quote.
  EXPECT_EQ(
      respond("prompts/get", R"({"name":")" + seed_name + R"(","arguments":{"port":"8080"}})"),
      R"({"jsonrpc":"2.0","id":1,"result":{"description":"Instantly terminates rogue zombie )"
      R"json(processes locking dev ports (3000, 8080)","messages":[{"content":{"text":)json"
      R"("tarnwick-container kill 8080","type":"text"},"role":"user"}]}})");
  // One successful prompts/get raises the seed from 42 to 43.
  EXPECT_EQ(usage_of("seed-docker-kill"), 43u);

  // Prompt failures are JSON-RPC errors with code -32602 even in a newer session, unlike tool
  // failures. All missing arguments are named in one message, in placeholder order, and the
  // wording changes between one and several.
  const std::vector<std::pair<std::string, std::string_view>> failures = {
      {R"({"name":"nope"})", R"({"code":-32602,"message":"Unknown prompt: nope"})"},
      {R"({"arguments":{}})", R"({"code":-32602,"message":"Missing 'name'"})"},
      {R"({"name":")" + second_name + R"(","arguments":{"a":"1"}})",
       R"({"code":-32602,"message":"Missing argument 'b'"})"},
      {R"({"name":")" + second_name + R"(","arguments":{}})",
       R"({"code":-32602,"message":"Missing arguments 'a', 'b'"})"},
  };
  for (const auto& [params, error] : failures) {
    SCOPED_TRACE(params);
    EXPECT_EQ(respond("prompts/get", params),
              R"({"jsonrpc":"2.0","id":1,"error":)" + std::string(error) + "}");
  }
  EXPECT_EQ(respond("prompts/list", R"({"cursor":"x"})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid cursor: 'x'"}})");
  EXPECT_EQ(usage_of("seed-docker-kill"), 43u);

  // A name belongs to its template: deleting one or adding another with the same title
  // renames none of the others.
  ASSERT_TRUE(engine_->remove("seed-docker-kill").ok());
  ASSERT_TRUE(engine_->add("Kill port conflicts free socket", "{{x}}", "bash", {}, "").ok());
  // One template removed and one added keeps the total at four. With the seed gone from the front,
  // the two earlier additions move up to positions 1 and 2.
  const std::vector<std::string> after = names();
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[1], first_name);
  EXPECT_EQ(after[2], second_name);
}

// A template whose placeholders a client could not show as argument names (blanks, shell
// text, control characters, very long) is left out of the prompts; the tools still render
// it.
TEST_F(McpSessionTest, LeavesOutTemplatesWithUnsafeArgumentNames) {
  initialize("2025-11-25");
  // Each code has at least one name that is not allowed. In "{{ok}} {{no;}}" a single bad name
  // excludes the whole template, 65 characters is one too many, and the last row shows that a
  // letter outside ASCII is refused too, although a prompt's own name may contain it.
  for (const std::string& code :
       std::vector<std::string>{"{{a b}}", "{{$(id)}}", "{{x\x1b]0;t\x07}}", "{{ok}} {{no;}}",
                                "{{" + std::string(65, 'v') + "}}", "{{\xc3\xa9}}"}) {
    SCOPED_TRACE(code);
    ASSERT_TRUE(engine_->add("Unsafe", code, "bash", {}, "").ok());
  }
  // The accepted side of the same limits: letters, digits, an underscore and a hyphen in one name,
  // and exactly 64 characters in the other.
  ASSERT_TRUE(
      engine_->add("Safe", "{{Name_1-x}} {{" + std::string(64, 'v') + "}}", "bash", {}, "").ok());
  std::vector<std::string> titles;
  const Value answer = result("prompts/list", "{}");
  for (const Value& prompt : answer.find("prompts")->as_array()) {
    titles.push_back(*prompt.find_string("title"));
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Kill Port Conflicts & Free Socket",
                                              "PostgreSQL Atomic UPSERT (ON CONFLICT)", "Safe"}));
}

// A default makes a prompt's argument optional, described by the default it takes.
TEST_F(McpSessionTest, PromptArgumentsWithDefaults) {
  initialize("2025-11-25");
  // Covers a repeated placeholder, one with a default and one whose default is empty.
  ASSERT_TRUE(
      engine_->add("Kube logs", "logs {{pod}} -c {{c=app}} -n {{ns=}} {{pod}}", "bash", {}, "")
          .ok());
  Value listed = result("prompts/list", "{}");
  // New templates go to the end of the vault, so the last prompt is the one just added.
  const std::string kube = *listed.find("prompts")->as_array().back().find_string("name");
  // The repeated pod gives one argument, and arguments follow first appearance. An empty default
  // still counts as a default, so ns is optional and its description ends after the colon.
  EXPECT_EQ(json::to_compact(*listed.find("prompts")->as_array().back().find("arguments")),
            R"([{"name":"pod","required":true},)"
            R"({"description":"Default: app","name":"c","required":false},)"
            R"({"description":"Default: ","name":"ns","required":false}])");
  // Both uses of pod are filled, c falls back to app, and the given ns replaces its empty default.
  EXPECT_EQ(
      respond("prompts/get", R"({"name":")" + kube + R"(","arguments":{"pod":"w","ns":"p"}})"),
      R"({"jsonrpc":"2.0","id":1,"result":{"description":"","messages":[{"content":)"
      R"({"text":"logs w -c app -n p w","type":"text"},"role":"user"}]}})");
  // Only pod is reported: ns is absent as well, but its default covers it.
  EXPECT_EQ(
      respond("prompts/get", R"({"name":")" + kube + R"(","arguments":{"c":"x"}})"),
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Missing argument 'pod'"}})");
}

// render_template in a newer session names what it left unfilled, in its text and its
// structured content; a default fills its placeholder.
TEST_F(McpSessionTest, RenderTemplateNamesTheUnfilled) {
  initialize("2025-11-25");
  Result<engine::Snippet> added =
      engine_->add("Svc", "svc {{service}} {{port=80}} {{env}}", "bash", {}, "");
  ASSERT_TRUE(added.ok());
  // The value for env itself looks like a placeholder. It must go in as plain text, without being
  // filled again or listed as unfilled.
  Value left = result("tools/call", R"({"name":"render_template","arguments":{"id":")" + added->id +
                                        R"(","variables":{"env":"{{x}}"}}})");
  // The note about service is added only to the text for the reader; the structured text holds
  // just the rendered code.
  EXPECT_EQ(json::to_compact(left),
            R"({"content":[{"text":"svc {{service}} 80 {{x}}\n\nUnfilled placeholders (no )"
            R"(value and no default): service","type":"text"}],"structuredContent":)"
            R"({"text":"svc {{service}} 80 {{x}}","unfilled":["service"]}})");
  Value filled =
      result("tools/call", R"({"name":"render_template","arguments":{"id":")" + added->id +
                               R"(","variables":{"env":"e","service":"s"}}})");
  // With everything filled the note disappears, while unfilled stays present as an empty array.
  EXPECT_EQ(json::to_compact(filled),
            R"({"content":[{"text":"svc s 80 e","type":"text"}],"structuredContent":)"
            R"({"text":"svc s 80 e","unfilled":[]}})");
}

// Snippets as resources: listed in vault order with a media type from the language, read
// without counting a use.
TEST_F(McpSessionTest, OffersSnippetsAsResources) {
  initialize("2025-03-26");
  Value listed = result("resources/list", std::nullopt);
  // The first resource is seed-docker-kill, whereas the empty search puts seed-git-undo first:
  // resources follow the vault's order, not the search's.
  EXPECT_EQ(json::to_compact(listed.find("resources")->as_array()[0]),
            R"({"mimeType":"application/x-sh","name":"Kill Port Conflicts & Free Socket",)"
            R"("uri":"snippet:///seed-docker-kill"})");
  std::vector<std::string> types;
  for (const Value& resource : listed.find("resources")->as_array()) {
    types.push_back(*resource.find_string("mimeType"));
  }
  EXPECT_EQ(types, (std::vector<std::string>{"application/x-sh", "text/plain", "application/x-sh",
                                             "application/sql", "text/x-python"}));
  // Reading a resource returns the stored code with its placeholder untouched; nothing is
  // rendered.
  EXPECT_EQ(respond("resources/read", R"({"uri":"snippet:///seed-docker-kill"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"contents":[{"mimeType":"application/x-sh",)"
            R"("text":"tarnwick-container kill {{port}}","uri":"snippet:///seed-docker-kill"}]}})");
  EXPECT_EQ(usage_of("seed-docker-kill"), 42u);
  // With two slashes the id would stand in the host position of the URI instead of the path, so it
  // names no resource. That has its own code, -32002, while leaving out the uri is a plain
  // parameter error.
  EXPECT_EQ(respond("resources/read", R"({"uri":"snippet://seed-docker-kill"})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32002,)"
            R"("message":"Resource not found: snippet://seed-docker-kill"}})");
  EXPECT_EQ(respond("resources/read", "{}"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Missing 'uri'"}})");

  EXPECT_EQ(
      respond("resources/templates/list", std::nullopt),
      R"({"jsonrpc":"2.0","id":1,"result":{"resourceTemplates":[{"description":)"
      R"("A snippet's code, by its id","name":"snippet","uriTemplate":"snippet:///{id}"}]}})");

  // Pages of fifty: 55 snippets come as 50 and 5.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(engine_->add("x", "y", "z", {}, "").ok());
  Value first = result("resources/list", "{}");
  EXPECT_EQ(first.find("resources")->as_array().size(), 50u);
  // The cursor is passed back exactly as received, without relying on its form.
  Value second =
      result("resources/list", R"({"cursor":")" + *first.find_string("nextCursor") + R"("})");
  EXPECT_EQ(second.find("resources")->as_array().size(), 5u);
  EXPECT_EQ(second.find("nextCursor"), nullptr);
}

// Guards completion/complete: a template's argument gets no values (none are kept), the
// resource template's id the ids that start with what was typed; an unknown prompt,
// argument or reference is -32602; a 2024-11-05 session does not know the method.
TEST_F(McpSessionTest, CompletesPromptArgumentsAndIds) {
  initialize("2025-11-25");
  // The second column is the whole result or error member, which the loop places after the id. The
  // prefix "seed-d" fits one id only. The resource reference must repeat the announced uriTemplate
  // exactly, so the file form is unknown, and pid is refused because that template's placeholder
  // is port.
  const std::vector<std::pair<std::string_view, std::string_view>> rows = {
      {R"({"ref":{"type":"ref/prompt","name":"kill-port-conflicts-free-socket-seed-doc"},)"
       R"("argument":{"name":"port","value":"80"}})",
       R"("result":{"completion":{"hasMore":false,"total":0,"values":[]}})"},
      {R"({"ref":{"type":"ref/resource","uri":"snippet:///{id}"},)"
       R"("argument":{"name":"id","value":"seed-d"}})",
       R"("result":{"completion":{"hasMore":false,"total":1,"values":["seed-docker-kill"]}})"},
      {R"({"ref":{"type":"ref/resource","uri":"snippet:///{id}"},)"
       R"("argument":{"name":"id","value":"none"}})",
       R"("result":{"completion":{"hasMore":false,"total":0,"values":[]}})"},
      {R"({"ref":{"type":"ref/prompt","name":"nope"},"argument":{"name":"port","value":""}})",
       R"("error":{"code":-32602,"message":"Unknown prompt: nope"})"},
      {R"({"ref":{"type":"ref/prompt","name":"kill-port-conflicts-free-socket-seed-doc"},)"
       R"("argument":{"name":"pid","value":""}})",
       R"("error":{"code":-32602,"message":"Unknown argument 'pid' of prompt )"
       R"(kill-port-conflicts-free-socket-seed-doc"})"},
      {R"({"ref":{"type":"ref/resource","uri":"file:///{id}"},)"
       R"("argument":{"name":"id","value":""}})",
       R"("error":{"code":-32602,"message":"Unknown resource template: file:///{id}"})"},
      {R"({"ref":{"type":"ref/tool"},"argument":{"name":"id","value":""}})",
       R"("error":{"code":-32602,"message":"Unknown reference type: ref/tool"})"},
      {R"({"argument":{"name":"id","value":""}})",
       R"("error":{"code":-32602,"message":"Missing 'ref'"})"},
      {R"({"ref":{"type":"ref/prompt","name":"kill-port-conflicts-free-socket-seed-doc"}})",
       R"("error":{"code":-32602,"message":"Missing 'argument'"})"},
  };
  for (const auto& [params, answer] : rows) {
    SCOPED_TRACE(std::string(params));
    EXPECT_EQ(respond("completion/complete", params),
              R"({"jsonrpc":"2.0","id":1,)" + std::string(answer) + "}");
  }
  // More ids than one answer holds: the first hundred, and the count of all.
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(engine_->add("x", "y", "z", {}, "").ok());
  // The empty value is a prefix of every id, so all 125 match: 120 added and five seeds.
  Value many =
      result("completion/complete", R"({"ref":{"type":"ref/resource","uri":"snippet:///{id}"},)"
                                    R"("argument":{"name":"id","value":""}})");
  const Value* completion = many.find("completion");
  // Fatal when absent, because the lines below follow the pointer.
  ASSERT_NE(completion, nullptr);
  EXPECT_EQ(completion->find("values")->as_array().size(), 100u);
  EXPECT_EQ(json::to_compact(*completion->find("total")), "125");
  EXPECT_EQ(json::to_compact(*completion->find("hasMore")), "true");

  // A session of the oldest version (a new one: a session keeps the version it agreed).
  session_ = Session{};
  initialize("2024-11-05");
  // Repeats the first row, which succeeded in the newer session, so only the agreed version can
  // explain the refusal.
  EXPECT_EQ(respond("completion/complete", rows[0].first),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})");
}

// A transport that marks its sessions strict (HTTP) holds every message to JSON-RPC 2.0 from
// the first, whatever version is agreed; a stdio session only once it agrees a newer one.
TEST_F(McpSessionTest, StrictSessionsCheckEveryMessage) {
  // An object is not a valid JSON-RPC id, yet the rest of the message is fine, so the reply
  // depends only on whether ids are checked.
  const std::string loose = R"({"jsonrpc":"2.0","id":{},"method":"ping"})";
  // The refusal carries a null id, since the one received cannot be used.
  const std::string refused =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,)"
      R"("message":"Invalid Request: the id must be a string or an integer"}})";
  // A default Session is not strict and sends the odd id back unchanged.
  Session stdio;
  EXPECT_EQ(answer_message(*engine_, stdio, loose), R"({"jsonrpc":"2.0","id":{},"result":{}})");
  Session http;
  // Set before the first message, because strictness has to hold already before any version is
  // agreed.
  http.strict = true;
  EXPECT_EQ(answer_message(*engine_, http, loose), refused);
  // Compares only the first 34 characters, the length of the expected opening, which is enough to
  // show success. An absent reply turns into an empty string and fails the comparison.
  EXPECT_EQ(answer_message(*engine_, http,
                           R"({"jsonrpc":"2.0","id":1,"method":"initialize",)"
                           R"("params":{"protocolVersion":"2024-11-05"}})")
                .value_or("")
                .substr(0, 34),
            R"({"jsonrpc":"2.0","id":1,"result":{)");
  // Agreeing the oldest version does not relax a strict session.
  EXPECT_EQ(answer_message(*engine_, http, loose), refused);
  // At 2024-11-05 a failed tool is still the old -32603, over any transport.
  EXPECT_EQ(
      answer_message(*engine_, http,
                     R"({"jsonrpc":"2.0","id":2,"method":"tools/call",)"
                     R"("params":{"name":"get_snippet","arguments":{}}})"),
      R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"Missing 'id_or_title'"}})");
  // A blank message gets no reply at all, not even an error, in a strict session too.
  EXPECT_EQ(answer_message(*engine_, http, "  "), std::nullopt);
}

// search_snippets lists everything without a query at 2024-11-05 and fails without one later.
TEST_F(McpSessionTest, TheQueryIsRequiredInNewerSessions) {
  initialize("2025-06-18");
  // A tag alone does not stand in for the query.
  Value missing = call("search_snippets", R"({"tag":"git"})");
  EXPECT_EQ(json::to_compact(missing),
            R"({"content":[{"text":"Missing 'query'","type":"text"}],"isError":true})");
  // An empty query counts as given, so only leaving it out is a failure.
  Value empty = call("search_snippets", R"({"query":""})");
  EXPECT_EQ(empty.find("isError"), nullptr);
}

}  // namespace
}  // namespace tarnwick::mcp
