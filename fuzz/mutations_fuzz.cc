// Random changes with arbitrary bytes through every public mutation of the engine (add,
// add_snippets, update, remove, replace_with, replace_all, record_use, undo, restore): what
// the vault's reader would refuse is refused, and whatever was accepted, the vault file and
// the journal read back, a fresh load accepts the file, and it equals the list in memory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "common/platform.h"
#include "engine/journal.h"
#include "engine/vault_file.h"
#include "fuzz_check.h"
#include "vault_fixture.h"

namespace {

using tarnwick::engine::Snippet;

// Raw bytes, valid UTF-8 or not.
std::string bytes(FuzzedDataProvider& provider) {
  // At most 48 bytes, and fewer when the data runs out or a backslash is followed by a byte other
  // than a backslash, which ends the string early.
  return provider.ConsumeRandomLengthString(48);
}

std::vector<std::string> byte_list(FuzzedDataProvider& provider) {
  // The length is drawn before the items. Once the data is used up the draw gives 0, so the list
  // comes out empty.
  std::vector<std::string> list(provider.ConsumeIntegralInRange<std::size_t>(0, 3));
  for (std::string& item : list) item = bytes(provider);
  return list;
}

Snippet snippet_from(FuzzedDataProvider& provider, const std::vector<std::string>& ids) {
  Snippet s;
  // The id is a known one, arbitrary bytes, or left as default-constructed. The emptiness test has
  // to come first: with no ids, size() - 1 would wrap around to the largest size_t.
  if (!ids.empty() && provider.ConsumeBool()) {
    s.id = ids[provider.ConsumeIntegralInRange<std::size_t>(0, ids.size() - 1)];
  } else if (provider.ConsumeBool()) {
    s.id = bytes(provider);
  }
  s.title = bytes(provider);
  s.code = bytes(provider);
  s.language = bytes(provider);
  s.tags = byte_list(provider);
  s.description = bytes(provider);
  s.variables = byte_list(provider);
  // Derived, not drawn, so the flag always matches the list: two variables give true, none gives
  // false.
  s.is_template = !s.variables.empty();
  s.usage_count = provider.ConsumeIntegral<std::uint64_t>();
  if (provider.ConsumeBool()) s.created_at = bytes(provider);
  s.updated_at = s.created_at;
  return s;
}

// A known id (so that changes meet snippets) or any bytes.
std::string some_id(FuzzedDataProvider& provider, const std::vector<std::string>& ids) {
  if (!ids.empty() && provider.ConsumeBool())
    return ids[provider.ConsumeIntegralInRange<std::size_t>(0, ids.size() - 1)];
  return bytes(provider);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const std::string input(reinterpret_cast<const char*>(data), size);
  auto engine = tarnwick::fuzz::vault_fixture().seeded_engine();
  // One to twelve changes, fewer if the data ends first. Empty input makes no change at all, yet
  // the checks after the loop still run on the seeded engine.
  const int steps = provider.ConsumeIntegralInRange(1, 12);
  for (int step = 0; step < steps && provider.remaining_bytes() > 0; ++step) {
    // Gathered again at each step because the step before may have added, removed or replaced
    // snippets. These are copies, so they stay usable while the engine changes.
    std::vector<std::string> ids;
    for (const Snippet& s : engine->snippets_in_vault_order()) ids.push_back(s.id);
    switch (provider.ConsumeIntegralInRange(0, 8)) {
      case 0: {
        std::string title = bytes(provider), code = bytes(provider), language = bytes(provider);
        (void)engine->add(title, code, language, byte_list(provider), bytes(provider));
        break;
      }
      case 1: {
        // Two entries of one batch can pick the same known id, so duplicates occur within the
        // batch as well as against the vault.
        std::vector<Snippet> many(provider.ConsumeIntegralInRange<std::size_t>(0, 3));
        for (Snippet& s : many) s = snippet_from(provider, ids);
        (void)engine->add_snippets(many);
        break;
      }
      case 2: {
        tarnwick::engine::SnippetChanges changes;
        // Each member is set on its own draw, so a change may carry none, some or all five.
        if (provider.ConsumeBool()) changes.title = bytes(provider);
        if (provider.ConsumeBool()) changes.code = bytes(provider);
        if (provider.ConsumeBool()) changes.language = bytes(provider);
        if (provider.ConsumeBool()) changes.tags = byte_list(provider);
        if (provider.ConsumeBool()) changes.description = bytes(provider);
        (void)engine->update(some_id(provider, ids), changes);
        break;
      }
      case 3:
        (void)engine->remove(some_id(provider, ids));
        break;
      case 4: {
        std::vector<Snippet> all(provider.ConsumeIntegralInRange<std::size_t>(0, 3));
        for (Snippet& s : all) s = snippet_from(provider, ids);
        (void)engine->replace_with(all);
        break;
      }
      case 5: {
        // Drawn before the call, so the callback consumes no input itself. Its id may repeat one
        // already in the current list.
        Snippet extra = snippet_from(provider, ids);
        (void)engine->replace_all([&](const std::vector<Snippet>& current) {
          std::vector<Snippet> next = current;
          next.push_back(extra);
          return next;
        });
        break;
      }
      case 6:
        (void)engine->record_use(some_id(provider, ids));
        break;
      case 7:
        (void)engine->undo();
        break;
      default:
        (void)engine->restore(some_id(provider, ids));
        break;
    }
    // The results above are dropped because a refusal is a legitimate outcome. What counts is that
    // every snippet now held passes, checked after each step so that a failure shows at the change
    // that caused it.
    for (const Snippet& s : engine->snippets_in_vault_order())
      FUZZ_CHECK(tarnwick::engine::check_snippet(s).ok(), input);
  }
  tarnwick::fuzz::check_vault_matches(*engine, input);
  auto journal =
      tarnwick::platform::read_file(engine->vault_path().parent_path() / "journal.jsonl");
  // A journal that cannot be read is passed over; one that can be read must decode.
  if (journal.ok()) FUZZ_CHECK(tarnwick::engine::decode_journal(*journal).ok(), input);
  return 0;
}
