// The CBOR envelopes of the request/response protocol "/qz/1.0": a request travels as the map
// {"req": text} and an answer as {"res": text}, where the text is a node message's JSON.
//
// Writers append the exact bytes peers expect (a one-pair map, the three-byte key, the value as a
// text string with the shortest length header). Readers accept any well-formed CBOR map that holds
// the envelope's key once with a text value: keys in any order, unknown pairs skipped whatever
// they hold, definite or indefinite lengths, and bytes after the map ignored. Nesting is bounded
// (256 levels, the envelope's map the first) and skipping uses no recursion, so hostile input from
// a peer costs at most one pass over its bytes and never stops the node.
//
// Pure functions; safe to call from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace qv::wire {

// The deepest nesting a reader follows; the envelope's own map is the first level.
inline constexpr int kEnvelopeMaxDepth = 256;

void write_request_envelope_cbor(std::string_view req, std::vector<std::uint8_t>& out);
void write_response_envelope_cbor(std::string_view res, std::vector<std::uint8_t>& out);

// Give the text of `req` / `res`, or a decoding error ("missing field `req`", "duplicate field
// `req`", "recursion limit exceeded", "unexpected end of input", ...).
Result<std::string> read_request_envelope_cbor(std::span<const std::uint8_t> bytes);
Result<std::string> read_response_envelope_cbor(std::span<const std::uint8_t> bytes);

}  // namespace qv::wire
