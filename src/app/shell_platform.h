// The narrow interface between the application and the desktop shell that shows it. The shell
// (src/shell, GTK and WebKitGTK) implements it; nothing outside src/shell sees the toolkit.
//
// run() is called once, on the main thread, and runs the shell's event loop until it ends. The
// delivery side (EventDelivery) accepts events from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_context.h"
#include "app/command_call.h"
#include "app/event_emitter.h"
#include "common/result.h"

namespace qv::app {

// The shell's plug-ins in the order they are initialised.
enum class ShellPlugin { clipboard, process, updater, single_instance };

struct ShellSetup {
  std::vector<ShellPlugin> plugins;
  // The one handler of application commands; false means "not a command" (the shell rejects).
  std::function<bool(CommandCall)> command_handler;
  // Called once, on the main thread, after the window exists.
  std::function<Status()> setup_hook;
  // Called on the main thread when the program is started again.
  std::function<void(std::vector<std::string> args, std::string cwd)> on_second_instance;
};

class ShellPlatform : public EventDelivery {
 public:
  // Runs the shell with the context; returns when the event loop ends (or at once, successfully,
  // when another instance is already running and has taken this start's arguments). Fails with
  // the shell's text when it cannot be built or run.
  virtual Status run(const AppContext& context, ShellSetup setup) = 0;
  // From any thread: ends the event loop and, once run()'s exit clean-up is done (window gone,
  // single-instance lock released), starts the same executable with the same arguments; run()
  // then returns and the caller ends this process with exit code 0. When the loop cannot take the
  // request, the clean-up, the new start and the end of this process happen at once.
  virtual void request_restart() = 0;
};

}  // namespace qv::app
