# Turns a text file into a C++ string constant `${NAMESPACE}::${SYMBOL}`, declared by a header
# of the module, so its bytes reach the binary unchanged on every platform (they are written
# as escapes, not as a literal the compiler reads again). Used for the dashboard page and the
# shell scripts of `completions`. SOURCE names, relative to the repository, the file the
# input was made from.
file(READ ${INPUT} text HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${text}")
string(REGEX REPLACE "((('\\\\x[0-9a-f][0-9a-f]',)){16})" "\\1\n" body "${body}")
file(WRITE ${OUTPUT} "// Generated from ${SOURCE}; do not edit.\n#include <string_view>\nnamespace ${NAMESPACE} {\nnamespace {\nconstexpr char kBytes[] = {\n${body}'\\0'};\n}  // namespace\nextern const std::string_view ${SYMBOL};\nconst std::string_view ${SYMBOL}(kBytes, sizeof(kBytes) - 1);\n}  // namespace ${NAMESPACE}\n")
