#include "main/completion_templates.h"

#include <string>

#include <gtest/gtest.h>

namespace tarnwick::main {
namespace {

// Guards the filling of a template: inline parts, blocks of whole lines (an empty one leaves
// no line), and the shells' own `@`s, which stay.
TEST(FillTemplateTest, PartsBlocksAndTheShellsOwnAts) {
  const TemplatePart parts[] = {{"fn", "_tool"}, {"cases", "  a) ;;\n  b) ;;\n"}, {"none", ""}};
  const struct {
    std::string text;
    std::string filled;
  } rows[] = {
      {"@fn@() {\n", "_tool() {\n"},
      {"x@fn@y@fn@", "x_tooly_tool"},
      {"case $c in\n@cases@\nesac\n", "case $c in\n  a) ;;\n  b) ;;\nesac\n"},
      {"case $c in\n@none@\nesac\n", "case $c in\nesac\n"},
      {"@cases@\n", "  a) ;;\n  b) ;;\n"},
      {"x @none@\n", "x \n"},  // Not alone on its line: the line stays.
      {"\"${a[@]}\" \"$@\"\n", "\"${a[@]}\" \"$@\"\n"},
      {"\"$@fn@_program\"", "\"$_tool_program\""},
      {"\"$@\" @fn@", "\"$@\" _tool"},
      {"@unknown@ @fn", "@unknown@ @fn"},
      {"@", "@"},
      {"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(fill_template(row.text, parts), row.filled);
  }
}

}  // namespace
}  // namespace tarnwick::main
