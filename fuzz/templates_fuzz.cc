// Any code and any values through extract_variables and SnippetEngine::render:
// nothing crashes; every listed name is non-empty, listed once, stripped of
// White_Space and found inside a "{{ ... }}" of the code; a snippet made from
// the code carries those names; and rendering with values whose placeholders do
// not occur gives the code back unchanged, unless the code gives defaults.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "common/unicode.h"
#include "common/utf8.h"
#include "engine/snippet.h"
#include "engine/snippet_engine.h"
#include "fuzz_check.h"
#include "vault_fixture.h"

namespace {

// True when `name` lies inside some placeholder: after a "{{" and before the
// first "}}" that follows it.
bool inside_braces(std::string_view code, std::string_view name) {
  for (std::size_t open = code.find("{{"); open != std::string_view::npos;
       open = code.find("{{", open + 1)) {
    std::size_t close = code.find("}}", open + 2);
    if (close == std::string_view::npos) return false;
    if (code.substr(open + 2, close - open - 2).find(name) != std::string_view::npos) return true;
  }
  return false;
}

void check_names(std::string_view code, const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    FUZZ_CHECK(!name.empty(), code);
    FUZZ_CHECK(tarnwick::utf8::is_valid(name), code);
    FUZZ_CHECK(tarnwick::unicode::trim(name) == name, code);
    FUZZ_CHECK(std::find(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i), name) ==
                   names.begin() + static_cast<std::ptrdiff_t>(i),
               code);
    FUZZ_CHECK(inside_braces(code, name), code);
  }
  if (code.find("{{") == std::string_view::npos) FUZZ_CHECK(names.empty(), code);
}

std::string text_from(FuzzedDataProvider& provider, std::size_t max_length) {
  return tarnwick::utf8::decode_lossy(provider.ConsumeRandomLengthString(max_length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  std::string code = text_from(provider, 4096);
  std::vector<std::string> names = tarnwick::engine::extract_variables(code);
  check_names(code, names);

  tarnwick::engine::TemplateValues values;
  int value_count = provider.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i < value_count && provider.remaining_bytes() > 0; ++i) {
    // Half the time fill a listed name, so that rendering has something to
    // replace.
    std::string name =
        !names.empty() && provider.ConsumeBool()
            ? names[provider.ConsumeIntegralInRange<std::size_t>(0, names.size() - 1)]
            : text_from(provider, 64);
    values[name] = text_from(provider, 256);
  }

  auto engine = tarnwick::fuzz::vault_fixture().seeded_engine();
  auto added = engine->add("fuzzed", code, "Text", {}, "");
  FUZZ_CHECK(added.ok(), code);
  FUZZ_CHECK(added->code == code && added->variables == names, code);
  FUZZ_CHECK(added->is_template == !names.empty(), code);

  auto rendered = engine->render(added->id, values);
  FUZZ_CHECK(rendered.ok(), code);
  FUZZ_CHECK(tarnwick::utf8::is_valid(*rendered), code);
  bool any_placeholder = false;
  for (const auto& [name, value] : values) {
    any_placeholder |= code.find("{{" + name + "}}") != std::string::npos;
  }
  // A default fills its placeholder without a value.
  bool any_default = false;
  for (const auto& variable : tarnwick::engine::template_variables(code)) {
    any_default |= variable.default_value.has_value();
  }
  if (!any_placeholder && !any_default) FUZZ_CHECK(*rendered == code, code);
  // What is left unfilled is named by text.
  for (const std::string& left : tarnwick::engine::unfilled_variables(code, values)) {
    FUZZ_CHECK(!left.empty() && tarnwick::utf8::is_valid(left), code);
  }
  auto used = engine->get(added->id);
  FUZZ_CHECK(used.has_value() && used->usage_count == 1, code);

  std::string missing = added->id + "-gone";
  auto not_found = engine->render(missing, values);
  FUZZ_CHECK(!not_found.ok() && not_found.error().message == "Snippet " + missing + " not found",
             code);
  tarnwick::fuzz::check_vault_matches(*engine, code);
  return 0;
}
