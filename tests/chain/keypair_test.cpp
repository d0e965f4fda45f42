// The key package: the BIP-39 English list as committed, phrase checks, the entropy-based
// derivation against independently computed keys, signing, and generated phrases.
#include "chain/keypair.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "chain/bip39.h"
#include "test_bytes.h"

namespace qv::chain {
namespace {

using testing::array_from_hex;
using testing::hex_of;

// Expected SHA-256 of the list in its file form. Both list tests compare against it, so the
// compiled-in words and the committed data file must hash the same.
constexpr char kListDigest[] = "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda";

TEST(Bip39EnglishList, HasTheCanonicalCountAndDigest) {
  const auto words = bip39_english_words();
  // 2048 words give exactly 11 bits per word.
  ASSERT_EQ(words.size(), 2048u);
  std::string canonical;  // english.txt: one word per line, LF, trailing LF
  for (std::string_view word : words) {
    canonical.append(word);
    canonical.push_back('\n');
  }
  EXPECT_EQ(sha256_hex(canonical), kListDigest);
  EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));  // the look-up searches it
}

TEST(Bip39EnglishList, CommittedDataFileHasTheCanonicalDigest) {
  // QV_SOURCE_DIR comes from the build. Binary mode keeps line endings as stored, so the digest
  // covers the exact bytes.
  std::ifstream file(QV_SOURCE_DIR "/src/chain/data/bip39_english.txt", std::ios::binary);
  ASSERT_TRUE(file) << "word list data file not found";
  std::ostringstream content;
  content << file.rdbuf();
  EXPECT_EQ(sha256_hex(content.str()), kListDigest);
}

// Lookup is exact and case-sensitive: neither a prefix nor a capitalised word matches.
TEST(Bip39EnglishList, LooksWordsUpExactly) {
  EXPECT_EQ(bip39_word_index("abandon"), 0);
  EXPECT_EQ(bip39_word_index("zoo"), 2047);
  EXPECT_EQ(bip39_word_index("Abandon"), std::nullopt);
  EXPECT_EQ(bip39_word_index("abando"), std::nullopt);
  EXPECT_EQ(bip39_word_index(""), std::nullopt);
}

// Phrases from the BIP-39 reference vectors' entropies; keys from PBKDF2-HMAC-SHA512 over the
// entropy ("mnemonic", 2048) and Ed25519, computed with Python's hashlib and cryptography.
struct PhraseVector {
  // Lower-case hex only, since bytes_from_hex throws on upper-case digits.
  const char* entropy;
  const char* phrase;
  // The expected 32-byte Ed25519 public key in lower-case hex, compared against hex_of.
  const char* public_key;
};
// The entropies are 16, 16, 20, 24, 28 and 32 bytes. At three words per four bytes, this gives
// phrases of 12, 12, 15, 18, 21 and 24 words.
const PhraseVector kPhrases[] = {
    {"00000000000000000000000000000000",
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
     "about",
     "9125f505bdef2cb5825b9931769316d3e2f22150786489a04f39b434ec9fb294"},
    {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
     "legal winner thank year wave sausage worth useful legal winner thank yellow",
     "7b4344ead732d6beeeded95d39e330ef0c16ae806046b296737dababb8a0b80d"},
    {"8080808080808080808080808080808080808080",
     "letter advice cage absurd amount doctor acoustic avoid letter advice cage absurd amount "
     "doctor accident",
     "cc05db1dd2e7c516dabed1b59900bea6c6e87ec88f93f3704bff11f2e17cf664"},
    {"6610b25967cdcca9d59875f5cb50b0ea75433311869e930b",
     "gravity machine north sort system female filter attitude volume fold club stay feature "
     "office ecology stable narrow fog",
     "2192ba22191b153e255216a74f796843ad9feafebaad7d70a0a2b457d2daf9a5"},
    {"0460ef47585604c5660618db2e6a7e7f26a2e2ad5f5e3e1a7a2cde83",
     "afford alter spike radar gate glance object seek swamp infant panel wrestle health image "
     "rely type dignity stable menu rug deliver",
     "448c6aa4aa1d3a2fbb4b19bd18a20807d92c1b957eba594bca6a6402393d885c"},
    {"68a79eaca2324873eacc50cb9c6eca8cc68ea5d936f98787c60c7ebc74e6ce7c",
     "hamster diagram private dutch cause delay private meat slide toddler razor book happy "
     "fancy gospel tennis maple dilemma loan word shrug inflict delay length",
     "be90c93cd0ff060b8dc681b7c2e4bb5d4941c99b42f85dab584bd270545110d3"},
};

// Each vector is checked three ways: entropy to phrase, phrase back to entropy, and phrase to
// public key.
TEST(KeyPackage, PhrasesOfEveryLengthGiveTheirIndependentlyComputedKeys) {
  for (const PhraseVector& vector : kPhrases) {
    SCOPED_TRACE(vector.phrase);
    const auto entropy = testing::bytes_from_hex(vector.entropy);
    Result<std::string> phrase = bip39_phrase_from_entropy(entropy);
    ASSERT_TRUE(phrase.ok());
    EXPECT_EQ(*phrase, vector.phrase);
    const auto decoded = bip39_entropy_from_phrase(vector.phrase);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(hex_of(decoded->view()), vector.entropy);
    Result<Ed25519PublicKey> key = public_key_from_phrase(vector.phrase);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(hex_of(*key), vector.public_key);
  }
}

TEST(KeyPackage, KeyIsNotTheOneOfBip39TextSeed) {
  // BIP-39's own seed hashes the phrase text; this system hashes the entropy.
  Result<Ed25519PublicKey> key = public_key_from_phrase(kPhrases[0].phrase);
  ASSERT_TRUE(key.ok());
  EXPECT_NE(hex_of(*key), "c5785e1865b708938aff8161d573006496663b1aa10834e396dc566869a2c66a");
}

TEST(KeyPackage, EntropyIsTheHmacKeySoTrailingZeroBytesDoNotCount) {
  // HMAC pads its key with zero bytes, so the all-zero entropies of 12 and 24 words derive the
  // same key. Existing wallets rely on this derivation, so it is kept as it is.
  std::string twenty_four;
  // Twenty-three copies of the first word plus "art" form the 24-word phrase whose key the test
  // expects to equal the 12-word one. HMAC-SHA512 zero-pads keys shorter than its 128-byte block,
  // so both entropies pad to the same key.
  for (int i = 0; i < 23; ++i) twenty_four += "abandon ";
  twenty_four += "art";
  Result<Ed25519PublicKey> long_key = public_key_from_phrase(twenty_four);
  ASSERT_TRUE(long_key.ok());
  EXPECT_EQ(hex_of(*long_key), kPhrases[0].public_key);
}

// Every kind of bad phrase must give the same message from both public_key_from_phrase and
// sign_with_phrase. The cases cover word counts next to 12 and 24, unknown or capitalised words, a
// bad checksum and invalid UTF-8.
TEST(KeyPackage, WrongPhrasesGiveOneText) {
  const std::string twelve = kPhrases[0].phrase;
  const std::string words11 =
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
  const std::string words13 = twelve + " abandon";
  const std::string twenty_four = kPhrases[5].phrase;
  // Cutting at the last space drops the final word, giving 23 words.
  const std::string words23 = twenty_four.substr(0, twenty_four.rfind(' '));
  const std::string words25 = twenty_four + " zoo";
  const char* cases[] = {
      "",
      "   \t\n ",
      words11.c_str(),
      words13.c_str(),
      words23.c_str(),
      words25.c_str(),
      // a word outside the list
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "bitcoin",
      // upper case
      "Abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "about",
      // valid words, wrong checksum
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "abandon",
      // a list word with a tail
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "aboutt",
      // invalid UTF-8
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
      "about\xff",
  };
  for (const char* phrase : cases) {
    SCOPED_TRACE(phrase);
    Result<Ed25519PublicKey> key = public_key_from_phrase(phrase);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error(), "Your seed phrase is wrong!");
    Result<Ed25519Signature> signature = sign_with_phrase(phrase, "message");
    ASSERT_FALSE(signature.ok());
    EXPECT_EQ(signature.error(), "Your seed phrase is wrong!");
  }
}

// Phrases are normalised before lookup. Surrounding and repeated white space, full-width letters
// and Unicode space characters must all give the same key as the plain phrase.
TEST(KeyPackage, WhiteSpaceAndCompatibilityFormsDoNotChangeTheKey) {
  const std::string clean = kPhrases[1].phrase;
  const std::string expected = kPhrases[1].public_key;
  std::string spaced;
  for (char c : clean) spaced += (c == ' ') ? std::string("  \t ") : std::string(1, c);
  std::string full_width = clean;  // "legal" written in full-width Latin letters
  // Five ASCII bytes are replaced by five three-byte UTF-8 sequences.
  full_width.replace(0, 5, "\xEF\xBD\x8C\xEF\xBD\x85\xEF\xBD\x87\xEF\xBD\x81\xEF\xBD\x8C");
  std::string unicode_spaces = clean;  // ideographic space, no-break space, line separator
  // Each find hits the next ASCII space still left, so the first three separators become three
  // different spaces.
  unicode_spaces.replace(unicode_spaces.find(' '), 1, "\xE3\x80\x80");
  unicode_spaces.replace(unicode_spaces.find(' '), 1, "\xC2\xA0");
  unicode_spaces.replace(unicode_spaces.find(' '), 1, "\xE2\x80\xA8");
  const std::string variants[] = {
      "   " + clean, clean + "\n", clean + " \r\n", "\t" + clean + "\t",
      spaced,        full_width,   unicode_spaces,
  };
  for (const std::string& phrase : variants) {
    SCOPED_TRACE(phrase);
    Result<Ed25519PublicKey> key = public_key_from_phrase(phrase);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(hex_of(*key), expected);
  }
}

// Ed25519 signing is deterministic, and white space around the phrase does not change the key.
// Both signatures must therefore match the fixed value.
TEST(KeyPackage, SignaturesAreDeterministicAndVerify) {
  const char* phrase = kPhrases[5].phrase;
  Result<Ed25519Signature> first = sign_with_phrase(phrase, "hello");
  Result<Ed25519Signature> second = sign_with_phrase(std::string(" ") + phrase + "\n", "hello");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*first, *second);
  // Computed with Python's cryptography from the same private key.
  EXPECT_EQ(hex_of(*first),
            "fe5d7490c09adb1eec68a6a556f690268f680bd9f943ecdb3836fceaa1b5a04a"
            "e70d3699a697e6704c0ffca88661fe8fac70d5eb949ad3b0256e169c57315a03");
  EXPECT_TRUE(ed25519_verify(array_from_hex<32>(kPhrases[5].public_key), "hello", *first));
  // Changing one letter of the message must make verification fail.
  EXPECT_FALSE(ed25519_verify(array_from_hex<32>(kPhrases[5].public_key), "hellO", *first));
}

// Generated phrases are random, so three rounds check only their shape. There must be 23 single
// spaces between words, no edge spaces and only lower-case letters, and the phrase must re-derive
// the returned key.
TEST(KeyPackage, GeneratedPhrasesHave24WordsAndDeriveTheirOwnKey) {
  for (int round = 0; round < 3; ++round) {
    GeneratedKeypair generated = generate_keypair();
    EXPECT_EQ(std::count(generated.phrase.begin(), generated.phrase.end(), ' '), 23);
    EXPECT_EQ(generated.phrase.find("  "), std::string::npos);
    EXPECT_NE(generated.phrase.front(), ' ');
    EXPECT_NE(generated.phrase.back(), ' ');
    EXPECT_EQ(generated.phrase.find_first_not_of("abcdefghijklmnopqrstuvwxyz "), std::string::npos);
    Result<Ed25519PublicKey> key = public_key_from_phrase(generated.phrase);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(*key, generated.public_key);
  }
}

// Fixed entropy makes generation reproducible. It must give the 24-word reference phrase and key,
// so generation is the same entropy-to-phrase encoding as the vectors.
TEST(KeyPackage, GenerationFromGivenEntropyIsTheReferencePhrase) {
  SecretBytes<32> entropy;
  const auto bytes = array_from_hex<32>(kPhrases[5].entropy);
  std::copy(bytes.begin(), bytes.end(), entropy.data());
  GeneratedKeypair generated = generate_keypair_from_entropy(entropy);
  EXPECT_EQ(generated.phrase, kPhrases[5].phrase);
  EXPECT_EQ(hex_of(generated.public_key), kPhrases[5].public_key);
}

TEST(Bip39, RefusesEntropyOfOtherSizes) {
  // These sizes are either outside the 16 to 32 byte range of the vectors or off their 4-byte
  // step.
  for (std::size_t size : {0u, 12u, 15u, 17u, 33u, 36u}) {
    const std::vector<std::uint8_t> entropy(size, 1);
    EXPECT_FALSE(bip39_phrase_from_entropy(entropy).ok()) << size;
  }
}

}  // namespace
}  // namespace qv::chain
