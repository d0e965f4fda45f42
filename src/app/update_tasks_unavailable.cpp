// The stand-ins of the self-update for builds without the node's HTTP client: the start-up task
// ends at once and the command answers that it is not available; see update_tasks.h.
#include "app/json_text.h"
#include "app/update_tasks.h"

namespace qv::app {

void startup_update_check(const CommandServices&, std::FILE*) {}

std::optional<CommandReply> check_for_updates(const CommandServices&, std::FILE*) {
  return CommandReply{false,
                      json_string("The command check_for_updates is not available in this build")};
}

UpdaterSettings updater_settings_from_config(const AppConfig& config) {
  UpdaterSettings settings;
  settings.endpoints = config.updater.endpoints;
  settings.pubkey = config.updater.pubkey;
  return settings;
}

}  // namespace qv::app
