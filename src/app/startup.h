// The application's start-up: registers the shell's four plug-ins, the command handler and the
// set-up hook, builds the application context on a thread with an 8 MiB stack, and runs the
// shell on the calling (main) thread.
//
// run() returns the process exit code: 0 when the shell's loop ends; fatal start-up errors end
// the process with exit code 101 themselves. The single-instance callback runs on the main
// thread; the set-up hook hands the start-up update task to the runtime and never fails.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/asset_table.h"
#include "app/command_services.h"
#include "app/shell_platform.h"

namespace qv::app {

inline constexpr int kFatalExitCode = 101;
inline constexpr size_t kContextThreadStack = 8 * 1024 * 1024;

int run(ShellPlatform& shell, const AssetTable& assets);

// The line a second start prints: product name, the arguments in their debug form, the folder.
std::string second_instance_line(std::string_view product_name,
                                 const std::vector<std::string>& args, std::string_view cwd);

// Prints the line and emits "single-instance"; a failed emission prints the shell's text.
void on_second_instance(EventSink& events, std::string_view product_name,
                        const std::vector<std::string>& args, std::string_view cwd,
                        std::FILE* output = stdout);

// Builds the context on its own thread with an 8 MiB stack and waits for it. Exits with 101 when
// the thread cannot be made or the builder fails on it.
AppContext build_context_on_thread(const AssetTable& assets);
// The same with any builder; a builder that throws or hits a broken invariant (qv::fatal) ends
// the process with the one line "the generated application context failed during its creation"
// and code 101.
AppContext build_context_on_thread(const std::function<AppContext()>& builder);

}  // namespace qv::app
