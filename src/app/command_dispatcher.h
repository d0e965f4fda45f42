// The one handler of the application's own commands: finds the command by its exact name, reads
// its arguments, runs its body at once or as a task on the runtime, and answers the call once.
//
// Called by the shell on its main thread, one call at a time. The three commands that answer at
// once run inside dispatch_command(); the others are moved into tasks that answer from a worker
// thread: the runtime's shared pool for the short ones, a thread of its own for a task that may
// hold it for long (see TaskPlace), so exit and the queries always find a free worker. The
// dispatcher keeps no state between calls and never logs or prints arguments.
#pragma once

#include <string_view>

#include "app/command_call.h"
#include "app/command_services.h"
#include "app/command_table.h"

namespace qv::app {

// True when the name is one of the ten commands: the call then belongs to the command. False
// for any other name; the call is dropped unanswered and the shell rejects it (see below).
bool dispatch_command(const CommandServices& services, CommandCall call);

// The shell's rejection of a name that no command and no plug-in answers.
std::string command_not_found_text(std::string_view name);

}  // namespace qv::app
