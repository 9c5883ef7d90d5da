// One row of the command table, compiled by the CTest entries in tests/CMakeLists.txt: with
// TARNWICK_ROW_HAS_HANDLER the row names its handler and the file compiles; without it the
// row lacks its handler, and the compiler must refuse it (RecordHandler has no empty state).
#include "main/cli.h"

namespace tarnwick::main {

const CliRow& row_under_check() {
  static const CliRow row = {
      .syntax = {.name = "undo", .about = "Undo the last change to the vault"},
      .build = [](const ArgValues&) -> CliCommand { return Undo{}; },
#ifdef TARNWICK_ROW_HAS_HANDLER
      .run = [](const Undo&, const Invocation&) { return 0; },
#endif
      .source = engine::ChangeSource::kConsole,
  };
  return row;
}

}  // namespace tarnwick::main
