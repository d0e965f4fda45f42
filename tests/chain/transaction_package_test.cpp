// The transaction package's helpers give exactly what the key package gives.
#include "chain/transaction_package.h"

#include <gtest/gtest.h>

#include "chain/keypair.h"

namespace qv::chain {
namespace {

// This phrase is the 12-word vector also used in keypair_test.
constexpr char kPhrase[] =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";

TEST(SignTransactionWithPhrase, EqualsSignWithPhrase) {
  // The hash is hex text, and it is signed exactly as given.
  const std::string hash = sha256_hex("{\"from\":\"x\"}");
  Result<Ed25519Signature> package = sign_transaction_with_phrase(kPhrase, hash);
  Result<Ed25519Signature> keys = sign_with_phrase(kPhrase, hash);
  ASSERT_TRUE(package.ok());
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(*package, *keys);
  Result<Ed25519Signature> again = sign_transaction_with_phrase(kPhrase, hash);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*package, *again);
}

TEST(SignTransactionWithPhrase, SurroundingWhiteSpaceSignsTheSame) {
  const std::string hash = sha256_hex("data");
  Result<Ed25519Signature> clean = sign_transaction_with_phrase(kPhrase, hash);
  Result<Ed25519Signature> padded =
      sign_transaction_with_phrase(std::string("  ") + kPhrase + " \n", hash);
  ASSERT_TRUE(clean.ok());
  ASSERT_TRUE(padded.ok());
  EXPECT_EQ(*clean, *padded);
}

TEST(SignTransactionWithPhrase, OneByteOfJsonChangesHashAndSignature) {
  const std::string a = sha256_hex("{\"value\":\"1.0\"}");
  const std::string b = sha256_hex("{\"value\":\"1.00\"}");
  EXPECT_NE(a, b);
  // "1.0" and "1.00" differ by one byte, which yields different hashes and therefore different
  // signatures. The results are dereferenced directly because the phrase is valid.
  EXPECT_NE(*sign_transaction_with_phrase(kPhrase, a), *sign_transaction_with_phrase(kPhrase, b));
}

// A one-word phrase fails with the same text the key package gives.
TEST(SignTransactionWithPhrase, WrongPhraseGivesTheOneText) {
  Result<Ed25519Signature> signature = sign_transaction_with_phrase("abandon", "x");
  ASSERT_FALSE(signature.ok());
  EXPECT_EQ(signature.error(), "Your seed phrase is wrong!");
}

}  // namespace
}  // namespace qv::chain
