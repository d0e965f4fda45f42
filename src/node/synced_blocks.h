// Ordering of the blocks a joining node received by gossip while it restored the relay's snapshot:
// sort_synced_blocks puts them into chain order after the local last block, or reports that they
// do not form one unbroken chain from there.
//
// Called by the joining (joining.h) on the node task. Pure apart from its two "status" events and
// one diagnostic line on standard output when no pending block follows the local last block.
#pragma once

#include <string_view>
#include <vector>

#include "chain/records.h"
#include "common/events.h"
#include "common/log.h"
#include "common/result.h"
#include "consensus/node_state.h"

namespace qv::node {

inline constexpr std::string_view kMissedBlocks =
    "You missed some blocks in syncing process! please try again later with stable connection";

// Success: `pending` holds the same blocks, each once, in chain order starting right after the
// first block of `last`. Otherwise kMissedBlocks and `pending` is left as it was; an empty
// `pending`, and an empty `last` (no local block to follow), are such failures.
Status sort_synced_blocks(consensus::PendingBlocks& pending, const std::vector<chain::Block>& last,
                          EventSink& events, LogSink& log);

}  // namespace qv::node
