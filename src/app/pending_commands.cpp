// Stand-ins for the bodies not built yet; see pending_commands.h.
#include "app/pending_commands.h"

namespace qv::app {

std::string command_not_available_text(std::string_view command) {
  return "The command " + std::string(command) + " is not available in this build yet";
}

void startup_update_check(const CommandServices&) {}

}  // namespace qv::app
