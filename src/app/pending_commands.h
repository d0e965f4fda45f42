// The one place that stands in for the bodies that are not part of this build yet: the command
// check_for_updates (its name and argument reading are complete; the dispatcher rejects it with
// one text), and the start-up update task of the set-up hook.
//
// Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "app/command_services.h"

namespace qv::app {

// The rejection text of a command whose body is not available yet.
std::string command_not_available_text(std::string_view command);

// The start-up update task that the set-up hook starts on every run; its check, download and
// install are not part of this build yet, so it ends at once.
void startup_update_check(const CommandServices& services);

}  // namespace qv::app
