// Base58 text of bytes with the Bitcoin alphabet
// "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz", as wallet key texts and peer id
// texts use it. Leading zero bytes are written as leading "1" characters and read back the same
// way; there is no checksum at this level.
//
// Decoding takes the largest byte count the caller's kind can hold. Outside text can be long, and
// base58 decoding is quadratic in the text's length, so the decoder checks the alphabet in one
// linear pass first and then stops as soon as the decoded value outgrows that count. The outcome
// (which failure, which bytes) is the same as decoding everything and checking the length after.
//
// Pure functions; safe to call from any number of threads at once. Decoding never throws and
// never allocates more than `max_bytes` plus a constant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

inline constexpr std::string_view kBase58Alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

std::string base58_encode(std::span<const std::uint8_t> bytes);
// The same text appended to `out`, without a buffer of its own.
void base58_append(std::span<const std::uint8_t> bytes, std::string& out);

enum class Base58Status {
  ok,
  invalid_character,  // a character outside the alphabet, anywhere in the text
  too_long,           // a valid text whose bytes would exceed max_bytes
};

struct Base58Decoded {
  Base58Status status = Base58Status::ok;
  std::vector<std::uint8_t> bytes;  // the decoded bytes when status is ok, else empty
  // For invalid_character: the byte offset of the first character outside the alphabet.
  std::size_t invalid_position = 0;

  bool ok() const { return status == Base58Status::ok; }
};

// Decodes `text`. A character outside the alphabet wins over any length: the whole text is
// checked for it first. The empty text decodes to no bytes.
Base58Decoded base58_decode(std::string_view text,
                            std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// The same decoding into a caller's buffer, with out.size() as the limit; `length` is the number
// of bytes written. For the short fixed-size kinds on hot paths: nothing is allocated.
Base58Status base58_decode_to(std::string_view text, std::span<std::uint8_t> out,
                              std::size_t& length);

// Whether the first byte that decoding all of `text` would give is 128 or more, for a text that
// is known to be valid but may be too long to decode cheaply: a reader that refused it as
// too_long may still owe its callers the answer that a full decoding would have led to. Leading
// "1"s give a zero byte. Linear in the text's length: the leading digits and logarithms settle
// it, and only a text within a hair of a power of two is decoded exactly (with 64-bit limbs,
// some milliseconds for 64 KiB).
bool base58_first_byte_is_high(std::string_view text);

}  // namespace qv
