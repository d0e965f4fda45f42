// The check every document passes before the store keeps it: well-formed BSON (lengths, element
// types, terminators), valid UTF-8 in keys and strings (NUL allowed inside strings, as BSON does),
// booleans 0 or 1, and at most 100 levels of nesting, as MongoDB allows.
//
// It walks the bytes with an explicit stack, so a hostile file (a snapshot from a peer) can't
// exhaust the call stack, and everything that later walks a stored document recursively is
// bounded by the nesting limit. libbson's own validator is not used: it recurses without limit
// and, in the packaged version, lets malformed UTF-8 through.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::store {

inline constexpr int kMaxNesting = 100;

bool well_formed_bson(const std::uint8_t* data, std::size_t size);

}  // namespace qv::store
