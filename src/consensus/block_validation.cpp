// The checks of a received block and its crediting.
#include "consensus/block_validation.h"

#include <algorithm>
#include <vector>

#include "chain/crypto.h"
#include "chain/json_writer.h"
#include "chain/merkle.h"
#include "chain/time_text.h"
#include "consensus/admission.h"
#include "consensus/amount_rules.h"
#include "consensus/block_publication.h"
#include "consensus/receipts.h"
#include "node/core/synced_validators.h"
#include "store/chain_database.h"

namespace qv::consensus {
namespace {

Status check_order(const chain::Block& block, const std::optional<chain::Block>& last) {
  const chain::Header& header = block.header;
  if (last) {
    if (header.previous != last->header.hash) {
      return Error{"Block order problem!\n last block hash is: " + last->header.hash +
                   "\n new block prev hash is: " + header.previous};
    }
    // A block that repeats or skips a number would break the waiting counts and every later
    // number; the previous hash alone does not pin it.
    if (last->header.number == std::numeric_limits<std::int64_t>::max() ||
        header.number != last->header.number + 1) {
      return Error{std::string(kWrongNumber)};
    }
    return {};
  }
  if (header.previous != chain::kGenesisPrevious) return Error{std::string(kNoBlockToFollow)};
  if (header.number != 1) return Error{std::string(kWrongNumber)};
  return {};
}

// The signature covers the hash the node computes itself; the header must carry that same hash,
// or the stored block would name a body it does not hold. A known validator signs with its
// wallet, so a block signed with any other key is forged.
Status check_signature(const chain::Block& block, World& world) {
  std::string json;
  json.reserve(128);
  chain::write_body_json(block.body, json);
  const std::string hash = chain::sha256_hex(json);
  if (block.header.hash != hash) return Error{std::string(kWrongBlockHash)};
  const chain::Sign& sign = block.header.signature;
  if (!chain::ed25519_verify(sign.key.bytes, hash, sign.signatgure.bytes)) {
    world.log.write_log(kWrongSignature);
    return Error{std::string(kWrongSignature)};
  }
  Result<std::optional<store::Document>> known =
      world.database.collection(node::kValidatorsCollection)
          .find_one(node::peerid_document(block.header.validator));
  if (known.ok() && *known) {
    Result<node::Validator> validator = node::read_validator_bson(**known);
    if (validator.ok() && validator->wallet != sign.key) return Error{std::string(kWrongSigner)};
  }
  return {};
}

// Admits the body transactions the mempool does not hold, in body order.
Status admit_body(const chain::Block& block, World& world, node::Mempool& mempool,
                  std::vector<chain::Transaction>& admitted) {
  for (const chain::Transaction& transaction : block.body.transactions) {
    // Only the coinbase pays from "Coinbase"; such a payout in the body would be credited
    // without any debit.
    if (transaction.data.from == chain::kCoinbaseSender) return Error{std::string(kCoinbaseInBody)};
    auto held = std::find_if(mempool.begin(), mempool.end(), [&](const chain::Transaction& entry) {
      return entry.hash == transaction.hash;
    });
    if (held != mempool.end()) {
      mempool.erase(held);
      continue;
    }
    Result<chain::Transaction> checked = check_transaction(transaction, world.database);
    if (!checked.ok()) return checked.take_error();
    QV_TRY_STATUS(insert_reciept(std::nullopt, checked->data.from, checked->data.to.to_text(),
                                 checked->hash, world.database, checked->data.value, false,
                                 chain::time_text(world.clock.now())));
    admitted.push_back(std::move(*checked));
  }
  return {};
}

Status check_coinbase(const chain::Block& block, const std::optional<chain::Block>& last) {
  const chain::Coinbase& coinbase = block.body.coinbase;
  if (coinbase.data.reward.data.value != next_block_reward(last)) {
    return Error{std::string(kWrongReward)};
  }
  Result<FeeShares> shares = fee_shares(block.body.transactions);
  if (!shares.ok()) return shares.take_error();
  std::string merkel(chain::kEmptyBodyMerkel);
  if (!block.body.transactions.empty()) {
    std::vector<std::string> hashes;
    hashes.reserve(block.body.transactions.size());
    for (const chain::Transaction& transaction : block.body.transactions) {
      hashes.push_back(transaction.hash);
    }
    merkel = chain::compute_merkel(hashes).front();
  }
  if (coinbase.merkel != merkel) return Error{std::string(kWrongMerkel)};
  if (shares->fees.to_12_places() != coinbase.data.fees.to_12_places() ||
      shares->relay.to_12_places() != coinbase.data.relay_fee.data.value.to_12_places() ||
      shares->validator.to_12_places() != coinbase.data.validator_fee.data.value.to_12_places()) {
    return Error{std::string(kWrongFees)};
  }
  return {};
}

}  // namespace

Status validate_block(const chain::Block& block, World& world, node::Mempool& mempool,
                      const std::optional<chain::PeerId>& expected_leader) {
  if (expected_leader && block.header.validator != *expected_leader) {
    return Error{std::string(kNotLeader)};
  }
  Result<std::optional<chain::Block>> last = store::get_last_block(world.database);
  if (!last.ok()) return last.take_error();
  QV_TRY_STATUS(check_order(block, *last));
  QV_TRY_STATUS(check_signature(block, world));

  std::vector<chain::Transaction> admitted;
  Status result = admit_body(block, world, mempool, admitted);
  if (!result.ok()) {
    world.log.write_log("Transaction validation error: " + result.error());
  } else {
    result = check_coinbase(block, *last);
    if (result.ok()) result = apply_block_transactions(block, world.database);
  }
  if (!result.ok()) {
    mempool.insert(mempool.end(), std::make_move_iterator(admitted.begin()),
                   std::make_move_iterator(admitted.end()));
  }
  return result;
}

}  // namespace qv::consensus
