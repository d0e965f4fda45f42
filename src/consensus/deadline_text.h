// The ISO 8601 form in which the leader window's deadline is logged: "2024-01-05T09:03:07Z", with
// ".123", ".123456" or ".123456789" before the Z when the time has a fraction of a second (the
// shortest of the three that holds it exactly).
//
// A pure function; callable from any thread; never fails.
#pragma once

#include <chrono>
#include <string>

namespace qv::consensus {

std::string iso_time_text(std::chrono::system_clock::time_point time);

}  // namespace qv::consensus
