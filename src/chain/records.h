// The chain's records: blocks with their header and body, the coinbase and its payouts, user
// transactions with their data and signature, the published block message, the receipt that the
// node stores for each accepted transaction and payout, the send command's outcome, and the relay
// record of the collections `relays` and `relay`.
//
// Fields are declared in the order that every written form follows (canonical JSON, stored
// documents, their readers' array forms and missing-field reports); the names are the system's
// own, misspellings included (`signatgure`, `merkel`, `Reciept`). The transaction package shares
// `Transaction`, `TrxData` and `Sign` with the chain.
//
// Plain values with owned fields: copies are deep, nothing is shared, and a record may be read by
// many threads at once or moved between threads. Equality compares amounts by value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chain/amount.h"
#include "chain/peer_id.h"
#include "chain/signature.h"
#include "chain/wallet_key.h"

namespace qv::chain {

// The `from` of every coinbase payout, and the `previous` of the chain's first block.
inline constexpr std::string_view kCoinbaseSender = "Coinbase";
inline constexpr std::string_view kGenesisPrevious = "This Is The Genesis Block";
// The coinbase's `merkel` of a block without user transactions.
inline constexpr std::string_view kEmptyBodyMerkel = "First";

struct Sign {
  Signature signatgure;  // spelled so in every form
  WalletKey key;         // the signer's key as the maker hands it over

  friend bool operator==(const Sign&, const Sign&) = default;
};

struct TrxData {
  std::string from;  // the sender's wallet key text as received (trimmed), or "Coinbase"
  WalletKey to;
  Amount value;
  Amount fee;
  std::int32_t salt = 0;

  friend bool operator==(const TrxData&, const TrxData&) = default;
};

struct Transaction {
  std::string hash;  // hash text of the canonical JSON of `data`
  TrxData data;
  Sign sign;
  std::string date;  // time text for coinbase payouts; empty for user transactions

  friend bool operator==(const Transaction&, const Transaction&) = default;
};

struct CoinbaseData {
  Transaction reward;
  Amount fees;  // plain sum of the body's fees, not cut
  WalletKey relay_wallet;
  Transaction relay_fee;
  Transaction validator_fee;

  friend bool operator==(const CoinbaseData&, const CoinbaseData&) = default;
};

struct Coinbase {
  std::string hash;    // hash text of the canonical JSON of `data`
  std::string merkel;  // root over the body's transaction hashes, or "First"
  std::uint64_t size = 0;
  CoinbaseData data;

  friend bool operator==(const Coinbase&, const Coinbase&) = default;
};

struct Body {
  Coinbase coinbase;
  std::vector<Transaction> transactions;

  friend bool operator==(const Body&, const Body&) = default;
};

struct Header {
  std::int64_t number = 0;
  std::string hash;      // hash text of the canonical JSON of the body
  std::string previous;  // the previous block's hash, or "This Is The Genesis Block"
  PeerId validator;
  PeerId relay;
  std::string merkel;
  Sign signature;  // over the 64 characters of `hash`
  std::string date;

  friend bool operator==(const Header&, const Header&) = default;
};

struct Block {
  Header header;
  Body body;

  friend bool operator==(const Block&, const Block&) = default;
};

struct BlockMessage {
  Block block;
  PeerId next_leader;

  friend bool operator==(const BlockMessage&, const BlockMessage&) = default;
};

// Stored in `reciepts`; never read back into this record.
struct Reciept {
  std::int64_t block = 0;  // 0 while pending
  std::string hash;
  std::string from;
  std::string to;
  Amount value;
  std::string status;       // "Pending" or "Confirmed"
  std::string description;  // "Pending to be confirmed", "Transaction confirmed and placed in block
                            // #N", ...
  std::string date;

  friend bool operator==(const Reciept&, const Reciept&) = default;
};

struct TrxSendResult {
  std::string status;  // "success" or "error"
  std::string description;

  friend bool operator==(const TrxSendResult&, const TrxSendResult&) = default;
};

// A relay of the network as the node stores it. Only `peerid` may be absent.
struct Relay {
  std::optional<PeerId> peerid;
  std::string wallet;  // taken as stored, not decoded as a key
  std::string addr;    // a multiaddress text, not parsed here

  friend bool operator==(const Relay&, const Relay&) = default;
};

}  // namespace qv::chain
