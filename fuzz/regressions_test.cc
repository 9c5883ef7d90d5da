// Inputs that fuzzing turned up, kept as ordinary tests beside their corpus entries.
#include <gtest/gtest.h>

#include <string>

#include "json/reader.h"
#include "json/writer.h"

namespace tarnwick {
namespace {

// Numbers are read as the reference reader reads them, which is not correctly rounded for
// every long decimal: the shortest text of a double may read back as its neighbour. The
// compact rendering must still match the reference, digit for digit.
TEST(FuzzRegressions, LongDecimalsReadAsTheReferenceReadsThem) {
  struct Case {
    std::string text;
    std::string compact;
  };
  const Case cases[] = {
      {"[-0.000000000000000000000000000000000000000000000000000000000000446744073709551615]",
       "[-4.4674407370955164e-61]"},
      {"[-4.4674407370955164e-61]", "[-4.467440737095517e-61]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = json::parse(c.text);
    ASSERT_TRUE(value.ok()) << value.error().message;
    EXPECT_EQ(json::to_compact(*value), c.compact);
  }
}

}  // namespace
}  // namespace tarnwick
