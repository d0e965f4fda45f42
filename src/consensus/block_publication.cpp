// The leader's block sequence and the storing, crediting and gossiping of blocks.
#include "consensus/block_publication.h"

#include <algorithm>
#include <unordered_set>

#include "chain/json_writer.h"
#include "consensus/admission.h"
#include "consensus/block_generation.h"
#include "consensus/documents.h"
#include "consensus/election.h"
#include "consensus/validator_set.h"
#include "consensus/wallets.h"
#include "wire/messages.h"

namespace qv::consensus {

std::string mempool_json(const Mempool& mempool) {
  std::string json;
  json.reserve(128 + mempool.size() * 512);
  json += '[';
  for (std::size_t i = 0; i < mempool.size(); ++i) {
    if (i > 0) json += ',';
    chain::write_transaction_json(mempool[i], json);
  }
  json += ']';
  return json;
}

Status insert_block(const chain::Block& block, const store::Database& database) {
  Result<store::Document> document = block_document(block);
  if (!document.ok() || !database.collection(kBlocksCollection).insert_one(*document).ok()) {
    return Error{std::string(kInsertBlockFailed)};
  }
  return {};
}

Status apply_block_transactions(const chain::Block& block, const store::Database& database) {
  const chain::CoinbaseData& coinbase = block.body.coinbase.data;
  for (const chain::Transaction* payout :
       {&coinbase.relay_fee, &coinbase.reward, &coinbase.validator_fee}) {
    if (!check_transaction(*payout, database).ok()) continue;
    QV_TRY_STATUS(apply_transaction(payout->data.to, payout->data.value.to_12_places(), "add",
                                    *payout, database));
  }
  for (const chain::Transaction& transaction : block.body.transactions) {
    QV_TRY_STATUS(apply_transaction(transaction.data.to, transaction.data.value.to_12_places(),
                                    "add", transaction, database));
  }
  return {};
}

Status publish_block(chain::Block block, World& world, LeaderState& leader_state, Turn& turn,
                     const Mempool& mempool, const chain::PeerId& own_peer_id) {
  QV_TRY_STATUS(set_validator_waiting(world.database, block.header.validator, block.header.number));
  Result<chain::PeerId> next_leader =
      choose_leader(world, leader_state, own_peer_id, turn, mempool.size() >= 2);
  if (!next_leader.ok()) return next_leader.take_error();
  const std::int64_t number = block.header.number;
  const std::string payload = wire::write_gossip_message_json(
      wire::GossipMessage{chain::BlockMessage{std::move(block), std::move(*next_leader)}});
  if (!world.network.publish(kValidatorsTopic, payload).ok()) {
    return Error{std::string(kPublishFailed)};
  }
  emit_text(world, "block", std::to_string(number));
  emit_event(world, "mempool", mempool_json(mempool));
  emit_text(world, "status", "Block Received");
  return {};
}

Status make_block(World& world, const NodeIdentity& identity, Mempool& mempool,
                  const chain::Relay& relay, LeaderState& leader_state, Turn& turn) {
  // A hash taken twice would be credited twice to its recipient while its sender was debited
  // once, so each hash enters the block once.
  std::vector<chain::Transaction> taken;
  std::unordered_set<std::string> taken_hashes;
  const std::size_t window = std::min(kMaxBlockTransactions, mempool.size());
  for (std::size_t i = 0; i < window; ++i) {
    if (taken_hashes.insert(mempool[i].hash).second) taken.push_back(mempool[i]);
  }
  std::erase_if(mempool,
                [&](const chain::Transaction& entry) { return taken_hashes.contains(entry.hash); });

  // generate_block's steps one by one, to tell a failure before the block is stored from one
  // after it.
  Result<chain::Block> block = build_block(taken, world, identity, relay);
  Status stored = block.ok() ? insert_block(*block, world.database) : Status(block.take_error());
  if (!stored.ok()) {
    // Nothing was stored and the senders are debited already: losing the transactions would
    // lose their value, so they wait for the next block instead.
    mempool.insert(mempool.begin(), taken.begin(), taken.end());
    return stored;
  }
  // The block is stored and holds the transactions: back in the mempool they would be taken into
  // a second block.
  QV_TRY_STATUS(store_new_block_reciepts(*block, world));
  QV_TRY_STATUS(apply_block_transactions(*block, world.database));
  QV_TRY_STATUS(
      publish_block(std::move(*block), world, leader_state, turn, mempool, identity.peer_id));
  Result<chain::Amount> balance = get_balance(identity.wallet, world.database);
  if (!balance.ok()) return balance.take_error();
  emit_text(world, "balance", balance->to_text());
  return {};
}

}  // namespace qv::consensus
