// The process entry of the desktop program: clears WebKit's remote-inspector settings from the
// environment and chooses its rendering before anything of WebKit exists, then runs the
// application in the GTK shell.
#include "app/startup.h"
#include "shell/gtk_shell.h"

extern const qv::app::AssetTable kQuorvelaneAssets;

int main(int argc, char** argv) {
  qv::shell::clear_inspector_environment();
  qv::shell::choose_rendering_environment();
  qv::shell::GtkShell shell(argc, argv);
  return qv::app::run(shell, kQuorvelaneAssets);
}
