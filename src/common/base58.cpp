// Base58 (Bitcoin alphabet) encoding and bounded decoding (see base58.h).
#include "common/base58.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "common/fatal.h"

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

// Both directions work on 32-bit limbs and five base-58 digits at a time (58^5 < 2^32), which
// keeps the conversions of the short texts that records carry to a few hundred operations.
constexpr std::uint32_t kFiveDigits = 58u * 58u * 58u * 58u * 58u;

namespace {

// Limb storage: on the stack for the short values of keys and ids, on the heap beyond that.
class Limbs {
 public:
  Limbs(const Limbs&) = delete;
  Limbs& operator=(const Limbs&) = delete;
  explicit Limbs(std::size_t capacity) : capacity_(capacity) {
    if (capacity > kInline) heap_.resize(capacity);
    data_ = capacity > kInline ? heap_.data() : inline_.data();
  }
  std::uint32_t* begin() { return data_; }
  std::uint32_t* end() { return data_ + size_; }
  std::size_t size() const { return size_; }
  std::uint32_t& operator[](std::size_t i) { return data_[i]; }
  std::uint32_t back() const { return data_[size_ - 1]; }
  void push_back(std::uint32_t limb) {
    if (size_ == capacity_) fatal("base58 limb storage overflowed");
    data_[size_++] = limb;
  }
  void resize(std::size_t size) {
    size_ = size;
    std::fill(data_, data_ + size_, 0u);
  }

 private:
  static constexpr std::size_t kInline = 40;
  std::array<std::uint32_t, kInline> inline_{};
  std::vector<std::uint32_t> heap_;
  std::uint32_t* data_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

// Decodes a text already known to use only the alphabet. Calls emit(byte) for every byte of the
// value in order (after the leading zero bytes, which the caller writes) or gives too_long.
template <typename Emit>
Base58Status decode_checked(std::string_view text, std::size_t max_bytes, Emit&& emit) {
  std::size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  if (zeros > max_bytes) return Base58Status::too_long;
  for (std::size_t k = 0; k < zeros; ++k) emit(0);
  const std::size_t value_limit = max_bytes - zeros;
  // Least significant limb first. The value never shrinks as digits arrive, so once it needs
  // more than value_limit bytes the whole text does too; each chunk adds at most one limb, so
  // the check after each chunk bounds the storage.
  Limbs limbs(std::min<std::size_t>(value_limit / 4 + 2, (text.size() - zeros) / 5 + 2));
  std::size_t i = zeros;
  while (i < text.size()) {
    std::uint64_t chunk = 0;
    std::uint64_t factor = 1;
    for (int k = 0; k < 5 && i < text.size(); ++k, ++i) {
      chunk = chunk * 58 + static_cast<std::uint64_t>(kIndex[static_cast<unsigned char>(text[i])]);
      factor *= 58;
    }
    std::uint64_t carry = chunk;
    for (auto& limb : limbs) {
      const std::uint64_t current = static_cast<std::uint64_t>(limb) * factor + carry;
      limb = static_cast<std::uint32_t>(current);
      carry = current >> 32;
    }
    if (carry != 0) limbs.push_back(static_cast<std::uint32_t>(carry));
    if (limbs.size() > 0) {
      std::size_t length = limbs.size() * 4;
      for (std::uint32_t top = limbs.back(); (top >> 24) == 0 && length > 0; top <<= 8) --length;
      if (length > value_limit) return Base58Status::too_long;
    }
  }
  bool leading = true;
  for (std::size_t k = limbs.size(); k-- > 0;) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      const auto byte = static_cast<std::uint8_t>(limbs[k] >> shift);
      if (leading && byte == 0) continue;
      leading = false;
      emit(byte);
    }
  }
  return Base58Status::ok;
}

std::ptrdiff_t first_invalid(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (kIndex[static_cast<unsigned char>(text[i])] < 0) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

}  // namespace

void base58_append(std::span<const std::uint8_t> bytes, std::string& out) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // The value as 32-bit limbs, most significant first.
  const std::size_t value_bytes = bytes.size() - zeros;
  Limbs limbs((value_bytes + 3) / 4);
  limbs.resize((value_bytes + 3) / 4);
  for (std::size_t i = 0; i < value_bytes; ++i) {
    const std::size_t from_end = value_bytes - 1 - i;
    limbs[limbs.size() - 1 - from_end / 4] |= static_cast<std::uint32_t>(bytes[zeros + i])
                                              << (8 * (from_end % 4));
  }
  out.append(zeros, '1');
  const std::size_t start = out.size();  // digits go in least significant first, then flip
  std::size_t first = 0;                 // limbs before this one are zero
  while (first < limbs.size()) {
    std::uint64_t remainder = 0;
    for (std::size_t i = first; i < limbs.size(); ++i) {
      const std::uint64_t current = (remainder << 32) | limbs[i];
      limbs[i] = static_cast<std::uint32_t>(current / kFiveDigits);
      remainder = current % kFiveDigits;
    }
    while (first < limbs.size() && limbs[first] == 0) ++first;
    for (int k = 0; k < 5; ++k) {
      out += kBase58Alphabet[remainder % 58];
      remainder /= 58;
    }
  }
  while (out.size() > start && out.back() == '1') out.pop_back();
  std::reverse(out.begin() + static_cast<std::ptrdiff_t>(start), out.end());
}

std::string base58_encode(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 138 / 100 + 6);
  base58_append(bytes, text);
  return text;
}

Base58Decoded base58_decode(std::string_view text, std::size_t max_bytes) {
  Base58Decoded result;
  if (const std::ptrdiff_t bad = first_invalid(text); bad >= 0) {
    result.status = Base58Status::invalid_character;
    result.invalid_position = static_cast<std::size_t>(bad);
    return result;
  }
  result.status = decode_checked(text, max_bytes,
                                 [&result](std::uint8_t byte) { result.bytes.push_back(byte); });
  if (result.status != Base58Status::ok) result.bytes.clear();
  return result;
}

Base58Status base58_decode_to(std::string_view text, std::span<std::uint8_t> out,
                              std::size_t& length) {
  length = 0;
  if (first_invalid(text) >= 0) return Base58Status::invalid_character;
  return decode_checked(text, out.size(), [&](std::uint8_t byte) { out[length++] = byte; });
}

namespace {

// Decodes the whole value exactly, ten digits at a time into 64-bit limbs, and gives its most
// significant byte. Quadratic, but only reached for texts that sit next to a power of two.
std::uint8_t exact_leading_byte(std::string_view digits) {
  using Wide = unsigned __int128;
  std::vector<std::uint64_t> limbs;  // least significant first
  std::size_t i = 0;
  while (i < digits.size()) {
    std::uint64_t chunk = 0;
    std::uint64_t factor = 1;
    for (int k = 0; k < 10 && i < digits.size(); ++k, ++i) {
      chunk =
          chunk * 58 + static_cast<std::uint64_t>(kIndex[static_cast<unsigned char>(digits[i])]);
      factor *= 58;
    }
    Wide carry = chunk;
    for (auto& limb : limbs) {
      const Wide product = static_cast<Wide>(limb) * factor + carry;
      limb = static_cast<std::uint64_t>(product);
      carry = product >> 64;
    }
    if (carry != 0) limbs.push_back(static_cast<std::uint64_t>(carry));
  }
  if (limbs.empty()) return 0;
  std::uint64_t top = limbs.back();
  while (top > 0xFF) top >>= 8;
  return static_cast<std::uint8_t>(top);
}

}  // namespace

bool base58_first_byte_is_high(std::string_view text) {
  if (text.empty() || text[0] == '1') return false;
  // With the first k digits as P and e digits after them, the value lies in [P, P + 1) * 58^e.
  // Its bit length, and with it whether its first byte has the top bit set, follows from the
  // logarithms of both ends unless a power of two lies between them (or too close to tell).
  const std::size_t k = std::min<std::size_t>(text.size(), 10);
  std::uint64_t prefix = 0;
  for (std::size_t i = 0; i < k; ++i) {
    prefix = prefix * 58 + static_cast<std::uint64_t>(kIndex[static_cast<unsigned char>(text[i])]);
  }
  const long double exponent = static_cast<long double>(text.size() - k);
  const long double shift = exponent * std::log2(58.0L);
  const long double low = std::log2(static_cast<long double>(prefix)) + shift;
  const long double high = std::log2(static_cast<long double>(prefix) + 1.0L) + shift;
  constexpr long double kMargin = 1e-6L;
  const long double top_bit = std::floor(low - kMargin);
  if (text.size() <= 16 || top_bit != std::floor(high + kMargin)) {
    return exact_leading_byte(text) >= 0x80;
  }
  // The highest set bit is bit `top_bit` (from 0); the first byte has its own top bit set exactly
  // when that bit is the last of a whole byte.
  return static_cast<long long>(top_bit) % 8 == 7;
}

}  // namespace qv
