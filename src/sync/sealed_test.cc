#include "sync/sealed.h"

#include <string>

#include <gtest/gtest.h>

namespace tarnwick::sync {
namespace {

SyncKey fixed_key(std::uint8_t fill) {
  SyncKey key;
  key.bytes.fill(fill);
  return key;
}

TEST(SealedVaultTest, RoundTripsAnyBytesAndHidesThem) {
  const SyncKey key = fixed_key(7);
  for (const std::string& text :
       {std::string(), std::string("[]"), std::string("[{\"title\": \"Deploy token 5Tq\"}]\n"),
        std::string("\0\xff\n\r binary", 12), std::string(100000, 'x')}) {
    Result<std::string> sealed = seal(key, text);
    ASSERT_TRUE(sealed.ok()) << sealed.error().message;
    EXPECT_TRUE(sealed->starts_with(std::string(kSealedHeader) + "\n"));
    if (text.size() > 8) {
      EXPECT_EQ(sealed->find(text), std::string::npos);
    }
    Result<std::string> opened = unseal(key, *sealed);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    EXPECT_EQ(*opened, text);
  }
}

TEST(SealedVaultTest, EachSealHasItsOwnNonce) {
  const SyncKey key = fixed_key(1);
  EXPECT_NE(seal(key, "same").value(), seal(key, "same").value());
}

// Every change of the file, anywhere, is refused with the reason; none yields a text.
TEST(SealedVaultTest, RefusesWhatWasNotSealedAsItIsWithThisKey) {
  const SyncKey key = fixed_key(3);
  const std::string sealed = seal(key, "[{\"id\": \"a\"}]").value();
  const std::size_t body = sealed.find("\n\n") + 2;
  auto flipped = [&](std::size_t at) {
    std::string changed = sealed;
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    return changed;
  };
  // Another hex digit in the header: still a well-formed header.
  auto redigit = [&](std::size_t at) {
    std::string changed = sealed;
    changed[at] = changed[at] == '0' ? '1' : '0';
    return changed;
  };
  std::string other_version = sealed;
  other_version.replace(0, kSealedHeader.size(), "tarnwick-snippet sealed vault 2");
  struct Row {
    const char* name;
    std::string file;
    SyncKey key;
    const char* reason;
  };
  const Row rows[] = {
      {"another key", sealed, fixed_key(4), "sealed with another key"},
      {"a clear vault", "[]\n", key, "not a sealed vault"},
      {"a later version", other_version, key, "version 2"},
      {"cut inside the header", sealed.substr(0, 40), key, "cut short"},
      {"cut before the tag", sealed.substr(0, body + 3), key, "cut short"},
      {"cut by one byte", sealed.substr(0, sealed.size() - 1), key, "does not authenticate"},
      {"a byte of the text changed", flipped(body), key, "does not authenticate"},
      {"a byte of the tag changed", flipped(sealed.size() - 1), key, "does not authenticate"},
      {"the nonce changed", redigit(sealed.find("nonce ") + 6), key, "does not authenticate"},
      {"a byte added", sealed + "x", key, "does not authenticate"},
      {"the key id changed", redigit(sealed.find("key ") + 4), key, "sealed with another key"},
      {"the cipher named otherwise", std::string(kSealedHeader) + "\ncipher aes\n", key,
       "cipher this program does not know"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<std::string> opened = unseal(row.key, row.file);
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error().message.find(row.reason), std::string::npos) << opened.error().message;
  }
}

TEST(SealedVaultTest, KeyFilesRoundTripAndRefuseDamage) {
  const SyncKey key = make_key().value();
  EXPECT_NE(key, make_key().value());
  EXPECT_EQ(decode_key(encode_key(key)).value(), key);
  std::string crlf = encode_key(key);
  crlf.insert(crlf.find('\n'), "\r");
  EXPECT_EQ(decode_key(crlf).value(), key);
  EXPECT_EQ(key_id(key).size(), 16u);
  EXPECT_EQ(encode_key(key).find(key_id(key)), std::string::npos);
  for (const std::string& bad :
       {std::string(), std::string("tarnwick-snippet sync key 1\n"),
        std::string("tarnwick-snippet sync key 1\nabc\n"), std::string("ssh-rsa AAAA\n"),
        encode_key(key).substr(0, encode_key(key).size() - 4)}) {
    EXPECT_FALSE(decode_key(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace tarnwick::sync

namespace tarnwick::sync {
namespace {

std::string hex_of(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (char c : bytes) {
    text += kDigits[static_cast<unsigned char>(c) >> 4];
    text += kDigits[static_cast<unsigned char>(c) & 0xF];
  }
  return text;
}

// The same key, nonce and text give the same file in every build, Linux and Windows alike
// (this test runs in both), and each opens it: a remote sealed on one opens on the other.
TEST(SealedVaultTest, EveryBuildSealsTheSameBytes) {
  SyncKey key;
  for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<std::uint8_t>(i);
  std::array<std::uint8_t, 12> nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
  const std::string text =
      "[\n  {\"title\": \"\xc3\x9c"
      "ber\"}\n]\n";
  Result<std::string> sealed = detail::seal_with_nonce(key, text, nonce);
  ASSERT_TRUE(sealed.ok()) << sealed.error().message;
  const std::string header = "tarnwick-snippet sealed vault 1\ncipher chacha20-poly1305\nkey " +
                             key_id(key) + "\nnonce a0a1a2a3a4a5a6a7a8a9aaab\n\n";
  ASSERT_TRUE(sealed->starts_with(header));
  EXPECT_EQ(key_id(key), "e1257a080d813aa4");
  EXPECT_EQ(hex_of(sealed->substr(header.size())),
            "57a1587f36c4b6c4d4639636c6dadf38013cb6cd61176afebe880285489d441dfbc52bba51e039cee0");
  EXPECT_EQ(unseal(key, *sealed).value(), text);
}

}  // namespace
}  // namespace tarnwick::sync
