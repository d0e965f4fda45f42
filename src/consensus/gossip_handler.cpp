// Decoding and dispatch of gossip messages, and the received-block path.
#include "consensus/gossip_handler.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chain/bson_reader.h"
#include "chain/time_text.h"
#include "common/utf8.h"
#include "consensus/block_generation.h"
#include "consensus/block_publication.h"
#include "consensus/block_validation.h"
#include "consensus/documents.h"
#include "consensus/election.h"
#include "consensus/gossip_transactions.h"
#include "consensus/leader_window.h"
#include "consensus/membership.h"
#include "consensus/receipts.h"
#include "consensus/validator_set.h"
#include "consensus/wallets.h"
#include "wire/messages.h"

namespace qv::consensus {
namespace {

// Keeps a block for the synchronisation within the pending blocks' bounds. Beyond them the block
// is dropped; the first drop of a run is logged. The ordering after the snapshot then finds the
// chain it can, or fails with its own text.
void keep_for_synchronisation(const chain::Block& block, World& world, NodeState& state) {
  if (keep_pending_block(state, block)) return;
  if (state.pending_blocks_overflowed) return;
  state.pending_blocks_overflowed = true;
  world.log.write_log("Too many blocks wait for the synchronisation (" +
                      std::to_string(state.pending_blocks.size()) + " blocks, " +
                      std::to_string(state.pending_block_bytes) +
                      " bytes): further blocks are dropped, from block " +
                      std::to_string(block.header.number));
}

// Whether one of the newest stored blocks has this hash, read as the newest blocks themselves.
Result<bool> among_newest(const chain::Block& block, World& world) {
  Result<store::Cursor> cursor =
      world.database.collection(kBlocksCollection)
          .find(store::Document(), store::FindOptions{newest_first_sort(), 0, kDuplicateWindow});
  if (!cursor.ok()) return Error{std::string(kDuplicateQueryFailed)};
  while (true) {
    Result<std::optional<store::Document>> next = cursor->next();
    if (!next.ok() || !*next) return false;
    // Only a document that reads as a block counts; the hash is compared first so that the
    // full decoding, the costly part, runs for a match alone.
    bson_iter_t hash;
    if (!bson_iter_init(&hash, (*next)->bson()) ||
        !bson_iter_find_descendant(&hash, "header.hash", &hash) || !BSON_ITER_HOLDS_UTF8(&hash)) {
      Result<chain::Block> stored = chain::read_block_bson(*(*next)->bson());
      if (stored.ok() && stored->header.hash == block.header.hash) return true;
      continue;
    }
    std::uint32_t length = 0;
    const char* text = bson_iter_utf8(&hash, &length);
    if (std::string_view(text, length) != block.header.hash) continue;
    Result<chain::Block> stored = chain::read_block_bson(*(*next)->bson());
    if (stored.ok() && stored->header.hash == block.header.hash) return true;
  }
}

// Whether one of the newest stored blocks has this hash. A block that counts has its hash as the
// text at `header.hash`, which the store indexes, so a lookup there that finds nothing answers
// no without reading any block: the case of nearly every received block. Only when some stored
// block has that hash are the newest blocks read to see whether it is among them.
Result<bool> recently_stored(const chain::Block& block, World& world) {
  Result<std::optional<store::Document>> same_hash =
      world.database.collection(kBlocksCollection)
          .find_one(text_filter("header.hash", block.header.hash));
  if (same_hash.ok() && !*same_hash) return false;
  return among_newest(block, world);
}

void emit_block_received(World& world, const chain::Block& block, const Mempool& mempool) {
  emit_text(world, "block", std::to_string(block.header.number));
  emit_event(world, "mempool", mempool_json(mempool));
  emit_text(world, "status", "Block Received");
}

// Storing a validated block: the block, its validator's waiting count and its receipts, those of
// the transactions its validation admitted among them.
Status store_block(const chain::Block& block, World& world,
                   const std::vector<AdmittedReciept>& admitted) {
  Status placed = insert_block(block, world.database);
  if (placed.ok()) {
    placed = set_validator_waiting(world.database, block.header.validator, block.header.number);
  }
  if (!placed.ok()) {
    // Where the writes are not undone (no unit could be opened), the admitted transactions stay
    // debited, so their receipts are written, as pending.
    (void)insert_pending_reciepts(admitted, world.database);
    return placed;
  }
  return update_block_reciepts(block, world.database, chain::time_text(world.clock.now()),
                               admitted);
}

// `checked` is validate_block's result; `stored` the failure of the storing, or of the unit's
// commit whatever the verdict.
struct CheckedAndStored {
  Status checked;
  Status stored;
};

// The validation of a received block and its storing go to the database as one unit: one commit
// instead of one per write, and no reader sees a block half applied. A refused block's debits
// and pending receipts are kept, as when each write is its own, so that unit commits. A block
// that passes but cannot be stored takes every write of its validation with it, its credits
// first of all, and the mempool is put back as it was before the validation, each entry in its
// place, so that the next block is made from the same transactions in the same order: the block
// leaves nothing behind. Nothing inside reaches the network or the front end.
CheckedAndStored validate_and_store(const chain::Block& block, World& world, NodeState& state) {
  MempoolChanges changes;
  CheckedAndStored result;
  bool ran = false;
  const auto work = [&]() -> Status {
    ran = true;
    std::vector<AdmittedReciept> admitted;
    result.checked =
        validate_block(block, world, state.mempool, state.leader.current_leader, admitted, changes);
    if (!result.checked.ok()) return {};
    result.stored = store_block(block, world, admitted);
    return result.stored;
  };
  Status unit = world.database.run_in_transaction(work);
  if (!ran) {
    // No unit could be opened: the writes go one at a time, and each stays.
    (void)work();
    return result;
  }
  if (unit.ok()) return result;
  // Undone whole, by the failure of the storing or of the commit: so are the debits of the
  // transactions a refused block's validation appended, and they leave the mempool again.
  if (result.stored.ok()) result.stored = Error{std::string(kInsertBlockFailed)};
  undo_mempool_changes(state.mempool, changes);
  return result;
}

// Answering a stored block: the balance, the leader announcement and, on its turn, the node's own
// block. After a re-election the "turn: " line is not written.
Status answer_block(const chain::BlockMessage& message, World& world, const NodeIdentity& identity,
                    NodeState& state, bool after_election) {
  const chain::Block& block = message.block;
  Result<chain::Amount> balance = get_balance(identity.wallet, world.database);
  if (!balance.ok()) return balance.take_error();
  emit_text(world, "balance", balance->to_text());

  if (state.awaiting_first_block) {
    syncing_completed(state.sync_announcement_pending, world.events, world.log, identity.peer_id,
                      state.connected_relay.peerid.value_or(chain::PeerId()), identity.wallet,
                      world.network);
    emit_block_received(world, block, state.mempool);
    announce_leader(state.leader, message.next_leader, identity.peer_id, block.header.hash,
                    state.mempool.size() >= 2, state.turn, world);
    state.awaiting_first_block = false;
    return {};
  }
  if (state.sync_announcement_pending) {
    keep_for_synchronisation(block, world, state);
    return {};
  }
  const std::size_t waiting = state.mempool.size();
  announce_leader(state.leader, message.next_leader, identity.peer_id, block.header.hash,
                  waiting >= 2, state.turn, world);
  if (waiting >= 2 && state.turn.shift) {
    if (!after_election) world.log.write_log("turn: " + turn_debug_text(state.turn));
    return make_block(world, identity, state.mempool, state.connected_relay, state.leader,
                      state.turn);
  }
  emit_block_received(world, block, state.mempool);
  return {};
}

Status reject_block(const chain::BlockMessage& message, const std::string& error, World& world,
                    const NodeIdentity& identity, NodeState& state) {
  const chain::Block& block = message.block;
  const std::string sender = block.header.validator.to_text();
  const auto remaining =
      std::chrono::duration_cast<std::chrono::seconds>(state.leader.deadline - world.clock.now())
          .count();
  if (error == kNotLeader && remaining < 10) {
    move_to_outnodes(state.leader.current_leader, world, state);
    Result<chain::PeerId> chosen =
        choose_leader(world, state.leader, identity.peer_id, state.turn, false);
    if (!chosen.ok()) return chosen.take_error();
    CheckedAndStored second = validate_and_store(block, world, state);
    QV_TRY_STATUS(second.stored);
    if (!second.checked.ok()) {
      world.log.write_log("wrong block recieved from " + sender +
                          ", cause: " + second.checked.error());
      move_to_outnodes(state.leader.current_leader, world, state);
      return {};
    }
    return answer_block(message, world, identity, state, true);
  }
  if (state.awaiting_first_block) return Error{std::string(kFirstBlockNotMatch)};
  world.log.write_log("wrong block recieved from " + sender + ", cause: " + error);
  if (state.leader.current_leader && *state.leader.current_leader == block.header.validator) {
    const std::size_t waiting = state.mempool.size();
    move_to_outnodes(state.leader.current_leader, world, state);
    Result<chain::PeerId> chosen =
        choose_leader(world, state.leader, identity.peer_id, state.turn, waiting >= 2);
    if (!chosen.ok()) return chosen.take_error();
    if (state.turn.shift) {
      return make_block(world, identity, state.mempool, state.connected_relay, state.leader,
                        state.turn);
    }
    return {};
  }
  // Any key can sign a block, so this path is what a flood of made-up senders reaches; the
  // bound of `outnodes` keeps their records in check (move_to_outnodes).
  move_to_outnodes(block.header.validator, world, state);
  return {};
}

Status handle_block_message(const chain::BlockMessage& message, World& world,
                            const NodeIdentity& identity, NodeState& state) {
  if (!state.synced) {
    keep_for_synchronisation(message.block, world, state);
    return {};
  }
  if (message.block.header.validator == identity.peer_id) return {};
  Result<bool> duplicate = recently_stored(message.block, world);
  if (!duplicate.ok()) return duplicate.take_error();
  if (*duplicate) return {};
  CheckedAndStored placed = validate_and_store(message.block, world, state);
  QV_TRY_STATUS(placed.stored);
  if (!placed.checked.ok()) {
    return reject_block(message, placed.checked.error(), world, identity, state);
  }
  world.log.write_log("Block inserted from " + message.block.header.validator.to_text());
  return answer_block(message, world, identity, state, false);
}

}  // namespace

Status handle_gossip_message(std::span<const std::uint8_t> payload, World& world,
                             const NodeIdentity& identity, NodeState& state) {
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (!is_valid_utf8(text)) return {};
  Result<wire::GossipMessage> message = wire::gossip_message_from_json(text);
  if (!message.ok()) return {};
  return std::visit(
      [&](const auto& variant) -> Status {
        using Variant = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<Variant, chain::BlockMessage>) {
          return handle_block_message(variant, world, identity, state);
        } else if constexpr (std::is_same_v<Variant, chain::Transaction>) {
          return handle_gossip_transaction(variant, world, identity, state);
        } else if constexpr (std::is_same_v<Variant, wire::Outnode>) {
          return handle_outnode(variant, world, state);
        } else if constexpr (std::is_same_v<Variant, wire::VSync>) {
          return handle_sync_message(variant, world, state);
        } else if constexpr (std::is_same_v<Variant, wire::RelaySync>) {
          return handle_relay_sync(variant, world, state);
        } else {
          return {};  // ValidatorReq: nothing to do
        }
      },
      *message);
}

}  // namespace qv::consensus
