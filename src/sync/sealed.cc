#include "sync/sealed.h"

#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <gcrypt.h>

#include "common/platform.h"

namespace tarnwick::sync {

namespace {

constexpr std::string_view kCipherLine = "cipher chacha20-poly1305";
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::string_view kKeyIdContext = "tarnwick-snippet key id";

// libgcrypt wants to be told once, before any other call, that nothing else configures it.
void initialise() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

std::string hex(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0xF];
  }
  return text;
}

std::optional<std::vector<std::uint8_t>> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

std::string gcrypt_text(gcry_error_t error) {
  return gcry_strerror(error);
}

// One ChaCha20-Poly1305 operation over `text`, in place, with `header` authenticated
// beside it. Encrypting writes the tag into `tag`; decrypting checks it.
class Aead {
 public:
  Aead() { initialise(); }
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  ~Aead() {
    if (handle_ != nullptr) gcry_cipher_close(handle_);
  }

  Result<void> start(const SyncKey& key, const std::uint8_t* nonce, std::string_view header) {
    gcry_error_t error =
        gcry_cipher_open(&handle_, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0);
    if (error == 0) error = gcry_cipher_setkey(handle_, key.bytes.data(), key.bytes.size());
    if (error == 0) error = gcry_cipher_setiv(handle_, nonce, kNonceSize);
    if (error == 0) error = gcry_cipher_authenticate(handle_, header.data(), header.size());
    if (error != 0) return Error{"the cipher could not be set up: " + gcrypt_text(error)};
    return {};
  }

  Result<void> encrypt(std::string& text, std::uint8_t* tag) {
    gcry_error_t error = gcry_cipher_final(handle_);
    if (error == 0) error = gcry_cipher_encrypt(handle_, text.data(), text.size(), nullptr, 0);
    if (error == 0) error = gcry_cipher_gettag(handle_, tag, kTagSize);
    if (error != 0) return Error{"the vault could not be encrypted: " + gcrypt_text(error)};
    return {};
  }

  /// False when the tag does not match.
  Result<bool> decrypt(std::string& text, const std::uint8_t* tag) {
    gcry_error_t error = gcry_cipher_final(handle_);
    if (error == 0) error = gcry_cipher_decrypt(handle_, text.data(), text.size(), nullptr, 0);
    if (error != 0) return Error{"the vault could not be decrypted: " + gcrypt_text(error)};
    error = gcry_cipher_checktag(handle_, tag, kTagSize);
    if (gcry_err_code(error) == GPG_ERR_CHECKSUM) return false;
    if (error != 0) return Error{"the vault could not be decrypted: " + gcrypt_text(error)};
    return true;
  }

 private:
  gcry_cipher_hd_t handle_ = nullptr;
};

// Splits off the next line of `rest` (without its line feed); nothing when there is none.
std::optional<std::string_view> next_line(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  return line;
}

std::string header_of(const SyncKey& key, const std::uint8_t* nonce) {
  return std::string(kSealedHeader) + "\n" + std::string(kCipherLine) + "\nkey " + key_id(key) +
         "\nnonce " + hex(nonce, kNonceSize) + "\n\n";
}

}  // namespace

// Keys and nonces come from the operating system's random source, as every other random
// value of the program does (libgcrypt's own gatherer polls, and on Windows prints, more).
Result<SyncKey> make_key() {
  SyncKey key;
  Result<void> filled = platform::random_bytes(std::as_writable_bytes(std::span(key.bytes)));
  if (!filled.ok())
    return Error{"no key could be made: " + filled.error().message, filled.error().kind};
  return key;
}

std::string encode_key(const SyncKey& key) {
  return std::string(kKeyHeader) + "\n" + hex(key.bytes.data(), key.bytes.size()) + "\n";
}

Result<SyncKey> decode_key(std::string_view text) {
  std::string_view rest = text;
  std::optional<std::string_view> header = next_line(rest);
  if (header && !header->empty() && header->back() == '\r') header->remove_suffix(1);
  if (!header || *header != kKeyHeader) {
    return Error{"not a sync key file (its first line is not \"" + std::string(kKeyHeader) + "\")"};
  }
  std::optional<std::string_view> line = next_line(rest);
  if (line && !line->empty() && line->back() == '\r') line->remove_suffix(1);
  std::optional<std::vector<std::uint8_t>> bytes;
  if (line) bytes = unhex(*line);
  SyncKey key;
  if (!bytes || bytes->size() != key.bytes.size()) {
    return Error{"the sync key file is damaged: its second line is not 64 hex digits"};
  }
  std::copy(bytes->begin(), bytes->end(), key.bytes.begin());
  return key;
}

std::string key_id(const SyncKey& key) {
  initialise();
  std::string input(kKeyIdContext);
  input += '\0';
  input.append(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
  std::array<std::uint8_t, 32> digest{};
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), input.data(), input.size());
  return hex(digest.data(), 8);
}

std::string sha256_hex(std::string_view bytes) {
  initialise();
  std::array<std::uint8_t, 32> digest{};
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest.data(), bytes.data(), bytes.size());
  return hex(digest.data(), digest.size());
}

Result<std::string> seal(const SyncKey& key, std::string_view vault_text) {
  std::array<std::uint8_t, kNonceSize> nonce{};
  Result<void> filled = platform::random_bytes(std::as_writable_bytes(std::span(nonce)));
  if (!filled.ok()) {
    return Error{"the vault could not be sealed: " + filled.error().message, filled.error().kind};
  }
  return detail::seal_with_nonce(key, vault_text, nonce);
}

Result<std::string> detail::seal_with_nonce(const SyncKey& key, std::string_view vault_text,
                                            const std::array<std::uint8_t, 12>& nonce) {
  initialise();
  std::string sealed = header_of(key, nonce.data());
  const std::size_t header_size = sealed.size();
  Aead aead;
  if (Result<void> started = aead.start(key, nonce.data(), sealed); !started.ok()) {
    return started.error();
  }
  std::string body(vault_text);
  std::array<std::uint8_t, kTagSize> tag{};
  if (Result<void> done = aead.encrypt(body, tag.data()); !done.ok()) return done.error();
  sealed.reserve(header_size + body.size() + kTagSize);
  sealed += body;
  sealed.append(reinterpret_cast<const char*>(tag.data()), tag.size());
  return sealed;
}

Result<std::string> unseal(const SyncKey& key, std::string_view sealed) {
  std::string_view rest = sealed;
  std::optional<std::string_view> first = next_line(rest);
  constexpr std::string_view kFamily = "tarnwick-snippet sealed vault ";
  if (!first || !first->starts_with(kFamily)) return Error{"it is not a sealed vault"};
  if (*first != kSealedHeader) {
    return Error{"it is a sealed vault of version " + std::string(first->substr(kFamily.size())) +
                 ", which this program does not know"};
  }
  std::optional<std::string_view> cipher = next_line(rest);
  if (!cipher) return Error{"it is cut short"};
  if (*cipher != kCipherLine) {
    return Error{"it is sealed with a cipher this program does not know (" + std::string(*cipher) +
                 ")"};
  }
  std::optional<std::string_view> id = next_line(rest);
  std::optional<std::string_view> nonce_line = next_line(rest);
  std::optional<std::string_view> blank = next_line(rest);
  if (!id || !nonce_line || !blank) return Error{"it is cut short"};
  if (!id->starts_with("key ") || !nonce_line->starts_with("nonce ") || !blank->empty()) {
    return Error{"its header is damaged"};
  }
  if (id->substr(4) != key_id(key)) {
    return Error{"it was sealed with another key (key " + std::string(id->substr(4)) +
                 "; this machine's key is " + key_id(key) + ")"};
  }
  std::optional<std::vector<std::uint8_t>> nonce = unhex(nonce_line->substr(6));
  if (!nonce || nonce->size() != kNonceSize) return Error{"its header is damaged"};
  if (rest.size() < kTagSize) return Error{"it is cut short"};
  const std::string_view header = sealed.substr(0, sealed.size() - rest.size());
  std::string body(rest.substr(0, rest.size() - kTagSize));
  const auto* tag = reinterpret_cast<const std::uint8_t*>(rest.data() + body.size());
  Aead aead;
  if (Result<void> started = aead.start(key, nonce->data(), header); !started.ok()) {
    return started.error();
  }
  Result<bool> authentic = aead.decrypt(body, tag);
  if (!authentic.ok()) return authentic.error();
  if (!*authentic) {
    return Error{"it does not authenticate: it was changed, damaged or cut short"};
  }
  return body;
}

}  // namespace tarnwick::sync
