// The page side of the script bridge (bridge.js), built into the program as text.
#pragma once

namespace qv::shell {
extern const char* const kBridgeScript;
}  // namespace qv::shell
