// Joining the network through the connected relay: send_handshake asks the relay for the node's
// place, handle_handshake_answer brings the node in according to the relay's answer (the
// network's first node makes the chain's first block; any other node restores the relay's
// snapshot, stores the blocks gossiped meanwhile, tops up its relays and takes or waits for the
// turn), and store_synced_blocks applies those gossiped blocks.
//
// Callers: the first-connection step (send_handshake) and the answer step (the rest), on the node
// task, one at a time. Failures are the texts of the operations called, given back unchanged
// for the event loop to report; nothing here ends the process.
#pragma once

#include <string_view>

#include "common/result.h"
#include "node/node_context.h"
#include "wire/messages.h"

namespace qv::node {

inline constexpr std::string_view kHandshakeRefused = "Handshake failed";
inline constexpr std::string_view kBlockQueryFailed = "Error querying block from database";
inline constexpr std::string_view kSyncedBlockInsertFailed =
    "Error while inserting new block to database-(generator/block/message 67)";
// Several gossiped blocks but no block restored to order them after: the snapshot was empty or
// broken, so the node can't tell where its chain goes on.
inline constexpr std::string_view kNoLocalBlockToFollow =
    "There is no block in database to follow with synced blocks! please try again later";

// Emits "status" "Handshaking...", queues {"Handshake":"handshake"} to the connected relay and
// sets sync_request_sent. The connected relay's peer id must be known (the first connection sets
// it).
void send_handshake(NodeContext& context);

// kHandshakeRefused for a `status` of "error"; otherwise the first failure of the joining.
Status handle_handshake_answer(const wire::Handshake& answer, NodeContext& context);

// Stores the pending blocks that the local chain lacks, in chain order, with their receipts, and
// empties the list once all are in. A block that fails validation does not stop the later ones;
// its text is given back once a later block has been stored, or at the end, and the list stays.
Status store_synced_blocks(NodeContext& context);

}  // namespace qv::node
