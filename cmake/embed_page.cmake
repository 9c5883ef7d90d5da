# Turns the dashboard page into a C++ byte array, so its bytes reach the binary unchanged.
file(READ ${INPUT} page HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${page}")
string(REGEX REPLACE "((('\\\\x[0-9a-f][0-9a-f]',)){16})" "\\1\n" body "${body}")
file(WRITE ${OUTPUT} "// Generated from src/ui/page.html; do not edit.\n#include <string_view>\nnamespace tarnwick::ui {\nnamespace {\nconstexpr char kPageBytes[] = {\n${body}'\\0'};\n}  // namespace\nextern const std::string_view kDashboardPage;\nconst std::string_view kDashboardPage(kPageBytes, sizeof(kPageBytes) - 1);\n}  // namespace tarnwick::ui\n")
