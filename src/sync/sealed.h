// The vault as an encrypted remote holds it: sealed with a key that never leaves the
// machines that sync (libgcrypt's ChaCha20-Poly1305, RFC 8439), in one file whose small
// clear header names the format, its version, the cipher, which key sealed it and the
// nonce. The header is authenticated with the text, so that no byte of the file can change
// unnoticed; a file sealed with another key is told apart from a damaged one by the key's
// id, a one-way digest of the key.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tarnwick::sync {

/// The name of the sealed vault in an encrypted remote (a clear remote holds kVaultFileName).
inline constexpr std::string_view kSealedFileName = "vault.sealed";
/// The first line of a sealed vault.
inline constexpr std::string_view kSealedHeader = "tarnwick-snippet sealed vault 1";
/// The first line of a key file.
inline constexpr std::string_view kKeyHeader = "tarnwick-snippet sync key 1";

struct SyncKey {
  std::array<std::uint8_t, 32> bytes{};
  bool operator==(const SyncKey&) const = default;
};

/// A new key from the system's random source.
Result<SyncKey> make_key();

/// The key file's text: kKeyHeader, then the key in hex, each on a line of its own.
std::string encode_key(const SyncKey& key);
/// Reads a key file's text; the error says what is wrong with it.
Result<SyncKey> decode_key(std::string_view text);

/// 16 hex digits that name the key without telling anything of it.
std::string key_id(const SyncKey& key);

/// The SHA-256 digest of `bytes`, in hex.
std::string sha256_hex(std::string_view bytes);

/// `vault_text` sealed with `key` under a fresh random nonce.
Result<std::string> seal(const SyncKey& key, std::string_view vault_text);

namespace detail {
/// seal() with the nonce given instead of a fresh one: only for the tests that check that
/// every build seals the same bytes. A nonce must never be used twice with one key.
Result<std::string> seal_with_nonce(const SyncKey& key, std::string_view vault_text,
                                    const std::array<std::uint8_t, 12>& nonce);
}  // namespace detail

/// The vault text inside `sealed`. Fails, saying which, when the file is not a sealed vault,
/// is of a version or cipher this program does not know, was sealed with another key, is cut
/// short, or does not authenticate (a byte changed).
Result<std::string> unseal(const SyncKey& key, std::string_view sealed);

}  // namespace tarnwick::sync
