#include "json/scan.h"

#include <string>

#include <gtest/gtest.h>

namespace tarnwick::json::internal {
namespace {

// Guards the block scans (16- and 8-byte steps and the byte tail): every special byte is
// found at every offset, and no ordinary byte stops the scan.
TEST(FindSpecialTest, FindsTheFirstSpecialByteAtEveryOffset) {
  for (int value = 0; value < 256; ++value) {
    unsigned char c = static_cast<unsigned char>(value);
    for (std::size_t length = 1; length <= 40; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string text(length, 'a');
        text[at] = static_cast<char>(c);
        // A later special byte must not hide behind an earlier false mark.
        if (at + 1 < length) text[length - 1] = '"';
        const char* found = find_special(text.data(), text.data() + text.size());
        std::size_t expected = is_special(c) ? at : (at + 1 < length ? length - 1 : length);
        ASSERT_EQ(static_cast<std::size_t>(found - text.data()), expected)
            << "byte " << value << " at " << at << " of " << length;
      }
    }
  }
}

TEST(FindSpecialTest, SpecialBytesAreExactlyQuoteBackslashAndControls) {
  for (int value = 0; value < 256; ++value) {
    bool expected = value < 0x20 || value == '"' || value == '\\';
    EXPECT_EQ(is_special(static_cast<unsigned char>(value)), expected) << value;
  }
}

}  // namespace
}  // namespace tarnwick::json::internal
