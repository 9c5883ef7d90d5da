/*
 * Checks the Markdown export by exact text: first the fence length alone, then a whole document of
 * a full snippet and a bare one, where blank lines and line feeds count too.
 */
#include "interop/markdown.h"

#include <gtest/gtest.h>

namespace tarnwick::interop {
namespace {

// Guards the fence: nothing in the code can close it early.
TEST(MarkdownTest, FenceIsLongerThanAnyBacktickRun) {
  const std::pair<std::string, std::string> rows[] = {
      {"plain", "```"},
      {"a `b` c", "```"},
      {"``` inside", "````"},
      {"x ````` y ``", "``````"},
  };
  for (const auto& [code, fence] : rows) {
    SCOPED_TRACE(code);
    EXPECT_EQ(code_fence(code), fence);
  }
}

TEST(MarkdownTest, DocumentHasAHeadingDescriptionTagsAndFencePerSnippet) {
  engine::Snippet first;
  first.title = "Two\nlines";
  // This code ends in a line feed and gets no second one, while "x" below is given one before its
  // closing fence.
  first.code = "echo ```\n";
  first.language = "bash";
  first.tags = {"shell", "demo"};
  first.description = "Prints fences.";
  engine::Snippet second;
  second.title = "Bare";
  second.code = "x";
  // The space would break the fence line, so the fence carries no language.
  second.language = "c plus";
  EXPECT_EQ(markdown_document({first, second}),
            "# Snippets\n"
            "\n## Two lines\n\n"
            "Prints fences.\n\n"
            "Tags: shell, demo\n\n"
            "````bash\necho ```\n````\n"
            "\n## Bare\n\n"
            "```\nx\n```\n");
}

}  // namespace
}  // namespace tarnwick::interop
