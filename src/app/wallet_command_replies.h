// The replies of the commands that reach the local database or the network: sum_quorvins,
// latest_blocks, send_transaction and start (the node task, answered null when it ends), as the
// dispatcher answers the front end with them.
//
// Called by the dispatcher on the task that runs the command. A build without the store, the
// consensus and the node libraries links a stand-in that answers none of them, so the dispatcher
// then gives its "not available" rejection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_call.h"
#include "app/command_services.h"

namespace qv::app {

// `texts` are the command's text arguments in table order, `page` its integer argument. None
// when `name` is not one of the three commands (or the build has no bodies for them).
std::optional<CommandReply> wallet_command_reply(const CommandServices& services,
                                                 std::string_view name,
                                                 const std::vector<std::string>& texts,
                                                 std::uint64_t page);

}  // namespace qv::app
