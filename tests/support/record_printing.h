// How a failing test shows the records of the engine, the JSON layer, the edit form and the
// HUD that it compares: by their fields (a JSON value by its compact text), not by the bytes
// of their objects.
#pragma once

#include <ostream>

#include "engine/snippet.h"
#include "json/value.h"
#include "json/writer.h"
#include "main/edit_form.h"
#include "support/fields_printing.h"
#include "ui/routes.h"

namespace tarnwick::json {

inline void PrintTo(const Value& value, std::ostream* os) {
  *os << to_compact(value);
}

}  // namespace tarnwick::json

namespace tarnwick::engine {

inline void PrintTo(const Snippet& s, std::ostream* os) {
  printing::Fields(os, "Snippet")("id", s.id)("title", s.title)("code", s.code)(
      "language", s.language)("tags", s.tags)("description", s.description)(
      "is_template", s.is_template)("variables", s.variables)("usage_count", s.usage_count)(
      "created_at", s.created_at)("updated_at", s.updated_at);
}

}  // namespace tarnwick::engine

namespace tarnwick::main {

inline void PrintTo(const EditedFields& f, std::ostream* os) {
  printing::Fields(os, "EditedFields")("title", f.title)("language", f.language)("tags", f.tags)(
      "description", f.description)("code", f.code);
}

}  // namespace tarnwick::main

namespace tarnwick::ui {

inline void PrintTo(const HudReply& r, std::ostream* os) {
  printing::Fields(os, "HudReply")("status", r.status)("content_type", r.content_type)(
      "body", r.body)("snippets", r.snippets)("headers", r.headers)("deny_framing", r.deny_framing);
}

}  // namespace tarnwick::ui
