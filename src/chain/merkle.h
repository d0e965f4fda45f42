// The merkle roots of a block: `compute_merkel` folds an ordered list of hash texts into one root
// text. The block maker computes the coinbase's and the header's roots with it; the block check
// computes the coinbase's root again and compares the texts byte for byte.
//
// The fold works as a queue over the texts' own bytes (the hex characters, not the digests they
// spell), so its roots differ from those of a level-by-level tree; peers rely on these exact bytes.
// A pure function: any number of threads may call it at once. It cannot fail.
#pragma once

#include <string>
#include <vector>

namespace qv::chain {

// Returns one text, the root, for a non-empty input, and an empty list for an empty input. The
// input is not changed. A single text comes back as it is, not hashed.
std::vector<std::string> compute_merkel(const std::vector<std::string>& texts);

}  // namespace qv::chain
