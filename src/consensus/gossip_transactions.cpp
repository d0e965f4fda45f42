// Gossiped transactions and the decision to make a block.
#include "consensus/gossip_transactions.h"

#include <algorithm>
#include <string>

#include "chain/time_text.h"
#include "consensus/admission.h"
#include "consensus/block_publication.h"
#include "consensus/election.h"
#include "consensus/leader_window.h"
#include "consensus/receipts.h"
#include "consensus/validator_set.h"
#include "consensus/wallets.h"
#include "store/chain_database.h"

namespace qv::consensus {
namespace {

// Whether the mempool can take the transaction within its bounds. The first refusal after the
// mempool filled up is logged; later ones are not, until a block has made room again.
bool has_room(const chain::Transaction& transaction, World& world, NodeState& state) {
  const std::size_t count = state.mempool.size();
  const std::size_t bytes = mempool_bytes(state.mempool);
  if (count < state.bounds.mempool_transactions &&
      bytes + transaction_bytes(transaction) <= state.bounds.mempool_bytes) {
    state.overflow.mempool = false;
    return true;
  }
  if (!state.overflow.mempool) {
    state.overflow.mempool = true;
    world.log.write_log(std::string(kMempoolFull) + " (" + std::to_string(count) +
                        " transactions, " + std::to_string(bytes) +
                        " bytes): further transactions are refused until a block takes some out");
  }
  return false;
}

// Admits the transaction into the mempool with its receipt and balance event. A refusal is only
// logged: the caller goes on with the mempool event and the trigger either way.
Status admit(const chain::Transaction& transaction, World& world, const NodeIdentity& identity,
             NodeState& state) {
  if (transaction.data.from == chain::kCoinbaseSender) {
    world.log.write_log(kCoinbaseFromGossip);
    return {};
  }
  // Before admission, which debits the sender: a refused transfer costs its sender nothing.
  if (!has_room(transaction, world, state)) return {};
  Result<chain::Transaction> admitted = check_transaction(transaction, world.database);
  if (!admitted.ok()) {
    world.log.write_log(admitted.error());
    return {};
  }
  const bool repeated =
      std::any_of(state.mempool.begin(), state.mempool.end(),
                  [&](const chain::Transaction& entry) { return entry.hash == admitted->hash; });
  if (repeated) return {};
  state.mempool.push_back(*admitted);
  QV_TRY_STATUS(insert_reciept(std::nullopt, admitted->data.from, admitted->data.to.to_text(),
                               admitted->hash, world.database, admitted->data.value, false,
                               chain::time_text(world.clock.now())));
  const bool own =
      admitted->data.from == identity.wallet.to_text() || admitted->data.to == identity.wallet;
  if (own) {
    Result<chain::Amount> balance = get_balance(identity.wallet, world.database);
    if (!balance.ok()) return balance.take_error();
    emit_text(world, "balance", balance->to_text());
  }
  return {};
}

}  // namespace

Status handle_gossip_transaction(const chain::Transaction& transaction, World& world,
                                 const NodeIdentity& identity, NodeState& state) {
  if (!state.synced) return {};
  QV_TRY_STATUS(admit(transaction, world, identity, state));
  emit_event(world, "mempool", mempool_json(state.mempool));
  return block_making_trigger(world, identity, state);
}

Status block_making_trigger(World& world, const NodeIdentity& identity, NodeState& state) {
  if (state.mempool.size() < 2) return {};
  if (state.turn.shift) {
    return make_block(world, identity, state.mempool, state.connected_relay, state.leader,
                      state.turn);
  }
  if (state.leader.window_pending) {
    Result<std::optional<chain::Block>> newest = store::get_last_block(world.database);
    if (!newest.ok()) return newest.take_error();
    if (state.turn.shift || !*newest) return {};
    start_leader_window(state.leader, (*newest)->header.hash, world);
    return {};
  }
  if (world.clock.now() > state.leader.deadline) {
    world.log.write_log(kLeaderTimedOut);
    move_to_outnodes(state.leader.current_leader, world, state);
    Result<chain::PeerId> chosen =
        choose_leader(world, state.leader, identity.peer_id, state.turn, true);
    if (!chosen.ok()) return chosen.take_error();
    if (state.turn.shift) {
      return make_block(world, identity, state.mempool, state.connected_relay, state.leader,
                        state.turn);
    }
  }
  return {};
}

}  // namespace qv::consensus
