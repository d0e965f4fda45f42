// Amounts: exact decimal numbers with a sign, an unsigned 96-bit mantissa and a scale from 0 to
// 28; the value is the mantissa divided by 10 to the power of the scale.
//
// The scale is part of an amount's identity for writing: 1.5 and 1.500000000000 compare equal
// and behave alike in arithmetic, but their texts differ and so do the hashes over them. Amounts
// that the system computes for a record are brought to 12 places by cutting (to_12_places);
// amounts read from text keep the scale of their text.
//
// Used by the records, their JSON and BSON forms, the block maker, the transaction checks, the
// wallets and the send command. Amount is a small plain value: copy it freely between threads;
// every function here is pure. Arithmetic never overflows silently: a result that cannot be held
// comes back as an error value.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qv::chain {

class Amount {
 public:
  using Mantissa = unsigned __int128;  // only the low 96 bits are ever set

  static constexpr std::uint32_t kMaxScale = 28;
  static constexpr Mantissa kMantissaLimit = Mantissa{1} << 96;  // first value that does not fit

  // Zero with scale 0.
  Amount() = default;

  // The amount with these parts, or nothing when the mantissa needs more than 96 bits or the
  // scale is above 28. A negative zero keeps its sign here.
  static std::optional<Amount> from_parts(bool negative, Mantissa mantissa, std::uint32_t scale);
  // A whole number with scale 0.
  static Amount from_integer(std::int64_t value);

  // Reads a decimal text. The scale is the number of fraction digits in the text (at most 28;
  // further digits round once and are then ignored), a "+" sign and "_" after the first digit
  // are allowed, and a minus sign on a zero value is dropped. Failure texts start with
  // "Invalid decimal: " ("empty", "no digits found", "two decimal points",
  // "must start lead with a number", "unknown character", "overflow from too many digits",
  // "overflow from mantissa after rounding").
  static Result<Amount> from_text(std::string_view text);

  // The decimal text: "-" when the sign is set (also for zero), the whole part ("0" when empty),
  // then "." and exactly `scale` fraction digits when the scale is above 0. No exponent, no plus.
  std::string to_text() const;
  void append_text(std::string& out) const;

  // Brought to scale 12 by cutting, never rounding (see rescale_cut).
  Amount to_12_places() const { return rescale_cut(12); }
  // Brought to `new_scale` (at most 28): a larger scale drops digits one place at a time, keeping
  // the sign even when the mantissa becomes 0; a smaller scale multiplies by 10 per place and
  // stops at the largest scale that still fits 96 bits; a zero takes the new scale directly.
  Amount rescale_cut(std::uint32_t new_scale) const;

  bool negative() const { return negative_; }
  Mantissa mantissa() const { return mantissa_; }
  std::uint32_t scale() const { return scale_; }
  bool is_zero() const { return mantissa_ == 0; }
  // Same sign, mantissa and scale: the same text. operator== compares values instead.
  bool same_representation(const Amount& other) const {
    return negative_ == other.negative_ && mantissa_ == other.mantissa_ && scale_ == other.scale_;
  }

  // Comparison by value across scales; a negative zero equals zero.
  friend std::strong_ordering operator<=>(const Amount& a, const Amount& b);
  friend bool operator==(const Amount& a, const Amount& b) { return (a <=> b) == 0; }

 private:
  Amount(bool negative, Mantissa mantissa, std::uint32_t scale)
      : mantissa_(mantissa), scale_(scale), negative_(negative) {}

  Mantissa mantissa_ = 0;
  std::uint32_t scale_ = 0;
  bool negative_ = false;
};

// Exact arithmetic. The result has the larger scale of the terms for addition and subtraction,
// the sum of the scales for multiplication, and as many places as the exact quotient needs (up to
// 28) for division. When the exact result needs more than 96 bits or more than 28 places, fraction
// digits are dropped with rounding to nearest, ties to even; when even the whole part does not
// fit, the operation fails ("Decimal overflow", or "Division by zero"). Zero results carry no sign.
Result<Amount> checked_add(const Amount& a, const Amount& b);
Result<Amount> checked_sub(const Amount& a, const Amount& b);
Result<Amount> checked_mul(const Amount& a, const Amount& b);
Result<Amount> checked_div(const Amount& a, const Amount& b);
Amount negate(const Amount& a);

}  // namespace qv::chain
