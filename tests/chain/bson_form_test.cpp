// The stored document forms: keys in declaration order (the order of the canonical JSON), the
// element type of every value, the forms of amounts, keys and peer ids, and the one failure.
#include <gtest/gtest.h>

#include "bson_test_support.h"
#include "chain/bson_writer.h"
#include "chain/json_writer.h"

namespace qv::chain {
namespace {

using testing::sample_block;

// Every key and element type of a document, depth first, as "path:type"; array elements are
// listed with their index keys.
void collect(bson_iter_t& iter, const std::string& prefix, std::vector<std::string>& out) {
  // Depth first: a document or array is walked with its path and a dot as the new prefix before
  // the next sibling, so nested keys follow their parent directly.
  while (bson_iter_next(&iter)) {
    const std::string path = prefix + bson_iter_key(&iter);
    // The element type is written as the integer value of libbson's type enum, matching the
    // constants below.
    out.push_back(path + ":" + std::to_string(static_cast<int>(bson_iter_type(&iter))));
    if (BSON_ITER_HOLDS_DOCUMENT(&iter) || BSON_ITER_HOLDS_ARRAY(&iter)) {
      bson_iter_t child;
      bson_iter_recurse(&iter, &child);
      collect(child, path + ".", out);
    }
  }
}

std::vector<std::string> layout(const BsonDocument& document) {
  std::vector<std::string> out;
  bson_iter_t iter;
  bson_iter_init(&iter, document.get());
  collect(iter, "", out);
  return out;
}

// Element types as libbson numbers them.
constexpr int kString = 0x02, kDocument = 0x03, kArray = 0x04, kInt32 = 0x10, kInt64 = 0x12;

// The path:type lines of one transaction under the prefix at, in the order the writer must produce
// them.
std::vector<std::string> transaction_layout(const std::string& at) {
  auto t = [&](const std::string& key, int type) { return at + key + ":" + std::to_string(type); };
  return {t("hash", kString),     t("data", kDocument),     t("data.from", kString),
          t("data.to", kString),  t("data.value", kString), t("data.fee", kString),
          t("data.salt", kInt32), t("sign", kDocument),     t("sign.signatgure", kString),
          t("sign.key", kString), t("date", kString)};
}

// Array entries appear under their index keys "0", "1", …, each directly followed by its
// transaction's lines.
std::vector<std::string> block_layout(std::size_t transaction_count) {
  std::vector<std::string> expected;
  auto add = [&](const std::string& key, int type) {
    expected.push_back(key + ":" + std::to_string(type));
  };
  auto add_transaction = [&](const std::string& at) {
    for (const std::string& line : transaction_layout(at)) expected.push_back(line);
  };
  add("header", kDocument);
  add("header.number", kInt64);
  add("header.hash", kString);
  add("header.previous", kString);
  add("header.validator", kString);
  add("header.relay", kString);
  add("header.merkel", kString);
  add("header.signature", kDocument);
  add("header.signature.signatgure", kString);
  add("header.signature.key", kString);
  add("header.date", kString);
  add("body", kDocument);
  add("body.coinbase", kDocument);
  add("body.coinbase.hash", kString);
  add("body.coinbase.merkel", kString);
  add("body.coinbase.size", kInt64);
  add("body.coinbase.data", kDocument);
  add("body.coinbase.data.reward", kDocument);
  add_transaction("body.coinbase.data.reward.");
  add("body.coinbase.data.fees", kString);
  add("body.coinbase.data.relay_wallet", kString);
  add("body.coinbase.data.relay_fee", kDocument);
  add_transaction("body.coinbase.data.relay_fee.");
  add("body.coinbase.data.validator_fee", kDocument);
  add_transaction("body.coinbase.data.validator_fee.");
  add("body.transactions", kArray);
  for (std::size_t i = 0; i < transaction_count; ++i) {
    add("body.transactions." + std::to_string(i), kDocument);
    add_transaction("body.transactions." + std::to_string(i) + ".");
  }
  return expected;
}

TEST(BlockToDocument, KeysAndElementTypesAreFixed) {
  // 0, 1 and 3 transactions cover an empty array, a single entry and several entries.
  for (std::size_t count : {0u, 1u, 3u}) {
    Result<BsonDocument> document = block_to_document(sample_block(count));
    ASSERT_TRUE(document.ok());
    EXPECT_EQ(layout(*document), block_layout(count)) << count << " transactions";
  }
}

TEST(BlockToDocument, KeysComeInTheOrderOfTheCanonicalJson) {
  const Block block = sample_block(2);
  const std::string json = write_block_json(block);
  // Every key is written as "name": and no value of the sample holds that pattern.
  std::vector<std::string> json_keys;
  // Each key ends at a quote followed by a colon, and the previous quote marks its start. This
  // relies on no value in the sample containing that pattern.
  for (std::size_t end = json.find("\":"); end != std::string::npos;
       end = json.find("\":", end + 2)) {
    const std::size_t start = json.rfind('"', end - 1) + 1;
    json_keys.push_back(json.substr(start, end - start));
  }
  std::vector<std::string> bson_keys;
  for (const std::string& line : layout(*block_to_document(block))) {
    const std::string path = line.substr(0, line.find(':'));
    const std::string key = path.substr(path.rfind('.') + 1);
    // Index keys are all digits and have no counterpart among the JSON keys, so they are left out.
    // Only the last name of each path is compared.
    if (key.find_first_not_of("0123456789") != std::string::npos) bson_keys.push_back(key);
  }
  EXPECT_EQ(bson_keys, json_keys);
}

// bson_iter_find_descendant follows the dotted path. A failed lookup is recorded, and the text is
// still read with its stored length.
std::string text_at(const BsonDocument& document, const char* path) {
  bson_iter_t iter, found;
  bson_iter_init(&iter, document.get());
  EXPECT_TRUE(bson_iter_find_descendant(&iter, path, &found)) << path;
  EXPECT_TRUE(BSON_ITER_HOLDS_UTF8(&found)) << path;
  std::uint32_t length = 0;
  const char* text = bson_iter_utf8(&found, &length);
  return std::string(text, length);
}

std::int64_t int64_at(const BsonDocument& document, const char* path) {
  bson_iter_t iter, found;
  bson_iter_init(&iter, document.get());
  EXPECT_TRUE(bson_iter_find_descendant(&iter, path, &found)) << path;
  EXPECT_TRUE(BSON_ITER_HOLDS_INT64(&found)) << path;
  return bson_iter_int64(&found);
}

// An empty body still stores the transactions array, empty rather than absent, together with size
// 0 and the merkel text "First".
TEST(BlockToDocument, EmptyBodyStoresEmptyArrayZeroSizeAndFirst) {
  const BsonDocument document = block_to_document(sample_block(0)).value();
  EXPECT_EQ(int64_at(document, "body.coinbase.size"), 0);
  EXPECT_EQ(text_at(document, "body.coinbase.merkel"), "First");
  bson_iter_t iter, found, inside;
  bson_iter_init(&iter, document.get());
  ASSERT_TRUE(bson_iter_find_descendant(&iter, "body.transactions", &found));
  ASSERT_TRUE(BSON_ITER_HOLDS_ARRAY(&found));
  bson_iter_recurse(&found, &inside);
  EXPECT_FALSE(bson_iter_next(&inside));
}

TEST(BlockToDocument, ValuesKeepTheirTextForms) {
  Block block = sample_block(1);
  // An amount keeps its own scale in the document: the fees stay "1.50" and are not padded to
  // twelve places.
  block.body.coinbase.data.fees = testing::amount("1.50");  // scale 2 as a gossiped block had it
  // A key that arrived in SS58 version 0 is written in version 42.
  const std::string version0 =
      wallet_key_text_with_version(block.body.transactions[0].data.to.bytes, 0);
  block.body.transactions[0].data.to = *WalletKey::from_text(version0);
  // to_text does not carry the version the key was read with, so the stored text is the key's
  // to_text form.
  const BsonDocument document = block_to_document(block).value();

  EXPECT_EQ(text_at(document, "body.coinbase.data.fees"), "1.50");
  EXPECT_EQ(text_at(document, "body.transactions.0.data.value"), "12.500000000000");
  EXPECT_EQ(text_at(document, "body.transactions.0.data.to"),
            block.body.transactions[0].data.to.to_text());
  EXPECT_NE(text_at(document, "body.transactions.0.data.to"), version0);
  EXPECT_EQ(text_at(document, "header.validator"), block.header.validator.to_text());
  EXPECT_EQ(text_at(document, "header.relay"), block.header.relay.to_text());
  const std::string signature = text_at(document, "header.signature.signatgure");
  // 128 lowercase hex characters, that is 64 bytes.
  EXPECT_EQ(signature.size(), 128u);
  EXPECT_EQ(signature, block.header.signature.signatgure.to_text());
  EXPECT_EQ(signature.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(text_at(document, "body.transactions.0.date"), block.body.transactions[0].date);
}

// The size field is unsigned but is stored as an int64. One above the largest signed 64-bit value
// fails with this message, while the largest value itself is stored.
TEST(BlockToDocument, SizeAboveSignedRangeFails) {
  Block block = sample_block(0);
  block.body.coinbase.size = 9223372036854775808ull;
  Result<BsonDocument> document = block_to_document(block);
  ASSERT_FALSE(document.ok());
  EXPECT_EQ(document.error(),
            "BSON does not support unsigned integers.\n"
            "                 An attempt to serialize the value: 9223372036854775808 in a signed "
            "type failed due to the value's size.");
  block.body.coinbase.size = 9223372036854775807ull;
  EXPECT_TRUE(block_to_document(block).ok());
}

TEST(RecieptToDocument, KeysTypesAndPendingBlock) {
  Reciept reciept;
  reciept.hash = std::string(64, 'a');
  reciept.from = "Coinbase";
  reciept.to = testing::sample_wallet_key(3).to_text();
  reciept.value = testing::amount("50.000000000000");
  reciept.status = "Pending";
  reciept.description = "Pending to be confirmed";
  reciept.date = "2026-12-15 05:44:08 UTC";
  const BsonDocument document = reciept_to_document(reciept).value();
  // "block:18" is kInt64 (0x12), written first; the other fields are strings, type 2. A default
  // receipt stores block 0, and setting 7 shows the value is written as given.
  EXPECT_EQ(layout(document),
            (std::vector<std::string>{"block:18", "hash:2", "from:2", "to:2", "value:2", "status:2",
                                      "description:2", "date:2"}));
  EXPECT_EQ(int64_at(document, "block"), 0);
  EXPECT_EQ(text_at(document, "value"), "50.000000000000");
  reciept.block = 7;
  EXPECT_EQ(int64_at(*reciept_to_document(reciept), "block"), 7);
}

}  // namespace
}  // namespace qv::chain
