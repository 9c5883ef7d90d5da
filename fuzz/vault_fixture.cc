#include "vault_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "common/platform.h"
#include "engine/vault_file.h"
#include "fuzz_check.h"

namespace tarnwick::fuzz {

namespace {

std::filesystem::path make_scratch_directory() {
  std::error_code error;
  std::filesystem::path base = std::filesystem::is_directory("/dev/shm", error)
                                   ? std::filesystem::path("/dev/shm")
                                   : platform::temp_directory();
  std::string pattern = (base / "tarnwick-fuzz-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  return pattern;
}

void write_whole(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) {
    std::perror("writing the scratch vault");
    std::abort();
  }
}

}  // namespace

VaultFixture::VaultFixture() : dir_(make_scratch_directory()), vault_path_(dir_ / "vault.json") {
  engine_ = std::make_shared<engine::SnippetEngine>(vault_path_);
  if (Result<void> loaded = engine_->load(); !loaded.ok()) {
    std::fprintf(stderr, "the scratch vault was not loaded: %s\n", loaded.error().message.c_str());
    std::abort();
  }
  auto text = platform::read_file(vault_path_);
  if (!text.ok()) {
    std::fprintf(stderr, "the seed vault was not written: %s\n", text.error().message.c_str());
    std::abort();
  }
  seed_text_ = std::move(*text);
}

VaultFixture::~VaultFixture() {
  engine_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

engine::EngineHandle VaultFixture::seeded_engine() {
  auto text = platform::read_file(vault_path_);
  if (!text.ok() || *text != seed_text_) {
    // A new file under the old name: a new inode, so the engine sees the change
    // even within one tick of the file system's clock.
    std::filesystem::path fresh = dir_ / "vault.json.seed";
    write_whole(fresh, seed_text_);
    std::filesystem::rename(fresh, vault_path_);
  }
  // No history either: what one input journals must not be there for the next to undo or
  // list, and a journal that grew over the whole run would slow every input that reads it.
  std::error_code ignored;
  std::filesystem::remove(dir_ / "journal.jsonl", ignored);
  return engine_;
}

VaultFixture& vault_fixture() {
  static VaultFixture fixture;
  return fixture;
}

namespace {

bool snippet_less(const engine::Snippet& a, const engine::Snippet& b) {
  return std::tie(a.id, a.title, a.code, a.language, a.tags, a.description, a.is_template,
                  a.variables, a.usage_count, a.created_at, a.updated_at) <
         std::tie(b.id, b.title, b.code, b.language, b.tags, b.description, b.is_template,
                  b.variables, b.usage_count, b.created_at, b.updated_at);
}

}  // namespace

void check_vault_matches(engine::SnippetEngine& engine, std::string_view input) {
  auto bytes = platform::read_file(engine.vault_path());
  FUZZ_CHECK(bytes.ok(), input);
  auto on_disk = engine::decode_vault(*bytes);
  FUZZ_CHECK(on_disk.ok(), input);
  std::vector<engine::Snippet> in_memory = engine.search("");
  std::vector<engine::Snippet> saved = std::move(*on_disk);
  std::sort(in_memory.begin(), in_memory.end(), snippet_less);
  std::sort(saved.begin(), saved.end(), snippet_less);
  FUZZ_CHECK(in_memory == saved, input);
}

}  // namespace tarnwick::fuzz
