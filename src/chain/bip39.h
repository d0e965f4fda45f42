// BIP-39 seed phrases over the English word list: entropy to phrase, and phrase back to entropy
// (NFKD, splitting at any Unicode white space, exact word look-up, checksum bits).
//
// The key package builds on these; nothing here derives keys. Pure functions, safe on any number
// of threads. Every buffer that holds phrase words, indices or entropy is wiped before it is
// released; the returned secrets wipe themselves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "chain/crypto.h"
#include "common/result.h"

namespace qv::chain {

inline constexpr std::size_t kBip39WordCount = 2048;

// The English list in index order (sorted, lower case, ASCII).
std::span<const std::string_view, kBip39WordCount> bip39_english_words();
// The index of `word` by exact match (case matters), or none.
std::optional<std::uint16_t> bip39_word_index(std::string_view word);

// The entropy a phrase encodes: 16 to 32 bytes, in steps of 4. The bytes wipe themselves.
struct PhraseEntropy {
  SecretBytes<32> bytes;
  std::size_t size = 0;
  std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
};

// The phrase of 16 to 32 bytes of entropy (in steps of 4): the words of its bits followed by the
// leading bits of its SHA-256 digest, joined by single spaces. Any other size fails with
// "invalid entropy length".
Result<std::string> bip39_phrase_from_entropy(std::span<const std::uint8_t> entropy);

// The entropy of a phrase after NFKD and splitting at runs of Unicode white space; none when the
// text is not valid UTF-8, the word count is not 12, 15, 18, 21 or 24, a word is not in the list,
// or the checksum bits do not match.
std::optional<PhraseEntropy> bip39_entropy_from_phrase(std::string_view phrase);

}  // namespace qv::chain
