// Block generation: turns a list of pending transactions into the next block of the chain. It
// pays the reward and the fees through three coinbase payouts, computes both merkle roots, links
// the block to the newest stored one, signs the header with the node's seed phrase, stores the
// block and updates its receipts.
//
// Callers: make_block (up to 100 mempool transactions) and the joining of the network's first
// node (an empty list). Runs on the node task; nothing is written before the block itself, and
// every failure is one text with no block returned. Neither logs nor emits.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "chain/crypto.h"
#include "chain/records.h"
#include "common/result.h"
#include "consensus/world.h"

namespace qv::consensus {

inline constexpr std::string_view kRelaysInUseCollection = "relay";
inline constexpr std::string_view kBlocksCollection = "Blocks";
// A salt is drawn from [0, kSaltLimit).
inline constexpr std::int64_t kSaltLimit = 10'000'000;

// Texts of records the node can't make a block with.
inline constexpr std::string_view kBadRelayWallet = "Relay wallet address is not valid";
inline constexpr std::string_view kRelayWithoutPeerId = "Relay record has no peer id";
inline constexpr std::string_view kBlockNumberOutOfRange = "Block number is out of range";

// One signed coinbase payout: a random salt, the TrxData's JSON, its hash, and the signature of
// that JSON text (not of the hash) with the private key of the seed phrase.
Result<chain::Transaction> make_transaction(std::string_view seed_phrase,
                                            const chain::WalletKey& signer, std::string from,
                                            const chain::WalletKey& to, const chain::Amount& value,
                                            const chain::Amount& fee, const std::string& date,
                                            RandomSource& random);

// The new block, signed, without storing it or its receipts: the first steps of generate_block,
// for a caller that must know whether a failure came before or after the block was stored.
// Writes nothing.
Result<chain::Block> build_block(std::vector<chain::Transaction> transactions, World& world,
                                 const NodeIdentity& identity, const chain::Relay& relay);
// The receipts of a block this node made, once it is stored: generate_block's last step.
Status store_new_block_reciepts(const chain::Block& block, World& world);

Result<chain::Block> generate_block(std::vector<chain::Transaction> transactions, World& world,
                                    const NodeIdentity& identity, const chain::Relay& relay);

}  // namespace qv::consensus
