// The request step and the answer step.
#include "node/requests.h"

#include <string>
#include <unordered_set>
#include <variant>

#include "chain/bson_reader.h"
#include "chain/json_reader.h"
#include "consensus/block_publication.h"
#include "consensus/membership.h"
#include "consensus/synced_validators.h"
#include "consensus/turn.h"
#include "node/joining.h"
#include "wire/messages.h"

namespace qv::node {
namespace {

// The text of a JSON string, when the whole text is one.
std::optional<std::string> json_string_text(std::string_view text) {
  chain::JsonReader reader(text);
  std::string value;
  if (!reader.read_string(value) || !reader.expect_end()) return std::nullopt;
  return value;
}

// Appends the snapshot's pending transactions, each hash once, and empties `transactions`. A
// find that fails is not reported: the mempool then gets none and the collection is kept.
Status load_snapshot_transactions(NodeContext& context) {
  const store::Collection transactions = context.world.database.collection(kTransactionsCollection);
  Result<store::Cursor> cursor = transactions.find(store::Document());
  if (!cursor.ok()) return {};

  consensus::Mempool& mempool = context.state.mempool;
  std::unordered_set<std::string> held;
  for (const chain::Transaction& entry : mempool) held.insert(entry.hash);
  while (true) {
    Result<std::optional<store::Document>> next = cursor->next();
    if (!next.ok() || !*next) break;
    const store::Document& document = **next;
    Result<chain::Transaction> transaction = chain::read_transaction_bson_raw(
        std::span<const std::uint8_t>(document.data(), document.size()));
    if (!transaction.ok()) break;
    if (held.insert(transaction->hash).second) mempool.push_back(std::move(*transaction));
  }
  if (!transactions.delete_many(store::Document()).ok()) {
    return Error{std::string(kClearTransactionsFailed)};
  }
  return {};
}

Status take_or_wait_for_turn(NodeContext& context) {
  consensus::World& world = context.world;
  consensus::NodeState& state = context.state;
  if (state.turn.shift) {
    world.log.write_log("It's our turn in response");
    state.synced = true;
    if (state.mempool.size() >= 2) {
      return consensus::make_block(world, context.identity, state.mempool, state.connected_relay,
                                   state.leader, state.turn);
    }
    return {};
  }
  consensus::not_your_turn(state.turn, std::nullopt, world.events, world.log);
  state.synced = true;
  state.awaiting_first_block = true;
  return {};
}

}  // namespace

Status handle_request(std::string_view request_text, NodeContext& context) {
  consensus::World& world = context.world;
  Result<wire::NodeRequest> request = wire::request_from_json(request_text);
  if (!request.ok()) {
    world.log.write_log(request.error());
    return {};
  }
  // Validator records are the one request the node acts on; transactions come only by gossip
  // and from the snapshot. Any peer may send one, so what they add is bounded as gossip is.
  if (const wire::VSync* record = std::get_if<wire::VSync>(&*request)) {
    consensus::NodeState& state = context.state;
    if (!consensus::has_room_for_gossip(consensus::kValidatorsCollection, state.bounds.validators,
                                        state.overflow.validators, world)) {
      return {};
    }
    return consensus::insert_synced_validators(*record, world.database, world.events, world.log);
  }
  return {};
}

Status handle_answer(std::string_view answer_text, NodeContext& context) {
  Result<wire::Handshake> handshake = wire::read_handshake_json(answer_text);
  if (handshake.ok()) {
    QV_TRY_STATUS(handle_handshake_answer(*handshake, context));
    QV_TRY_STATUS(load_snapshot_transactions(context));
    return take_or_wait_for_turn(context);
  }
  const std::optional<std::string> text = json_string_text(answer_text);
  if (text && *text == kDuplicateIpAnswer) return Error{std::string(kSameIpRefused)};
  return {};
}

}  // namespace qv::node
