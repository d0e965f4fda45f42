// Deflate streams written bit by bit, for the inflater's tests and benchmark: what no compressor
// emits (lengths past 258, hostile dynamic headers, nothing but empty blocks) and what a hostile
// relay could send.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::node::testing {

// The canonical Huffman codes for `lengths` (0: no code), as the deflate format assigns them:
// shorter codes first, and within a length in the order of the symbols. Lengths that over-fill
// the code space still get codes, counted on past the space, so that a hostile header can be
// written at all.
inline std::vector<std::uint32_t> canonical_codes(const std::vector<int>& lengths) {
  std::array<std::uint32_t, 17> counts{};
  for (const int length : lengths) ++counts[static_cast<std::size_t>(length)];
  counts[0] = 0;
  std::array<std::uint32_t, 17> next{};
  for (std::size_t length = 1; length < next.size(); ++length)
    next[length] = (next[length - 1] + counts[length - 1]) << 1;
  std::vector<std::uint32_t> codes(lengths.size());
  for (std::size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s] != 0) codes[s] = next[static_cast<std::size_t>(lengths[s])]++;
  return codes;
}

// A dynamic block's header as the stream gives it: the numbers of literal/length, distance and
// code length code lengths, the code length code's lengths by symbol (0 to 18), and the code
// length symbols that spell the literal/length and distance lengths, each with the value of its
// extra bits (for 16, 17 and 18).
struct DynamicHeader {
  int literal_count = 257;
  int distance_count = 1;
  int code_length_count = 19;
  std::array<int, 19> code_length_lengths{};
  std::vector<std::pair<int, std::uint32_t>> sequence;

  // The literal/length and distance lengths that the sequence spells, run on as one list. A
  // repeat with no length before it repeats 0, and nothing is cut at the counts: this is what a
  // careless inflater would build.
  std::vector<int> spelled_lengths() const {
    std::vector<int> lengths;
    for (const auto& [symbol, extra] : sequence) {
      if (symbol < 16) {
        lengths.push_back(symbol);
      } else if (symbol == 16) {
        lengths.insert(lengths.end(), 3 + extra, lengths.empty() ? 0 : lengths.back());
      } else {
        lengths.insert(lengths.end(), (symbol == 17 ? 3 : 11) + extra, 0);
      }
    }
    return lengths;
  }
  std::vector<int> literal_lengths() const {
    std::vector<int> lengths = spelled_lengths();
    lengths.resize(static_cast<std::size_t>(literal_count));
    return lengths;
  }
};

// The smallest sound header of an empty dynamic block, as far as deflate allows one: the
// literal/length code holds only the end of the block, the distance code only distance code 0,
// each as a single one-bit code. 89 bits, and one more for the end of the block.
inline DynamicHeader empty_dynamic_header() {
  DynamicHeader header;
  header.code_length_count = 18;  // up to code length 1, the 18th in the stream's order
  header.code_length_lengths[1] = 1;
  header.code_length_lengths[18] = 1;
  header.sequence = {{18, 127}, {18, 107}, {1, 0}, {1, 0}};
  return header;
}

// A sound header for the literal/length and distance code lengths given, spelled plainly: each
// length by its own symbol and runs of unused symbols by 17 and 18, in a code length code of four-
// and five-bit codes that holds all 19 symbols.
inline DynamicHeader spelled_header(const std::vector<int>& literal_lengths,
                                    const std::vector<int>& distance_lengths) {
  DynamicHeader header;
  header.literal_count = static_cast<int>(literal_lengths.size());
  header.distance_count = static_cast<int>(distance_lengths.size());
  for (int symbol = 0; symbol < 19; ++symbol)
    header.code_length_lengths[static_cast<std::size_t>(symbol)] = symbol < 13 ? 4 : 5;
  std::vector<int> lengths = literal_lengths;
  lengths.insert(lengths.end(), distance_lengths.begin(), distance_lengths.end());
  for (std::size_t at = 0; at < lengths.size();) {
    std::uint32_t unused = 0;
    while (at + unused < lengths.size() && lengths[at + unused] == 0 && unused < 138) ++unused;
    if (unused >= 11) {
      header.sequence.emplace_back(18, unused - 11);
    } else if (unused >= 3) {
      header.sequence.emplace_back(17, unused - 3);
    } else {
      header.sequence.emplace_back(lengths[at], 0);
      unused = 1;
    }
    at += unused;
  }
  return header;
}

// Writes a deflate stream's bits, first bit lowest; Huffman codes go most significant bit first.
class BitWriter {
 public:
  BitWriter& bits(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) bit(value >> i & 1);
    return *this;
  }
  BitWriter& code(std::uint32_t value, int length) {
    for (int i = length - 1; i >= 0; --i) bit(value >> i & 1);
    return *this;
  }
  // A literal or length symbol in the fixed code.
  BitWriter& symbol(int s) {
    if (s < 144) return code(0x30 + s, 8);
    if (s < 256) return code(0x190 + s - 144, 9);
    if (s < 280) return code(s - 256, 7);
    return code(0xC0 + s - 280, 8);
  }
  BitWriter& literals(std::string_view text) {
    for (const char c : text) symbol(static_cast<unsigned char>(c));
    return *this;
  }
  // A length given by its symbol and extra bits, then a distance by its code and extra bits.
  BitWriter& match(int length_symbol, std::uint32_t length_extra, int length_extra_bits,
                   int distance_code, std::uint32_t distance_extra, int distance_extra_bits) {
    symbol(length_symbol).bits(length_extra, length_extra_bits);
    return code(static_cast<std::uint32_t>(distance_code), 5)
        .bits(distance_extra, distance_extra_bits);
  }
  BitWriter& fixed_block(bool last) { return bits(last ? 1 : 0, 1).bits(1, 2); }
  BitWriter& end_of_block() { return symbol(256); }
  BitWriter& stored_block(bool last, std::string_view data) {
    bits(last ? 1 : 0, 1).bits(0, 2);
    while (count_ != 0) bit(0);
    bits(static_cast<std::uint32_t>(data.size()), 16);
    bits(static_cast<std::uint32_t>(data.size()) ^ 0xFFFF, 16);
    out_ += data;
    return *this;
  }
  // A dynamic block's header; its symbols follow with `coded`.
  BitWriter& dynamic_block(bool last, const DynamicHeader& header) {
    static constexpr std::array<int, 19> kOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                   11, 4,  12, 3, 13, 2, 14, 1, 15};
    bits(last ? 1 : 0, 1).bits(2, 2);
    bits(static_cast<std::uint32_t>(header.literal_count - 257), 5);
    bits(static_cast<std::uint32_t>(header.distance_count - 1), 5);
    bits(static_cast<std::uint32_t>(header.code_length_count - 4), 4);
    for (int i = 0; i < header.code_length_count; ++i)
      bits(static_cast<std::uint32_t>(header.code_length_lengths[kOrder[i]]), 3);
    const std::vector<int> lengths(header.code_length_lengths.begin(),
                                   header.code_length_lengths.end());
    const std::vector<std::uint32_t> codes = canonical_codes(lengths);
    for (const auto& [symbol, extra] : header.sequence) {
      code(codes[symbol], lengths[symbol]);
      if (symbol == 16) bits(extra, 2);
      if (symbol == 17) bits(extra, 3);
      if (symbol == 18) bits(extra, 7);
    }
    return *this;
  }
  // Literal/length symbols in the code that `lengths` give.
  BitWriter& coded(const std::vector<int>& lengths, const std::vector<int>& symbols) {
    const std::vector<std::uint32_t> codes = canonical_codes(lengths);
    for (const int s : symbols) code(codes[s], lengths[s]);
    return *this;
  }
  std::string bytes() const {
    std::string out = out_;
    if (count_ > 0) out.push_back(static_cast<char>(partial_));
    return out;
  }

 private:
  void bit(std::uint32_t b) {
    partial_ |= b << count_;
    if (++count_ == 8) {
      out_.push_back(static_cast<char>(partial_));
      partial_ = 0;
      count_ = 0;
    }
  }
  std::string out_;
  std::uint32_t partial_ = 0;
  int count_ = 0;
};

}  // namespace qv::node::testing
