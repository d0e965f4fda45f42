// The queue fold of compute_merkel: known answers, the shapes of the fold, order and odd counts.
#include "chain/merkle.h"

#include <gtest/gtest.h>

#include "chain/crypto.h"

namespace qv::chain {
namespace {

// Shorthand for the lower-case hex SHA-256 of a text, which is how compute_merkel hashes joined
// strings.
std::string H(const std::string& text) { return sha256_hex(text); }

TEST(ComputeMerkel, KnownAnswerForTwoTexts) {
  EXPECT_EQ(
      compute_merkel({"a", "b"}),
      std::vector<std::string>{"fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603"});
}

TEST(ComputeMerkel, EmptyInputGivesEmptyResult) { EXPECT_TRUE(compute_merkel({}).empty()); }

// One text is returned as it is, without hashing, so a one-element root need not be hex.
TEST(ComputeMerkel, SingleTextComesBackUnhashed) {
  EXPECT_EQ(compute_merkel({"not hex at all"}), std::vector<std::string>{"not hex at all"});
}

// Each step pops two texts from the front and pushes the hash of their concatenation at the back.
// Trace for five texts: [A,B,C,D,E] becomes [C,D,E,AB], then [E,AB,CD], then [CD,H(E+AB)], and
// finally H(CD + H(E+AB)).
TEST(ComputeMerkel, FoldsAsAQueue) {
  const std::string A = "a", B = "b", C = "c", D = "d", E = "e", F = "f";
  struct Case {
    std::vector<std::string> input;
    std::string root;
  };
  const Case cases[] = {
      {{A, B}, H(A + B)},
      {{A, B, C}, H(C + H(A + B))},
      {{A, B, C, D}, H(H(A + B) + H(C + D))},
      {{A, B, C, D, E}, H(H(C + D) + H(E + H(A + B)))},
      {{A, B, C, D, E, F}, H(H(E + F) + H(H(A + B) + H(C + D)))},
  };
  for (const Case& c : cases) {
    const auto result = compute_merkel(c.input);
    ASSERT_EQ(result.size(), 1u) << c.input.size();
    EXPECT_EQ(result[0], c.root) << c.input.size() << " texts";
  }
}

// The 128 hex characters are hashed as text; they are not decoded to 64 bytes first.
TEST(ComputeMerkel, HashesTheHexCharactersNotTheirBytes) {
  const std::string a(64, 'a'), b(64, 'b');
  EXPECT_EQ(compute_merkel({a, b})[0], sha256_hex(a + b));
}

TEST(ComputeMerkel, OrderMattersAndInputIsUnchanged) {
  const std::vector<std::string> forward = {"x", "y"};
  const std::vector<std::string> copy = forward;
  EXPECT_NE(compute_merkel(forward), compute_merkel({"y", "x"}));
  EXPECT_EQ(forward, copy);
}

TEST(ComputeMerkel, RootsOfTwoOrMoreAreLowerCaseHex) {
  std::vector<std::string> texts;
  for (int count = 1; count <= 9; ++count) {
    texts.push_back("T" + std::to_string(count));
    // A count of 1 is skipped because a single text comes back unhashed.
    if (count < 2) continue;
    const std::string root = compute_merkel(texts).at(0);
    ASSERT_EQ(root.size(), 64u);
    EXPECT_EQ(root.find_first_not_of("0123456789abcdef"), std::string::npos) << root;
  }
}

// Four texts fold like a balanced tree: the first pair, then the second pair, then their two
// hashes.
TEST(ComputeMerkel, HeaderRootOverFourTexts) {
  const std::string reward = H("r"), relay = H("l"), validator = H("v"), coinbase = H("c");
  EXPECT_EQ(compute_merkel({reward, relay, validator, coinbase})[0],
            H(H(reward + relay) + H(validator + coinbase)));
}

}  // namespace
}  // namespace qv::chain
