// Base58 (Bitcoin alphabet) encoding and bounded decoding (see base58.h).
#include "common/base58.h"

#include <algorithm>
#include <array>

namespace qv {
namespace {

constexpr std::array<std::int8_t, 256> make_index() {
  std::array<std::int8_t, 256> index{};
  for (auto& entry : index) entry = -1;
  for (std::size_t i = 0; i < kBase58Alphabet.size(); ++i) {
    index[static_cast<unsigned char>(kBase58Alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return index;
}

constexpr std::array<std::int8_t, 256> kIndex = make_index();

}  // namespace

std::string base58_encode(std::span<const std::uint8_t> bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Base-58 digits, least significant first; log(256)/log(58) < 1.37.
  std::vector<std::uint8_t> digits;
  digits.reserve((bytes.size() - zeros) * 137 / 100 + 1);
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    unsigned carry = bytes[i];
    for (auto& digit : digits) {
      carry += static_cast<unsigned>(digit) << 8;
      digit = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string text(zeros, '1');
  text.reserve(zeros + digits.size());
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) text += kBase58Alphabet[*it];
  return text;
}

Base58Decoded base58_decode(std::string_view text, std::size_t max_bytes) {
  Base58Decoded result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (kIndex[static_cast<unsigned char>(text[i])] < 0) {
      result.status = Base58Status::invalid_character;
      result.invalid_position = i;
      return result;
    }
  }
  std::size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  if (zeros > max_bytes) {
    result.status = Base58Status::too_long;
    return result;
  }
  const std::size_t value_limit = max_bytes - zeros;
  // The value's bytes, least significant first. The value never shrinks as digits arrive, so
  // once it needs more than value_limit bytes the whole text does too.
  std::vector<std::uint8_t> value;
  value.reserve(std::min<std::size_t>(value_limit, (text.size() - zeros) * 733 / 1000 + 1));
  for (std::size_t i = zeros; i < text.size(); ++i) {
    unsigned carry = static_cast<unsigned>(kIndex[static_cast<unsigned char>(text[i])]);
    for (auto& byte : value) {
      carry += static_cast<unsigned>(byte) * 58;
      byte = static_cast<std::uint8_t>(carry & 0xFF);
      carry >>= 8;
    }
    while (carry > 0) {
      if (value.size() >= value_limit) {
        result.status = Base58Status::too_long;
        return result;
      }
      value.push_back(static_cast<std::uint8_t>(carry & 0xFF));
      carry >>= 8;
    }
  }
  result.bytes.assign(zeros, 0);
  result.bytes.insert(result.bytes.end(), value.rbegin(), value.rend());
  return result;
}

}  // namespace qv
