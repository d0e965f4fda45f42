// Small sample records for the JSON writer and reader tests.
#pragma once

#include <string>
#include <vector>

#include "chain/records.h"

namespace qv::chain::samples {

// Only for literals that are known to parse, because the result of Amount::from_text is
// dereferenced directly. The amount keeps the scale written in the text, so "10" and
// "10.000000000000" are different samples.
inline Amount amount(std::string_view text) { return *Amount::from_text(text); }

inline WalletKey key(std::uint8_t fill) {
  WalletKey key;
  key.bytes.fill(fill);
  return key;
}

inline Signature signature(std::uint8_t fill) {
  Signature signature;
  signature.bytes.fill(fill);
  return signature;
}

// The six-byte prefix is the identity-multihash head also used in value_texts_test. Resizing to 38
// appends 32 fill bytes, so the length byte 0x24 (36) covers the last four prefix bytes plus those
// 32.
inline PeerId peer(std::uint8_t fill) {
  std::vector<std::uint8_t> bytes = {0x00, 0x24, 0x08, 0x01, 0x12, 0x20};
  bytes.resize(38, fill);
  return *PeerId::from_bytes(bytes);
}

inline Transaction user_transaction() {
  Transaction t;
  t.hash = std::string(64, 'a');
  // The sender is free text rather than a WalletKey, which lets payout() put kCoinbaseSender in
  // the same field.
  t.data.from = key(1).to_text();
  t.data.to = key(0);
  t.data.value = amount("10.000000000000");
  t.data.fee = amount("0.100000000000");
  t.data.salt = 1234567;
  t.sign.signatgure = signature(0xab);
  t.sign.key = key(1);
  t.date = "";
  return t;
}

inline Transaction payout(std::string_view value) {
  Transaction t;
  t.hash = std::string(64, 'c');
  t.data.from = std::string(kCoinbaseSender);
  t.data.to = key(2);
  t.data.value = amount(value);
  t.data.fee = amount("0.000000000000");
  t.data.salt = 0;
  t.sign.signatgure = signature(0x01);
  t.sign.key = key(2);
  t.date = "2024-01-05 09:03:07 UTC";
  return t;
}

// with_transaction switches merkel, size, fees and the transaction list together so the body stays
// consistent. With a transaction, merkel is 64 'a', which equals user_transaction's hash, since
// compute_merkel returns a single text unhashed. The fees of 0.1 match that transaction's fee.
// Without one, kEmptyBodyMerkel is used, and the writer test expects it as "First".
inline Block block(bool with_transaction) {
  Block b;
  b.header.number = 7;
  b.header.hash = std::string(64, 'e');
  b.header.previous = std::string(64, 'd');
  b.header.validator = peer(3);
  b.header.relay = peer(4);
  b.header.merkel = std::string(64, 'f');
  b.header.signature.signatgure = signature(0x5a);
  b.header.signature.key = key(2);
  b.header.date = "2024-01-05 09:03:07 UTC";
  b.body.coinbase.hash = std::string(64, 'b');
  b.body.coinbase.merkel = with_transaction ? std::string(64, 'a') : std::string(kEmptyBodyMerkel);
  b.body.coinbase.size = with_transaction ? 1 : 0;
  // All three payouts share hash, key and date, and differ only in value: a reward of 50, plus two
  // fees of 0.05.
  b.body.coinbase.data.reward = payout("50.000000000000");
  b.body.coinbase.data.fees = amount(with_transaction ? "0.100000000000" : "0.000000000000");
  b.body.coinbase.data.relay_wallet = key(4);
  b.body.coinbase.data.relay_fee = payout("0.050000000000");
  b.body.coinbase.data.validator_fee = payout("0.050000000000");
  if (with_transaction) b.body.transactions.push_back(user_transaction());
  return b;
}

}  // namespace qv::chain::samples
