// The deflate64 inflater on its own: the streams 7-Zip writes, taken in pieces of every size, and
// streams written here bit by bit for what 7-Zip never emits (lengths past 258) and for damage.
#include "node/deflate64_inflater.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deflate_stream_writer.h"
#include "sync_test_support.h"

namespace qv::node {
namespace {

using namespace std::string_literals;
using testing::BitWriter;
using testing::DynamicHeader;

// Inflates `stream` handed over in pieces of `piece` bytes, read `capacity` bytes at a time;
// none when the inflater calls it damaged, and then what it handed out before goes to
// `before_damage`.
std::optional<std::string> inflate(const std::string& stream, std::size_t piece,
                                   std::size_t capacity, std::string* before_damage = nullptr) {
  std::size_t at = 0;
  Deflate64Inflater inflater([&]() -> std::optional<std::span<const unsigned char>> {
    const std::size_t n = std::min(piece, stream.size() - at);
    const auto* data = reinterpret_cast<const unsigned char*>(stream.data()) + at;
    at += n;
    return std::span<const unsigned char>(data, n);
  });
  std::string out;
  std::vector<char> buffer(capacity);
  while (true) {
    const std::optional<std::size_t> n = inflater.read(buffer.data(), buffer.size());
    if (!n) {
      // Once damaged, always damaged.
      EXPECT_FALSE(inflater.read(buffer.data(), buffer.size()));
      if (before_damage) *before_damage = out;
      return std::nullopt;
    }
    if (*n == 0) return out;
    out.append(buffer.data(), *n);
  }
}

struct StoredEntry {
  std::string name;
  std::uint16_t method;
  std::uint32_t crc32;
  std::uint64_t size;
  std::string compressed;
};

// The entries of a small zip without zip64 fields, from its central directory.
std::vector<StoredEntry> entries_of(const std::string& zip) {
  const auto u16 = [&](std::size_t at) { return testing::get_le_at(zip, at, 2); };
  const auto u32 = [&](std::size_t at) { return testing::get_le_at(zip, at, 4); };
  std::vector<StoredEntry> entries;
  for (std::size_t central = zip.find("PK\x01\x02"); central != std::string::npos;
       central = zip.find("PK\x01\x02", central + 4)) {
    const std::size_t local = u32(central + 42);
    const std::size_t data = local + 30 + u16(local + 26) + u16(local + 28);
    entries.push_back({zip.substr(central + 46, u16(central + 28)),
                       static_cast<std::uint16_t>(u16(central + 10)),
                       static_cast<std::uint32_t>(u32(central + 16)), u32(central + 24),
                       zip.substr(data, u32(central + 20))});
  }
  return entries;
}

std::uint32_t crc32_of(const std::string& data) {
  return static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// deflate64-blocks.zip holds stored, fixed-code and dynamic blocks and matches reaching back more
// than 32 KiB; whatever the pieces its input comes in and its output goes out in, every entry
// inflates to the size and CRC-32 that 7-Zip recorded.
TEST(Deflate64Inflater, InflatesWhat7ZipWritesInPiecesOfAnySize) {
  const std::string zip = testing::read_file(QV_NODE_TEST_DATA "/deflate64-blocks.zip");
  const std::vector<StoredEntry> entries = entries_of(zip);
  ASSERT_EQ(entries.size(), 3u);
  for (const StoredEntry& entry : entries) {
    ASSERT_EQ(entry.method, 9) << entry.name;
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}})
      for (const std::size_t capacity : {std::size_t{1}, std::size_t{1000}, std::size_t{1} << 20}) {
        if (piece == 1 && capacity == 1 && entry.size > 20'000) continue;  // slow, says nothing new
        SCOPED_TRACE(entry.name + ", pieces of " + std::to_string(piece) + ", reads of " +
                     std::to_string(capacity));
        const std::optional<std::string> out = inflate(entry.compressed, piece, capacity);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->size(), entry.size);
        EXPECT_EQ(crc32_of(*out), entry.crc32);
      }
  }
}

// The output of matches given as (length, distance), after `start`, one byte at a time as the
// format defines a copy.
std::string expand(std::string start,
                   const std::vector<std::pair<std::size_t, std::size_t>>& matches) {
  for (const auto& [length, distance] : matches)
    for (std::size_t i = 0; i < length; ++i) start.push_back(start[start.size() - distance]);
  return start;
}

// What deflate64 changes in deflate: length code 285 carries 16 extra bits on 3, and distance codes
// 30 and 31 reach back up to 65,536 bytes; the headers of dynamic blocks; and how streams end,
// soundly or not.
TEST(Deflate64Inflater, ReadsDeflate64sOwnCodesAndRefusesDamage) {
  // "xy", then a match of the longest length at distance 2: "xyxy..." of 65,540 bytes.
  const std::string xy = [] {
    std::string s;
    for (int i = 0; i < 65540; ++i) s.push_back(i % 2 == 0 ? 'x' : 'y');
    return s;
  }();
  const auto longest_match = [] {
    BitWriter w;
    w.fixed_block(true).literals("xy").match(285, 65535, 16, 1, 0, 0);
    return w;
  };
  struct Case {
    std::string what;
    std::string stream;
    std::optional<std::string> inflated;  // none: damaged
    bool damaged_before_any_byte = false;
  };
  // Matches of 65,538 bytes, the longest, at distances 3 and 65,536 fill the output ring between
  // two reads whatever their size; none may overwrite what has not been read yet.
  BitWriter ring_filler;
  ring_filler.fixed_block(true).literals("abcde");
  std::vector<std::pair<std::size_t, std::size_t>> ring_matches;
  for (int i = 0; i < 12; ++i) {
    ring_filler.match(285, 65535, 16, 2, 0, 0).match(285, 65535, 16, 31, 16383, 14);
    ring_matches.insert(ring_matches.end(), {{65538, 3}, {65538, 65536}});
  }
  const std::string ring_output = expand("abcde", ring_matches);
  // 196,607 bytes wait, one more than leaves room for the longest match: it must wait for a read,
  // or its last byte overwrites the first, which is still waiting.
  const std::vector<std::pair<std::size_t, std::size_t>> past_room = {
      {65538, 3}, {65538, 65536}, {65526, 3}, {65538, 65536}};
  const std::string past_room_output = expand("abcde", past_room);

  // A dynamic block that spells "a": 'a' and the end of the block take one bit each, distance code
  // 0 one bit, and the code length code has symbols 1, 2, 16 and 18 of two bits. Each hostile
  // header below changes one thing of it and is otherwise sound.
  const auto spells_a = [](const std::function<void(DynamicHeader&)>& change = nullptr) {
    DynamicHeader header;
    for (const int symbol : {1, 2, 16, 18}) header.code_length_lengths[symbol] = 2;
    header.sequence = {{18, 86}, {1, 0}, {18, 127}, {18, 9}, {1, 0}, {1, 0}};
    if (change) change(header);
    return header;
  };
  const auto dynamic = [](const DynamicHeader& header, const std::vector<int>& symbols) {
    return BitWriter().dynamic_block(true, header).coded(header.literal_lengths(), symbols).bytes();
  };
  const std::vector<int> a_and_end = {'a', 256};
  // The literals of `text`, then the end of the block.
  const auto symbols_of = [](std::string_view text) {
    std::vector<int> symbols(text.begin(), text.end());
    symbols.push_back(256);
    return symbols;
  };
  // A complete literal/length code of 257 symbols in which the end of the block has one bit and
  // the letters from `first` on two, three and so on up to `longest`, the last two both `longest`.
  const auto deepening = [](char first, int longest) {
    std::vector<int> lengths(257);
    lengths[256] = 1;
    for (int length = 2; length <= longest; ++length) lengths[first + length - 2] = length;
    lengths[first + longest - 1] = longest;
    return lengths;
  };
  const std::vector<int> ten_bits = deepening('a', 10);
  const std::vector<int> fifteen_bits = deepening('k', 15);
  // 'a', 'b', 'c' and the end of the block, two bits each.
  std::vector<int> two_bits(257);
  two_bits['a'] = two_bits['b'] = two_bits['c'] = two_bits[256] = 2;
  // 'a' and length code 285, one bit each, and no end of the block; then 'a' and three matches of
  // 65,538 at distance 1: taken for a block, they would fill the ring and be handed out before
  // the stream ends unfinished.
  std::vector<int> endless(286);
  endless['a'] = endless[285] = 1;
  BitWriter endless_block;
  endless_block.dynamic_block(true, testing::spelled_header(endless, {1})).coded(endless, {'a'});
  for (int i = 0; i < 3; ++i) endless_block.code(1, 1).bits(65535, 16).code(0, 1);

  const std::vector<Case> cases = {
      {"length code 285 with 16 extra bits", longest_match().end_of_block().bytes(), xy},
      {"matches of 65,538 at distances 3 and 65,536", ring_filler.end_of_block().bytes(),
       ring_output},
      {"distance code 31 at its farthest, 65,536",
       longest_match().literals("z").match(257, 0, 0, 31, 16383, 14).end_of_block().bytes(),
       xy + "z" + xy.substr(65541 - 65536, 3)},
      {"distance code 30 at its nearest, 32,769",
       longest_match().literals("z").match(258, 0, 0, 30, 0, 14).end_of_block().bytes(),
       xy + "z" + xy.substr(65541 - 32769, 4)},
      {"length code 285 at its shortest, 3",
       BitWriter()
           .fixed_block(true)
           .literals("ab")
           .match(285, 0, 16, 1, 0, 0)
           .end_of_block()
           .bytes(),
       "ababa"},
      {"a stored block", "\1\3\0\374\377abc"s, "abc"},
      {"an empty stored block", "\1\0\0\377\377"s, ""},
      {"bytes after the last block", "\1\3\0\374\377abcJUNK"s, "abc"},
      {"two blocks",
       BitWriter()
           .fixed_block(false)
           .literals("ab")
           .end_of_block()
           .fixed_block(true)
           .literals("c")
           .match(257, 0, 0, 2, 0, 0)
           .end_of_block()
           .bytes(),
       "abcabc"},
      {"no bytes at all", "", std::nullopt},
      {"block type 3", "\x07", std::nullopt},
      {"a stored block whose length check fails", "\1\3\0\374\376abc"s, std::nullopt},
      {"a stored block cut off", "\1\3\0\374\377ab"s, std::nullopt},
      {"a coded block without its end", BitWriter().fixed_block(true).literals("abc").bytes(),
       std::nullopt},
      {"no last block", BitWriter().fixed_block(false).literals("a").end_of_block().bytes(),
       std::nullopt},
      {"a distance before the first byte",
       BitWriter().fixed_block(true).literals("a").match(257, 0, 0, 1, 0, 0).end_of_block().bytes(),
       std::nullopt},
      {"length symbol 286",
       BitWriter().fixed_block(true).literals("a").symbol(286).code(0, 5).end_of_block().bytes(),
       std::nullopt},
      {"a dynamic block", dynamic(spells_a(), a_and_end), "a"},
      {"an empty dynamic block, each code a single code of one bit",
       dynamic(testing::empty_dynamic_header(), {256}), ""},
      {"an over-subscribed literal/length code",
       dynamic(spells_a([](DynamicHeader& h) {
                 h.sequence = {{18, 86}, {1, 0}, {1, 0}, {18, 127}, {18, 8}, {1, 0}, {1, 0}};
               }),
               {256}),
       std::nullopt},
      {"an incomplete literal/length code of two-bit codes",
       dynamic(spells_a([](DynamicHeader& h) {
                 h.sequence = {{18, 86}, {2, 0}, {18, 127}, {18, 9}, {2, 0}, {1, 0}};
               }),
               a_and_end),
       std::nullopt},
      {"an incomplete code length code",
       dynamic(spells_a([](DynamicHeader& h) {
                 h.code_length_lengths[2] = h.code_length_lengths[16] = 0;
               }),
               a_and_end),
       std::nullopt},
      {"287 literal/length codes",
       dynamic(spells_a([](DynamicHeader& h) {
                 h.literal_count = 287;
                 h.sequence = {{18, 86}, {1, 0}, {18, 127}, {18, 9}, {1, 0}, {18, 19}, {1, 0}};
               }),
               a_and_end),
       std::nullopt},
      {"a repeat of the previous length first",
       dynamic(spells_a([](DynamicHeader& h) {
                 h.sequence = {{16, 0}, {18, 83}, {1, 0}, {18, 127}, {18, 9}, {1, 0}, {1, 0}};
               }),
               a_and_end),
       std::nullopt},
      {"a repeat past the last length",
       dynamic(spells_a([](DynamicHeader& h) {
                 h.sequence = {{18, 86}, {1, 0}, {18, 127}, {18, 9}, {1, 0}, {16, 0}};
               }),
               a_and_end),
       std::nullopt},
      {"a match of 65,538 once 196,607 bytes wait",
       BitWriter()
           .fixed_block(true)
           .literals("abcde")
           .match(285, 65535, 16, 2, 0, 0)
           .match(285, 65535, 16, 31, 16383, 14)
           .match(285, 65523, 16, 2, 0, 0)
           .match(285, 65535, 16, 31, 16383, 14)
           .end_of_block()
           .bytes(),
       past_room_output},
      // Decoded in the dynamic block's codes, 'b' would end the block and the distance would be 1.
      {"a fixed block after a dynamic one",
       BitWriter()
           .dynamic_block(false, spells_a())
           .coded(spells_a().literal_lengths(), a_and_end)
           .fixed_block(true)
           .literals("bc")
           .match(257, 0, 0, 2, 0, 0)
           .end_of_block()
           .bytes(),
       "abcabc"},
      // The codes of 11 bits and more begin with ten ones, which in the first block's code are 'j'.
      {"codes of up to 15 bits after codes of up to 10",
       BitWriter()
           .dynamic_block(false, testing::spelled_header(ten_bits, {1}))
           .coded(ten_bits, symbols_of("abcdefghij"))
           .dynamic_block(true, testing::spelled_header(fifteen_bits, {1}))
           .coded(fifteen_bits, symbols_of("klmnopqrstuvwxy"))
           .bytes(),
       "abcdefghijklmnopqrstuvwxy"},
      // After the first block's two-bit code, the one code of the second leaves the first bit 1
      // starting no code; in the first block's code 10 is 'c'.
      {"bits that start no code of a single code of one bit, after a code of two bits",
       BitWriter()
           .dynamic_block(false, testing::spelled_header(two_bits, {1}))
           .coded(two_bits, a_and_end)
           .dynamic_block(true, testing::empty_dynamic_header())
           .code(2, 2)
           .code(0, 1)
           .bytes(),
       std::nullopt},
      {"a literal/length code without the end of the block", endless_block.bytes(), std::nullopt,
       true},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{4096}})
      for (const std::size_t capacity : {std::size_t{1}, std::size_t{1000}, std::size_t{1} << 20}) {
        SCOPED_TRACE(c.what + ", pieces of " + std::to_string(piece) + ", reads of " +
                     std::to_string(capacity));
        std::string before_damage;
        const std::optional<std::string> out = inflate(c.stream, piece, capacity, &before_damage);
        ASSERT_EQ(out.has_value(), c.inflated.has_value());
        if (out) {
          EXPECT_EQ(out->size(), c.inflated->size());
          EXPECT_TRUE(*out == *c.inflated);
        } else if (c.damaged_before_any_byte) {
          EXPECT_EQ(before_damage.size(), 0u);
        }
      }
  }
}

// A source that can't be read fails the stream at once.
TEST(Deflate64Inflater, AnUnreadableSourceIsDamage) {
  Deflate64Inflater inflater(
      []() -> std::optional<std::span<const unsigned char>> { return std::nullopt; });
  char buffer[16];
  EXPECT_FALSE(inflater.read(buffer, sizeof buffer));
}

}  // namespace
}  // namespace qv::node
