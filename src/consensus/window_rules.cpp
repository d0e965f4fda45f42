// Window length of a leader, from the hexadecimal seed text.
#include "consensus/window_rules.h"

#include <optional>

namespace qv::consensus {
namespace {

std::optional<unsigned> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

// One chunk of one or two characters as a base-16 number with an optional leading plus sign.
std::optional<std::uint8_t> read_chunk(std::string_view chunk) {
  if (!chunk.empty() && chunk.front() == '+') chunk.remove_prefix(1);
  if (chunk.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : chunk) {
    const auto digit = hex_digit(c);
    if (!digit) return std::nullopt;
    value = value * 16 + *digit;
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace

std::vector<std::uint8_t> hex_to_bytes(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2 + 1);
  for (std::size_t at = 0; at < text.size(); at += 2) {
    bytes.push_back(read_chunk(text.substr(at, 2)).value_or(0));
  }
  return bytes;
}

std::uint64_t leader_window_secs(std::string_view seed_text) {
  const std::vector<std::uint8_t> bytes = hex_to_bytes(seed_text);
  if (bytes.empty()) return kShortestWindowSecs;
  std::uint64_t h = 0;
  for (std::uint8_t b : bytes) h = h * 31 + b;  // unsigned arithmetic wraps modulo 2^64
  return kShortestWindowSecs + h % 60;
}

}  // namespace qv::consensus
