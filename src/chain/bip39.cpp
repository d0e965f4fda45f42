// BIP-39 English phrases; see bip39.h.
#include "chain/bip39.h"

#include <utf8proc.h>

#include <algorithm>
#include <vector>

namespace qv::chain {
namespace {

constexpr std::array<std::string_view, kBip39WordCount> kEnglishWords = {
#include "chain/bip39_english.inc"
};

constexpr std::size_t kLongestWord = 8;  // "abstract", "category", ... : no list word is longer
constexpr std::size_t kMaxWords = 24;

// Unicode's White_Space property. NFKD already turns most of the wide spaces into U+0020, but
// not all (U+1680, U+2028, U+2029, U+0085 stay), so the whole set is listed.
bool is_white_space(utf8proc_int32_t code_point) {
  switch (code_point) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return code_point >= 0x2000 && code_point <= 0x200A;
  }
}

// Wipes a vector's whole buffer before it is released.
template <typename T>
struct WipedVector {
  std::vector<T> items;
  ~WipedVector() { wipe_memory(items.data(), items.capacity() * sizeof(T)); }
};

// NFKD of `text` as code points, in a buffer that this code owns (utf8proc_map would realloc
// and so leave unwiped copies of the phrase behind). False when the text is not valid UTF-8.
bool nfkd_code_points(std::string_view text, WipedVector<utf8proc_int32_t>& out) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto length = static_cast<utf8proc_ssize_t>(text.size());
  const utf8proc_option_t options =
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE);
  out.items.resize(text.size() + 1);
  utf8proc_ssize_t count = utf8proc_decompose(
      bytes, length, out.items.data(), static_cast<utf8proc_ssize_t>(out.items.size()), options);
  if (count > static_cast<utf8proc_ssize_t>(out.items.size())) {
    WipedVector<utf8proc_int32_t> larger;
    larger.items.resize(static_cast<std::size_t>(count));
    count = utf8proc_decompose(bytes, length, larger.items.data(), count, options);
    std::swap(out.items, larger.items);
  }
  if (count < 0 || count > static_cast<utf8proc_ssize_t>(out.items.size())) return false;
  out.items.resize(static_cast<std::size_t>(count));
  return true;
}

// Reads big-endian 11-bit groups out of a bit string.
std::uint16_t read_group(const std::uint8_t* bits, std::size_t group) {
  std::uint16_t value = 0;
  for (std::size_t bit = group * 11; bit < group * 11 + 11; ++bit) {
    value = static_cast<std::uint16_t>((value << 1) | ((bits[bit / 8] >> (7 - bit % 8)) & 1));
  }
  return value;
}

void write_group(std::uint8_t* bits, std::size_t group, std::uint16_t value) {
  for (std::size_t i = 0; i < 11; ++i) {
    const std::size_t bit = group * 11 + i;
    if ((value >> (10 - i)) & 1) bits[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
  }
}

}  // namespace

std::span<const std::string_view, kBip39WordCount> bip39_english_words() { return kEnglishWords; }

std::optional<std::uint16_t> bip39_word_index(std::string_view word) {
  const auto found = std::lower_bound(kEnglishWords.begin(), kEnglishWords.end(), word);
  if (found == kEnglishWords.end() || *found != word) return std::nullopt;
  return static_cast<std::uint16_t>(found - kEnglishWords.begin());
}

Result<std::string> bip39_phrase_from_entropy(std::span<const std::uint8_t> entropy) {
  if (entropy.size() < 16 || entropy.size() > 32 || entropy.size() % 4 != 0) {
    return Error{"invalid entropy length"};
  }
  const std::size_t word_count = entropy.size() * 3 / 4;
  SecretBytes<33> bits;
  std::copy(entropy.begin(), entropy.end(), bits.data());
  Sha256Digest checksum = sha256(entropy);
  bits.data()[entropy.size()] = checksum[0];
  wipe_memory(checksum.data(), checksum.size());

  std::string phrase;
  phrase.reserve(word_count * (kLongestWord + 1));  // no reallocation, so no stray copies
  for (std::size_t group = 0; group < word_count; ++group) {
    if (group != 0) phrase.push_back(' ');
    phrase.append(kEnglishWords[read_group(bits.data(), group)]);
  }
  return phrase;
}

std::optional<PhraseEntropy> bip39_entropy_from_phrase(std::string_view phrase) {
  WipedVector<utf8proc_int32_t> code_points;
  if (!nfkd_code_points(phrase, code_points)) return std::nullopt;

  std::array<std::uint16_t, kMaxWords> indices{};
  struct WipeIndices {
    std::array<std::uint16_t, kMaxWords>& indices;
    ~WipeIndices() { wipe_memory(indices.data(), sizeof(indices)); }
  } wipe_indices{indices};
  std::array<char, kLongestWord> word{};
  struct WipeWord {
    std::array<char, kLongestWord>& word;
    ~WipeWord() { wipe_memory(word.data(), word.size()); }
  } wipe_word{word};

  std::size_t word_count = 0;
  std::size_t word_length = 0;
  bool word_too_long = false;
  auto finish_word = [&]() -> bool {
    if (word_length == 0 && !word_too_long) return true;
    if (word_too_long || word_count == kMaxWords) return false;
    const auto index = bip39_word_index(std::string_view(word.data(), word_length));
    if (!index) return false;
    indices[word_count++] = *index;
    word_length = 0;
    return true;
  };
  for (utf8proc_int32_t code_point : code_points.items) {
    if (is_white_space(code_point)) {
      if (!finish_word()) return std::nullopt;
      continue;
    }
    // Every list word is plain ASCII, so a longer word or any other character cannot match.
    if (code_point > 0x7F || word_length == kLongestWord) {
      word_too_long = true;
      continue;
    }
    word[word_length++] = static_cast<char>(code_point);
  }
  if (!finish_word()) return std::nullopt;
  if (word_count < 12 || word_count % 3 != 0) return std::nullopt;

  SecretBytes<33> bits;
  for (std::size_t group = 0; group < word_count; ++group) {
    write_group(bits.data(), group, indices[group]);
  }
  PhraseEntropy entropy;
  entropy.size = word_count * 4 / 3;
  std::copy(bits.data(), bits.data() + entropy.size, entropy.bytes.data());

  const std::size_t checksum_bits = word_count / 3;
  const std::uint8_t stored =
      static_cast<std::uint8_t>(bits.data()[entropy.size] >> (8 - checksum_bits));
  Sha256Digest digest = sha256(entropy.view());
  const std::uint8_t expected = static_cast<std::uint8_t>(digest[0] >> (8 - checksum_bits));
  wipe_memory(digest.data(), digest.size());
  if (stored != expected) return std::nullopt;
  return entropy;
}

}  // namespace qv::chain
