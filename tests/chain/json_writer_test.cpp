/*
 * Checks the JSON writer's output byte for byte: compact, with no white space, fields in
 * declaration order, and amounts in the scale they carry. Expected texts are built by joining the
 * outputs of smaller writers, so the larger cases depend on the smaller ones being right. The
 * package and buffer variants must give the same text as the plain writers. The tests also pin the
 * escaping rules and the integer limits. Because hashes are taken over this text, any change in
 * bytes changes the hashes.
 */
#include "chain/json_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "chain/crypto.h"
#include "json_samples.h"

namespace qv::chain {
namespace {

using namespace samples;

// Used both as free-text sender and as the text the test expects a default-constructed WalletKey
// to write.
const std::string kZeroKey = "5C4hrfjw9DjXZTzV3MwzrrAr9P1MJhSrvWGWqi1eSuyUpnhM";

// Builds the expected sign object for signature(fill). Each of the 64 bytes becomes two hex
// digits, so fill 0xab gives "abab…" with 128 characters. The key text comes from
// WalletKey::to_text.
std::string sign_text(std::uint8_t fill, const WalletKey& signer) {
  std::string hex;
  for (int i = 0; i < 64; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    hex += kHex[fill >> 4];
    hex += kHex[fill & 15];
  }
  return "{\"signatgure\":\"" + hex + "\",\"key\":\"" + signer.to_text() + "\"}";
}

TEST(JsonWriter, TrxDataIsCompactInDeclarationOrder) {
  TrxData data;
  data.from = kZeroKey;
  data.to = WalletKey();
  data.value = amount("10.000000000000");
  data.fee = amount("0.100000000000");
  data.salt = 0;
  EXPECT_EQ(write_trx_data_json(data),
            "{\"from\":\"" + kZeroKey + "\",\"to\":\"" + kZeroKey +
                "\",\"value\":\"10.000000000000\",\"fee\":\"0.100000000000\",\"salt\":0}");
  // This is written as -2147483647 - 1 because the literal 2147483648 does not fit in int. The
  // writer must print the full minimum.
  data.salt = -2147483647 - 1;
  // An amount parsed without decimals keeps that scale and is written as "10", not padded to
  // twelve places.
  data.value = amount("10");
  EXPECT_NE(write_trx_data_json(data).find("\"value\":\"10\",\"fee\""), std::string::npos);
  EXPECT_NE(write_trx_data_json(data).find("\"salt\":-2147483648}"), std::string::npos);
  EXPECT_EQ(write_package_trx_data_json(data), write_trx_data_json(data));
}

// The two amounts compare equal, but their texts differ in scale. The SHA-256 of the JSON
// therefore differs, so a transaction hash depends on the scale the amount carries.
TEST(JsonWriter, ScaleDecidesTextAndHash) {
  TrxData a = user_transaction().data;
  TrxData b = a;
  a.value = amount("10");
  b.value = amount("10").to_12_places();
  EXPECT_EQ(a.value, b.value);
  EXPECT_NE(sha256_hex(write_trx_data_json(a)), sha256_hex(write_trx_data_json(b)));
}

TEST(JsonWriter, TransactionCarriesAnEmptyDateAndTheSignObject) {
  const Transaction t = user_transaction();
  const std::string expected = "{\"hash\":\"" + t.hash +
                               "\",\"data\":" + write_trx_data_json(t.data) +
                               ",\"sign\":" + sign_text(0xab, key(1)) + ",\"date\":\"\"}";
  EXPECT_EQ(write_transaction_json(t), expected);
  EXPECT_EQ(write_package_transaction_json(t), expected);
  std::string buffer = "[";
  write_transaction_json(t, buffer);
  EXPECT_EQ(buffer, "[" + expected);
}

TEST(JsonWriter, EscapesControlBytesQuotesAndBackslashesOnly) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"a\"b\\c\td\x01", "\"a\\\"b\\\\c\\td\\u0001\""},
      {"\b\f\n\r", "\"\\b\\f\\n\\r\""},
      {std::string("\x00\x1f", 2), "\"\\u0000\\u001f\""},
      {"/\x7f", "\"/\x7f\""},
      {"Grüße €", "\"Grüße €\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(c.text, out);
    EXPECT_EQ(out, c.written);
  }
  TrxData data = user_transaction().data;
  data.from = "Zoë\t";
  // Free-text fields such as from go through the same escaping routine.
  EXPECT_TRUE(write_trx_data_json(data).starts_with("{\"from\":\"Zoë\\t\",\"to\":"));
}

TEST(JsonWriter, BodyWithoutTransactionsEndsWithAnEmptyArray) {
  const Block b = block(false);
  const std::string body = write_body_json(b.body);
  EXPECT_TRUE(body.ends_with(",\"transactions\":[]}")) << body;
  EXPECT_TRUE(body.starts_with("{\"coinbase\":{\"hash\":\"" + b.body.coinbase.hash +
                               "\",\"merkel\":\"First\",\"size\":0,\"data\":{\"reward\":" +
                               write_transaction_json(b.body.coinbase.data.reward) +
                               ",\"fees\":\"0.000000000000\",\"relay_wallet\":\"" +
                               key(4).to_text() + "\",\"relay_fee\":"))
      << body;
}

TEST(JsonWriter, BlockAndBlockMessageBytes) {
  Block b = block(true);
  // A negative block number must be written as a signed integer.
  b.header.number = -1;
  const std::string header =
      "{\"number\":-1,\"hash\":\"" + b.header.hash + "\",\"previous\":\"" + b.header.previous +
      "\",\"validator\":\"" + b.header.validator.to_text() + "\",\"relay\":\"" +
      b.header.relay.to_text() + "\",\"merkel\":\"" + b.header.merkel +
      "\",\"signature\":" + sign_text(0x5a, key(2)) + ",\"date\":\"2024-01-05 09:03:07 UTC\"}";
  EXPECT_EQ(write_header_json(b.header), header);
  const std::string body = write_body_json(b.body);
  EXPECT_NE(body.find("\"transactions\":[" + write_transaction_json(b.body.transactions[0]) + "]}"),
            std::string::npos);
  EXPECT_EQ(write_block_json(b), "{\"header\":" + header + ",\"body\":" + body + "}");
  // A block message is the block JSON followed by next_leader as peer-id text.
  BlockMessage message{b, peer(9)};
  EXPECT_EQ(
      write_block_message_json(message),
      "{\"block\":" + write_block_json(b) + ",\"next_leader\":\"" + peer(9).to_text() + "\"}");
  // The 64-bit extremes are written out in full: number as signed, size as unsigned.
  b.header.number = INT64_MIN;
  EXPECT_TRUE(write_header_json(b.header).starts_with("{\"number\":-9223372036854775808,"));
  b.body.coinbase.size = UINT64_MAX;
  EXPECT_NE(write_body_json(b.body).find("\"size\":18446744073709551615,"), std::string::npos);
}

TEST(JsonWriter, SendResult) {
  EXPECT_EQ(write_trx_send_result_json({"success", "Transaction sent successfully"}),
            "{\"status\":\"success\",\"description\":\"Transaction sent successfully\"}");
}

}  // namespace
}  // namespace qv::chain
