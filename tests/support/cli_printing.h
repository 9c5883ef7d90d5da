// How a failing test shows the command-line records it compares: each record by its
// name and fields, `Search{.query = "docker", .language = nullopt, ...}`, instead of
// the bytes of its object.
#pragma once

#include <ostream>
#include <variant>

#include "main/arg_parser.h"
#include "main/cli.h"
#include "support/fields_printing.h"

namespace tarnwick::main {

// GoogleTest finds a PrintTo overload by argument-dependent lookup, so these overloads have to
// stay in the namespace of the types they print; elsewhere, a failing comparison could quietly
// fall back to the default printing. They are inline because a header's plain definitions would
// clash at link time once two test files include it.
inline void PrintTo(const CliExit& exit, std::ostream* os) {
  printing::Fields(os, "CliExit")("status", exit.status)("out", exit.out)("err", exit.err);
}

inline void PrintTo(const ArgValues& values, std::ostream* os) {
  printing::Fields(os, "ArgValues")("options", values.options)("positionals", values.positionals);
}

inline void PrintTo(const ChosenCommand& chosen, std::ostream* os) {
  printing::Fields(os, "ChosenCommand")("row", chosen.row)("values", chosen.values);
}

// The labels are plain strings typed beside the members they describe, so the compiler catches a
// renamed member but not a label that no longer matches it.
inline void PrintTo(const Ui& r, std::ostream* os) {
  printing::Fields(os, "Ui")("port", r.port)("allowed_origins", r.allowed_origins);
}
inline void PrintTo(const Search& r, std::ostream* os) {
  printing::Fields(os, "Search")("query", r.query)("language", r.language)("tag", r.tag)(
      "json", r.json)("fuzzy", r.fuzzy)("limit", r.limit);
}
inline void PrintTo(const Add& r, std::ostream* os) {
  printing::Fields(os, "Add")("title", r.title)("code", r.code)("language", r.language)(
      "tags", r.tags)("description", r.description);
}
inline void PrintTo(const List& r, std::ostream* os) {
  printing::Fields(os, "List")("tag", r.tag)("language", r.language)("json", r.json)("limit",
                                                                                     r.limit);
}
inline void PrintTo(const Render& r, std::ostream* os) {
  printing::Fields(os, "Render")("id", r.id)("vars", r.vars);
}
// No field is read, so the parameter has no name and no call is chained; whatever appears comes
// from the Fields temporary alone.
inline void PrintTo(const Mcp&, std::ostream* os) {
  printing::Fields(os, "Mcp");
}
inline void PrintTo(const Status& r, std::ostream* os) {
  printing::Fields(os, "Status")("json", r.json);
}
inline void PrintTo(const Show& r, std::ostream* os) {
  printing::Fields(os, "Show")("id", r.id)("vars", r.vars)("json", r.json)("allow_unfilled",
                                                                           r.allow_unfilled);
}
inline void PrintTo(const Edit& r, std::ostream* os) {
  printing::Fields(os, "Edit")("id", r.id)("title", r.title)("code", r.code)(
      "language", r.language)("tags", r.tags)("description", r.description);
}
inline void PrintTo(const Delete& r, std::ostream* os) {
  printing::Fields(os, "Delete")("id", r.id);
}
inline void PrintTo(const History& r, std::ostream* os) {
  printing::Fields(os, "History")("id", r.id)("limit", r.limit)("json", r.json)("diff", r.diff);
}
inline void PrintTo(const Undo&, std::ostream* os) {
  printing::Fields(os, "Undo");
}
inline void PrintTo(const Restore& r, std::ostream* os) {
  printing::Fields(os, "Restore")("id", r.id);
}
inline void PrintTo(const Import& r, std::ostream* os) {
  printing::Fields(os, "Import")("file", r.file)("format", r.format)("replace", r.replace);
}
inline void PrintTo(const Export& r, std::ostream* os) {
  printing::Fields(os, "Export")("file", r.file)("format", r.format)("allow_secrets",
                                                                     r.allow_secrets);
}
inline void PrintTo(const Completions& r, std::ostream* os) {
  printing::Fields(os, "Completions")("shell", r.shell)("widget", r.widget);
}
inline void PrintTo(const Pick& r, std::ostream* os) {
  printing::Fields(os, "Pick")("query", r.query)("copy", r.copy)("vars", r.vars);
}
inline void PrintTo(const CompleteIds& r, std::ostream* os) {
  printing::Fields(os, "CompleteIds")("prefix", r.prefix);
}
inline void PrintTo(const CompleteValues& r, std::ostream* os) {
  printing::Fields(os, "CompleteValues")("kind", r.kind)("prefix", r.prefix)("shell", r.shell);
}
inline void PrintTo(const ManPage&, std::ostream* os) {
  printing::Fields(os, "ManPage");
}
// A field added to the record has to be added to this chain too. Two records that differ just in a
// field left out here would print alike, and the failed comparison would show no difference.
inline void PrintTo(const Sync& r, std::ostream* os) {
  printing::Fields(os, "Sync")("action", r.action)("remote", r.remote)("file", r.file)(
      "encrypt", r.encrypt)("key_file", r.key_file)("convert", r.convert)("allow_secrets",
                                                                          r.allow_secrets);
}

// The command is tested first because dereferencing an empty optional is undefined behaviour; an
// empty one prints as a bare pair of braces.
inline void PrintTo(const Cli& cli, std::ostream* os) {
  if (!cli.command) {
    *os << "Cli{}";
    return;
  }
  *os << "Cli{";
  // The generic lambda is compiled once per alternative of the variant, and overload resolution
  // picks the PrintTo for that type. An alternative that no overload accepts stops the build here,
  // so a new command needs its own PrintTo. A Cli holding Undo prints that record's text between
  // the outer braces.
  std::visit([os](const auto& record) { PrintTo(record, os); }, *cli.command);
  *os << '}';
}

}  // namespace tarnwick::main
