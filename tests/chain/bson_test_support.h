// Test support for the stored document forms: a sample block with every field set, and a copier
// that rebuilds a document with some of its values replaced, removed or joined by others.
#pragma once

#include <bson/bson.h>

// bson_t carries an alignment attribute that std::function's template arguments drop; harmless
// for the references passed here.
#pragma GCC diagnostic ignored "-Wignored-attributes"

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "chain/bson_document.h"
#include "chain/records.h"

namespace qv::chain::testing {

// Builds a peer id from two fixed leading bytes followed by 32 bytes counting up from seed,
// wrapping past 255. Seed 1 gives bytes 1 through 32 after the prefix. The result of from_bytes is
// dereferenced directly, so this relies on from_bytes accepting these bytes.
inline PeerId sample_peer_id(std::uint8_t seed) {
  std::vector<std::uint8_t> multihash = {0x12, 0x20};
  for (int i = 0; i < 32; ++i) multihash.push_back(static_cast<std::uint8_t>(seed + i));
  return *PeerId::from_bytes(multihash);
}

// Each byte is seed * 7 + i, cut to one byte. Seed 9 starts 63, 64, 65.
inline WalletKey sample_wallet_key(std::uint8_t seed) {
  Ed25519PublicKey bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed * 7 + i);
  return WalletKey(bytes);
}

// Each byte is seed + 3 * i modulo 256. Seed 9 starts 9, 12, 15.
inline Signature sample_signature(std::uint8_t seed) {
  Ed25519Signature bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + 3 * i);
  return Signature(bytes);
}

// The parse result is dereferenced directly, so this is only for text known to parse.
inline Amount amount(std::string_view text) { return *Amount::from_text(text); }

// The hash is 64 copies of one letter from 'a' to 'f', picked by seed % 6. Odd seeds leave the
// date empty and even seeds get the fixed date, so sample blocks hold both forms. Seed 21 gives a
// hash of 'd's and an empty date.
inline Transaction sample_transaction(std::uint8_t seed, std::string from) {
  Transaction transaction;
  transaction.hash = std::string(64, static_cast<char>('a' + seed % 6));
  transaction.data.from = std::move(from);
  transaction.data.to = sample_wallet_key(seed);
  transaction.data.value = amount("12.500000000000");
  transaction.data.fee = amount("0.125000000000");
  transaction.data.salt = 1234567 + seed;
  transaction.sign.signatgure = sample_signature(seed);
  // The signing key is built from seed + 1, so it is not the receiving key built from seed.
  transaction.sign.key = sample_wallet_key(seed + 1);
  transaction.date = seed % 2 ? "" : "2026-12-15 05:44:08 UTC";
  return transaction;
}

// Every header and coinbase field is set. The coinbase merkel becomes "First" when there are no
// transactions and a 64-character string otherwise, and size records the count. Body transaction i
// is sent from the text form of wallet key i, the same key it pays to. Seeds are cast to one byte,
// so from index 256 on they repeat.
inline Block sample_block(std::size_t transaction_count) {
  Block block;
  block.header.number = 42;
  block.header.hash = std::string(64, 'f');
  block.header.previous = std::string(64, 'e');
  block.header.validator = sample_peer_id(1);
  block.header.relay = sample_peer_id(2);
  block.header.merkel = std::string(64, 'd');
  block.header.signature.signatgure = sample_signature(9);
  block.header.signature.key = sample_wallet_key(9);
  block.header.date = "2026-12-15 05:44:08 UTC";
  Coinbase& coinbase = block.body.coinbase;
  coinbase.hash = std::string(64, 'c');
  coinbase.merkel = transaction_count == 0 ? "First" : std::string(64, 'b');
  coinbase.size = transaction_count;
  // Seeds 20, 21 and 22 give hashes of 'c', 'd' and 'e'. Their dates are set, empty and set.
  coinbase.data.reward = sample_transaction(20, "Coinbase");
  coinbase.data.fees = amount("0.25");
  coinbase.data.relay_wallet = sample_wallet_key(30);
  coinbase.data.relay_fee = sample_transaction(21, "Coinbase");
  coinbase.data.validator_fee = sample_transaction(22, "Coinbase");
  for (std::size_t i = 0; i < transaction_count; ++i) {
    block.body.transactions.push_back(sample_transaction(
        static_cast<std::uint8_t>(i), sample_wallet_key(static_cast<std::uint8_t>(i)).to_text()));
  }
  return block;
}

// Called for a value at a dotted path ("header.number", "body.transactions.0.hash"): appends
// whatever should stand in its place (nothing removes it; bson_append_iter keeps it).
using Edit = std::function<void(bson_t& parent, const char* key, const bson_iter_t& original)>;

// Builds each element's dotted path from prefix and key. An element whose path is in edits goes to
// its edit, and nothing below it is visited. Documents and arrays are rebuilt recursively with the
// path plus a dot. Anything else is copied as is. Array keys are their indices, so
// "body.transactions.0.hash" reaches the first transaction's hash.
inline void copy_level(bson_iter_t& iter, bson_t& out, const std::string& prefix,
                       const std::map<std::string, Edit>& edits) {
  while (bson_iter_next(&iter)) {
    const std::string path = prefix + bson_iter_key(&iter);
    const auto edit = edits.find(path);
    if (edit != edits.end()) {
      edit->second(out, bson_iter_key(&iter), iter);
      continue;
    }
    if (BSON_ITER_HOLDS_DOCUMENT(&iter) || BSON_ITER_HOLDS_ARRAY(&iter)) {
      const bool is_array = BSON_ITER_HOLDS_ARRAY(&iter);
      bson_iter_t child_iter;
      // The child is opened on out and must be closed with the matching end call before out takes
      // another element. Begin and end pick array or document by the same flag.
      bson_iter_recurse(&iter, &child_iter);
      bson_t child;
      if (is_array) {
        bson_append_array_begin(&out, bson_iter_key(&iter), -1, &child);
      } else {
        bson_append_document_begin(&out, bson_iter_key(&iter), -1, &child);
      }
      copy_level(child_iter, child, path + ".", edits);
      if (is_array) {
        bson_append_array_end(&out, &child);
      } else {
        bson_append_document_end(&out, &child);
      }
      continue;
    }
    bson_append_iter(&out, bson_iter_key(&iter), -1, &iter);
  }
}

// Starts at the top level with an empty prefix, so top-level paths have no leading dot. The source
// is only read, and the copy goes into a fresh document.
inline BsonDocument edited(const bson_t& source, const std::map<std::string, Edit>& edits) {
  BsonDocument out;
  bson_iter_t iter;
  bson_iter_init(&iter, &source);
  copy_level(iter, *out, "", edits);
  return out;
}

// Appends nothing, so the element and everything under it are missing from the copy.
inline Edit remove_value() {
  return [](bson_t&, const char*, const bson_iter_t&) {};
}

// Keeps the original value and appends more elements behind it.
inline Edit keep_and_append(std::function<void(bson_t&)> append) {
  // The original is re-appended under its own key before append runs, so the extra elements follow
  // it in the same parent.
  return [append](bson_t& parent, const char* key, const bson_iter_t& original) {
    bson_append_iter(&parent, key, -1, &original);
    append(parent);
  };
}

// The original value is dropped. append gets the key so it can write a replacement under the same
// name or under another.
inline Edit replace_with(std::function<void(bson_t&, const char*)> append) {
  return [append](bson_t& parent, const char* key, const bson_iter_t&) { append(parent, key); };
}

// Spans the document's len bytes from bson_get_data. It views the document's own storage, so it is
// only valid while that document lives.
inline std::span<const std::uint8_t> bytes_of(const bson_t& document) {
  return {bson_get_data(&document), document.len};
}

}  // namespace qv::chain::testing
