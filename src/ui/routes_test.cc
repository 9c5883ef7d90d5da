/*
 * Hands method, path and body straight to route_request and compares whole replies, with no socket
 * in between. Most tests run on a fixture that loads a new engine from its own temporary
 * directory, so each starts from the five seed snippets and may change them freely. Requests go
 * through a helper that turns a list reply into text; the engine is then asked directly for the
 * stored state, so the reply and its effect are checked apart. Table rows run in order against one
 * engine, so a later row sees what an earlier one stored.
 */
#include "ui/routes.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/platform.h"
#include "common/result.h"
#include "engine/engine_testing.h"
#include "engine/journal.h"
#include "engine/snippet.h"
#include "engine/snippet_engine.h"
#include "json/reader.h"
#include "support/temp_dir.h"

namespace tarnwick::ui {
namespace {

using engine::Snippet;

// The order follows the use counts, 55 for seed-git-undo before 42 for seed-docker-kill, so a test
// that adds uses or snippets may no longer match this list.
const std::vector<std::string> kSeedsMostUsedFirst = {
    "seed-git-undo", "seed-docker-kill", "seed-sql-upsert", "seed-cors-headers", "seed-py-retry"};

// The ids of a JSON array of snippets, in order.
std::vector<std::string> ids_of(const std::string& body) {
  // EXPECT and not ASSERT, here and in the other helpers that return a value: a fatal assertion
  // needs a function returning void.
  Result<json::Value> parsed = json::parse(body);
  EXPECT_TRUE(parsed.ok()) << body;
  std::vector<std::string> ids;
  // Stops before a failed result is read. Valid JSON that is not an array gives the same empty
  // list as "[]".
  if (!parsed.ok() || !parsed->is_array()) return ids;
  for (const json::Value& element : parsed->as_array()) {
    const std::string* id = element.find_string("id");
    // The placeholder keeps the element's position, so an element without an id shows up as a
    // mismatch there and not as a shorter list.
    ids.push_back(id != nullptr ? *id : "<no id>");
  }
  return ids;
}

// The reply with its body as one text, as the client receives it.
HudReply rendered(HudReply reply) {
  // The text must be made before the snippets are dropped, since a list reply has nothing in
  // `body` until then. With `snippets` reset, an expected reply can be written with its text
  // alone. The parameter is a copy, so the caller's reply stays as it was.
  reply.body = body_text(reply);
  reply.snippets.reset();
  return reply;
}

// GoogleTest builds a new fixture for each test, so deletes, uses and hand edits in one test never
// reach another.
class RoutesTest : public ::testing::Test {
 protected:
  RoutesTest() : engine_(std::make_shared<engine::SnippetEngine>(dir_ / "vault.json")) {
    // A fatal assertion cannot be used in a constructor. A failed load is reported here and the
    // test body still runs.
    EXPECT_TRUE(engine_->load().ok());
  }

  // A test that has to see `snippets` itself calls route_request directly, because this always
  // leaves it unset.
  HudReply route(std::string_view method, std::string_view path, std::string_view body = "") {
    return rendered(route_request(method, path, body, engine_));
  }

  std::vector<std::string> all_ids() { return ids_of(route("GET", "/api/snippets").body); }

  // Declared before engine_ because members are built in this order and destroyed in reverse: the
  // engine's constructor needs the directory's path, and the directory outlives the fixture's hold
  // on the engine.
  testing::TempDir dir_;
  engine::EngineHandle engine_;
};

// Guards the route order, exact against prefix paths and byte-exact methods: a
// wrong match either serves something for a target that must be a 404, or a
// text 404 where JSON is due.
TEST_F(RoutesTest, RoutesWithoutEffects) {
  // Equality covers each member of HudReply, so these expected replies also state that no snippets
  // and no extra header lines come along.
  const HudReply kTextNotFound{"404 Not Found", "text/plain", "Not Found"};
  const HudReply kPreflight{"200 OK", "text/plain", ""};
  const HudReply kPage{
      "200 OK", "text/html; charset=utf-8", std::string(kDashboardPage), std::nullopt, {}, true};
  // The JSON 404 means a route matched but its id is unknown; the text 404 means no route matched.
  // "DELETE /api/snippets/" is a delete of the empty id and gets JSON, while "DELETE
  // /api/snippets" gets text. "PUT /api/snippets/seed-git-undo/render" is an update of the id
  // "seed-git-undo/render", so it gets JSON too.
  const HudReply kNoSuchSnippet{"404 Not Found", "application/json",
                                R"({"error":"Snippet not found"})"};
  struct Case {
    std::string method, path;
    HudReply expected;
  };
  // clang-format off
  const Case cases[] = {
      {"OPTIONS", "/nothing-here", kPreflight},
      {"OPTIONS", "/api/snippets", kPreflight},
      {"OPTIONS", "", kPreflight},
      {"GET", "/", kPage},
      {"GET", "/index.html", kPage},
      {"GET", "/?x=1", kTextNotFound},
      {"GET", "/index.htm", kTextNotFound},
      {"GET", "//", kTextNotFound},
      {"get", "/", kTextNotFound},
      {"Get", "/api/snippets", kTextNotFound},
      {"options", "/", kTextNotFound},
      {"HEAD", "/", kTextNotFound},
      {"PUT", "/api/snippets", kTextNotFound},
      {"PATCH", "/api/snippets/seed-git-undo", kTextNotFound},
      {"GET", "/API/SNIPPETS", kTextNotFound},
      {"GET", "/api/snippets/", kTextNotFound},
      {"GET", "/api/snippets/seed-git-undo", kTextNotFound},
      {"GET", "/api/snippets?x=1", kTextNotFound},
      {"GET", "/api/searc", kTextNotFound},
      {"GET", "/api/webhook/save", kTextNotFound},
      {"POST", "/api/snippets/", kTextNotFound},
      {"POST", "/api/webhook/save/", kTextNotFound},
      {"POST", "/api/webhook", kTextNotFound},
      {"POST", "/api/search?q=x", kTextNotFound},
      {"DELETE", "/api/snippets", kTextNotFound},
      {"DELETE", "/api/snippet/seed-git-undo", kTextNotFound},
      {"delete", "/api/snippets/seed-git-undo", kTextNotFound},
      {"DELETE", "/api/snippets/", kNoSuchSnippet},
      {"DELETE", "/api/snippets/no-such-id", kNoSuchSnippet},
      {"PUT", "/api/snippets/", kNoSuchSnippet},
      {"PUT", "/api/snippets/no-such-id", kNoSuchSnippet},
      {"PUT", "/api/snippets/seed-git-undo/render", kNoSuchSnippet},
      {"PUT", "/api/snippets/SEED-GIT-UNDO", kNoSuchSnippet},
      {"put", "/api/snippets/seed-git-undo", kTextNotFound},
      {"POST", "/api/snippets/no-such-id/render", kNoSuchSnippet},
      {"POST", "/api/snippets//render", kNoSuchSnippet},
      {"POST", "/api/snippets/render", kTextNotFound},
      {"POST", "/api/snippets/seed-git-undo/render/", kTextNotFound},
      {"GET", "/api/snippets/seed-git-undo/render", kTextNotFound},
      {"GET", "/api/undo", kTextNotFound},
      {"POST", "/api/undo/", kTextNotFound},
      {"POST", "/api/history", kTextNotFound},
      {"GET", "/api/historyx", kTextNotFound},
      {"GET", "/api/history/", kTextNotFound},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The body is one the create route would accept, so a row wrongly sent there would store a
    // snippet and change the list compared after the loop.
    EXPECT_EQ(route(c.method, c.path, R"({"title":"must not be stored"})"), c.expected);
  }
  // Catches a row that gave the expected reply but still added or removed a snippet.
  EXPECT_EQ(all_ids(), kSeedsMostUsedFirst);
}

// Compares the start of the body as bytes, because a parsed comparison would not notice an added
// space or a moved key. The expected text runs on into the second element, so the separator
// between two elements is covered as well.
TEST_F(RoutesTest, ListIsTheCompactSeedArrayMostUsedFirst) {
  HudReply reply = route("GET", "/api/snippets");
  EXPECT_EQ(reply.status, "200 OK");
  EXPECT_EQ(reply.content_type, "application/json");
  EXPECT_EQ(ids_of(reply.body), kSeedsMostUsedFirst);
  // Exact bytes of one element: compact, the eleven keys in field order.
  EXPECT_TRUE(reply.body.starts_with(
      R"x([{"id":"seed-git-undo","title":"Undo Last Commit (Keep Changes Staged)",)x"
      R"x("code":"git reset --soft HEAD~1","language":"bash","tags":["git","undo","commit"],)x"
      R"x("description":"Safely uncommits the last git commit while keeping all edits staged )x"
      R"x(in workspace","is_template":false,"variables":[],"usage_count":55,)x"
      R"x("created_at":"2026-11-05T00:00:00Z","updated_at":"2026-11-05T00:00:00Z"},{"id":)x"))
      << reply.body;
}

// Uses route_request without the fixture's helper, which would already have turned the snippets
// into text.
TEST_F(RoutesTest, ListRoutesCarryTheSnippetsNotTheirText) {
  for (std::string_view path : {"/api/snippets", "/api/search?q=git"}) {
    SCOPED_TRACE(path);
    HudReply reply = route_request("GET", path, "", engine_);
    EXPECT_EQ(reply.body, "");
    ASSERT_TRUE(reply.snippets.has_value());
    EXPECT_EQ(body_text(reply), engine::to_compact_json(*reply.snippets));
  }
  // The full list is the engine's search for an empty query, with the same snippets in the same
  // order.
  EXPECT_EQ(route_request("GET", "/api/snippets", "", engine_).snippets, engine_->search(""));
}

// Guards the pieces of a body: put together they are exactly the text the
// whole reply would carry, and the length announced before the first byte, or
// after the first piece, is that text's length in bytes, escapes and
// multi-byte characters included.
TEST_F(RoutesTest, BodyWriterPiecesMakeTheWholeBody) {
  // The quote, tab, newline, \x01 and backslash take more bytes in JSON than in memory, and the
  // dash and accented letter take more than one byte each. A length counted in characters or from
  // the raw fields would therefore come out wrong.
  ASSERT_TRUE(
      engine_->add("quote \" tab \t \u2014", "line\nline\x01\\", "text", {"a\"b", "\u00e9"}, "d")
          .ok());
  const std::vector<Snippet> all = engine_->search("");
  // The new snippet has no uses and sorts behind the seeds, so this one-element list holds just
  // the snippet with the awkward characters.
  const std::vector<Snippet> one(all.end() - 1, all.end());
  // The two empty cases differ: a list without snippets still has the two bytes "[]" to hand out,
  // while an empty text has none, so its first append_piece already returns false.
  const HudReply replies[] = {
      {"200 OK", "application/json", "", all},
      {"200 OK", "application/json", "", one},
      {"200 OK", "application/json", "", std::vector<Snippet>{}},
      {"200 OK", "text/html; charset=utf-8", std::string(kDashboardPage)},
      {"404 Not Found", "text/plain", "Not Found"},
      {"200 OK", "text/plain", ""},
  };
  for (const HudReply& original : replies) {
    const std::string whole = body_text(original);
    // A size of 1 ends each call at the earliest point the writer allows. Pieces may be longer
    // than asked for, so the loop checks only that none is empty.
    for (std::size_t piece_bytes : {std::size_t{1}, std::size_t{300}, std::size_t{64 * 1024}}) {
      SCOPED_TRACE(whole.substr(0, 40) + " in pieces of " + std::to_string(piece_bytes));
      // BodyWriter takes the body out of the reply it is given, so each piece size needs its own
      // copy; otherwise the second round would start from an emptied reply.
      HudReply reply = original;
      BodyWriter writer(reply);
      EXPECT_EQ(reply.status, original.status);
      EXPECT_EQ(reply.content_type, original.content_type);
      EXPECT_EQ(writer.size(), whole.size());
      std::string joined, piece;
      bool first = true;
      while (writer.append_piece(piece, piece_bytes)) {
        EXPECT_FALSE(piece.empty());
        // From here the length is made up of bytes already handed out plus the rest still to
        // render. Counting only the rest would fall short by the first piece.
        if (first) {
          EXPECT_EQ(writer.size(), whole.size());
        }
        first = false;
        joined += piece;
        // append_piece adds to the text it is given. Without the clear, each round would join the
        // earlier pieces again, and the check for an empty piece would prove nothing.
        piece.clear();
      }
      EXPECT_EQ(joined, whole);
      EXPECT_EQ(writer.size(), whole.size());
      // The end is stable: a further call returns false again and adds nothing, not a second
      // closing bracket.
      EXPECT_FALSE(writer.append_piece(piece, piece_bytes));
      EXPECT_EQ(piece, "");
    }
  }
}

// Guards the query extraction and its decoding: each row differs from its
// neighbours only in how the query is written.
TEST_F(RoutesTest, SearchQueryComesFromTheTarget) {
  // A title with characters outside ASCII gives the percent-encoded rows something to find.
  ASSERT_TRUE(engine_->add("Café crème", "brew", "text", {}, "").ok());
  // The rows agree with taking the text after the first "q=" anywhere in the target, up to the
  // next "&". So "?xq=git" and even "/api/searchq=git" search for "git", and of "q=git&q=docker"
  // only "git" counts. With no "q=" the query is empty and everything is listed.
  struct Case {
    // Still encoded, as the client sends it. "+%20" decodes to two spaces and lists everything.
    // "kill+port" becomes two words, while "kill%2Bport" becomes "kill+port", which matches
    // nothing. "caf%C3" ends in U+FFFD and so does not find the title, whereas "git%" just loses
    // its stray "%".
    std::string path;
    std::vector<std::string> expected;
  };
  // The engine makes the sixth id when the snippet is added, so it is read back from the list,
  // where a snippet without uses stands last.
  const std::vector<std::string> everything = {
      "seed-git-undo",     "seed-docker-kill", "seed-sql-upsert",
      "seed-cors-headers", "seed-py-retry",    ids_of(route("GET", "/api/snippets").body).back()};
  // clang-format off
  const Case cases[] = {
      {"/api/search", everything},
      {"/api/search?q=", everything},
      {"/api/search?q=+%20", everything},
      {"/api/searchfoo", everything},
      {"/api/search?q=docker", {"seed-docker-kill"}},
      {"/api/search?q=DOCKER", {"seed-docker-kill"}},
      {"/api/search?q=kill+port", {"seed-docker-kill", "seed-py-retry"}},
      {"/api/search?q=kill%20port", {"seed-docker-kill", "seed-py-retry"}},
      {"/api/search?q=kill%2Bport", {}},
      {"/api/search?q=git&q=docker", {"seed-git-undo"}},
      {"/api/search?q=git&lang=sql", {"seed-git-undo"}},
      {"/api/search?tag=x&q=git", {"seed-git-undo"}},
      {"/api/search?xq=git", {"seed-git-undo"}},
      {"/api/searchq=git", {"seed-git-undo"}},
      {"/api/search?q=caf%C3%A9", {everything.back()}},
      {"/api/search?q=caf%c3%a9", {everything.back()}},
      {"/api/search?q=caf%C3", {}},
      {"/api/search?q=git%zz", {"seed-git-undo"}},
      {"/api/search?q=git%", {"seed-git-undo"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HudReply reply = route("GET", c.path);
    EXPECT_EQ(reply.status, "200 OK");
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(ids_of(reply.body), c.expected);
  }
  // Compared as text, because ids_of would also give an empty list for a JSON body that is not an
  // array.
  EXPECT_EQ(route("GET", "/api/search?q=nothing-matches").body, "[]");
}

// The closest matches the page shows under its no-match line: the forgiving search, at
// most three, counting no use.
TEST_F(RoutesTest, ClosestMatchesForgiveSlips) {
  // "dockr" lacks a letter, and "undo%20comit" below decodes to two words of which the second is
  // misspelt.
  EXPECT_EQ(ids_of(route("GET", "/api/closest?q=dockr").body),
            std::vector<std::string>{"seed-docker-kill"});
  EXPECT_EQ(ids_of(route("GET", "/api/closest?q=undo%20comit").body),
            std::vector<std::string>{"seed-git-undo"});
  EXPECT_EQ(route("GET", "/api/closest?q=zzqxv").body, "[]");
  // An empty query is no error and gives no empty list: of the five seeds, three come back.
  EXPECT_EQ(ids_of(route("GET", "/api/closest?q=").body).size(), 3u);
  // The seed's starting count, although the requests above returned this snippet.
  EXPECT_EQ(engine_->get("seed-docker-kill")->usage_count, 42u);
}

TEST_F(RoutesTest, BrowsingRecordsNoUse) {
  // The snippet checked below is in both replies, so the loop returns it six times. Had each
  // listing counted as a use, the count would be 61 and not 55.
  for (int i = 0; i < 3; ++i) {
    (void)route("GET", "/api/snippets");
    (void)route("GET", "/api/search?q=git");
  }
  std::optional<Snippet> git = engine_->get("seed-git-undo");
  ASSERT_TRUE(git.has_value());
  EXPECT_EQ(git->usage_count, 55u);
}

// Guards the decoding rules one by one: the plus sign, escapes read by a
// standard integer parser (with its optional "+"), what is dropped, and the
// final lossy UTF-8 step.
TEST(UrlDecodeTest, Table) {
  // An escape takes up to two characters whatever they are. In "%%41" the first "%" takes "%4",
  // which is no number and is dropped, leaving "1". In "%+41" it takes "+4", which reads as 4 and
  // gives the byte 0x04 followed by "1". In "%é1z" it takes "é1", two characters though three
  // bytes, leaving "z".
  struct Case {
    // Texts with control bytes are built with an explicit length; without it the text for "%00"
    // would end at its NUL and be empty. UTF-8 is judged after all escapes are decoded, so
    // "%C3%A9" joins into one letter, while the cut-off "%E2%80" becomes a single U+FFFD.
    std::string text, expected;
  };
  // clang-format off
  const Case cases[] = {
      {"", ""},
      {"docker", "docker"},
      {"docker+kill", "docker kill"},
      {"docker%20kill", "docker kill"},
      {"a%2Bb", "a+b"},
      {"+%2B+", " + "},
      {"abc%4", std::string("abc\x04", 4)},
      {"%4", std::string("\x04", 1)},
      {"%00", std::string("\0", 1)},
      {"a%zzb", "ab"},
      {"a%4gb", "ab"},
      {"a%g4b", "ab"},
      {"abc%", "abc"},
      {"%", ""},
      {"%%41", "1"},
      {"%+41", std::string("\x04", 1) + "1"},
      {"%+", ""},
      {"%+z", ""},
      {"%-1x", "x"},
      {"%é1z", "z"},
      {"é+%", "é "},
      {"%C3%A9", "é"},
      {"%c3%a9", "é"},
      {"%C3", "\xEF\xBF\xBD"},
      {"%C3x", "\xEF\xBF\xBDx"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%E2%80%94", "\xE2\x80\x94"},
      {"%E2%80", "\xEF\xBF\xBD"},
      {"a%3Db%26c", "a=b&c"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(url_decode(c.text), c.expected);
  }
}

// The five parts of a snippet that a client may set. The id, count, times, template flag and
// variables are left out because the engine sets them. Table rows fill this by position, so the
// order of the members matters.
struct Fields {
  std::string title, code, language;
  std::vector<std::string> tags;
  std::string description;
};

// Non-fatal checks, so one run reports each field that differs. The caller's SCOPED_TRACE tells
// which row it was.
void expect_fields(const Snippet& snippet, const Fields& expected) {
  EXPECT_EQ(snippet.title, expected.title);
  EXPECT_EQ(snippet.code, expected.code);
  EXPECT_EQ(snippet.language, expected.language);
  EXPECT_EQ(snippet.tags, expected.tags);
  EXPECT_EQ(snippet.description, expected.description);
}

// Guards the body reading of the create route: every unreadable or mistyped
// body must fall back to the defaults field by field, and the stored snippet
// must be the one returned.
TEST_F(RoutesTest, CreateReadsTheBodyWithDefaults) {
  const Fields kDefaults{"Untitled Snippet", "", "text", {}, ""};
  // Text after the JSON value spoils the whole body: with `{"title":"T"} x` even the title falls
  // back. A default replaces only a missing or mistyped field, so an empty title or language stays
  // empty. Tags that are not strings are skipped one by one, the last of two equal keys wins, and
  // "PyThOn" is stored as "python".
  struct Case {
    std::string body;
    Fields expected;
  };
  // clang-format off
  const Case cases[] = {
      {"", kDefaults},
      {"not json", kDefaults},
      {"[1,2]", kDefaults},
      {"\"title\"", kDefaults},
      {"null", kDefaults},
      {"{", kDefaults},
      {R"({"title":"T"} x)", kDefaults},
      {R"({"title":"T"}{})", kDefaults},
      {"{}", kDefaults},
      {" \t{\"title\":\"T\"}\r\n ", {"T", "", "text", {}, ""}},
      {R"({"title":"T","code":"c","language":null,"tags":[null]})", {"T", "c", "text", {}, ""}},
      {R"({"title":""})", {"", "", "text", {}, ""}},
      {R"({"title":"T","language":""})", {"T", "", "", {}, ""}},
      {R"({"tags":["a",1,"b",null,["c"],{"d":"e"},true]})", {"Untitled Snippet", "", "text", {"a", "b"}, ""}},
      {R"({"tags":"a"})", kDefaults},
      {R"({"tags":{"0":"a"}})", kDefaults},
      {R"({"title":5,"code":["x"],"language":{},"description":false})", kDefaults},
      {R"({"title":"A","title":"B"})", {"B", "", "text", {}, ""}},
      {R"({"language":"PyThOn","description":"d"})", {"Untitled Snippet", "", "python", {}, "d"}},
      {R"({"title":"<b>x</b>","code":"line1\nline2\u2014","tags":["t"]})",
       {"<b>x</b>", "line1\nline2\u2014", "text", {"t"}, ""}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Each row adds one more snippet to the same engine. The stored one is found through the id in
    // the reply, so earlier rows do not disturb it.
    HudReply reply = route("POST", "/api/snippets", c.body);
    ASSERT_EQ(reply.status, "200 OK");
    EXPECT_EQ(reply.content_type, "application/json");
    Result<json::Value> parsed = json::parse(reply.body);
    ASSERT_TRUE(parsed.ok() && parsed->is_object()) << reply.body;
    const std::string* id = parsed->find_string("id");
    ASSERT_NE(id, nullptr);
    std::optional<Snippet> stored = engine_->get(*id);
    ASSERT_TRUE(stored.has_value());
    expect_fields(*stored, c.expected);
    // Equal texts tie the reply to the stored snippet in the engine-made members too, such as its
    // id and times, which the table cannot predict.
    EXPECT_EQ(reply.body, engine::to_compact_json(*stored));
  }
}

TEST_F(RoutesTest, CreateIgnoresEngineOwnedMembers) {
  // The sent flag and variables contradict the code, which contains {{port}}. They can come out as
  // true and "port" only if they are worked out from the code and the sent values are ignored.
  HudReply reply =
      route("POST", "/api/snippets",
            R"({"id":"mine","code":"kill {{port}}","is_template":false,"variables":["x"],)"
            R"("usage_count":9,"created_at":"then","updated_at":"then"})");
  ASSERT_EQ(reply.status, "200 OK");
  Result<json::Value> parsed = json::parse(reply.body);
  ASSERT_TRUE(parsed.ok());
  // Must hold before the pointer is dereferenced in the lines below.
  ASSERT_NE(parsed->find_string("id"), nullptr);
  EXPECT_NE(*parsed->find_string("id"), "mine");
  EXPECT_FALSE(engine_->get("mine").has_value());
  std::optional<Snippet> stored = engine_->get(*parsed->find_string("id"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->is_template);
  EXPECT_EQ(stored->variables, std::vector<std::string>{"port"});
  EXPECT_EQ(stored->usage_count, 0u);
  EXPECT_NE(stored->created_at, "then");
}

// Guards the webhook's own defaults and its two fixed fields, and the receipt's
// key order.
TEST_F(RoutesTest, WebhookCapture) {
  // Title, code and language come from the body, each with a default; here a missing language
  // means "bash", not "text". The last row sends its own tags and description and both are
  // dropped, while its "SQL" is stored as "sql" and its null code as an empty text.
  struct Case {
    std::string body;
    Fields expected;
  };
  // clang-format off
  const Case cases[] = {
      {R"({"code":"echo hi"})",
       {"Webhook Snippet", "echo hi", "bash", {"webhook"}, "Captured from webhook"}},
      {"", {"Webhook Snippet", "", "bash", {"webhook"}, "Captured from webhook"}},
      {"[]", {"Webhook Snippet", "", "bash", {"webhook"}, "Captured from webhook"}},
      {R"({"title":"T","language":"SQL","tags":["x"],"description":"mine","code":null})",
       {"T", "", "sql", {"webhook"}, "Captured from webhook"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HudReply reply = route("POST", "/api/webhook/save", c.body);
    ASSERT_EQ(reply.status, "200 OK");
    EXPECT_EQ(reply.content_type, "application/json");
    Result<json::Value> parsed = json::parse(reply.body);
    ASSERT_TRUE(parsed.ok()) << reply.body;
    const std::string* id = parsed->find_string("id");
    ASSERT_NE(id, nullptr);
    // The receipt is not the snippet. Only its id varies, so the id is read first and set into the
    // expected text.
    EXPECT_EQ(reply.body, R"({"id":")" + *id + R"(","webhook_status":"saved"})");
    std::optional<Snippet> stored = engine_->get(*id);
    ASSERT_TRUE(stored.has_value());
    expect_fields(*stored, c.expected);
  }
}

// Guards the verbatim id: no decoding, no trimming, the query string stays part
// of it.
TEST_F(RoutesTest, DeleteTakesTheIdVerbatim) {
  const HudReply kNoSuchSnippet{"404 Not Found", "application/json",
                                R"({"error":"Snippet not found"})"};
  // Each path would reach the seed if the id were tidied in one way: cutting the query, decoding
  // %2D or %20, trimming the space, ignoring case, or merging slashes. With the double slash the
  // id is "/seed-git-undo".
  for (std::string path : {"/api/snippets/seed-git-undo?x=1", "/api/snippets/seed%2Dgit-undo",
                           "/api/snippets/seed-git-undo ", "/api/snippets/%20seed-git-undo",
                           "/api/snippets/SEED-GIT-UNDO", "/api/snippets//seed-git-undo"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(route("DELETE", path), kNoSuchSnippet);
  }
  // None of the six near misses may have removed anything before the real delete is tried.
  EXPECT_EQ(all_ids(), kSeedsMostUsedFirst);

  const HudReply kRemoved{"200 OK", "application/json", R"({"success":true})"};
  EXPECT_EQ(route("DELETE", "/api/snippets/seed-git-undo"), kRemoved);
  // A repeated delete is not a second success: the id is gone, so the reply is the same 404 as for
  // an id that never existed.
  EXPECT_EQ(route("DELETE", "/api/snippets/seed-git-undo"), kNoSuchSnippet);
  EXPECT_EQ(all_ids(), (std::vector<std::string>{"seed-docker-kill", "seed-sql-upsert",
                                                 "seed-cors-headers", "seed-py-retry"}));
}

// Guards the status of a failed mutation by the kind of its failure alone: a
// refused change is the request's fault, one that may pass asks the client to
// come back, the others (a damaged engine among them) are the server's fault.
TEST(MutationFailureTest, StatusByKind) {
  // The message plays no part in the status: a full disk sounds like something that may pass, but
  // with the kind kSystem it gives a 500. The last row has quotes and a newline in its message,
  // which must arrive escaped for the reply to stay valid JSON.
  struct Case {
    Error error;
    HudReply expected;
  };
  // clang-format off
  const Case cases[] = {
      {{"could not lock the vault: vault.json.lock: vault is locked by another process", ErrorKind::kExhausted},
       {"503 Service Unavailable", "application/json",
        R"({"error":"could not lock the vault: vault.json.lock: vault is locked by another process"})"}},
      {{"could not save the vault: vault.json: No space left on device", ErrorKind::kSystem},
       {"500 Internal Server Error", "application/json",
        R"({"error":"could not save the vault: vault.json: No space left on device"})"}},
      {{std::string(engine::kPoisonedLock), ErrorKind::kDamaged},
       {"500 Internal Server Error", "application/json",
        R"({"error":"poisoned lock: another task failed inside"})"}},
      {{"title must not be empty", ErrorKind::kInvalid},
       {"400 Bad Request", "application/json", R"({"error":"title must not be empty"})"}},
      {{"\"quoted\"\n", ErrorKind::kExhausted},
       {"503 Service Unavailable", "application/json", R"({"error":"\"quoted\"\n"})"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.message);
    EXPECT_EQ(mutation_failure_reply(c.error), c.expected);
  }
}

// Guards that the mutation routes answer an engine failure with its own text
// and kind: here the data directory is gone, replaced by a file, so no lock
// file can be opened.
TEST(MutationFailureTest, SystemFailureOfEveryMutationRoute) {
  testing::TempDir dir;
  // The vault sits in a subdirectory so that this directory can be taken away while the TempDir
  // around it stays.
  auto engine = std::make_shared<engine::SnippetEngine>(dir / "data" / "vault.json");
  ASSERT_TRUE(platform::create_directories(dir / "data").ok());
  ASSERT_TRUE(engine->load().ok());
  // Only after the load, so the engine is up and each failure below comes from the operation
  // itself.
  std::filesystem::remove_all(dir / "data");
  // While a file has this name, no path below it can be opened and the directory cannot be created
  // again.
  std::ofstream(dir / "data") << "not a directory";

  // Each operation is first run on the engine itself, and its error gives the expected reply. The
  // test thus shows that a route passes the engine's message on unchanged, without fixing the
  // operating system's wording.
  Result<Snippet> added = engine->add("T", "", "text", {}, "");
  ASSERT_FALSE(added.ok());
  ASSERT_EQ(added.error().kind, ErrorKind::kSystem) << added.error().message;
  const HudReply kAddFailed = mutation_failure_reply(added.error());
  // Pins the status once as a literal; the comparisons below would also hold if both sides had the
  // same wrong one.
  EXPECT_EQ(kAddFailed.status, "500 Internal Server Error");
  EXPECT_EQ(route_request("POST", "/api/snippets", R"({"title":"T"})", engine), kAddFailed);
  // The webhook stores through the same kind of add, so it must give the same reply although its
  // body names no title.
  EXPECT_EQ(route_request("POST", "/api/webhook/save", "{}", engine), kAddFailed);

  Result<bool> removed = engine->remove("seed-git-undo");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(route_request("DELETE", "/api/snippets/seed-git-undo", "", engine),
            mutation_failure_reply(removed.error()));

  // The variable `engine` does not hide the namespace here: a name before "::" is looked up only
  // among namespaces, types and templates.
  engine::SnippetChanges title;
  title.title = "T";
  Result<Snippet> updated = engine->update("seed-git-undo", title);
  ASSERT_FALSE(updated.ok());
  EXPECT_EQ(route_request("PUT", "/api/snippets/seed-git-undo", R"({"title":"T"})", engine),
            mutation_failure_reply(updated.error()));
  // Rendering belongs with the mutations because it records a use, so it too fails when the vault
  // cannot be locked.
  Result<std::string> rendered = engine->render("seed-git-undo", {});
  ASSERT_FALSE(rendered.ok());
  EXPECT_EQ(route_request("POST", "/api/snippets/seed-git-undo/render", "{}", engine),
            mutation_failure_reply(rendered.error()));
  Result<std::vector<engine::JournalEntry>> undone = engine->undo();
  ASSERT_FALSE(undone.ok());
  EXPECT_EQ(route_request("POST", "/api/undo", "", engine), mutation_failure_reply(undone.error()));
  // Asks for 20 entries, the number the route uses when the target gives no limit.
  Result<std::vector<engine::JournalEntry>> history = engine->history(std::nullopt, 20);
  ASSERT_FALSE(history.ok());
  EXPECT_EQ(route_request("GET", "/api/history", "", engine),
            mutation_failure_reply(history.error()));
  EXPECT_EQ(mutation_failure_reply(history.error()).status, "500 Internal Server Error");
}

// Guards the strict body of an update: each field by its own type, and no row that
// is refused may change the snippet.
TEST_F(RoutesTest, UpdateChangesTheGivenFieldsOnly) {
  const Snippet original = *engine_->get("seed-docker-kill");
  // Unlike create, an update refuses a mistyped field and does not replace it with a default: a
  // null code is a 400 here. In that row the title is valid, yet it must not be stored, so nothing
  // may be applied until all fields have been checked.
  struct Case {
    std::string body;
    std::string status;
    std::string error;  // The refusal's text; empty for a 200.
    Fields expected;    // The snippet afterwards.
  };
  // The refused rows stand before the first row that changes something, so they can all expect
  // these values. Later rows build on each other: the title set by one is still expected in the
  // next two.
  const Fields kOriginal{original.title, original.code, original.language, original.tags,
                         original.description};
  // clang-format off
  const Case cases[] = {
      {"", "400 Bad Request", "The body is not JSON: EOF while parsing a value at line 1 column 0", kOriginal},
      {"not json", "400 Bad Request", "The body is not JSON: expected ident at line 1 column 2", kOriginal},
      {"[]", "400 Bad Request", "The body must be a JSON object", kOriginal},
      {"null", "400 Bad Request", "The body must be a JSON object", kOriginal},
      {R"({"title":5})", "400 Bad Request", "title must be a string", kOriginal},
      {R"({"title":"T","code":null})", "400 Bad Request", "code must be a string", kOriginal},
      {R"({"language":["sql"]})", "400 Bad Request", "language must be a string", kOriginal},
      {R"({"description":false})", "400 Bad Request", "description must be a string", kOriginal},
      {R"({"tags":"a,b"})", "400 Bad Request", "tags must be an array of strings", kOriginal},
      {R"({"tags":["a",1]})", "400 Bad Request", "tags must be an array of strings", kOriginal},
      {"{}", "200 OK", "", kOriginal},
      {R"({"id":"mine","usage_count":0,"is_template":false,"other":1})", "200 OK", "", kOriginal},
      {R"({"title":"<b>Free</b> a port"})", "200 OK", "",
       {"<b>Free</b> a port", original.code, original.language, original.tags, original.description}},
      {R"({"code":"kill\t-9 {{pid}}\nwait","language":"ZSH","tags":["a","b"],"description":""})", "200 OK", "",
       {"<b>Free</b> a port", "kill\t-9 {{pid}}\nwait", "zsh", {"a", "b"}, ""}},
      {R"({"tags":[]})", "200 OK", "",
       {"<b>Free</b> a port", "kill\t-9 {{pid}}\nwait", "zsh", {}, ""}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Snippet before = *engine_->get("seed-docker-kill");
    HudReply reply = route("PUT", "/api/snippets/seed-docker-kill", c.body);
    const Snippet after = *engine_->get("seed-docker-kill");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.content_type, "application/json");
    expect_fields(after, c.expected);
    // One row sends an id and a use count of 0 and still gets a 200: members outside the five
    // fields are passed over, not refused, and must leave these three values alone.
    EXPECT_EQ(after.id, original.id);
    EXPECT_EQ(after.usage_count, original.usage_count);
    EXPECT_EQ(after.created_at, original.created_at);
    if (c.error.empty()) {
      EXPECT_EQ(reply.body, engine::to_compact_json(after));
    } else {
      // The text is set in without escaping, so a new row's error must not contain quotes,
      // backslashes or control characters.
      EXPECT_EQ(reply.body, R"({"error":")" + c.error + R"("})");
      // Compares with the snippet as it was just before this row, and the whole of it, not only
      // the five fields.
      EXPECT_EQ(after, before);
    }
  }
  // The template flag and the variables follow the new code with its {{pid}}. The last row changed
  // only the tags and must have left them in place.
  std::optional<Snippet> updated = engine_->get("seed-docker-kill");
  EXPECT_TRUE(updated->is_template);
  EXPECT_EQ(updated->variables, std::vector<std::string>{"pid"});
  // A bad body is refused before the id is looked up.
  EXPECT_EQ(route("PUT", "/api/snippets/no-such-id", "[]").status, "400 Bad Request");
}

// Guards the engine's gate at the HUD's door: a change whose texts the vault's reader would
// refuse (bytes that are not UTF-8, as a client below the HTTP layer could hand them in) is
// a 400 that names the field, and the vault is not written.
TEST_F(RoutesTest, ChangeTheVaultWouldRefuseIsABadRequest) {
  const std::string before = testing::read_file(dir_ / "vault.json");
  // \xE9 is a lone byte that starts a longer UTF-8 sequence but has nothing after it. Positions
  // count from 1 within the field: "caf" is bytes 1 to 3, so the error names byte 4. In the create
  // below, the first byte is already bad, hence byte 1.
  const HudReply put = route("PUT", "/api/snippets/seed-git-undo", "{\"title\":\"caf\xE9\"}");
  EXPECT_EQ(put.status, "400 Bad Request");
  EXPECT_NE(put.body.find("the title is not valid UTF-8 (byte 4)"), std::string::npos) << put.body;
  const HudReply post = route("POST", "/api/snippets", "{\"title\":\"x\",\"code\":\"\xFF\"}");
  EXPECT_EQ(post.status, "400 Bad Request");
  EXPECT_NE(post.body.find("the code is not valid UTF-8 (byte 1)"), std::string::npos) << post.body;
  // The file must be the same byte for byte, so neither request may have rewritten it, not even
  // with equal content.
  EXPECT_EQ(testing::read_file(dir_ / "vault.json"), before);
  EXPECT_EQ(all_ids().size(), 5u);
}

// Guards the render reply: the text as the engine renders it, the names left
// without a value, one use per rendering, and no use for a refused request.
TEST_F(RoutesTest, RenderFillsTheValuesAndCountsAUse) {
  engine::SnippetChanges template_code;
  // Here {{a}} occurs twice and must be filled in both places. The variable in {{ c }} is named
  // "c", but its spaces keep it from matching {{c}}.
  template_code.code = "{{a}}-{{b}}-{{ c }}-{{a}}";
  ASSERT_TRUE(engine_->update("seed-py-retry", template_code).ok());
  // In the second row b's value is the text "{{a}}". It replaces {{b}} and is itself left
  // unfilled, and "a" is named once although it now stands three times. A value that no
  // placeholder uses is ignored, a missing "variables" counts as empty, and rendering a snippet
  // without placeholders still counts as a use.
  struct Case {
    std::string id, body, status, reply;
    int uses;  // The uses it adds.
  };
  // clang-format off
  const Case cases[] = {
      {"seed-py-retry", R"({"variables":{"a":"1","b":"<b>"}})", "200 OK",
       R"({"text":"1-<b>-{{ c }}-1","unfilled":["c"]})", 1},
      {"seed-py-retry", R"({"variables":{"c":"x","b":"{{a}}"}})", "200 OK",
       // "{{ c }}" is left (rendering matches exactly), and so named.
       R"({"text":"{{a}}-{{a}}-{{ c }}-{{a}}","unfilled":["a","c"]})", 1},
      {"seed-py-retry", R"({})", "200 OK",
       R"({"text":"{{a}}-{{b}}-{{ c }}-{{a}}","unfilled":["a","b","c"]})", 1},
      {"seed-git-undo", R"({"variables":{"x":"y"}})", "200 OK",
       R"({"text":"git reset --soft HEAD~1","unfilled":[]})", 1},
      {"seed-py-retry", "", "400 Bad Request",
       R"({"error":"The body is not JSON: EOF while parsing a value at line 1 column 0"})", 0},
      {"seed-py-retry", R"(["a"])", "400 Bad Request", R"({"error":"The body must be a JSON object"})", 0},
      {"seed-py-retry", R"({"variables":["a"]})", "400 Bad Request",
       R"({"error":"variables must be an object of strings"})", 0},
      {"seed-py-retry", R"({"variables":{"a":"1","b":2}})", "400 Bad Request",
       R"({"error":"variables.b must be a string"})", 0},
      {"no-such-id", R"({"variables":{}})", "404 Not Found", R"({"error":"Snippet not found"})", 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.body);
    // Read anew for each row, because the accepted rows raise the same snippet's count one after
    // another.
    std::optional<Snippet> before = engine_->get(c.id);
    EXPECT_EQ(route("POST", "/api/snippets/" + c.id + "/render", c.body),
              (HudReply{c.status, "application/json", c.reply}));
    // The unknown id has no snippet whose count could be compared.
    if (before) {
      EXPECT_EQ(engine_->get(c.id)->usage_count, before->usage_count + c.uses);
    }
  }
}

// The entries of a JSON array reply as the console's `history --json` writes them.
std::string history_json(engine::SnippetEngine& engine, std::size_t limit) {
  Result<std::vector<engine::JournalEntry>> entries = engine.history(std::nullopt, limit);
  EXPECT_TRUE(entries.ok());
  std::string text = "[";
  for (std::size_t i = 0; i < entries->size(); ++i) {
    std::string line = engine::encode_journal_line((*entries)[i]);
    // Drops the line end that belongs to the journal's file form; left in, it would stand inside
    // the array after each entry.
    line.pop_back();
    // The parentheses are needed: without them the "+" would belong to the empty text alone, and
    // each entry after the first would be just a comma.
    text += (i > 0 ? "," : "") + line;
  }
  return text + "]";
}

// Guards the history's limit parameter and the form of its entries, and that
// changes made here are journaled as the HUD's.
TEST_F(RoutesTest, HistoryListsTheNewestChangesAsTheHud) {
  engine_->set_change_source(engine::ChangeSource::kHud);
  // Loading the seeds leaves no entry, so the history holds only the changes made below.
  EXPECT_EQ(route("GET", "/api/history"), (HudReply{"200 OK", "application/json", "[]"}));
  // 22 updates and the delete below make 23 entries, more than the default of 20, so a missing
  // limit and a large one give different replies.
  for (int i = 0; i < 22; ++i) {
    ASSERT_EQ(route("PUT", "/api/snippets/seed-git-undo",
                    R"({"title":"title )" + std::to_string(i) + R"("})")
                  .status,
              "200 OK");
  }
  ASSERT_EQ(route("DELETE", "/api/snippets/seed-sql-upsert").status, "200 OK");
  const std::string kLimitRefused = R"({"error":"limit must be a whole number from 1 to 10000"})";
  // Of two limits the first counts, so "limit=3&limit=5" gives 3. Digits are read as decimal, so
  // "010" is 10. The value is not decoded: "%32" would be "2" but is refused. A number too large
  // for 64 bits is refused and does not wrap into the range. The expected bodies are computed
  // while the table is built, so it must come after the changes above.
  struct Case {
    std::string path, status, body;
  };
  // clang-format off
  const Case cases[] = {
      {"/api/history", "200 OK", history_json(*engine_, 20)},
      {"/api/history?limit=1", "200 OK", history_json(*engine_, 1)},
      {"/api/history?x=1&limit=3&limit=5", "200 OK", history_json(*engine_, 3)},
      {"/api/history?limit=10000", "200 OK", history_json(*engine_, 10000)},
      {"/api/history?limit=010", "200 OK", history_json(*engine_, 10)},
      {"/api/history?", "200 OK", history_json(*engine_, 20)},
      {"/api/history?limit=0", "400 Bad Request", kLimitRefused},
      {"/api/history?limit=10001", "400 Bad Request", kLimitRefused},
      {"/api/history?limit=99999999999999999999", "400 Bad Request", kLimitRefused},
      {"/api/history?limit=", "400 Bad Request", kLimitRefused},
      {"/api/history?limit=-1", "400 Bad Request", kLimitRefused},
      {"/api/history?limit=2x", "400 Bad Request", kLimitRefused},
      {"/api/history?limit=%32", "400 Bad Request", kLimitRefused},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(route("GET", c.path), (HudReply{c.status, "application/json", c.body}));
  }
  Result<json::Value> all = json::parse(route("GET", "/api/history?limit=100").body);
  ASSERT_TRUE(all.ok() && all->is_array());
  // Also makes front() below valid.
  ASSERT_EQ(all->as_array().size(), 23u);
  const json::Value& newest = all->as_array().front();
  EXPECT_EQ(*newest.find_string("op"), "delete");
  EXPECT_EQ(*newest.find_string("id"), "seed-sql-upsert");
  for (const json::Value& entry : all->as_array()) EXPECT_EQ(*entry.find_string("source"), "hud");
}

// Guards undo through the HUD: what it took back is the reply, the snippet comes
// back whole (id, count), and each refusal is a 409 that changes nothing.
TEST_F(RoutesTest, UndoTakesBackTheNewestChange) {
  // Set before any change, so that the entries this test undoes are marked as the HUD's.
  engine_->set_change_source(engine::ChangeSource::kHud);
  const HudReply kNothing{"409 Conflict", "application/json", R"({"error":"Nothing to undo"})"};
  EXPECT_EQ(route("POST", "/api/undo"), kNothing);

  // A copy from before the delete, to compare with what the undo brings back.
  const Snippet docker = *engine_->get("seed-docker-kill");
  ASSERT_EQ(route("DELETE", "/api/snippets/seed-docker-kill").status, "200 OK");
  // Read before the undo, while the delete is certain to be the newest entry. This same entry is
  // what the undo has to report.
  Result<std::vector<engine::JournalEntry>> deleted = engine_->history(std::nullopt, 1);
  ASSERT_TRUE(deleted.ok());
  // The body is not JSON and the request still succeeds, since this route needs nothing from it.
  HudReply undone = route("POST", "/api/undo", "ignored");
  EXPECT_EQ(undone.status, "200 OK");
  std::string expected = engine::encode_journal_line(deleted->front());
  expected.pop_back();
  EXPECT_EQ(undone.body, expected);
  EXPECT_EQ(engine_->get("seed-docker-kill"), docker);
  // The undo does not count as a change to take back, so a second one finds nothing and the
  // snippet stays restored.
  EXPECT_EQ(route("POST", "/api/undo"), kNothing);

  // A change the journal does not know (the vault edited by hand) refuses the undo.
  ASSERT_EQ(route("PUT", "/api/snippets/seed-git-undo", R"({"title":"Journaled"})").status,
            "200 OK");
  const std::filesystem::path vault = dir_ / "vault.json";
  Result<std::string> text = platform::read_file(vault);
  ASSERT_TRUE(text.ok());
  std::string edited = *text;
  // 11 is the length of "Journaled" with its two quotes, so exactly that JSON string is replaced
  // and the file stays valid.
  edited.replace(edited.find("\"Journaled\""), 11, "\"By hand, longer\"");
  // The temporary stream is closed at the end of this statement, so the edit is in the file before
  // the next request. Binary mode keeps the line ends as they were read.
  std::ofstream(vault, std::ios::binary | std::ios::trunc) << edited;
  // The message names the title the journal recorded, 'Journaled', and not the one now in the
  // file.
  EXPECT_EQ(route("POST", "/api/undo"),
            (HudReply{"409 Conflict", "application/json",
                      R"({"error":"cannot undo the update of 'Journaled' (ID: seed-git-undo): )"
                      R"(the snippet was changed since"})"}));
  // The refused undo kept the hand edit, and the running engine gives the edited title without a
  // new load.
  EXPECT_EQ(engine_->get("seed-git-undo")->title, "By hand, longer");
}

TEST_F(RoutesTest, DamagedLockBecomesReplies) {
  engine::damage_for_testing(*engine_);
  const HudReply kPoisoned{"500 Internal Server Error", "application/json",
                           R"({"error":"poisoned lock: another task failed inside"})"};
  // The ids and bodies in these calls are valid, so the reply can come only from the engine's
  // state and not from a 404 or 400.
  EXPECT_EQ(route("POST", "/api/snippets", R"({"title":"T"})"), kPoisoned);
  EXPECT_EQ(route("POST", "/api/webhook/save", R"({"code":"c"})"), kPoisoned);
  EXPECT_EQ(route("DELETE", "/api/snippets/seed-git-undo"), kPoisoned);
  EXPECT_EQ(route("PUT", "/api/snippets/seed-git-undo", R"({"title":"T"})"), kPoisoned);
  EXPECT_EQ(route("POST", "/api/undo"), kPoisoned);
  // Reads do not turn the damage into an error: both list routes answer 200 with an empty array,
  // although five seeds were loaded.
  EXPECT_EQ(route("GET", "/api/snippets"), (HudReply{"200 OK", "application/json", "[]"}));
  EXPECT_EQ(route("GET", "/api/search?q=git"), (HudReply{"200 OK", "application/json", "[]"}));
  EXPECT_EQ(route("GET", "/").status, "200 OK");
}

}  // namespace
}  // namespace tarnwick::ui
