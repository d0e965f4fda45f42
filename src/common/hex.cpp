// Hexadecimal encoding and strict decoding (see hex.h).
#include "common/hex.h"

namespace qv {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// The character as a quoted literal for the failure text; bytes that are not printable ASCII
// appear as an escape so that the text stays readable and valid UTF-8.
std::string quoted_character(unsigned char c) {
  std::string text = "'";
  if (c == '\'' || c == '\\') {
    text += '\\';
    text += static_cast<char>(c);
  } else if (c >= 0x20 && c < 0x7F) {
    text += static_cast<char>(c);
  } else {
    text += "\\u{";
    if (c >= 16) text += kDigits[c >> 4];
    text += kDigits[c & 15];
    text += '}';
  }
  text += '\'';
  return text;
}

Error invalid_character(std::string_view text, std::size_t index) {
  return Error{"Invalid character " + quoted_character(static_cast<unsigned char>(text[index])) +
               " at position " + std::to_string(index)};
}

// Decodes `text` (already known to have an even length of 2 * out.size()) into `out`.
Status decode_pairs(std::string_view text, std::uint8_t* out) {
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit_value(text[i]);
    if (high < 0) return invalid_character(text, i);
    const int low = hex_digit_value(text[i + 1]);
    if (low < 0) return invalid_character(text, i + 1);
    out[i / 2] = static_cast<std::uint8_t>((high << 4) | low);
  }
  return ok_status();
}

}  // namespace

void append_hex(std::span<const std::uint8_t> bytes, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + bytes.size() * 2);
  char* cursor = out.data() + start;
  for (const std::uint8_t byte : bytes) {
    *cursor++ = kDigits[byte >> 4];
    *cursor++ = kDigits[byte & 15];
  }
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string text;
  append_hex(bytes, text);
  return text;
}

Result<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return Error{"Odd number of digits"};
  std::vector<std::uint8_t> bytes(text.size() / 2);
  Status decoded = decode_pairs(text, bytes.data());
  if (!decoded) return decoded.take_error();
  return bytes;
}

Status hex_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() % 2 != 0) return Error{"Odd number of digits"};
  if (text.size() / 2 != out.size()) return Error{"Invalid string length"};
  return decode_pairs(text, out.data());
}

}  // namespace qv
