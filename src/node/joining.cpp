// The handshake and the joining that follows the relay's answer.
#include "node/joining.h"

#include <optional>
#include <string>
#include <vector>

#include "chain/time_text.h"
#include "common/fatal.h"
#include "consensus/block_generation.h"
#include "consensus/block_publication.h"
#include "consensus/block_validation.h"
#include "consensus/documents.h"
#include "consensus/receipts.h"
#include "consensus/relay_upkeep.h"
#include "consensus/turn.h"
#include "consensus/wallets.h"
#include "node/synced_blocks.h"
#include "store/chain_database.h"

namespace qv::node {
namespace {

// Reached only after the first connection has recorded the relay, so an empty peer id at this
// point ends the process through fatal instead of coming back as a Status.
const chain::PeerId& relay_peer_id(const NodeContext& context) {
  const std::optional<chain::PeerId>& peer = context.state.connected_relay.peerid;
  if (!peer) fatal("the connected relay has no peer id after its connection was recorded");
  return *peer;
}

// Hands over the sync_announcement_pending flag itself, together with the node's own peer id and
// wallet and the relay's peer id.
void announce_synced(NodeContext& context) {
  consensus::World& world = context.world;
  consensus::syncing_completed(context.state.sync_announcement_pending, world.events, world.log,
                               context.identity.peer_id, relay_peer_id(context),
                               context.identity.wallet, context.network);
}

// The steps run in this order: announce, make block 1, apply its transactions, publish it, then
// report the balance. Reading the balance after the apply means the reported balance already
// includes the first block's payment.
Status join_as_first_node(NodeContext& context) {
  announce_synced(context);
  Result<chain::Block> first =
      consensus::generate_block({}, context.world, context.identity, context.state.connected_relay);
  if (!first.ok()) return first.take_error();
  // The first block pays its maker like any other block, so it is applied here as make_block
  // applies a block: every node that receives block 1 holds the same wallets afterwards.
  QV_TRY_STATUS(consensus::apply_block_transactions(*first, context.world.database));
  consensus::NodeState& state = context.state;
  // publish_block takes the block by move, so `first` must not be read after this call.
  QV_TRY_STATUS(consensus::publish_block(std::move(*first), context.world, state.leader, state.turn,
                                         state.mempool, context.identity.peer_id));
  Result<chain::Amount> balance =
      consensus::get_balance(context.identity.wallet, context.world.database);
  if (!balance.ok()) return balance.take_error();
  consensus::emit_text(context.world, "balance", balance->to_text());
  return {};
}

// The snapshot is restored before the gossiped blocks are stored, because store_synced_blocks
// orders them after the last block already in the database. An empty database with two or more
// pending blocks fails with kNoLocalBlockToFollow.
Status join_from_snapshot(const wire::Handshake& answer, NodeContext& context) {
  consensus::World& world = context.world;
  consensus::NodeState& state = context.state;
  QV_TRY_STATUS(context.sync_snapshot());
  consensus::emit_text(world, "status", "Syncig Blocks start...");
  QV_TRY_STATUS(store_synced_blocks(context));
  QV_TRY_STATUS(consensus::count_relays(world));
  world.log.write_log(std::string("res.is_alone: ") + (answer.is_alone ? "true" : "false"));
  // A lone node announces that it is synced and takes the turn at once, with the leader window
  // marked pending. Any other node records that it is not its turn, with no leader given.
  if (answer.is_alone) {
    announce_synced(context);
    consensus::your_turn(state.turn, world.events, world.log);
    state.leader.window_pending = true;
  } else {
    world.log.write_log("Not alone and turn off");
    consensus::not_your_turn(state.turn, std::nullopt, world.events, world.log);
  }
  return {};
}

// Stores one pending block the local chain lacks; an already stored block is left alone.
// `remembered` keeps the first validation or receipt failure of the whole list.
Status store_one(const chain::Block& block, NodeContext& context,
                 std::optional<std::string>& remembered) {
  // A block already stored under the same header.hash returns success without validation. Because
  // of that, an earlier remembered failure is not returned at this block.
  consensus::World& world = context.world;
  const store::Collection blocks = world.database.collection(consensus::kBlocksCollection);
  Result<std::optional<store::Document>> stored =
      blocks.find_one(consensus::text_filter("header.hash", block.header.hash));
  // The database's own error text is dropped; only kBlockQueryFailed is returned.
  if (!stored.ok()) return Error{std::string(kBlockQueryFailed)};
  if (*stored) return {};

  std::vector<consensus::AdmittedReciept> admitted;
  Status valid = consensus::validate_block(block, world, context.state.mempool,
                                           context.state.leader.current_leader, admitted);
  // A validation failure is kept (only the first one of the list) and the call succeeds, so the
  // loop in store_synced_blocks goes on to the next block.
  if (!valid.ok()) {
    if (!remembered) remembered = valid.error();
    return {};
  }
  Result<store::Document> document = consensus::block_document(block);
  // When building or inserting the document fails, the receipts that validation admitted are
  // written back through insert_pending_reciepts before the error is returned. The result of that
  // write is ignored.
  if (!document.ok() || !blocks.insert_one(*document).ok()) {
    (void)consensus::insert_pending_reciepts(admitted, world.database);
    return Error{std::string(kSyncedBlockInsertFailed)};
  }
  Status reciepts = consensus::update_block_reciepts(
      block, world.database, chain::time_text(world.clock.now()), admitted);
  if (!reciepts.ok() && !remembered) remembered = reciepts.error();
  // Once this block is stored, any remembered failure becomes this call's error, and that stops
  // the loop. Trace: block A fails validation, block B is stored and returns A's error, block C is
  // never tried.
  if (remembered) return Error{*remembered};
  return {};
}

}  // namespace

void send_handshake(NodeContext& context) {
  consensus::emit_text(context.world, "status", "Handshaking...");
  context.network.send_request(relay_peer_id(context),
                               wire::write_node_request_json(wire::handshake_request()));
  // The flag is set only after the request has been queued.
  context.state.sync_request_sent = true;
}

Status handle_handshake_answer(const wire::Handshake& answer, NodeContext& context) {
  // A refusal is checked before first_node, so an "error" answer never leads to making block 1.
  if (answer.status == "error") return Error{std::string(kHandshakeRefused)};
  if (answer.first_node == wire::FirstNode::Yes) return join_as_first_node(context);
  return join_from_snapshot(answer, context);
}

Status store_synced_blocks(NodeContext& context) {
  consensus::NodeState& state = context.state;
  Result<std::optional<chain::Block>> last = store::get_last_block(context.world.database);
  if (!last.ok()) return last.take_error();
  // last_blocks is rebuilt each time, holding at most the one latest stored block.
  state.last_blocks.clear();
  if (*last) state.last_blocks.push_back(std::move(**last));

  // Zero or one pending block needs no sorting, so those cases go on even when the database holds
  // no block yet.
  if (state.pending_blocks.size() >= 2) {
    if (state.last_blocks.empty()) return Error{std::string(kNoLocalBlockToFollow)};
    QV_TRY_STATUS(sort_synced_blocks(state.pending_blocks, state.last_blocks, context.world.events,
                                     context.world.log));
  }

  std::optional<std::string> remembered;
  for (const chain::Block& block : state.pending_blocks) {
    QV_TRY_STATUS(store_one(block, context, remembered));
  }
  // A failure still remembered here came from the list's last stored-or-skipped blocks. The
  // pending list is left in place because clear_pending_blocks is skipped.
  if (remembered) return Error{std::move(*remembered)};
  consensus::clear_pending_blocks(state);
  return {};
}

}  // namespace qv::node
