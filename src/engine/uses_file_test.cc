/*
 * Tests the uses file's text format against fixed vault stamps, without touching a file. The
 * encoders are first held to exact bytes; the decoding test then joins their headers with
 * hand-written lines and compares state, ids and `end` for each row.
 */
#include "engine/uses_file.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::engine {
namespace {

const platform::FileStamp kVersion{.device = 1, .inode = 2, .size = 3, .mtime_ns = 4};
// Differs from kVersion in the inode alone: equal size and time do not make it the same version.
const platform::FileStamp kOtherVersion{.device = 1, .inode = 9, .size = 3, .mtime_ns = 4};

TEST(UsesFileTest, HeaderAndLinesAreCompactJson) {
  EXPECT_EQ(encode_uses_header(kVersion), "{\"uses_of\":\"1:2:3:4\"}\n");
  const std::vector<std::string> ids = {"a", "b\"c"};
  EXPECT_EQ(encode_uses_line(ids), "[\"a\",\"b\\\"c\"]\n");
  EXPECT_EQ(uses_path_for("dir/vault.json"), "dir/vault.json.uses");
}

// Guards what a uses text counts for one version of the vault: only whole lines
// of a file made for that version, from the given byte on; a torn last line is
// no use, and a whole line that cannot be read refuses the text.
TEST(UsesFileTest, DecodeCountsWholeLinesOfTheSameVersion) {
  const std::string header = encode_uses_header(kVersion);
  const std::string one = "[\"a\",\"b\"]\n";
  const std::string two = "[\"a\"]\n";
  struct Row {
    const char* why;
    std::string text;
    std::size_t from;
    PendingUses::State state;
    std::vector<std::string> ids;
    std::size_t end;
  };
  // The header is 22 bytes, `one` 10 and `two` 6, so both lines end at 38, and reading from 32
  // yields only the last "a". Repeated ids stay repeated. Refused rows expect no ids and an `end`
  // of 0 even after a good line, as in the "not JSON" row.
  const Row rows[] = {
      {"empty", "", 0, PendingUses::kNone, {}, 0},
      {"a torn header", header.substr(0, 8), 0, PendingUses::kNone, {}, 0},
      {"a header alone", header, 0, PendingUses::kPending, {}, header.size()},
      {"two lines",
       header + one + two,
       0,
       PendingUses::kPending,
       {"a", "b", "a"},
       header.size() + one.size() + two.size()},
      {"from the second line",
       header + one + two,
       header.size() + one.size(),
       PendingUses::kPending,
       {"a"},
       header.size() + one.size() + two.size()},
      {"a torn last line",
       header + one + "[\"a",
       0,
       PendingUses::kPending,
       {"a", "b"},
       header.size() + one.size()},
      {"another version", encode_uses_header(kOtherVersion) + one, 0, PendingUses::kNone, {}, 0},
      {"not a header", "[\"a\"]\n" + one, 0, PendingUses::kRefused, {}, 0},
      {"not a list", header + "{\"a\":1}\n", 0, PendingUses::kRefused, {}, 0},
      {"not an id", header + "[\"a\",7]\n", 0, PendingUses::kRefused, {}, 0},
      {"not JSON", header + one + "[\"a\"\n" + two, 0, PendingUses::kRefused, {}, 0},
      {"not UTF-8", header + "[\"\xff\"]\n", 0, PendingUses::kRefused, {}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const PendingUses uses = decode_uses(row.text, kVersion, row.from);
    EXPECT_EQ(uses.state, row.state);
    EXPECT_EQ(uses.ids, row.ids);
    EXPECT_EQ(uses.end, row.end);
  }
  // A torn header and another version both give kNone; only this flag tells them apart, and the
  // rows do not compare it.
  EXPECT_TRUE(decode_uses(encode_uses_header(kOtherVersion), kVersion, 0).other_version);
}

}  // namespace
}  // namespace tarnwick::engine
