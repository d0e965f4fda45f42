// The program's data folder: the one folder where its relative paths lie (the database file, the
// log, the snapshot zips and their extraction folder "etc"). The process entry makes it the
// working directory before anything opens a relative path, so the program never reads, deletes
// or writes files in the folder it was started from.
//
// The folder is QV_DATA_DIR when that is set and not empty, else $XDG_DATA_HOME/quorvelane when
// XDG_DATA_HOME is an absolute path (an empty or relative value counts as unset), else
// $HOME/.local/share/quorvelane, with the home folder of the user's account when HOME is unset or
// empty. A relative QV_DATA_DIR or home folder counts from the start folder; the data folder is
// always an absolute path.
//
// Entering is meant for the start of the process, on its only thread: it changes the working
// directory (and may set QV_DATA_DIR) for the whole process.
#pragma once

#include <string>
#include <string_view>

#include "app/app_config.h"
#include "common/result.h"

namespace qv::app {

inline constexpr std::string_view kDataFolderVariable = "QV_DATA_DIR";
// The exit code of a start whose data folder cannot be named, made, entered or written.
inline constexpr int kDataFolderExitCode = 1;

// The data folder's absolute path, from the settings and the folder the process started in
// (absolute, or empty when it can't be read). Fails when no setting names a folder and no home
// folder is known, and when the path is relative and the start folder is not absolute.
Result<std::string> data_folder_path(const EnvironmentReader& environment,
                                     const std::string& start_folder);

// Makes the folder (absolute) when it is missing, with its missing parents, each with mode 0700;
// an existing folder keeps its mode. Then makes it the working directory and checks that a file
// can be made in it (made and removed at once). Fails with a text that names the folder and the
// system's reason ("cannot make", "cannot enter", "cannot write in the data folder ..."), and
// then leaves the working directory as it was.
Status enter_data_folder(const std::string& folder);

// The process's own entry: the path from the process environment and the current folder, then
// enter_data_folder. QV_DATA_DIR is set to the absolute path, so that the program started again
// after an update, which starts in the data folder, finds the same one whatever HOME says.
Status enter_process_data_folder();

}  // namespace qv::app
