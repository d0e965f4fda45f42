// The request/response protocol as the node uses it: handle_request applies a peer's validator
// record (a SyncMessage) and ignores every other request; handle_answer reads the relay's answer
// to the handshake, joins the network, loads the snapshot's pending transactions into the mempool
// and makes a block or waits for the turn.
//
// The event loop calls both on the node task with the text of an envelope (`req` or `res`) and
// never answers a request. A text that does not decode is dropped; the failures given back are
// the system's texts, and they end the event loop.
#pragma once

#include <string_view>

#include "common/result.h"
#include "node/node_context.h"

namespace qv::node {

inline constexpr std::string_view kTransactionsCollection = "transactions";
inline constexpr std::string_view kClearTransactionsFailed =
    "Failed to clear transactions collection";
inline constexpr std::string_view kDuplicateIpAnswer = "duplicate ip!";
inline constexpr std::string_view kSameIpRefused =
    "You can not use from Same IP for multiple nodes";

// A request that does not decode is logged with its decoding error and ignored.
Status handle_request(std::string_view request_text, NodeContext& context);

// A Handshake answer runs the joining; the JSON string "duplicate ip!" gives kSameIpRefused; any
// other string, or a text that is neither, is ignored.
Status handle_answer(std::string_view answer_text, NodeContext& context);

}  // namespace qv::node
