/*
 * Tests Amount, a signed decimal made of a mantissa under a 96-bit limit and a scale of 0 to 28
 * places. They cover reading text and writing it back, building from parts, cutting to twelve
 * places, comparing by value, and checked arithmetic. Reading keeps the scale of the text, accepts
 * a sign, a leading or trailing dot and underscores after digits, and rounds digits that no longer
 * fit. The arithmetic functions return a Result that holds either an Amount or an error text. The
 * fee test traces the way a transaction fee is formed: the value times 0.01 at twelve places, then
 * cut to twelve.
 */
#include "chain/amount.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::chain {
namespace {

// Reads text expected to be valid. On failure it records the error text and returns a default
// Amount, so the caller's later checks still run.
Amount parse(std::string_view text) {
  Result<Amount> amount = Amount::from_text(text);
  EXPECT_TRUE(amount.ok()) << text << ": " << (amount.ok() ? "" : amount.error());
  return amount.ok() ? *amount : Amount();
}

TEST(AmountText, ReadsAndWritesBackWithTheScaleOfTheText) {
  struct Case {
    std::string text;
    std::string written;
    std::uint32_t scale;
  };
  // Examples: "+1_000.5" becomes mantissa 10005 at scale 1. "5." has no fraction digits, so its
  // scale is 0. "-0" and "-0.000" lose the sign in reading, whereas from_parts keeps it. For
  // "…33.59", "…33.5" is exactly the largest mantissa at scale 1; the 9 rounds it up, which
  // overflows, so the place is dropped and the value rounds to "…34".
  const Case cases[] = {
      {"10", "10", 0},
      {"1.5", "1.5", 1},
      {"0.50", "0.50", 2},
      {"-1.50", "-1.50", 2},
      {"+1_000.5", "1000.5", 1},
      {"1__0_", "10", 0},
      {".5", "0.5", 1},
      {"5.", "5", 0},
      {"007", "7", 0},
      {"0.000000000005", "0.000000000005", 12},
      {"-0", "0", 0},
      {"-0.000", "0.000", 3},
      {"+0.0", "0.0", 1},
      {"79228162514264337593543950335", "79228162514264337593543950335", 0},
      {"79228162514264337593543950335.4", "79228162514264337593543950335", 0},
      // A fraction digit that would overflow 96 bits rounds instead; the increase overflows
      // too, so a place is given up.
      {"7922816251426433759354395033.59", "7922816251426433759354395034", 0},
      {"0.1234567890123456789012345678", "0.1234567890123456789012345678", 28},
      // The 29th fraction digit rounds and nothing after it is looked at.
      {"0.12345678901234567890123456789", "0.1234567890123456789012345679", 28},
      {"0.12345678901234567890123456784xyz", "0.1234567890123456789012345678", 28},
      {"0.00000000000000000000000000005", "0.0000000000000000000000000001", 28},
      {"0.1234567890123456789012345678_9", "0.1234567890123456789012345678", 28},
      {"-0.00000000000000000000000000004", "0.0000000000000000000000000000", 28},
  };
  for (const auto& c : cases) {
    const Amount amount = parse(c.text);
    EXPECT_EQ(amount.to_text(), c.written) << c.text;
    EXPECT_EQ(amount.scale(), c.scale) << c.text;
  }
}

TEST(AmountText, RefusesMalformedTextWithItsMessage) {
  struct Case {
    std::string text;
    std::string message;
  };
  // After 28 fraction digits, a trailing "x" or "." is still checked, unlike the ignored "xyz"
  // above. One more than the largest whole number overflows. "…335.5" rounds the largest mantissa
  // up and fails, while ".4" rounds down and reads.
  const Case cases[] = {
      {"", "Invalid decimal: empty"},
      {"-", "Invalid decimal: no digits found"},
      {"+", "Invalid decimal: no digits found"},
      {".", "Invalid decimal: no digits found"},
      {"-.", "Invalid decimal: no digits found"},
      {"1.2.3", "Invalid decimal: two decimal points"},
      {"..5", "Invalid decimal: two decimal points"},
      {"_1", "Invalid decimal: must start lead with a number"},
      {"-_1", "Invalid decimal: must start lead with a number"},
      {"._1", "Invalid decimal: must start lead with a number"},
      {"1e5", "Invalid decimal: unknown character"},
      {" 1", "Invalid decimal: unknown character"},
      {"1 ", "Invalid decimal: unknown character"},
      {"--1", "Invalid decimal: unknown character"},
      {"1-", "Invalid decimal: unknown character"},
      {"abc", "Invalid decimal: unknown character"},
      {"0.1234567890123456789012345678x", "Invalid decimal: unknown character"},
      {"0.1234567890123456789012345678.", "Invalid decimal: two decimal points"},
      {"79228162514264337593543950336", "Invalid decimal: overflow from too many digits"},
      {"100000000000000000000000000000000", "Invalid decimal: overflow from too many digits"},
      {"79228162514264337593543950335.5", "Invalid decimal: overflow from mantissa after rounding"},
  };
  for (const auto& c : cases) {
    Result<Amount> amount = Amount::from_text(c.text);
    // The streamed message is built only when the assertion fails, that is when the text did
    // parse, so amount holds a value whenever it is dereferenced here.
    ASSERT_FALSE(amount.ok()) << c.text << " read as " << amount->to_text();
    EXPECT_EQ(amount.error(), c.message) << c.text;
  }
}

// from_parts takes the sign, mantissa and scale. The text pads the fraction to the scale: 5 at 12
// becomes "0.000000000005", and a zero keeps its sign. A mantissa at kMantissaLimit, or a scale of
// 29, gives an empty optional.
TEST(AmountText, WritesTheDigitsOfTheParts) {
  EXPECT_EQ(Amount::from_parts(false, 15, 1)->to_text(), "1.5");
  EXPECT_EQ(Amount::from_parts(false, 5, 12)->to_text(), "0.000000000005");
  EXPECT_EQ(Amount::from_parts(false, 0, 12)->to_text(), "0.000000000000");
  EXPECT_EQ(Amount::from_parts(false, 0, 0)->to_text(), "0");
  EXPECT_EQ(Amount::from_parts(true, 0, 2)->to_text(), "-0.00");
  EXPECT_EQ(Amount::from_parts(false, 12345, 0)->to_text(), "12345");
  EXPECT_EQ(Amount::from_integer(-42).to_text(), "-42");
  EXPECT_EQ(Amount::from_integer(INT64_MIN).to_text(), "-9223372036854775808");
  EXPECT_FALSE(Amount::from_parts(false, Amount::kMantissaLimit, 0).has_value());
  EXPECT_FALSE(Amount::from_parts(false, 1, 29).has_value());
}

// to_12_places multiplies up when the scale is below 12 and cuts toward zero when above, so
// 0.9999999999999999 becomes 0.999999999999. If multiplying up would pass the limit, it stops
// early: "…033" times 10 still fits but times 100 does not, so scale 1. For "…439", 10^5 fits,
// giving scale 5.
TEST(AmountCut, BringsToTwelvePlacesByCutting) {
  struct Case {
    std::string text;
    std::string cut;
  };
  const Case cases[] = {
      {"10", "10.000000000000"},
      {"0.1234567890129", "0.123456789012"},
      {"0.9999999999999999", "0.999999999999"},
      {"-0.0000000000001", "-0.000000000000"},
      {"-1.0000000000009", "-1.000000000000"},
      {"0", "0.000000000000"},
      {"0.00000000000000000", "0.000000000000"},
      {"1.5", "1.500000000000"},
      {"0.50", "0.500000000000"},
      {"50.000000000000", "50.000000000000"},
      // Multiplying up stops at the largest scale that fits 96 bits.
      {"79228162514264337593543950335", "79228162514264337593543950335"},
      {"7922816251426433759354395033", "7922816251426433759354395033.0"},
      {"792281625142643375935439", "792281625142643375935439.00000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.text).to_12_places().to_text(), c.cut) << c.text;
  }
  // A zero takes the new scale at once (at most 28) and keeps its sign.
  EXPECT_EQ(Amount::from_parts(true, 0, 3)->rescale_cut(12).to_text(), "-0.000000000000");
  // A requested scale of 40 is held to 28.
  EXPECT_EQ(parse("0").rescale_cut(40).scale(), 28u);
}

// operator== compares values across scales, while same_representation also compares mantissa and
// scale. A negative zero equals zero.
TEST(AmountCompare, ComparesByValueAcrossScales) {
  EXPECT_EQ(parse("1.5"), parse("1.500000000000"));
  EXPECT_FALSE(parse("1.5").same_representation(parse("1.500000000000")));
  EXPECT_EQ(parse("50"), parse("50.000000000000"));
  EXPECT_NE(parse("50"), parse("50.0000000000001"));
  EXPECT_EQ(*Amount::from_parts(true, 0, 12), parse("0"));
  EXPECT_LT(parse("-2"), parse("-1.5"));
  EXPECT_LT(parse("-0.000000000001"), parse("0"));
  EXPECT_LT(parse("0.1"), parse("0.11"));
  EXPECT_GT(parse("79228162514264337593543950335"), parse("7922816251426433759354395033.5"));
  EXPECT_LT(parse("0.0000000000000000000000000001"), parse("0.000000000001"));
  EXPECT_GT(parse("1"), parse("-79228162514264337593543950335"));
}

// Addition and subtraction align to the larger scale, so 0.1 at 12 plus 0.2 stays at 12.
// Multiplication adds the scales: 2 + 12 gives 14 places. Fee trace: 10.123456789012 ×
// 0.010000000000 gives 0.101234567890120000000000 at scale 24, which is cut to 0.101234567890.
TEST(AmountArithmetic, IsExactAndKeepsTheScales) {
  EXPECT_EQ(checked_add(parse("1.5"), parse("2.25"))->to_text(), "3.75");
  EXPECT_EQ(checked_add(parse("0.100000000000"), parse("0.2"))->to_text(), "0.300000000000");
  EXPECT_EQ(checked_sub(parse("1"), parse("1.000"))->to_text(), "0.000");
  EXPECT_EQ(checked_sub(parse("1"), parse("2.5"))->to_text(), "-1.5");
  EXPECT_EQ(checked_add(parse("-1"), parse("-2.5"))->to_text(), "-3.5");
  EXPECT_EQ(checked_mul(parse("0.50"), parse("3.000000000000"))->to_text(), "1.50000000000000");
  // The fee of a user transaction: value times 0.01 at 12 places, cut to 12 places.
  const Amount fee =
      checked_mul(parse("10.123456789012"), parse("0.01").to_12_places())->to_12_places();
  EXPECT_EQ(fee.to_text(), "0.101234567890");
  EXPECT_EQ(checked_mul(parse("-2"), parse("3"))->to_text(), "-6");
  EXPECT_EQ(checked_mul(parse("-2"), parse("0"))->to_text(), "0");
  EXPECT_EQ(checked_div(parse("50.000000000000"), parse("2.0"))->to_12_places().to_text(),
            "25.000000000000");
  // Division gives the shortest exact result where one exists, so 12.5 and 100. Otherwise it gives
  // 28 places, with the last rounded: 1/3 ends in 3, 2/3 ends in 7.
  EXPECT_EQ(checked_div(parse("25"), parse("2"))->to_text(), "12.5");
  EXPECT_EQ(checked_div(parse("1"), parse("3"))->to_text(), "0.3333333333333333333333333333");
  EXPECT_EQ(checked_div(parse("2"), parse("3"))->to_text(), "0.6666666666666666666666666667");
  EXPECT_EQ(checked_div(parse("1"), parse("0.01"))->to_text(), "100");
  EXPECT_EQ(negate(parse("1.5")).to_text(), "-1.5");
}

// When a result needs more than the mantissa can hold, places are dropped by rounding. It fails
// only when even scale 0 overflows: max × 0.1 fits as …033.5, but max / 0.1 does not.
TEST(AmountArithmetic, DropsPlacesRatherThanOverflowingAndFailsBeyondThat) {
  const Amount max = parse("79228162514264337593543950335");
  EXPECT_EQ(checked_add(max, parse("1")).error(), "Decimal overflow");
  EXPECT_EQ(checked_sub(negate(max), parse("1")).error(), "Decimal overflow");
  EXPECT_EQ(checked_mul(max, parse("2")).error(), "Decimal overflow");
  EXPECT_EQ(checked_div(max, parse("0.1")).error(), "Decimal overflow");
  EXPECT_EQ(checked_div(parse("1"), parse("0")).error(), "Division by zero");
  EXPECT_EQ(checked_mul(max, parse("0.1"))->to_text(), "7922816251426433759354395033.5");
  // Ties round to even when places must go; rounding up past the largest mantissa fails.
  EXPECT_EQ(checked_add(parse("79228162514264337593543950334"), parse("0.5"))->to_text(),
            "79228162514264337593543950334");
  EXPECT_EQ(checked_add(parse("79228162514264337593543950333"), parse("0.5"))->to_text(),
            "79228162514264337593543950334");
  EXPECT_EQ(checked_add(max, parse("0.5")).error(), "Decimal overflow");
  EXPECT_EQ(checked_add(max, parse("0.4"))->to_text(), "79228162514264337593543950335");
  struct Case {
    std::string a;
    std::string b;
    std::string product;
  };
  // Products finer than 28 places round half to even, unlike reading text, where a 5 rounded 0 up
  // to 1. Here 5e-29 gives 0, 1.5e-28 and 2.5e-28 give 2e-28, and 3.5e-28 gives 4e-28. 2.51e-28 is
  // above the tie, so it gives 3. A negative product keeps its sign.
  const Case cases[] = {
      {"0.0000000000000001", "0.0000000000000001", "0.0000000000000000000000000000"},
      {"0.000000000000005", "0.00000000000001", "0.0000000000000000000000000000"},
      {"0.000000000000015", "0.00000000000001", "0.0000000000000000000000000002"},
      {"0.000000000000025", "0.00000000000001", "0.0000000000000000000000000002"},
      {"0.000000000000035", "0.00000000000001", "0.0000000000000000000000000004"},
      {"0.0000000000000251", "0.00000000000001", "0.0000000000000000000000000003"},
      {"-0.000000000000035", "0.00000000000001", "-0.0000000000000000000000000004"},
  };
  for (const auto& c : cases) {
    Result<Amount> product = checked_mul(parse(c.a), parse(c.b));
    ASSERT_TRUE(product.ok()) << c.a << " * " << c.b;
    EXPECT_EQ(product->to_text(), c.product) << c.a << " * " << c.b;
  }
}

}  // namespace
}  // namespace qv::chain
