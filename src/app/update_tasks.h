// The two entry points of the self-update: the start-up update task, which the set-up hook starts
// on every run and which reports only through lines on the standard output, and the body of the
// `check_for_updates` command, which reports through the events "available", "progress" and
// "status" and through its reply. Both check, download with the signature check, install and
// then restart the application through CommandServices.
//
// Both run on a runtime worker thread and block it; runs share nothing. The restart does not
// return in the program; where it returns (tests), the command gives no reply.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>

#include "app/command_call.h"
#include "app/command_services.h"

namespace qv::app {

// (counter / declared) * 100 in double, truncated toward zero into 32 bits with saturation:
// negative or NaN gives 0, anything above the largest value gives 4294967295; not capped at 100.
uint32_t update_progress_percentage(uint64_t counter, uint64_t declared);

// The start-up update task.
void startup_update_check(const CommandServices& services, std::FILE* output = stdout);

// The command's body: the reply, or nothing when the application restarted.
std::optional<CommandReply> check_for_updates(const CommandServices& services,
                                              std::FILE* output = stdout);

}  // namespace qv::app
