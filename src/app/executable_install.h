// Installs a verified update on this platform, where the update package is the program's
// executable itself: it must be an ELF executable for this machine, and it replaces the running
// executable by writing a sibling file, flushing it and renaming it over the old one, so a crash
// or a power loss leaves either the old or the new program, never a torn file.
//
// Blocking file work on the calling thread; two installs at once each use their own temporary
// file and the last rename wins. On failure nothing is changed.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace qv::app {

// The real path of the running executable (/proc/self/exe with every link resolved).
Result<std::string> running_executable_path();

// Refuses anything that is not a 64-bit (or, on 32-bit machines, 32-bit) little- or big-endian
// ELF executable or position-independent executable for the machine this build runs on.
Status check_executable_for_this_machine(std::string_view package);

// Checks the package and puts it in place of the executable at `executable_path`, mode 0755.
Status install_executable(std::string_view package, const std::string& executable_path);

}  // namespace qv::app
