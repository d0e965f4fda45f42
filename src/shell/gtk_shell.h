// The desktop shell on GTK 3 and WebKitGTK 4.1: the one window "main" with its web view, the
// app's own origin served from the embedded assets, the script bridge for commands, events and
// the clipboard, the permission check of the shell's operations, the single-instance hand-over
// and the restart of the application.
//
// run() is called once on the main thread and runs the GTK loop. deliver() may be called from any
// thread: events are queued to the main thread in emission order. Only pages of the app's origin
// may call commands or receive events; every other navigation and every new window is refused.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/shell_platform.h"

namespace qv::shell {

// Removes the environment variables that would make WebKit serve its inspector or automation
// on a socket. Call before any web context exists.
void clear_inspector_environment();

// Chooses how WebKit paints, through the environment its processes inherit: page content is
// rasterised on the CPU and only composited with GL. Call before any web context exists; a value
// the user has set stays.
void choose_rendering_environment();

class GtkShell final : public app::ShellPlatform {
 public:
  // Takes the arguments and the current folder of this start, which a second start hands over.
  GtkShell(int argc, char** argv);
  ~GtkShell() override;

  Status run(const app::AppContext& context, app::ShellSetup setup) override;
  Status deliver(std::string_view name, const std::string& payload_json) override;
  void request_restart() override;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace qv::shell
