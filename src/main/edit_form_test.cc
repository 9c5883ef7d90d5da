#include "main/edit_form.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/value.h"
#include "support/record_printing.h"

namespace tarnwick::main {
namespace {

engine::Snippet sample() {
  engine::Snippet s;
  s.id = "id-1";
  s.title = "Tail a log";
  s.code = "tail -f {{file}}\n\tsecond line";
  s.language = "bash";
  s.tags = {"logs", "shell"};
  s.description = "Follow a file";
  return s;
}

// Guards the round trip: a form read back unchanged gives the snippet's own fields, tabs
// and line breaks of the code included, whether or not the editor added a final line feed.
TEST(EditFormTest, UnchangedFormReadsBackAsTheSnippet) {
  const std::string form = write_edit_form(sample());
  EXPECT_EQ(form,
            "title: Tail a log\nlanguage: bash\ntags: logs, shell\ndescription: Follow a file\n"
            "---\ntail -f {{file}}\n\tsecond line\n");
  const EditedFields expected{
      "Tail a log", "bash", {"logs", "shell"}, "Follow a file", "tail -f {{file}}\n\tsecond line"};
  EXPECT_EQ(read_edit_form(form).value(), expected);
  engine::Snippet no_tags = sample();
  no_tags.tags.clear();
  no_tags.code = "ends with a line feed\n";
  EditedFields read = read_edit_form(write_edit_form(no_tags)).value();
  EXPECT_TRUE(read.tags.empty());
  EXPECT_EQ(read.code, "ends with a line feed\n");
}

// Guards what a user may type: fields in any order, blanks around names and values, CR LF
// line ends, a description over several lines, a code line that looks like a field.
TEST(EditFormTest, ReadsWhatAUserMayType) {
  const auto read = read_edit_form(
      "language:  SQL \r\ntitle:New title\r\ndescription: first\r\nsecond line\r\n tags : a,, b "
      "\r\n"
      "---\r\ntitle: not a field\n");
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read->title, "New title");
  EXPECT_EQ(read->language, "SQL");
  EXPECT_EQ(read->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read->description, "first\nsecond line");
  EXPECT_EQ(read->code, "title: not a field");
}

// Guards the error texts: each names the line at fault.
TEST(EditFormTest, FaultsNameTheirLine) {
  struct Case {
    std::string form;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"titel: x\nlanguage: b\ntags:\ndescription:\n---\ncode\n",
       "line 1: unknown field 'titel' (the fields are title, language, tags, description)"},
      {"title: x\nlanguage: b\ntags:\ndescription:\ncode\n",
       "line 6: the line \"---\" that starts the code is missing"},
      {"title: x\nlanguage: b\n---\ncode\n", "line 3: the field 'tags' is missing"},
      {"title: x\ntitle: y\n", "line 2: the field 'title' is given twice"},
      {"title: x\njust words\n",
       "line 2: expected \"name: value\" or \"---\", found \"just words\""},
      {"language: b\ntitle:   \ntags:\ndescription:\n---\ncode\n", "line 2: the title is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    const auto read = read_edit_form(c.form);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message, c.error);
  }
}

// A failing comparison shows the records by their fields, not as bytes.
TEST(RecordPrinting, RecordsPrintByTheirFields) {
  EXPECT_EQ(
      ::testing::PrintToString(EditedFields{
          .title = "T", .language = "sh", .tags = {"ops"}, .description = "", .code = "ls\n"}),
      "EditedFields{.title = \"T\", .language = \"sh\", .tags = { \"ops\" }, "
      ".description = \"\", .code = \"ls\\n\"}");
  engine::Snippet snippet;
  snippet.id = "a1";
  snippet.title = "T";
  snippet.usage_count = 3;
  EXPECT_EQ(::testing::PrintToString(snippet),
            "Snippet{.id = \"a1\", .title = \"T\", .code = \"\", .language = \"\", "
            ".tags = {}, .description = \"\", .is_template = false, .variables = {}, "
            ".usage_count = 3, .created_at = \"\", .updated_at = \"\"}");
  EXPECT_EQ(::testing::PrintToString(json::Value(json::Object{{"n", 1}, {"t", "x"}})),
            R"({"n":1,"t":"x"})");
  EXPECT_EQ(::testing::PrintToString(
                ui::HudReply{.status = "200 OK", .content_type = "text/plain", .body = "hi"}),
            "HudReply{.status = \"200 OK\", .content_type = \"text/plain\", .body = \"hi\", "
            ".snippets = (nullopt), .headers = {}, .deny_framing = false}");
}

}  // namespace
}  // namespace tarnwick::main
