// The gossip handler: what the node does with every message of the topic "Validators". It decodes
// the payload and dispatches on the variant: a received block (checked, stored, receipted,
// answered with the next leader's announcement, or refused with the leader's removal and a new
// election), a transaction (gossip_transactions.h), the membership messages (membership.h);
// `ValidatorReq` is dropped.
//
// The event loop calls it once per message on the node task and awaits it; the handler keeps
// nothing between calls and works on the node state it is lent. A malformed payload is dropped
// silently. The result is success or an error text: "first block is not match" (the event loop
// restarts the node) or the unchanged text of a failed operation.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/result.h"
#include "consensus/node_state.h"
#include "consensus/world.h"

namespace qv::consensus {

inline constexpr std::string_view kFirstBlockNotMatch = "first block is not match";
inline constexpr std::string_view kDuplicateQueryFailed = "Failed to check for duplicate block";
// How many of the newest stored blocks the duplicate test looks at.
inline constexpr std::int64_t kDuplicateWindow = 10;

Status handle_gossip_message(std::span<const std::uint8_t> payload, World& world,
                             const NodeIdentity& identity, NodeState& state);

}  // namespace qv::consensus
