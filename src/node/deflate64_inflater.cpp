// Deflate64 decoding after the deflate format's definition of blocks and canonical Huffman codes,
// with the zip application note's changes for method 9. Huffman codes are decoded through a table
// indexed by the next bits of input, up to 10 of them, and longer codes by walking the canonical
// code a bit at a time. The fixed codes are built once, at compile time, and a fixed block only
// points at them: a stream of empty fixed blocks (ten bits each) costs no more per bit than any
// other input. Output goes into a ring buffer that keeps the last 64 KiB for back references and
// holds what the caller has not taken yet; decoding pauses while the ring has no room for the
// longest match.
#include "node/deflate64_inflater.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

namespace qv::node {
namespace {

constexpr std::size_t kRingSize = std::size_t{1} << 18;
constexpr std::size_t kRingMask = kRingSize - 1;
constexpr std::size_t kLongestMatch = 65538;
// Decoding runs until this much output waits, or the caller asks for less.
constexpr std::size_t kHandOutTarget = 64 * 1024;

constexpr int kLongestCode = 15;
constexpr int kTableBits = 10;
constexpr int kLiteralLengthSymbols = 288;
constexpr int kDistanceSymbols = 32;
constexpr int kCodeLengthSymbols = 19;
constexpr std::uint16_t kEndOfBlock = 256;

// Length codes 257 to 285; in deflate64 code 285 means 3 plus 16 extra bits, not 258.
constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> kLengthExtraBits = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// Distance codes 0 to 31; 30 and 31 are deflate64's, reaching back the whole 64 KiB.
constexpr std::array<std::uint32_t, 32> kDistanceBase = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> kDistanceExtraBits = {
    0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// The order in which a dynamic block gives the lengths of the code length code.
constexpr std::array<std::uint8_t, kCodeLengthSymbols> kCodeLengthOrder = {
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

constexpr std::uint32_t reverse_bits(std::uint32_t code, int length) {
  std::uint32_t reversed = 0;
  for (int i = 0; i < length; ++i, code >>= 1) reversed = reversed << 1 | (code & 1);
  return reversed;
}

// A canonical Huffman code given by its code lengths. Its look-up table is indexed by as many
// bits as its longest code has, up to kTableBits, so a small code (a dynamic block's header often
// holds a code of one or two symbols) costs only a few entries to build.
class HuffmanCode {
 public:
  // False for lengths that give no usable code: more codes of some length than fit, or, unless
  // `single_code_may_be_incomplete` and at most one code of length 1 is used, fewer than fill the
  // code space. An empty code builds; every look-up in it fails.
  constexpr bool build(const std::uint8_t* lengths, int symbols,
                       bool single_code_may_be_incomplete) {
    // Unused symbols (length 0) are skipped rather than counted: a header of long runs of them
    // would otherwise chain every increment on the one before.
    counts_.fill(0);
    for (int s = 0; s < symbols; ++s)
      if (lengths[s] != 0) ++counts_[lengths[s]];
    int longest = 0;
    int space = 1;
    for (int length = 1; length <= kLongestCode; ++length) {
      space = space * 2 - counts_[length];
      if (space < 0) return false;
      if (counts_[length] != 0) longest = length;
    }
    if (space > 0 && longest != 0 && !(single_code_may_be_incomplete && longest == 1)) return false;

    std::array<std::uint16_t, kLongestCode + 2> offsets{};
    for (int length = 1; length <= kLongestCode; ++length)
      offsets[length + 1] = static_cast<std::uint16_t>(offsets[length] + counts_[length]);
    std::array<std::uint32_t, kLongestCode + 1> next_code{};
    for (int length = 1; length <= kLongestCode; ++length)
      next_code[length] = (next_code[length - 1] + counts_[length - 1]) << 1;
    table_mask_ = (1u << std::clamp(longest, 1, kTableBits)) - 1;
    std::fill_n(table_.begin(), table_mask_ + 1, std::uint16_t{0});
    for (int s = 0; s < symbols; ++s) {
      const int length = lengths[s];
      if (length == 0) continue;
      sorted_[offsets[length]++] = static_cast<std::uint16_t>(s);
      const std::uint32_t code = next_code[length]++;
      if (length > kTableBits) continue;
      const auto entry = static_cast<std::uint16_t>(s << 4 | length);
      for (std::uint32_t at = reverse_bits(code, length); at <= table_mask_; at += 1u << length)
        table_[at] = entry;
    }
    return true;
  }

  // The symbol whose code starts the low `available` bits of `bits` (first bit lowest), and its
  // length; none when those bits begin no code of this one.
  std::optional<std::pair<int, int>> decode(std::uint64_t bits, int available) const {
    const std::uint16_t entry = table_[bits & table_mask_];
    if (entry != 0) {
      const int length = entry & 15;
      if (length > available) return std::nullopt;
      return std::pair{entry >> 4, length};
    }
    // Longer codes: the code's bits arrive from its most significant one.
    int code = 0;
    int first = 0;
    int index = 0;
    for (int length = 1; length <= kLongestCode && length <= available; ++length) {
      code |= static_cast<int>(bits >> (length - 1) & 1);
      const int count = counts_[length];
      if (code - first < count) return std::pair{int{sorted_[index + code - first]}, length};
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    return std::nullopt;
  }

 private:
  std::array<std::uint16_t, std::size_t{1} << kTableBits> table_{};
  std::uint32_t table_mask_ = 0;
  std::array<std::uint16_t, kLongestCode + 1> counts_{};
  std::array<std::uint16_t, kLiteralLengthSymbols> sorted_{};
};

// The codes of blocks of type 1, which the format fixes.
struct FixedCodes {
  HuffmanCode literal_lengths;
  HuffmanCode distances;
  bool built = false;
};

constexpr FixedCodes make_fixed_codes() {
  std::array<std::uint8_t, kLiteralLengthSymbols> lengths{};
  for (int s = 0; s < kLiteralLengthSymbols; ++s)
    lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  std::array<std::uint8_t, kDistanceSymbols> distance_lengths{};
  distance_lengths.fill(5);
  FixedCodes codes;
  codes.built = codes.literal_lengths.build(lengths.data(), kLiteralLengthSymbols, false) &&
                codes.distances.build(distance_lengths.data(), kDistanceSymbols, false);
  return codes;
}

constexpr FixedCodes kFixedCodes = make_fixed_codes();
static_assert(kFixedCodes.built, "the fixed code lengths give no usable codes");

}  // namespace

struct Deflate64Inflater::State {
  explicit State(Source source)
      : source(std::move(source)),
        ring(std::make_unique_for_overwrite<unsigned char[]>(kRingSize)) {}

  enum class Mode { block_header, stored, coded, ended, failed };

  Source source;
  Mode mode = Mode::block_header;
  bool last_block = false;
  std::size_t stored_left = 0;
  // The codes of the current coded block: the fixed ones, or the dynamic ones read into the
  // pair below.
  const HuffmanCode* literal_lengths = nullptr;
  const HuffmanCode* distances = nullptr;
  HuffmanCode dynamic_literal_lengths;
  HuffmanCode dynamic_distances;
  HuffmanCode code_length_code;  // of the dynamic block whose header is being read

  // Input: the current piece and the bits taken from it but not used yet, first bit lowest.
  const unsigned char* next_in = nullptr;
  const unsigned char* end_in = nullptr;
  bool input_ended = false;
  std::uint64_t bits = 0;
  int bit_count = 0;

  // Output: `produced` bytes so far, of which the caller has taken `handed_out`; the ring holds
  // byte i at i & kRingMask.
  std::unique_ptr<unsigned char[]> ring;
  std::uint64_t produced = 0;
  std::uint64_t handed_out = 0;

  std::size_t waiting() const { return static_cast<std::size_t>(produced - handed_out); }

  bool next_piece() {
    if (input_ended) return false;
    const std::optional<std::span<const unsigned char>> piece = source();
    if (!piece || piece->empty()) {
      input_ended = true;
      return false;
    }
    next_in = piece->data();
    end_in = piece->data() + piece->size();
    return true;
  }
  // Takes input into the bit buffer until it holds `wanted` bits or the input has ended.
  void fill(int wanted) {
    while (bit_count < wanted) {
      if (next_in == end_in && !next_piece()) return;
      bits |= std::uint64_t{*next_in++} << bit_count;
      bit_count += 8;
    }
  }
  bool need(int wanted) {
    fill(wanted);
    return bit_count >= wanted;
  }
  std::uint32_t take(int count) {
    const auto value = static_cast<std::uint32_t>(bits & ((std::uint64_t{1} << count) - 1));
    bits >>= count;
    bit_count -= count;
    return value;
  }
  std::optional<int> decode(const HuffmanCode& code) {
    fill(kLongestCode);
    const std::optional<std::pair<int, int>> symbol = code.decode(bits, bit_count);
    if (!symbol) return std::nullopt;
    take(symbol->second);
    return symbol->first;
  }

  void put(unsigned char byte) { ring[produced++ & kRingMask] = byte; }

  bool read_block_header() {
    if (!need(3)) return false;
    last_block = take(1) != 0;
    switch (take(2)) {
      case 0:
        return start_stored_block();
      case 1:
        return use_fixed_codes();
      case 2:
        return read_dynamic_codes();
      default:
        return false;
    }
  }

  bool start_stored_block() {
    take(bit_count % 8);
    if (!need(32)) return false;
    const std::uint32_t length = take(16);
    if ((length ^ take(16)) != 0xFFFF) return false;
    stored_left = length;
    mode = Mode::stored;
    return true;
  }

  bool use_fixed_codes() {
    literal_lengths = &kFixedCodes.literal_lengths;
    distances = &kFixedCodes.distances;
    mode = Mode::coded;
    return true;
  }

  bool read_dynamic_codes() {
    if (!need(14)) return false;
    const int literal_count = static_cast<int>(take(5)) + 257;
    const int distance_count = static_cast<int>(take(5)) + 1;
    const int code_length_count = static_cast<int>(take(4)) + 4;
    if (literal_count > 286) return false;
    std::array<std::uint8_t, kCodeLengthSymbols> code_length_lengths{};
    for (int i = 0; i < code_length_count; ++i) {
      if (!need(3)) return false;
      code_length_lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(take(3));
    }
    if (!code_length_code.build(code_length_lengths.data(), kCodeLengthSymbols, false))
      return false;

    // The literal/length and distance code lengths run on as one sequence.
    std::array<std::uint8_t, kLiteralLengthSymbols + kDistanceSymbols> lengths{};
    const int total = literal_count + distance_count;
    for (int at = 0; at < total;) {
      const std::optional<int> symbol = decode(code_length_code);
      if (!symbol) return false;
      if (*symbol < 16) {
        lengths[at++] = static_cast<std::uint8_t>(*symbol);
        continue;
      }
      std::uint8_t repeated = 0;
      int times = 0;
      if (*symbol == 16) {
        if (at == 0 || !need(2)) return false;
        repeated = lengths[at - 1];
        times = 3 + static_cast<int>(take(2));
      } else if (*symbol == 17) {
        if (!need(3)) return false;
        times = 3 + static_cast<int>(take(3));
      } else {
        if (!need(7)) return false;
        times = 11 + static_cast<int>(take(7));
      }
      if (times > total - at) return false;
      std::fill_n(lengths.begin() + at, times, repeated);
      at += times;
    }
    if (lengths[kEndOfBlock] == 0) return false;
    if (!dynamic_literal_lengths.build(lengths.data(), literal_count, true) ||
        !dynamic_distances.build(lengths.data() + literal_count, distance_count, true))
      return false;
    literal_lengths = &dynamic_literal_lengths;
    distances = &dynamic_distances;
    mode = Mode::coded;
    return true;
  }

  void end_block() { mode = last_block ? Mode::ended : Mode::block_header; }

  bool copy_stored() {
    while (stored_left > 0 && waiting() < kRingSize) {
      // Whole bytes already taken into the bit buffer come first.
      if (bit_count >= 8) {
        put(static_cast<unsigned char>(take(8)));
        --stored_left;
        continue;
      }
      if (next_in == end_in && !next_piece()) return false;
      const std::size_t at = produced & kRingMask;
      const std::size_t n = std::min({stored_left, kRingSize - waiting(), kRingSize - at,
                                      static_cast<std::size_t>(end_in - next_in)});
      std::memcpy(ring.get() + at, next_in, n);
      next_in += n;
      produced += n;
      stored_left -= n;
    }
    if (stored_left == 0) end_block();
    return true;
  }

  bool decode_symbols() {
    while (waiting() <= kRingSize - kLongestMatch) {
      const std::optional<int> symbol = decode(*literal_lengths);
      if (!symbol) return false;
      if (*symbol < 256) {
        put(static_cast<unsigned char>(*symbol));
        continue;
      }
      if (*symbol == kEndOfBlock) {
        end_block();
        return true;
      }
      const auto length_code = static_cast<std::size_t>(*symbol - 257);
      if (length_code >= kLengthBase.size() || !need(kLengthExtraBits[length_code])) return false;
      const std::size_t length = kLengthBase[length_code] + take(kLengthExtraBits[length_code]);
      const std::optional<int> distance_code = decode(*distances);
      if (!distance_code || !need(kDistanceExtraBits[*distance_code])) return false;
      const std::uint64_t distance =
          kDistanceBase[*distance_code] + take(kDistanceExtraBits[*distance_code]);
      if (distance > produced) return false;
      for (std::size_t i = 0; i < length; ++i, ++produced)
        ring[produced & kRingMask] = ring[(produced - distance) & kRingMask];
    }
    return true;
  }

  // Decodes on until `wanted` bytes wait or the stream has ended; false once it failed.
  bool decode_until(std::size_t wanted) {
    while (mode != Mode::ended && waiting() < wanted) {
      bool ok = false;
      switch (mode) {
        case Mode::block_header:
          ok = read_block_header();
          break;
        case Mode::stored:
          ok = copy_stored();
          break;
        case Mode::coded:
          ok = decode_symbols();
          break;
        case Mode::ended:
        case Mode::failed:
          break;
      }
      if (!ok) {
        mode = Mode::failed;
        return false;
      }
    }
    return true;
  }
};

Deflate64Inflater::Deflate64Inflater(Source source)
    : state_(std::make_unique<State>(std::move(source))) {}

Deflate64Inflater::~Deflate64Inflater() = default;

std::optional<std::size_t> Deflate64Inflater::read(char* out, std::size_t capacity) {
  State& s = *state_;
  if (s.mode == State::Mode::failed) return std::nullopt;
  if (capacity == 0) return 0;
  if (!s.decode_until(std::min(capacity, kHandOutTarget))) return std::nullopt;
  std::size_t given = 0;
  while (given < capacity && s.waiting() > 0) {
    const std::size_t at = s.handed_out & kRingMask;
    const std::size_t n = std::min({capacity - given, s.waiting(), kRingSize - at});
    std::memcpy(out + given, s.ring.get() + at, n);
    given += n;
    s.handed_out += n;
  }
  return given;
}

}  // namespace qv::node
