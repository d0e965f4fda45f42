// The decimal amount type: parsing, text, cutting and exact arithmetic (see amount.h).
#include "chain/amount.h"

#include <algorithm>
#include <array>
#include <utility>

namespace qv::chain {
namespace {

using Mantissa = Amount::Mantissa;
// An exclusive bound: every valid mantissa is below it, and reaching it means the value no longer
// fits.
constexpr Mantissa kLimit = Amount::kMantissaLimit;

// An unsigned 256-bit integer, enough for a 96-bit mantissa times 10^28 squared and for every
// intermediate value of the arithmetic below.
struct Wide {
  std::array<std::uint64_t, 4> limb{};  // least significant first

  static Wide from(Mantissa value) {
    Wide w;
    w.limb[0] = static_cast<std::uint64_t>(value);
    w.limb[1] = static_cast<std::uint64_t>(value >> 64);
    return w;
  }
  bool is_zero() const { return (limb[0] | limb[1] | limb[2] | limb[3]) == 0; }
  // A value fits a mantissa when it is below 2^96: the top two limbs are zero, and so are the
  // upper 32 bits of limb[1].
  bool fits_mantissa() const { return limb[3] == 0 && limb[2] == 0 && (limb[1] >> 32) == 0; }
  Mantissa low128() const { return (Mantissa{limb[1]} << 64) | limb[0]; }

  // Multiplies by a small factor; false when the product needs more than 256 bits.
  bool mul_small(std::uint64_t factor) {
    Mantissa carry = 0;
    for (auto& l : limb) {
      // (2^64 - 1) * factor + carry stays below 2^128, so each step fits in one 128-bit value.
      const Mantissa product = Mantissa{l} * factor + carry;
      l = static_cast<std::uint64_t>(product);
      carry = product >> 64;
    }
    return carry == 0;
  }
  // Divides by a small divisor and gives the remainder.
  std::uint64_t div_small(std::uint64_t divisor) {
    Mantissa remainder = 0;
    for (int i = 3; i >= 0; --i) {
      // The remainder is always below the divisor, which is below 2^64, so shifting it into the
      // high half and adding a limb fits in 128 bits.
      const Mantissa current = (remainder << 64) | limb[i];
      limb[i] = static_cast<std::uint64_t>(current / divisor);
      remainder = current % divisor;
    }
    return static_cast<std::uint64_t>(remainder);
  }
  void add(const Wide& other) {
    Mantissa carry = 0;
    for (int i = 0; i < 4; ++i) {
      const Mantissa sum = Mantissa{limb[i]} + other.limb[i] + carry;
      limb[i] = static_cast<std::uint64_t>(sum);
      carry = sum >> 64;
    }
  }
  // Requires *this >= other.
  void sub(const Wide& other) {
    std::uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
      const std::uint64_t a = limb[i];
      const std::uint64_t b = other.limb[i];
      limb[i] = a - b - borrow;
      // A borrow goes out when a < b, or when a - b is smaller than the incoming borrow, which is
      // only the case a == b with a borrow of 1.
      borrow = (a < b || (a - b) < borrow) ? 1 : 0;
    }
  }
  bool is_odd() const { return (limb[0] & 1) != 0; }
  void increment() {
    for (auto& l : limb) {
      // Stops at the first limb that did not wrap to zero.
      if (++l != 0) break;
    }
  }
  friend std::strong_ordering operator<=>(const Wide& a, const Wide& b) {
    // Compares from the most significant limb down.
    for (int i = 3; i >= 0; --i) {
      if (a.limb[i] != b.limb[i]) return a.limb[i] <=> b.limb[i];
    }
    return std::strong_ordering::equal;
  }
};

Wide mul_wide(Mantissa a, Mantissa b) {
  // Both below 2^96, so the product is below 2^192.
  Wide result;
  const std::uint64_t a_limbs[2] = {static_cast<std::uint64_t>(a),
                                    static_cast<std::uint64_t>(a >> 64)};
  const std::uint64_t b_limbs[2] = {static_cast<std::uint64_t>(b),
                                    static_cast<std::uint64_t>(b >> 64)};
  for (int i = 0; i < 2; ++i) {
    Mantissa carry = 0;
    for (int j = 0; j < 2; ++j) {
      // Each 64x64 product plus a limb and a carry stays below 2^128.
      const Mantissa current = Mantissa{a_limbs[i]} * b_limbs[j] + result.limb[i + j] + carry;
      result.limb[i + j] = static_cast<std::uint64_t>(current);
      carry = current >> 64;
    }
    // Passes any leftover carry up into the higher limbs.
    for (int k = i + 2; carry != 0 && k < 4; ++k) {
      const Mantissa current = Mantissa{result.limb[k]} + carry;
      result.limb[k] = static_cast<std::uint64_t>(current);
      carry = current >> 64;
    }
  }
  return result;
}

// value * 10^places; places is at most 56 here, so the result stays within 256 bits.
Wide scale_up(Wide value, std::uint32_t places) {
  // 10^19 is the largest power of ten below 2^64. For example, 28 places is one step of 10^19
  // followed by a factor of 10^9.
  while (places >= 19) {
    value.mul_small(10'000'000'000'000'000'000ULL);
    places -= 19;
  }
  std::uint64_t factor = 1;
  while (places-- > 0) factor *= 10;
  value.mul_small(factor);
  return value;
}

// Brings an exact non-negative value with `scale` into a mantissa of 96 bits and a scale of at
// most 28, dropping the fewest digits needed and rounding to nearest, ties to even.
Result<Amount> reduce(const Wide& exact, std::uint32_t scale, bool negative) {
  // A scale above 28 forces at least that many digits out. Each round restarts from the exact
  // value and drops one more digit until the result fits 96 bits. Dropping more digits than the
  // scale holds would cut the integer part, so that is an overflow.
  std::uint32_t drop = scale > Amount::kMaxScale ? scale - Amount::kMaxScale : 0;
  for (;; ++drop) {
    if (drop > scale) return Error{"Decimal overflow"};
    Wide quotient = exact;
    std::uint64_t round_digit = 0;
    bool sticky = false;
    // sticky records whether any digit below the rounding digit was nonzero. For 12345 at scale 3
    // with 2 digits dropped, the digits 5 then 4 are removed, so 123 at scale 1 is 12.3.
    for (std::uint32_t i = 0; i < drop; ++i) {
      sticky = sticky || round_digit != 0;
      round_digit = quotient.div_small(10);
    }
    // Ties go to even. 125 at scale 2 dropping one digit gives 12 (1.2), while 135 gives 14 (1.4).
    if (round_digit > 5 || (round_digit == 5 && (sticky || quotient.is_odd()))) {
      quotient.increment();
    }
    // Rounding up can itself reach 2^96; then one more digit is dropped.
    if (!quotient.fits_mantissa()) continue;
    const Mantissa mantissa = quotient.low128();
    // No negative zero comes out. from_parts cannot fail here, because the mantissa fits and scale
    // - drop is at most 28.
    return *Amount::from_parts(negative && mantissa != 0, mantissa, scale - drop);
  }
}

Wide aligned(const Amount& a, std::uint32_t scale) {
  // Requires scale >= a.scale(); callers pass the larger of the two scales.
  return scale_up(Wide::from(a.mantissa()), scale - a.scale());
}

// a + b with the given signs; the result carries no sign when it is zero.
Result<Amount> signed_sum(const Amount& a, bool a_negative, const Amount& b, bool b_negative) {
  const std::uint32_t scale = std::max(a.scale(), b.scale());
  Wide x = aligned(a, scale);
  Wide y = aligned(b, scale);
  if (a_negative == b_negative) {
    x.add(y);
    return reduce(x, scale, a_negative);
  }
  // The smaller magnitude is subtracted from the larger, whose sign wins. For 1.5 + (-2.25), 150
  // and 225 at scale 2 give 225 - 150 = 75, with b's sign, so -0.75.
  if (x >= y) {
    x.sub(y);
    return reduce(x, scale, a_negative);
  }
  y.sub(x);
  return reduce(y, scale, b_negative);
}

// Zero gives an empty string, which append_text pads. 2^96 has 29 digits, so the 40-character
// buffer suffices.
std::string mantissa_digits(Mantissa value) {
  char buffer[40];
  int length = 0;
  while (value != 0) {
    buffer[length++] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  }
  std::string digits(length, '0');
  for (int i = 0; i < length; ++i) digits[i] = buffer[length - 1 - i];
  return digits;
}

// Rounding at the first place that cannot be kept (beyond 28 places, or beyond 96 bits). `c` is
// the character found there; nothing after it is looked at.
Result<Amount> round_at(Mantissa mantissa, std::uint32_t scale, bool negative, char c) {
  int digit = 0;
  if (c >= '0' && c <= '9') {
    digit = c - '0';
  } else if (c == '_') {
    digit = 0;
  } else if (c == '.') {
    return Error{"Invalid decimal: two decimal points"};
  } else {
    return Error{"Invalid decimal: unknown character"};
  }
  // Here a digit of 5 or more rounds up, with no tie to even. A mantissa carried to the limit
  // loses its last digit and one place of scale.
  if (digit >= 5) {
    ++mantissa;
    if (mantissa >= kLimit) {
      if (scale == 0) return Error{"Invalid decimal: overflow from mantissa after rounding"};
      mantissa = (mantissa + 4) / 10;
      --scale;
    }
  }
  return *Amount::from_parts(negative && mantissa != 0, mantissa, scale);
}

}  // namespace

std::optional<Amount> Amount::from_parts(bool negative, Mantissa mantissa, std::uint32_t scale) {
  // The only check that a mantissa and a scale are valid.
  if (mantissa >= kLimit || scale > kMaxScale) return std::nullopt;
  return Amount(negative, mantissa, scale);
}

Amount Amount::from_integer(std::int64_t value) {
  const bool negative = value < 0;
  const Mantissa magnitude =
      negative ? Mantissa{static_cast<std::uint64_t>(-(value + 1))} + 1 : Mantissa(value);
  return Amount(negative, magnitude, 0);
}

Result<Amount> Amount::from_text(std::string_view text) {
  if (text.empty()) return Error{"Invalid decimal: empty"};
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  Mantissa mantissa = 0;
  std::uint32_t scale = 0;
  bool point = false;
  bool has_digit = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    // After 28 places, the next character goes to round_at and the rest of the text is never read.
    if (point && scale == kMaxScale) return round_at(mantissa, scale, negative, c);
    if (c >= '0' && c <= '9') {
      const Mantissa next = mantissa * 10 + static_cast<unsigned>(c - '0');
      // Too many integer digits is an error, while too many fractional digits round.
      if (next >= kLimit) {
        if (!point) return Error{"Invalid decimal: overflow from too many digits"};
        return round_at(mantissa, scale, negative, c);
      }
      mantissa = next;
      if (point) ++scale;
      has_digit = true;
    } else if (c == '.') {
      if (point) return Error{"Invalid decimal: two decimal points"};
      point = true;
    } else if (c == '_') {
      // Underscores are ignored once a digit has been seen, so "1_000" is 1000 and "_1" fails.
      if (!has_digit) return Error{"Invalid decimal: must start lead with a number"};
    } else {
      return Error{"Invalid decimal: unknown character"};
    }
  }
  if (!has_digit) return Error{"Invalid decimal: no digits found"};
  // "-0.00" becomes a non-negative zero that keeps scale 2.
  return Amount(negative && mantissa != 0, mantissa, scale);
}

void Amount::append_text(std::string& out) const {
  std::string digits = mantissa_digits(mantissa_);
  // Pads the digits to at least the scale. Mantissa 5 at scale 3 gives "005" and then "0.005";
  // mantissa 0 at scale 0 gives "0".
  if (digits.size() < scale_) digits.insert(0, scale_ - digits.size(), '0');
  const std::size_t whole = digits.size() - scale_;
  if (negative_) out += '-';
  if (whole == 0) {
    out += '0';
  } else {
    out.append(digits, 0, whole);
  }
  if (scale_ > 0) {
    out += '.';
    out.append(digits, whole, scale_);
  }
}

std::string Amount::to_text() const {
  std::string text;
  append_text(text);
  return text;
}

// Cuts toward zero without rounding, so 1.239 to 2 places is 1.23. Raising the scale stops early
// if the mantissa would overflow, so the result's scale may be below new_scale.
Amount Amount::rescale_cut(std::uint32_t new_scale) const {
  if (new_scale > kMaxScale) new_scale = kMaxScale;
  if (mantissa_ == 0) return Amount(negative_, 0, new_scale);
  Mantissa mantissa = mantissa_;
  std::uint32_t scale = scale_;
  while (scale > new_scale) {
    mantissa /= 10;
    --scale;
  }
  while (scale < new_scale) {
    const Mantissa next = mantissa * 10;
    if (next >= kLimit) break;
    mantissa = next;
    ++scale;
  }
  return Amount(negative_, mantissa, scale);
}

std::strong_ordering operator<=>(const Amount& a, const Amount& b) {
  // A zero flagged negative is treated as zero.
  const bool a_negative = a.negative_ && a.mantissa_ != 0;
  const bool b_negative = b.negative_ && b.mantissa_ != 0;
  if (a.mantissa_ == 0 && b.mantissa_ == 0) return std::strong_ordering::equal;
  if (a_negative != b_negative) {
    return a_negative ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  const std::uint32_t scale = std::max(a.scale_, b.scale_);
  const std::strong_ordering magnitude = aligned(a, scale) <=> aligned(b, scale);
  // For negatives the larger magnitude is the smaller value, so the order is reversed.
  if (a_negative) return 0 <=> magnitude;
  return magnitude;
}

Result<Amount> checked_add(const Amount& a, const Amount& b) {
  return signed_sum(a, a.negative(), b, b.negative());
}

Result<Amount> checked_sub(const Amount& a, const Amount& b) {
  // Subtraction is a sum with b's sign flipped.
  return signed_sum(a, a.negative(), b, !b.negative());
}

Result<Amount> checked_mul(const Amount& a, const Amount& b) {
  const Wide product = mul_wide(a.mantissa(), b.mantissa());
  // Scales add: 1.5 * 2.25 is 15 * 225 = 3375 at scale 3, which is 3.375. Scales up to 56 are
  // brought back to 28 by reduce.
  return reduce(product, a.scale() + b.scale(), a.negative() != b.negative());
}

Result<Amount> checked_div(const Amount& a, const Amount& b) {
  if (b.mantissa() == 0) return Error{"Division by zero"};
  const bool negative = a.negative() != b.negative();
  // A zero dividend gives zero at the difference of the scales, or 0 when that is negative, and
  // never a negative zero.
  if (a.mantissa() == 0)
    return *Amount::from_parts(false, 0, a.scale() >= b.scale() ? a.scale() - b.scale() : 0);
  // The quotient at scale s is a * 10^(s + b.scale - a.scale) / b. Start at the smallest scale
  // that is not negative, then add places while the division leaves a remainder.
  std::int32_t scale = static_cast<std::int32_t>(a.scale()) - static_cast<std::int32_t>(b.scale());
  Wide numerator = Wide::from(a.mantissa());
  // With a negative start, the numerator is scaled up instead. For 1 / 0.25, scale -2 makes the
  // numerator 100, and 100 / 25 is 4 at scale 0.
  if (scale < 0) {
    numerator = scale_up(numerator, static_cast<std::uint32_t>(-scale));
    scale = 0;
  }
  const Mantissa divisor = b.mantissa();
  // Long division of a 256-bit numerator by a 96-bit divisor, one bit at a time from the top.
  Wide quotient;
  Mantissa remainder = 0;
  for (int bit = 255; bit >= 0; --bit) {
    remainder = (remainder << 1) | ((numerator.limb[bit / 64] >> (bit % 64)) & 1);
    if (remainder >= divisor) {
      remainder -= divisor;
      quotient.limb[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
  }
  if (!quotient.fits_mantissa()) return Error{"Decimal overflow"};
  Mantissa q = quotient.low128();
  // Each extra place appends one digit from the remainder times ten. For 1 / 3 this yields 0.
  // followed by 28 threes, then a remainder of 1, which does not round.
  while (remainder != 0 && scale < static_cast<std::int32_t>(Amount::kMaxScale)) {
    const Mantissa scaled_remainder = remainder * 10;  // remainder < 2^96, so no overflow
    const Mantissa next = q * 10 + scaled_remainder / divisor;
    if (next >= kLimit) break;
    q = next;
    remainder = scaled_remainder % divisor;
    ++scale;
  }
  if (remainder != 0) {
    const Mantissa twice = remainder * 2;
    // The final remainder rounds to nearest, ties to even.
    if (twice > divisor || (twice == divisor && (q & 1) != 0)) {
      ++q;
      // When rounding reaches the limit, the last digit is dropped, again rounding ties to even.
      if (q >= kLimit) {
        if (scale == 0) return Error{"Decimal overflow"};
        const Mantissa low_digit = q % 10;
        q /= 10;
        if (low_digit > 5 || (low_digit == 5 && (q & 1) != 0)) ++q;
        --scale;
      }
    }
  }
  return *Amount::from_parts(negative && q != 0, q, static_cast<std::uint32_t>(scale));
}

Amount negate(const Amount& a) {
  return *Amount::from_parts(!a.negative(), a.mantissa(), a.scale());
}

}  // namespace qv::chain
