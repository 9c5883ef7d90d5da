/*
 * Runs the vault tools on a real engine over a temporary vault file and compares their answers,
 * mostly as whole texts. Tests enter either through handle_request, to see the full JSON-RPC
 * response with its id and error code, or through call_tool, to see the bare text or failure. Each
 * test starts from the five seed snippets, so the expected counts build on the seeds' own, such as
 * 55 for seed-git-undo and 42 for seed-docker-kill. Searching, getting and rendering raise these
 * counts, which makes the order of calls within a test matter.
 */
#include "mcp/tools.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine_testing.h"
#include "engine/seed.h"
#include "engine/snippet_engine.h"
#include "engine/vault_file.h"
#include "json/reader.h"
#include "mcp/json_rpc.h"
#include "mcp/session.h"
#include "support/expected_texts.h"
#include "support/temp_dir.h"

namespace tarnwick::mcp {
namespace {

using testing::kGitUndoPretty;
using testing::kInitializeResult;
using testing::TempDir;

// The complete old tool list, so a changed description or argument in the tool table shows up
// here. Object keys are sorted, while `required` keeps the table's order. list_snippets and
// update_snippet must not appear, and neither may limit or fuzzy. The raw strings need the json
// delimiter because some descriptions contain a parenthesis followed by a quote, which would end a
// plain raw string.
constexpr std::string_view kToolList =
    R"json({"tools":[)json"
    R"json({"description":"Performs sub-millisecond search across developer code snippets, shell scripts, queries, and prompt templates","inputSchema":{"properties":{"language":{"description":"Optional language filter (python, bash, sql, rust, typescript, regex, etc.)","type":"string"},"query":{"description":"Search keyword, function name, command, or topic","type":"string"},"tag":{"description":"Optional tag filter (docker, git, auth, network, etc.)","type":"string"}},"required":["query"],"type":"object"},"name":"search_snippets"},)json"
    R"json({"description":"Saves a high-value reusable code snippet, function, or template into the local tarnwick vault","inputSchema":{"properties":{"code":{"description":"The exact source code or command (use {{var_name}} for dynamic template variables)","type":"string"},"description":{"description":"Explanation and context of what this code does","type":"string"},"language":{"description":"Programming or format language (python, bash, sql, rust, ts, etc.)","type":"string"},"tags":{"description":"Searchable tags","items":{"type":"string"},"type":"array"},"title":{"description":"Descriptive title of the snippet","type":"string"}},"required":["title","code","language"],"type":"object"},"name":"save_snippet"},)json"
    R"json({"description":"Retrieves the full code and metadata of a snippet by its ID or exact title","inputSchema":{"properties":{"id_or_title":{"description":"Snippet UUID or exact title","type":"string"}},"required":["id_or_title"],"type":"object"},"name":"get_snippet"},)json"
    R"json({"description":"Renders a parameterized snippet template by substituting {{variable}} placeholders with provided values","inputSchema":{"properties":{"id":{"description":"Snippet ID of the template","type":"string"},"variables":{"description":"Key-value pairs to substitute into {{variables}}","type":"object"}},"required":["id","variables"],"type":"object"},"name":"render_template"},)json"
    R"json({"description":"Deletes an obsolete snippet from the local vault by its ID","inputSchema":{"properties":{"id":{"description":"Snippet UUID to remove","type":"string"}},"required":["id"],"type":"object"},"name":"delete_snippet"},)json"
    R"json({"description":"Reports total snippets, language counts, storage health","inputSchema":{"properties":{},"type":"object"},"name":"vault_status"})json"
    R"json(]})json";

// One entry as the search writes it, with the blank line that closes it. The placeholder {{port}}
// stands unfilled, because a search shows the code as stored.
constexpr std::string_view kDockerEntry =
    "1. [BASH] Kill Port Conflicts & Free Socket (ID: seed-docker-kill)\n"
    "```bash\n"
    "tarnwick-container kill {{port}}\n"
    "```\n"
    "Instantly terminates rogue zombie processes locking dev ports (3000, "
    "8080)\n"
    "\n";

// Uses EXPECT and a fallback value, since the ASSERT macros return without a value and so cannot
// stand in a function that returns one.
json::Value parse_value(std::string_view text) {
  Result<json::Value> value = json::parse(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? value.value() : json::Value();
}

// The engine on a fresh vault of the five seed snippets.
class McpToolsTest : public ::testing::Test {
 protected:
  // `dir_` is already built here because it is declared before `engine_`; members are initialized
  // in the order of their declaration.
  McpToolsTest() : engine_(std::make_shared<engine::SnippetEngine>(dir_ / "vault.json")) {
    EXPECT_TRUE(engine_->load().ok());
  }

  /// The compact response to one request; `params` is JSON text or absent.
  std::string respond(std::string_view method, std::optional<std::string_view> params,
                      const json::Value& id = json::Value(1)) {
    // Stays empty when `params` is absent, so a request without params is told apart from one
    // whose params are the JSON value null.
    std::optional<json::Value> params_value;
    if (params) params_value = parse_value(*params);
    // No session is given, and the answers the tests expect have the kLegacyVersion form: failures
    // as JSON-RPC errors and results without structured content.
    return to_compact(handle_request(*engine_, id, method, params_value));
  }

  // Calls the tool directly, past the JSON-RPC layer. The arguments are JSON text of any type,
  // which lets tests pass arrays and strings too.
  Result<std::string> tool(std::string_view name, std::string_view arguments) {
    return call_tool(*engine_, name, parse_value(arguments));
  }

  // For calls that must succeed. On failure it records the tool's message and returns an empty
  // text, so the comparison that follows fails as well but the test can go on.
  std::string tool_text(std::string_view name, std::string_view arguments) {
    Result<std::string> text = tool(name, arguments);
    EXPECT_TRUE(text.ok()) << text.error().message;
    return text.ok() ? text.value() : "";
  }

  // The counterpart for calls that must fail. The value is streamed only when the expectation is
  // broken, which is when there is a value to show.
  std::string tool_failure(std::string_view name, std::string_view arguments) {
    Result<std::string> text = tool(name, arguments);
    EXPECT_FALSE(text.ok()) << text.value();
    return text.ok() ? "" : text.error().message;
  }

  // Asks the engine and not the get_snippet tool. The engine's get counts no use, so looking at a
  // count does not change it.
  std::uint64_t usage_of(std::string_view id) {
    std::optional<engine::Snippet> snippet = engine_->get(id);
    EXPECT_TRUE(snippet.has_value()) << id;
    return snippet ? snippet->usage_count : 0;
  }

  /// The id in a save_snippet text ("... ID: <id>, Title: ...").
  static std::string saved_id(const std::string& text) {
    // Skips the four characters of "ID: ". The first match is the one in the fixed opening, since
    // the title comes later in the text, so a title that contains "ID: " does not mislead it.
    std::size_t start = text.find("ID: ") + 4;
    return text.substr(start, text.find(", Title:") - start);
  }

  // Declared before the engine, so the directory exists when the engine gets its path and is
  // removed only after the fixture has let go of its engine handle.
  TempDir dir_;
  engine::EngineHandle engine_;
};

// Method dispatch: the exact response line for every method the server knows
// and for names it must refuse (case matters; notifications are just methods
// here).
TEST_F(McpToolsTest, AnswersEachMethod) {
  struct Case {
    std::string_view method;
    std::optional<std::string_view> params;
    std::string expected;
  };
  // The initialize rows expect the same result with and without params, and the tools/list row
  // passes an array to show that its params are not looked at. The refused names expect -32601,
  // the JSON-RPC code for an unknown method; "Initialize" is among them because of its capital
  // letter.
  const std::vector<Case> cases = {
      {"initialize", R"({"protocolVersion":"2025-06-18","capabilities":{}})",
       R"({"jsonrpc":"2.0","id":1,"result":)" + kInitializeResult + "}"},
      {"initialize", std::nullopt,
       R"({"jsonrpc":"2.0","id":1,"result":)" + kInitializeResult + "}"},
      {"ping", std::nullopt, R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"ping", "{}", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"tools/list", "[1,2]",
       R"({"jsonrpc":"2.0","id":1,"result":)" + std::string(kToolList) + "}"},
      {"Initialize", std::nullopt,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})"},
      {"notifications/initialized", std::nullopt,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})"},
      {"resources/list", "{}",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})"},
      {"", std::nullopt,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})"},
  };
  // SCOPED_TRACE adds the method to a failure message, which otherwise would not tell which row
  // failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method));
    EXPECT_EQ(respond(c.method, c.params), c.expected);
  }
}

// The id comes back exactly as given, whatever its type.
TEST_F(McpToolsTest, EchoesTheId) {
  // Covers an id of zero, a string, null, a negative number, a fraction and an object. The members
  // of the object come back in key order, a before b, as the JSON value sorts them; their values
  // are unchanged.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"0", R"({"jsonrpc":"2.0","id":0,"result":{}})"},
      {R"("x")", R"({"jsonrpc":"2.0","id":"x","result":{}})"},
      {"null", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {"-7", R"({"jsonrpc":"2.0","id":-7,"result":{}})"},
      {"2.5", R"({"jsonrpc":"2.0","id":2.5,"result":{}})"},
      {R"({"b":[true],"a":"é\n"})", R"({"jsonrpc":"2.0","id":{"a":"é\n","b":[true]},"result":{}})"},
  };
  for (const auto& [id, expected] : cases) {
    SCOPED_TRACE(std::string(id));
    EXPECT_EQ(respond("ping", std::nullopt, parse_value(id)), expected);
  }
}

// How tools/call takes the tool name and its arguments from the params.
TEST_F(McpToolsTest, TakesNameAndArgumentsFromParams) {
  // What a call without a usable name gets. The name stays empty, so the message ends right after
  // the colon, and the code is -32603, the one used for a tool that fails at kLegacyVersion.
  const std::string unknown_empty =
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"Unknown tool: "}})";
  struct Case {
    std::optional<std::string_view> params;
    std::string expected;
  };
  // The rows share one vault and run in order. The first delete really removes seed-git-undo; the
  // two failing ones must leave seed-docker-kill in place, because the last row searches for it.
  // That row also shows that an unknown argument is ignored.
  const std::vector<Case> cases = {
      {std::nullopt, unknown_empty},
      {"null", unknown_empty},
      {R"(["vault_status"])", unknown_empty},
      {R"({"name":5})", unknown_empty},
      {R"({"arguments":{}})", unknown_empty},
      {R"({"name":"Vault_Status"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"Unknown tool: Vault_Status"}})"},
      {R"({"name":"delete_snippet","arguments":{"id":"seed-git-undo"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"Snippet 'seed-git-undo' deleted successfully.","type":"text"}]}})"},
      // Arguments that are not an object hold no argument at all.
      {R"({"name":"delete_snippet","arguments":"seed-docker-kill"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"Missing 'id'"}})"},
      {R"({"name":"delete_snippet"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"Missing 'id'"}})"},
      {R"({"name":"search_snippets","arguments":{"query":"docker","extra":[1]}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"Found 1 matching snippets:\n\n1. [BASH] Kill Port Conflicts & Free Socket (ID: seed-docker-kill)\n```bash\ntarnwick-container kill {{port}}\n```\nInstantly terminates rogue zombie processes locking dev ports (3000, 8080)\n\n","type":"text"}]}})"},
  };
  for (const Case& c : cases) {
    // value_or gives the row without params a readable name in the trace.
    SCOPED_TRACE(std::string(c.params.value_or("(absent)")));
    EXPECT_EQ(respond("tools/call", c.params), c.expected);
  }
}

TEST_F(McpToolsTest, SearchListsEntriesAndCountsTheirUses) {
  EXPECT_EQ(tool_text("search_snippets", R"({"query":"docker"})"),
            "Found 1 matching snippets:\n\n" + std::string(kDockerEntry));
  // The seed starts at 42 and was listed once. Only the tool call counts; usage_of adds nothing.
  EXPECT_EQ(usage_of("seed-docker-kill"), 43u);
  // The use is in the file, not only in memory.
  engine::SnippetEngine reloaded(dir_ / "vault.json");
  // A second engine on the same file sees only what was saved there, so a use kept in memory alone
  // would show 42 here.
  EXPECT_TRUE(reloaded.load().ok());
  EXPECT_EQ(reloaded.get("seed-docker-kill")->usage_count, 43u);
}

TEST_F(McpToolsTest, SearchWithNothingFoundCountsNothing) {
  // The message repeats the query as typed, with its spaces and capitals. In the last row "git"
  // and the tag "docker" each fit some seed but not the same one, so this checks that the query
  // and the filter have to hold together.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {R"({"query":"zzz"})", "No snippets found matching query 'zzz'"},
      {R"({"query":"  Zzz "})", "No snippets found matching query '  Zzz '"},
      {R"({"query":"","language":"cobol"})", "No snippets found matching query ''"},
      {R"({"query":"git","tag":"docker"})", "No snippets found matching query 'git'"},
  };
  for (const auto& [arguments, expected] : cases) {
    SCOPED_TRACE(std::string(arguments));
    EXPECT_EQ(tool_text("search_snippets", arguments), expected);
  }
  // Both still at their seed counts. Each of the two fitted one half of the last search, and
  // neither may have been counted.
  EXPECT_EQ(usage_of("seed-git-undo"), 55u);
  EXPECT_EQ(usage_of("seed-docker-kill"), 42u);
}

// Filters and the query are read only from string arguments; anything else is
// no filter and the empty query, which lists the vault most used first.
TEST_F(McpToolsTest, SearchReadsOnlyStringArguments) {
  // `header` is the first line of the answer and `ids` the snippets expected below it, in order.
  struct Case {
    std::string_view arguments;
    std::string_view header;
    std::vector<std::string_view> ids;
  };
  // "SQL" and "Docker" find the lower-case sql and docker, so the filters ignore case. In the
  // fourth row the query, language and tag are all of the wrong type, so all five seeds are found.
  const std::vector<Case> cases = {
      {R"({"query":"","language":"SQL"})", "Found 1 matching snippets:", {"seed-sql-upsert"}},
      {R"({"query":"","language":"bash"})",
       "Found 2 matching snippets:",
       {"seed-git-undo", "seed-docker-kill"}},
      {R"({"query":"","tag":"Docker"})", "Found 1 matching snippets:", {"seed-docker-kill"}},
      {R"({"query":7,"language":["sql"],"tag":null})",
       "Found 5 matching snippets:",
       {"seed-git-undo", "seed-docker-kill", "seed-sql-upsert", "seed-cors-headers",
        "seed-py-retry"}},
      {R"({"query":"kill port"})",
       "Found 2 matching snippets:",
       {"seed-docker-kill", "seed-py-retry"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.arguments));
    std::string text = tool_text("search_snippets", c.arguments);
    // The first line alone, without its line end, as the entries are checked one by one below.
    EXPECT_EQ(text.substr(0, text.find('\n')), c.header);
    std::size_t position = 0;
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
      std::string line_head = std::to_string(i + 1) + ". [";
      // Looks for the number at the start of a line. The blank line after the header makes this
      // work for the first entry too. Starting at `position` makes sure that the entries come in
      // the expected order.
      std::size_t at = text.find("\n" + line_head, position);
      // ASSERT and not EXPECT, because the substr below would throw on a position of npos.
      ASSERT_NE(at, std::string::npos) << "entry " << i + 1;
      std::size_t end = text.find('\n', at + 1);
      // The heading ends with the id, so comparing the end of the line checks the snippet without
      // repeating its title.
      EXPECT_TRUE(text.substr(at, end - at).ends_with("(ID: " + std::string(c.ids[i]) + ")"))
          << text.substr(at, end - at);
      // Goes on from the line end of this heading, which the next search may use as the "\n"
      // before its number.
      position = end;
    }
    // No entry may follow the expected ones: with two ids there must be no line that starts with
    // "3. [".
    EXPECT_EQ(text.find("\n" + std::to_string(c.ids.size() + 1) + ". ["), std::string::npos);
  }
}

TEST_F(McpToolsTest, SearchListsFiveOfSevenAndCountsOnlyThose) {
  // Two saved snippets join the five seeds and make seven, two more than the default limit of
  // five. They have never been used and so rank behind the seeds.
  std::string first = saved_id(tool_text("save_snippet", R"({"title":"a","code":"x"})"));
  std::string second = saved_id(tool_text("save_snippet", R"({"title":"b","code":"y"})"));
  std::string text = tool_text("search_snippets", "{}");
  // The header counts all seven matches although five entries follow.
  EXPECT_TRUE(text.starts_with("Found 7 matching snippets:\n\n1. [BASH] Undo Last Commit"));
  EXPECT_NE(text.find("\n5. [PYTHON] Exponential Backoff HTTP Request with Jitter"),
            std::string::npos);
  EXPECT_EQ(text.find("\n6. "), std::string::npos);
  // The text stops right after the fifth entry, with no line about the two that are left out.
  EXPECT_TRUE(
      text.ends_with("\n```\nZero-dependency pure standard-library exponential retry "
                     "loop\n\n"));
  // Each of the five listed seeds is one above its starting count, for example 55 to 56.
  EXPECT_EQ(usage_of("seed-git-undo"), 56u);
  EXPECT_EQ(usage_of("seed-docker-kill"), 43u);
  EXPECT_EQ(usage_of("seed-sql-upsert"), 32u);
  EXPECT_EQ(usage_of("seed-cors-headers"), 29u);
  EXPECT_EQ(usage_of("seed-py-retry"), 20u);
  // The two that matched but were not listed stay at 0.
  EXPECT_EQ(usage_of(first), 0u);
  EXPECT_EQ(usage_of(second), 0u);
}

TEST_F(McpToolsTest, SearchUpperCasesTheLanguageFully) {
  // ß has no single upper-case letter in the usual mapping and becomes SS, so the upper-cased
  // language is longer than the stored one.
  tool_text("save_snippet",
            R"({"title":"Größe","code":"ß","language":"Straße","description":"d"})");
  std::string text = tool_text("search_snippets", R"({"query":"größe"})");
  // Cut off before the id, which is new for each saved snippet and cannot be compared.
  EXPECT_EQ(text.substr(0, text.find("(ID: ")),
            "Found 1 matching snippets:\n\n1. [STRASSE] Größe ");
  // The fence shows the language as stored, in lower case and with its ß.
  EXPECT_TRUE(text.ends_with(")\n```straße\nß\n```\nd\n\n")) << text;
}

// Guards the engine's gate at the MCP door: a save with a text the vault's reader
// would refuse fail as tool errors that name the field, and the vault is not written.
TEST_F(McpToolsTest, ChangeTheVaultWouldRefuseIsAToolError) {
  // Read before the first attempt, so the comparison at the end covers both failed saves.
  const std::string before = testing::read_file(dir_ / "vault.json");
  // An ordinary string literal, because a raw one would pass \xE9 on as four characters and not as
  // one byte. The three letters c, a and f come first, so the bad byte is the fourth, counted from
  // 1.
  EXPECT_NE(tool_failure("save_snippet", "{\"title\":\"caf\xE9\",\"code\":\"x\"}")
                .find("the title is not valid UTF-8 (byte 4)"),
            std::string::npos);
  const std::string updated =
      tool_failure("save_snippet", "{\"title\":\"t\",\"code\":\"c\",\"tags\":[\"a\",\"\xFF\"]}");
  // Tags are counted from 1 as well: "a" is tag 1, and the bad byte is the first one of tag 2.
  EXPECT_NE(updated.find("the tag 2 is not valid UTF-8 (byte 1)"), std::string::npos) << updated;
  EXPECT_EQ(testing::read_file(dir_ / "vault.json"), before);
}

TEST_F(McpToolsTest, SaveReportsTheStoredSnippet) {
  struct Case {
    std::string_view arguments;
    std::string_view report_tail;  // After the id.
    std::string_view language;
    std::vector<std::string> tags;
    std::string_view description;
  };
  // The second row shows the language lower-cased and the tags 1 and null skipped. In the third
  // the language, description and tags have the wrong type and fall back to "text", an empty text
  // and no tags, while the placeholder in the code makes the snippet a template. In the last row
  // the empty language is kept: "text" stands in for a missing language, not for an empty one.
  const std::vector<Case> cases = {
      {R"({"title":"T","code":"ls"})",
       ", Title: 'T', Language: text, IsTemplate: false",
       "text",
       {},
       ""},
      {R"({"title":"T","code":"ls","language":"Bash","description":"d","tags":["a",1,"b",null]})",
       ", Title: 'T', Language: bash, IsTemplate: false",
       "bash",
       {"a", "b"},
       "d"},
      {R"({"title":"Port 'x'","code":"kill {{ port }}","language":5,"description":[],"tags":"a"})",
       ", Title: 'Port 'x'', Language: text, IsTemplate: true",
       "text",
       {},
       ""},
      {R"({"title":"","code":"","language":""})",
       ", Title: '', Language: , IsTemplate: false",
       "",
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.arguments));
    std::string text = tool_text("save_snippet", c.arguments);
    // Has to hold before saved_id looks for the id in the text, so the test stops here otherwise.
    ASSERT_TRUE(text.starts_with("Snippet saved successfully! ID: ")) << text;
    std::string id = saved_id(text);
    // The length of a UUID in text form: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(text, "Snippet saved successfully! ID: " + id + std::string(c.report_tail));
    // Checks the stored snippet too, since the report shows neither the tags nor the description.
    std::optional<engine::Snippet> stored = engine_->get(id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->language, c.language);
    EXPECT_EQ(stored->tags, c.tags);
    EXPECT_EQ(stored->description, c.description);
  }
}

TEST_F(McpToolsTest, GetFindsByIdOrTitleAndCountsOneUse) {
  // The first call still shows the seed's 55, as the text is the snippet from before its own use
  // was counted. The second shows 56, the use of the first, and leaves the count at 57.
  EXPECT_EQ(tool_text("get_snippet", R"({"id_or_title":"seed-git-undo"})"), kGitUndoPretty);
  std::string second = tool_text("get_snippet", R"({"id_or_title":"seed-git-undo"})");
  EXPECT_NE(second.find("\"usage_count\": 56,"), std::string::npos) << second;
  EXPECT_EQ(usage_of("seed-git-undo"), 57u);

  // The title matches in spite of its changed case. The delimiter json is needed because the
  // argument holds a parenthesis followed by a quote.
  std::string by_title = tool_text(
      "get_snippet", R"json({"id_or_title":"undo last COMMIT (keep changes staged)"})json");
  EXPECT_TRUE(by_title.starts_with("{\n  \"id\": \"seed-git-undo\",\n")) << by_title;
  // Getting by title counts for the snippet that was found, in the same way as getting by id.
  EXPECT_EQ(usage_of("seed-git-undo"), 58u);
}

TEST_F(McpToolsTest, GetFailures) {
  // The third row shows that ids, unlike titles, are compared with their case. The fourth title
  // differs in its last character alone.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"{}", "Missing 'id_or_title'"},
      {R"({"id_or_title":42})", "Missing 'id_or_title'"},
      {R"({"id_or_title":"SEED-GIT-UNDO"})", "Snippet 'SEED-GIT-UNDO' not found"},
      {R"({"id_or_title":"Undo Last Commit (Keep Changes Staged!"})",
       "Snippet 'Undo Last Commit (Keep Changes Staged!' not found"},
      // A title that only contains the text is no match.
      {R"({"id_or_title":"Undo Last Commit"})", "Snippet 'Undo Last Commit' not found"},
  };
  for (const auto& [arguments, expected] : cases) {
    SCOPED_TRACE(std::string(arguments));
    EXPECT_EQ(tool_failure("get_snippet", arguments), expected);
  }
  // None of the near misses counted as a use.
  EXPECT_EQ(usage_of("seed-git-undo"), 55u);
}

TEST_F(McpToolsTest, RenderTakesNonStringValuesAsCompactJson) {
  // One placeholder for each kind of JSON value, plus {{missing}}, which is given no value.
  std::string id = saved_id(tool_text(
      "save_snippet",
      R"({"title":"t","code":"{{s}}|{{n}}|{{f}}|{{neg}}|{{t}}|{{z}}|{{a}}|{{o}}|{{missing}}"})"));
  // The string goes in without quotes, the others as compact JSON, with the object's keys sorted.
  // {{missing}} stays in the text as written, and nothing is said about it, because call_tool runs
  // at kLegacyVersion.
  EXPECT_EQ(
      tool_text(
          "render_template",
          R"({"id":")" + id +
              R"(","variables":{"s":"x y","n":8080,"f":1.5,"neg":-3,"t":true,"z":null,"a":[1,"a"],"o":{"b":1,"a":2}}})"),
      R"(x y|8080|1.5|-3|true|null|[1,"a"]|{"a":2,"b":1}|{{missing}})");
  // A rendering with a placeholder left open still succeeds and counts as one use.
  EXPECT_EQ(usage_of(id), 1u);
  EXPECT_EQ(tool_text("render_template", R"({"id":"seed-docker-kill","variables":{"port":3000}})"),
            "tarnwick-container kill 3000");
  EXPECT_EQ(usage_of("seed-docker-kill"), 43u);
}

TEST_F(McpToolsTest, RenderFailures) {
  // The id is checked before the variables, so {} names the id. An array of pairs or a string does
  // not count as variables. The text of the last row has no quotes around the id, because it comes
  // from the engine's render and not from the tool.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"{}", "Missing 'id'"},
      {R"({"id":1,"variables":{}})", "Missing 'id'"},
      {R"({"id":"seed-docker-kill"})", "Missing 'variables'"},
      {R"({"id":"seed-docker-kill","variables":[["port","1"]]})", "Missing 'variables'"},
      {R"({"id":"seed-docker-kill","variables":"port=1"})", "Missing 'variables'"},
      {R"({"id":"nope","variables":{}})", "Snippet nope not found"},
  };
  for (const auto& [arguments, expected] : cases) {
    SCOPED_TRACE(std::string(arguments));
    EXPECT_EQ(tool_failure("render_template", arguments), expected);
  }
  // Still the seed count: the calls that named this snippet failed before it was rendered.
  EXPECT_EQ(usage_of("seed-docker-kill"), 42u);
}

TEST_F(McpToolsTest, DeleteRemovesOnceThenFails) {
  // The first call removes the snippet and the second finds nothing left to remove, which is a
  // failure and not a silent success.
  EXPECT_EQ(tool_text("delete_snippet", R"({"id":"seed-git-undo"})"),
            "Snippet 'seed-git-undo' deleted successfully.");
  EXPECT_EQ(tool_failure("delete_snippet", R"({"id":"seed-git-undo"})"),
            "Snippet 'seed-git-undo' not found.");
  EXPECT_EQ(tool_failure("delete_snippet", R"({"id":null})"), "Missing 'id'");
  EXPECT_FALSE(engine_->get("seed-git-undo").has_value());
  // One of five is gone, and the failed calls took no other with them.
  EXPECT_EQ(engine_->search("").size(), 4u);
}

TEST_F(McpToolsTest, StatusReportsTheSeedVault) {
  // The arguments are a JSON string here, which the tool does not look at. The languages add up to
  // the total: 2 + 1 + 1 + 1 = 5.
  EXPECT_EQ(tool_text("vault_status", R"("ignored")"),
            "{\n"
            "  \"cloud_egress\": \"0.00 Bytes (100% On-Device Private)\",\n"
            "  \"languages\": {\n"
            "    \"bash\": 2,\n"
            "    \"http\": 1,\n"
            "    \"python\": 1,\n"
            "    \"sql\": 1\n"
            "  },\n"
            "  \"latency\": \"< 0.4ms Sub-Millisecond Search\",\n"
            "  \"total_snippets\": 5\n"
            "}");
  // Reporting on the snippets is no use of them.
  EXPECT_EQ(usage_of("seed-git-undo"), 55u);
}

TEST_F(McpToolsTest, StatusOfAnEmptiedVault) {
  // Empties the vault through the engine itself, so the test does not depend on the delete tool.
  for (const engine::Snippet& snippet : engine::seed_snippets()) {
    ASSERT_TRUE(engine_->remove(snippet.id).ok());
  }
  // With no snippets the report keeps all its keys: `languages` is an empty object and the total
  // is 0.
  EXPECT_EQ(tool_text("vault_status", "{}"),
            "{\n"
            "  \"cloud_egress\": \"0.00 Bytes (100% On-Device Private)\",\n"
            "  \"languages\": {},\n"
            "  \"latency\": \"< 0.4ms Sub-Millisecond Search\",\n"
            "  \"total_snippets\": 0\n"
            "}");
}

// Languages read from a file keep their case and count apart, sorted by byte
// value.
TEST(McpVaultStatusTest, CountsLanguagesExactlyInByteOrder) {
  // Uses no fixture, because the vault file has to be written before an engine loads it.
  TempDir dir;
  std::vector<engine::Snippet> snippets = engine::seed_snippets();
  // Set on the snippets directly and not through a save, which would turn "Bash" into "bash".
  snippets[0].language = "bash";
  snippets[1].language = "Bash";
  snippets[2].language = "bash";
  snippets[3].language = "\xc3\xa9";  // "é" sorts after every ASCII name.
  snippets[4].language = "Zsh";
  testing::write_file(dir / "vault.json", engine::encode_vault(snippets));
  engine::SnippetEngine engine(dir / "vault.json");
  EXPECT_TRUE(engine.load().ok());
  // A default Value as arguments is enough, as the status reads none.
  Result<std::string> text = call_tool(engine, "vault_status", json::Value());
  ASSERT_TRUE(text.ok());
  // Upper-case ASCII letters come before lower-case ones in byte order, so Zsh stands before bash.
  // "Bash" and "bash" are separate keys with 1 and 2.
  EXPECT_EQ(text.value(),
            "{\n"
            "  \"cloud_egress\": \"0.00 Bytes (100% On-Device Private)\",\n"
            "  \"languages\": {\n"
            "    \"Bash\": 1,\n"
            "    \"Zsh\": 1,\n"
            "    \"bash\": 2,\n"
            "    \"\xc3\xa9\": 1\n"
            "  },\n"
            "  \"latency\": \"< 0.4ms Sub-Millisecond Search\",\n"
            "  \"total_snippets\": 5\n"
            "}");
}

// With the engine's lock damaged every tool answers with what the engine gives.
TEST_F(McpToolsTest, DamagedLock) {
  // From here on the engine's reads answer as if the vault were empty, and its changes fail with
  // an error.
  engine::damage_for_testing(*engine_);
  struct Case {
    std::string_view params;
    std::string_view expected;
  };
  // Saving and deleting pass the lock's error on. Getting and rendering say "not found", the
  // search finds nothing and the status counts 0. The search still succeeds, because with no
  // results it returns before it would record any use.
  const std::vector<Case> cases = {
      {R"({"name":"save_snippet","arguments":{"title":"t","code":"c"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"poisoned lock: another task failed inside"}})"},
      {R"({"name":"delete_snippet","arguments":{"id":"seed-git-undo"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"poisoned lock: another task failed inside"}})"},
      {R"({"name":"get_snippet","arguments":{"id_or_title":"seed-git-undo"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"Snippet 'seed-git-undo' not found"}})"},
      {R"({"name":"render_template","arguments":{"id":"seed-docker-kill","variables":{}}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"Snippet seed-docker-kill not found"}})"},
      {R"({"name":"search_snippets","arguments":{"query":"git"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"No snippets found matching query 'git'","type":"text"}]}})"},
      {R"({"name":"vault_status"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"{\n  \"cloud_egress\": \"0.00 Bytes (100% On-Device Private)\",\n  \"languages\": {},\n  \"latency\": \"< 0.4ms Sub-Millisecond Search\",\n  \"total_snippets\": 0\n}","type":"text"}]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.params));
    EXPECT_EQ(respond("tools/call", c.params), c.expected);
  }
}

TEST_F(McpToolsTest, SaveFailures) {
  // The title is checked before the code, so {} names the title. An empty title would pass; null,
  // an array or a missing one does not. The last row is an array of pairs, which holds no named
  // argument.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"{}", "Missing 'title'"},
      {R"({"code":"c"})", "Missing 'title'"},
      {R"({"title":["t"],"code":"c"})", "Missing 'title'"},
      {R"({"title":null,"code":"c"})", "Missing 'title'"},
      {R"({"title":"t"})", "Missing 'code'"},
      {R"({"title":"t","code":{"x":1}})", "Missing 'code'"},
      {R"([["title","t"],["code","c"]])", "Missing 'title'"},
  };
  for (const auto& [arguments, expected] : cases) {
    SCOPED_TRACE(std::string(arguments));
    EXPECT_EQ(tool_failure("save_snippet", arguments), expected);
  }
  // The five seeds are still all there is: no failed save left a snippet behind.
  EXPECT_EQ(engine_->search("").size(), 5u);
}

}  // namespace
}  // namespace tarnwick::mcp
