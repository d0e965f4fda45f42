// Hexadecimal text of bytes: lower-case encoding and strict decoding.
//
// Used wherever bytes travel as text: signatures and hash texts of the chain records, digests in
// logs and tests. Pure functions; safe to call from any number of threads at once. Decoding
// returns a Result whose text names what was wrong; encoding cannot fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qv {

// Two lower-case hexadecimal digits per byte, in byte order, high nibble first, no prefix.
std::string hex_encode(std::span<const std::uint8_t> bytes);
// The same, appended to `out`.
void append_hex(std::span<const std::uint8_t> bytes, std::string& out);

// Strict decoding: an even number of hexadecimal digits of either case and nothing else (no
// prefix, no white space). Failure texts: "Odd number of digits", and
// "Invalid character 'g' at position 3" (the position counted in bytes from 0).
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// Strict decoding into a buffer of a fixed size. Checked in this order: an odd number of digits
// ("Odd number of digits"), a digit count that does not fill `out` exactly ("Invalid string
// length"), then each character ("Invalid character ... at position ..."). `out` is left in an
// unspecified state on failure.
Status hex_decode_into(std::string_view text, std::span<std::uint8_t> out);

// The value of one hexadecimal digit of either case, or -1.
inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace qv
