// The stand-in of wallet_command_reply for builds without the store, consensus and node
// libraries: it answers none of the commands; see wallet_command_replies.h.
#include "app/wallet_command_replies.h"

namespace qv::app {

std::optional<CommandReply> wallet_command_reply(const CommandServices&, std::string_view,
                                                 const std::vector<std::string>&, std::uint64_t) {
  return std::nullopt;
}

}  // namespace qv::app
