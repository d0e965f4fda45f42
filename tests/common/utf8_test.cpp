// UTF-8 validity and lossy decoding: the forms the standard refuses (overlong, surrogate, above
// U+10FFFF, stray continuation, cut-off sequence) and one U+FFFD per maximal invalid subpart.
#include "common/utf8.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Utf8, ValidityAndLossyDecodingOfTheStandardsCases) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xC0\xAF", false, r + r},                  // overlong "/"
      {"\xE0\x80\xAF", false, r + r + r},          // overlong three-byte form
      {"\xED\xA0\x80", false, r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
      {"a\x80"
       "b",
       false, "a" + r + "b"},  // stray continuation byte
      {"\xE2\x82", false, r},  // cut off: one subpart
      {"\xF0\x9F\x98"
       "x",
       false, r + "x"},  // cut off before another character
      {"\xFF", false, r},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
    EXPECT_EQ(utf8_lossy(c.text), c.lossy);
  }
}

}  // namespace
}  // namespace qv
