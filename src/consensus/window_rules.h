// The length of a leader's window, derived from a seed text (the newest block's hash) so that
// every node that holds the same block gives the leader the same 60 to 119 seconds.
//
// Pure functions; callable from any thread; they never fail.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace qv::consensus {

// The shortest and the longest window a leader can get, in seconds.
inline constexpr std::uint64_t kShortestWindowSecs = 60;
inline constexpr std::uint64_t kLongestWindowSecs = 119;

// The text's bytes read two characters at a time as base-16 numbers (a lone last character alone).
// A pair may be "+" and one digit. Case does not matter. A pair that is no base-16 number (a peer
// is free to send anything) reads as 0, so that any text still yields a window.
std::vector<std::uint8_t> hex_to_bytes(std::string_view text);

// 60 for an empty byte list; otherwise 60 + (h mod 60) with h = h * 31 + byte over the bytes,
// wrapping at 2^64.
std::uint64_t leader_window_secs(std::string_view seed_text);

}  // namespace qv::consensus
