/*
 * Pins the exact text of the Markdown writer, first piece by piece through tables of inputs and
 * results, then for two snippets joined by markdown_document.
 */
#include "interop/markdown.h"

#include <gtest/gtest.h>

namespace tarnwick::interop {
namespace {

// Guards the fence: nothing in the code can close it early.
TEST(MarkdownTest, FenceIsLongerThanAnyBacktickRun) {
  // The fence is one longer than the longest run, three at least: runs of five and two ask for
  // six.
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
  // Three backticks in the code call for a fence of four, and the code's own line feed means none
  // is added.
  first.code = "echo ```\n";
  first.language = "bash";
  first.tags = {"shell", "demo"};
  first.description = "Prints fences.";
  engine::Snippet second;
  second.title = "Bare";
  second.code = "x";
  // info_string drops a language with a space in it, so the second fence is bare.
  second.language = "c plus";
  EXPECT_EQ(markdown_document({first, second}),
            "# Snippets\n"
            "\n## Two lines\n\n"
            "Prints fences\\.\n\n"
            "Tags: shell, demo\n\n"
            "````bash\necho ```\n````\n"
            "\n## Bare\n\n"
            "```\nx\n```\n");
}

// Guards the escaping: every construct a title, tag or description could start is written
// as text.
TEST(MarkdownTest, TextIsEscaped) {
  const std::pair<std::string, std::string> inline_rows[] = {
      {"*x* _y_ `z`", "\\*x\\* \\_y\\_ \\`z\\`"},
      {"<t> & [a](b)", "\\<t\\> \\& \\[a\\]\\(b\\)"},
      {"# h", "\\# h"},
      {"1. item", "1\\. item"},
      {"    code", "&#32;&#32;&#32;&#32;code"},
      {"\tx y", "&#9;x y"},
      {"caf\xc3\xa9 \\", "caf\xc3\xa9 \\\\"},
  };
  for (const auto& [text, escaped] : inline_rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(escape_inline(text), escaped);
  }
  // Breaks are written only before a line of text, so several empty lines make one break and a
  // final line feed makes none.
  const std::pair<std::string, std::string> paragraph_rows[] = {
      {"a\nb", "a\\\nb"}, {"a\r\nb\rc", "a\\\nb\\\nc"}, {"a\n\n\nb\n", "a\n\nb"},
      {"\n  \n", ""},     {"```\nx", "\\`\\`\\`\\\nx"},
  };
  for (const auto& [text, paragraphs] : paragraph_rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(markdown_paragraphs(text), paragraphs);
  }
}

}  // namespace
}  // namespace tarnwick::interop
