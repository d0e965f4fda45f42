// The process entry of the desktop program: turns core dumps off (the seed phrase lives in this
// process's memory), clears WebKit's remote-inspector settings from the environment and chooses
// its rendering before anything of WebKit exists, makes the data folder the working directory,
// then runs the application in the GTK shell.
#include <cstdio>

#include "app/data_folder.h"
#include "app/process_protection.h"
#include "app/startup.h"
#include "shell/gtk_shell.h"

extern const qv::app::AssetTable kQuorvelaneAssets;

int main(int argc, char** argv) {
  if (qv::Status protected_memory = qv::app::forbid_core_dumps(); !protected_memory.ok()) {
    std::fprintf(stderr, "%s\n", protected_memory.error().c_str());
  }
  qv::shell::clear_inspector_environment();
  qv::shell::choose_rendering_environment();
  // The shell keeps the folder this start came from, which a second start hands to the running
  // instance, before the data folder becomes the working directory.
  qv::shell::GtkShell shell(argc, argv);
  if (qv::Status entered = qv::app::enter_process_data_folder(); !entered.ok()) {
    std::fprintf(stderr, "%s\n", entered.error().c_str());
    return qv::app::kDataFolderExitCode;
  }
  return qv::app::run(shell, kQuorvelaneAssets);
}
