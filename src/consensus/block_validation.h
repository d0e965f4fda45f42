// Block validation: whether a block received from another node may join the local chain, and on
// success its effects on the wallets. Called by the gossip handler for a received block message
// and by the joining for each block queued during the synchronisation.
//
// The checks run in a fixed order and the first failure is the result: leader, the local last
// block, order and number, body hash, signature and signer, the fields the stored form must hold,
// the body's transactions (admitted and
// debited one by one), reward, merkle root, fees, then the crediting. Storing the block and its
// receipts is the caller's work. Runs on the node task, which lends the mempool for the call.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "chain/records.h"
#include "common/result.h"
#include "consensus/node_state.h"
#include "consensus/receipts.h"
#include "consensus/world.h"

namespace qv::consensus {

inline constexpr std::string_view kNotLeader = "Block is not valid! leader is not validator";
inline constexpr std::string_view kWrongSignature = "Block signature is wrong and Block rejected.";
inline constexpr std::string_view kWrongReward =
    "Recieved block's reward in coinbase is incorrect!";
inline constexpr std::string_view kWrongMerkel = "Merkel root of coinbase is wrong!";
inline constexpr std::string_view kWrongFees = "fees of coinbase transaction is wrong!";
// Refusals of blocks that the network's rules never make.
inline constexpr std::string_view kNoBlockToFollow =
    "Block order problem!\n there is no local block to follow";
inline constexpr std::string_view kWrongNumber = "Block number is wrong!";
inline constexpr std::string_view kWrongBlockHash = "Block hash is not the hash of its body!";
inline constexpr std::string_view kWrongSigner =
    "Block signature key is not the wallet of its validator!";
inline constexpr std::string_view kCoinbaseInBody = "Transaction is incorrect.(coinbase sender!)";
// A block whose stored form cannot hold one of its fields: it could be checked and credited but
// never stored.
inline constexpr std::string_view kUnstorableBlock = "Block holds a number too large to store!";

// What one validation did to the mempool, for a caller whose writes of that validation are
// undone and whose mempool must then be as it was before.
struct MempoolChanges {
  // The entries taken out, in the order taken, each with its index at the moment it was taken.
  std::vector<std::pair<std::size_t, chain::Transaction>> taken;
  // How many entries were appended at the end.
  std::size_t appended = 0;
};

// Body transactions the mempool holds are taken out of it and not checked again. The receipts of
// newly admitted ones are handed back in `reciepts` for update_block_reciepts (or, should the
// block not be stored after all, insert_pending_reciepts); when a later check fails, they are
// written pending here and the transactions join the end of the mempool (their debits stay).
Status validate_block(const chain::Block& block, World& world, Mempool& mempool,
                      const std::optional<chain::PeerId>& expected_leader,
                      std::vector<AdmittedReciept>& reciepts);
// The same, telling in `changes` what it did to the mempool.
Status validate_block(const chain::Block& block, World& world, Mempool& mempool,
                      const std::optional<chain::PeerId>& expected_leader,
                      std::vector<AdmittedReciept>& reciepts, MempoolChanges& changes);

// Puts the mempool back as it was before the validation that made `changes`, each entry in its
// place; `changes` is used up.
void undo_mempool_changes(Mempool& mempool, MempoolChanges& changes);

}  // namespace qv::consensus
