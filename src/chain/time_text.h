// Time texts: a UTC time rounded to the whole second (half a second or more rounds up), written
// as "2024-01-05 09:03:07 UTC". Block headers, coinbase payouts and receipts carry them.
//
// A pure function of its argument; safe on any thread; cannot fail.
#pragma once

#include <chrono>
#include <string>

namespace qv::chain {

std::string time_text(std::chrono::system_clock::time_point time);

}  // namespace qv::chain
