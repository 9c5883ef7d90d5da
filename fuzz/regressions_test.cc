// Inputs that fuzzing turned up, kept as ordinary tests beside their corpus
// entries.
#include <string>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"
#include "mcp/json_rpc.h"

namespace tarnwick {
namespace {

// Numbers are read as the reference reader reads them, which is not correctly
// rounded for every long decimal: the shortest text of a double may read back a
// step or two away. The compact rendering must still match the reference, digit
// for digit.
TEST(FuzzRegressions, LongDecimalsReadAsTheReferenceReadsThem) {
  struct Case {
    std::string text;
    std::string compact;
  };
  const Case cases[] = {
      {"[-0."
       "00000000000000000000000000000000000000000000000000000000000044674407370"
       "9551615]",
       "[-4.4674407370955164e-61]"},
      {"[-4.4674407370955164e-61]", "[-4.467440737095517e-61]"},
      {"[-0."
       "00000044444444444444444444444444444444444444440000000000000000000000000"
       "1]",
       "[-4.4444444444444444e-7]"},
      {"[-4.4444444444444444e-7]", "[-4.4444444444444454e-7]"},
      // An integer past 2^64 is a double: a request id like this one is echoed
      // as the first text, and that text reads as the second.
      {"111111111311111111111", "1.1111111131111111e20"},
      {"1.1111111131111111e20", "1.1111111131111113e20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = json::parse(c.text);
    ASSERT_TRUE(value.ok()) << value.error().message;
    EXPECT_EQ(json::to_compact(*value), c.compact);
  }
}

// A record in array form with more elements than fields is refused with the
// reference's "trailing characters" at the first surplus element, although the
// text is JSON.
TEST(FuzzRegressions, SurplusArrayElementsAreTrailingCharacters) {
  auto request = mcp::parse_request(R"(["2.0",null,"ping",{},1,2])");
  ASSERT_FALSE(request.ok());
  EXPECT_EQ(request.error().message, "trailing characters at line 1 column 23");

  auto exact = mcp::parse_request(R"(["2.0",null,"ping",{}] )");
  EXPECT_TRUE(exact.ok());
}

}  // namespace
}  // namespace tarnwick
