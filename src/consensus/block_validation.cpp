// The checks of a received block and its crediting.
#include "consensus/block_validation.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "chain/crypto.h"
#include "chain/json_writer.h"
#include "chain/merkle.h"
#include "chain/time_text.h"
#include "consensus/admission.h"
#include "consensus/amount_rules.h"
#include "consensus/block_publication.h"
#include "consensus/receipts.h"
#include "consensus/synced_validators.h"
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
      world.database.collection(kValidatorsCollection)
          .find_one(peerid_document(block.header.validator));
  if (known.ok() && *known) {
    Result<Validator> validator = read_validator_bson(**known);
    if (validator.ok() && validator->wallet != sign.key) return Error{std::string(kWrongSigner)};
  }
  return {};
}

// The stored form keeps every integer as a signed 64-bit one. Every unsigned 64-bit field of a
// block is checked here, before anything is written, so that a block that passes can be stored.
Status check_storable(const chain::Block& block) {
  constexpr auto kLargestStored =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (const std::uint64_t field : {block.body.coinbase.size}) {
    if (field > kLargestStored) return Error{std::string(kUnstorableBlock)};
  }
  return {};
}

// The verdicts of the body's transfer signatures, checked all at once and spread over the
// processors: they are nearly all of a block's cost. A transaction has none when the mempool
// holds its hash (it is not checked again), when its sender pays from "Coinbase" or when its
// `from` is no wallet key; admission then decides as for a single transaction.
std::vector<std::optional<bool>> body_signature_verdicts(const chain::Block& block,
                                                         const Mempool& mempool) {
  const std::vector<chain::Transaction>& body = block.body.transactions;
  std::unordered_set<std::string_view> held;
  held.reserve(mempool.size());
  for (const chain::Transaction& entry : mempool) held.insert(entry.hash);
  std::vector<chain::Ed25519PublicKey> keys(body.size());
  std::vector<chain::Ed25519Check> checks;
  std::vector<std::size_t> positions;
  checks.reserve(body.size());
  positions.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    const chain::Transaction& transaction = body[i];
    if (transaction.data.from == chain::kCoinbaseSender || held.contains(transaction.hash)) {
      continue;
    }
    Result<chain::WalletKey> sender = chain::WalletKey::from_text(transaction.data.from);
    if (!sender.ok()) continue;
    keys[i] = sender->bytes;
    checks.push_back({&keys[i], transaction.hash, &transaction.sign.signatgure.bytes});
    positions.push_back(i);
  }
  const std::vector<std::uint8_t> valid = chain::ed25519_verify_all(checks);
  std::vector<std::optional<bool>> verdicts(body.size());
  for (std::size_t k = 0; k < positions.size(); ++k) verdicts[positions[k]] = valid[k] != 0;
  return verdicts;
}

// Admits the body transactions the mempool does not hold, in body order.
Status admit_body(const chain::Block& block, World& world, Mempool& mempool,
                  std::vector<chain::Transaction>& admitted, std::vector<AdmittedReciept>& reciepts,
                  MempoolChanges& changes) {
  const std::vector<std::optional<bool>> verdicts = body_signature_verdicts(block, mempool);
  for (std::size_t i = 0; i < block.body.transactions.size(); ++i) {
    const chain::Transaction& transaction = block.body.transactions[i];
    // Only the coinbase pays from "Coinbase"; such a payout in the body would be credited
    // without any debit.
    if (transaction.data.from == chain::kCoinbaseSender) return Error{std::string(kCoinbaseInBody)};
    auto held = std::find_if(mempool.begin(), mempool.end(), [&](const chain::Transaction& entry) {
      return entry.hash == transaction.hash;
    });
    if (held != mempool.end()) {
      changes.taken.emplace_back(static_cast<std::size_t>(held - mempool.begin()),
                                 std::move(*held));
      mempool.erase(held);
      continue;
    }
    Result<chain::Transaction> checked =
        check_transaction(transaction, world.database, verdicts[i]);
    if (!checked.ok()) return checked.take_error();
    reciepts.push_back({checked->data.from, checked->data.to.to_text(), checked->hash,
                        checked->data.value, chain::time_text(world.clock.now())});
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

Status validate_block(const chain::Block& block, World& world, Mempool& mempool,
                      const std::optional<chain::PeerId>& expected_leader,
                      std::vector<AdmittedReciept>& reciepts) {
  MempoolChanges changes;
  return validate_block(block, world, mempool, expected_leader, reciepts, changes);
}

Status validate_block(const chain::Block& block, World& world, Mempool& mempool,
                      const std::optional<chain::PeerId>& expected_leader,
                      std::vector<AdmittedReciept>& reciepts, MempoolChanges& changes) {
  reciepts.clear();
  changes = {};
  if (expected_leader && block.header.validator != *expected_leader) {
    return Error{std::string(kNotLeader)};
  }
  Result<std::optional<chain::Block>> last = store::get_last_block(world.database);
  if (!last.ok()) return last.take_error();
  QV_TRY_STATUS(check_order(block, *last));
  QV_TRY_STATUS(check_signature(block, world));
  QV_TRY_STATUS(check_storable(block));

  std::vector<chain::Transaction> admitted;
  Status result = admit_body(block, world, mempool, admitted, reciepts, changes);
  if (!result.ok()) {
    world.log.write_log("Transaction validation error: " + result.error());
  } else {
    result = check_coinbase(block, *last);
    if (result.ok()) result = apply_block_transactions(block, world.database);
  }
  if (!result.ok()) {
    changes.appended = admitted.size();
    mempool.insert(mempool.end(), std::make_move_iterator(admitted.begin()),
                   std::make_move_iterator(admitted.end()));
    // The refusal is the result; a receipt that cannot be written leaves it so.
    (void)insert_pending_reciepts(reciepts, world.database);
    reciepts.clear();
  }
  return result;
}

void undo_mempool_changes(Mempool& mempool, MempoolChanges& changes) {
  mempool.erase(
      mempool.end() - static_cast<std::ptrdiff_t>(std::min(changes.appended, mempool.size())),
      mempool.end());
  // In the reverse order of taking, each index is again the one the entry was taken from.
  for (auto entry = changes.taken.rbegin(); entry != changes.taken.rend(); ++entry) {
    const std::size_t at = std::min(entry->first, mempool.size());
    mempool.insert(mempool.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry->second));
  }
  changes = {};
}

}  // namespace qv::consensus
