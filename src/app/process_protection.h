// Keeps the process's memory, which holds the seed phrase, out of core files: no core dump is
// written when the process crashes, and other processes of the same user can't attach to it or
// read its memory through /proc.
//
// Called once by the program's entry, before any other thread exists. Both settings are inherited
// by child processes; a failure of either is reported and the program goes on.
#pragma once

#include "common/result.h"

namespace qv::app {

// Sets the core file size limit (soft and hard) to 0 and marks the process not dumpable.
Status forbid_core_dumps();

}  // namespace qv::app
