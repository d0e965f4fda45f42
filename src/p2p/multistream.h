// multistream-select 1.0: agreeing on the protocol of a connection or stream. Messages are a
// varint length, the text and a newline; the header "/multistream/1.0.0" opens each side.
//
// The dialler pipelines its header and first proposal; the listener answers each proposal with
// the protocol (agreed) or "na". Nothing beyond the messages is read, so data the remote sends
// right after the agreement stays in the stream for the protocol. Runs on the stream's executor;
// a malformed, oversize or unexpected message fails with an Error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/stream.h"

namespace qv::p2p {

inline constexpr std::string_view kMultistreamProtocol = "/multistream/1.0.0";
// Longest message accepted, newline included; protocol ids are short texts.
inline constexpr std::size_t kMultistreamMaxMessage = 1024;

// One message on the wire: varint length of text + "\n", the text, "\n".
Bytes encode_multistream_message(std::string_view text);
// Decodes one whole message (as encode gives it); fails without the newline or on a length
// that does not match.
Result<std::string> decode_multistream_message(ByteView message);

Task<Result<std::string>> read_multistream_message(ByteStream& stream);

// As the dialler: proposes the protocols in order until one is agreed; gives it, or fails with
// "protocol not supported by the remote" when the remote refuses all.
Task<Result<std::string>> multistream_select(ByteStream& stream,
                                             const std::vector<std::string>& protocols);

// As the listener: answers proposals until one of `supported` is proposed; gives it.
Task<Result<std::string>> multistream_accept(ByteStream& stream,
                                             const std::vector<std::string>& supported);

}  // namespace qv::p2p
