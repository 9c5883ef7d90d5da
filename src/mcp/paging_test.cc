#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/snippet_engine.h"
#include "json/reader.h"
#include "json/writer.h"
#include "mcp/session.h"
#include "support/temp_dir.h"

namespace tarnwick::mcp {
namespace {

using json::Value;
using testing::TempDir;

// A session of a newer version on an engine of `vault`.
struct Client {
  explicit Client(const std::filesystem::path& vault) : engine(vault) {
    EXPECT_TRUE(engine.load().ok());
    ask("initialize", R"({"protocolVersion":"2025-11-25"})");
  }

  std::string ask(std::string_view method, std::string_view params) {
    Result<Value> parsed = json::parse(params);
    EXPECT_TRUE(parsed.ok()) << params;
    return to_compact(handle_request(engine, session, Value(1), method, parsed.value()));
  }

  engine::SnippetEngine engine;
  Session session;
};

// One of the three paged lists: the request of the page a cursor names (none: the first),
// and the next cursor in its answer.
struct List {
  std::string_view name;
  std::function<std::string(Client&, const std::optional<std::string>& cursor)> page;
};

std::optional<std::string> next_cursor(const std::string& answer) {
  Result<Value> response = json::parse(answer);
  if (!response.ok()) return std::nullopt;
  const Value* result = response.value().find("result");
  if (result == nullptr) return std::nullopt;
  if (const Value* structured = result->find("structuredContent")) result = structured;
  const std::string* cursor = result->find_string("nextCursor");
  return cursor ? std::optional<std::string>(*cursor) : std::nullopt;
}

std::string cursor_member(const std::optional<std::string>& cursor) {
  return cursor ? R"("cursor":")" + *cursor + R"(")" : "";
}

const List kLists[] = {
    {"list_snippets",
     [](Client& client, const std::optional<std::string>& cursor) {
       return client.ask("tools/call", R"({"name":"list_snippets","arguments":{"limit":20)" +
                                           std::string(cursor ? "," : "") + cursor_member(cursor) +
                                           "}}");
     }},
    {"prompts/list",
     [](Client& client, const std::optional<std::string>& cursor) {
       return client.ask("prompts/list", "{" + cursor_member(cursor) + "}");
     }},
    {"resources/list",
     [](Client& client, const std::optional<std::string>& cursor) {
       return client.ask("resources/list", "{" + cursor_member(cursor) + "}");
     }},
};

// A later page is cut from what the server kept of the first, but only while the vault is
// the same: after any change between two pages, by the session or anyone, each page of each
// list is byte for byte what a new session on an engine that just read the vault answers for
// the same cursor (an offset into the list as it is now), an offset past a shortened list
// included.
TEST(McpPagingTest, APageAfterAChangeIsTheOneOfTheVaultAsItIsNow) {
  struct Row {
    std::string_view name;
    std::function<void(Client& client, engine::SnippetEngine& other)> change;
  };
  const Row rows[] = {
      {"nothing", [](Client&, engine::SnippetEngine&) {}},
      {"an add",
       [](Client& client, engine::SnippetEngine&) {
         ASSERT_TRUE(client.engine.add("Alpha {{x}}", "echo {{x}}", "bash", {}, "").ok());
       }},
      {"a delete before the page",
       [](Client& client, engine::SnippetEngine&) {
         ASSERT_TRUE(client.engine.remove("seed-docker-kill").value());
       }},
      {"a rename that renames a prompt",
       [](Client& client, engine::SnippetEngine&) {
         engine::SnippetChanges changes;
         changes.title = "Template 3";
         ASSERT_TRUE(client.engine.update("seed-sql-upsert", changes).ok());
       }},
      {"uses counted by a search",
       [](Client& client, engine::SnippetEngine&) {
         for (int i = 0; i < 3; ++i) {
           client.ask("tools/call",
                      R"({"name":"search_snippets","arguments":{"query":"Template 7","limit":1}})");
         }
       }},
      {"another process's change",
       [](Client&, engine::SnippetEngine& other) {
         ASSERT_TRUE(other.add("Theirs {{y}}", "echo {{y}}", "sh", {}, "").ok());
         const std::vector<std::string> uses(90, "seed-py-retry");
         ASSERT_TRUE(other.record_uses(uses).ok());
       }},
      {"deletes that shorten the list past the cursor",
       [](Client&, engine::SnippetEngine& other) {
         std::vector<engine::Snippet> kept = other.snippets_in_vault_order();
         kept.resize(12);
         ASSERT_TRUE(other.replace_with(kept).ok());
       }},
  };
  for (const Row& row : rows) {
    for (const List& list : kLists) {
      SCOPED_TRACE(std::string(row.name) + ", " + std::string(list.name));
      TempDir dir;
      const std::filesystem::path vault = dir / "vault.json";
      std::optional<std::string> cursor;
      {
        // 5 examples and 60 templates, the same title every tenth: three pages of each list.
        engine::SnippetEngine setup(vault);
        ASSERT_TRUE(setup.load().ok());
        for (int i = 0; i < 60; ++i) {
          ASSERT_TRUE(
              setup
                  .add("Template " + std::to_string(i % 10),
                       "echo {{v" + std::to_string(i) + "}} {{w=" + std::to_string(i) + "}}",
                       "bash", {}, "")
                  .ok());
        }
      }
      Client client(vault);
      engine::SnippetEngine other(vault);
      ASSERT_TRUE(other.load().ok());
      const std::string first = list.page(client, std::nullopt);
      cursor = next_cursor(first);
      ASSERT_TRUE(cursor.has_value()) << first;

      row.change(client, other);

      Client fresh(vault);
      EXPECT_EQ(list.page(client, cursor), list.page(fresh, cursor));
      EXPECT_EQ(list.page(client, std::nullopt), list.page(fresh, std::nullopt));
    }
  }
}

}  // namespace
}  // namespace tarnwick::mcp
