// multistream-select 1.0; see multistream.h.
#include "p2p/multistream.h"

#include <algorithm>

#include "p2p/varint.h"

namespace qv::p2p {

// Writes the varint of the text length plus one, then the text, then a newline; the length counts
// that newline. For example, "na" becomes the four bytes 0x03 'n' 'a' '\n'.
Bytes encode_multistream_message(std::string_view text) {
  Bytes out;
  append_varint(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
  return out;
}

// The varint must equal the exact count of bytes after it. A buffer holding extra or missing bytes
// therefore fails instead of leaving a remainder. The trailing newline is checked and stripped
// from the returned text.
Result<std::string> decode_multistream_message(ByteView message) {
  auto length = decode_varint(message);
  if (!length) return Error{"multistream message is malformed"};
  ByteView body = message.subspan(length->size);
  if (length->value != body.size() || body.empty())
    return Error{"multistream message is malformed"};
  if (length->value > kMultistreamMaxMessage) return Error{"multistream message is too long"};
  if (body.back() != '\n') return Error{"multistream message is malformed"};
  return std::string(body.begin(), body.end() - 1);
}

Task<Result<std::string>> read_multistream_message(ByteStream& stream) {
  auto length = co_await read_varint(stream);
  if (!length) co_return length.take_error();
  // Both limits are checked before the body is allocated, so a remote's length prefix cannot make
  // this reserve a large buffer. Zero is refused because the body must hold at least the newline.
  if (*length == 0) co_return Error{"multistream message is malformed"};
  if (*length > kMultistreamMaxMessage) co_return Error{"multistream message is too long"};
  Bytes body(*length);
  // Reads exactly the declared length and no further, so bytes the remote sends after this message
  // stay in the stream.
  auto status = co_await read_exact(stream, body);
  if (!status) co_return status.take_error();
  if (body.back() != '\n') co_return Error{"multistream message is malformed"};
  co_return std::string(body.begin(), body.end() - 1);
}

namespace {

// `a` is taken by value so that the appended result reuses its storage.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// Example with protocols {A, B}. The remote's header arrives first. If it answers "na" to A, B is
// written and must be echoed back as B; any answer other than the echo or "na" ends the
// negotiation with an error.
Task<Result<std::string>> multistream_select(ByteStream& stream,
                                             const std::vector<std::string>& protocols) {
  if (protocols.empty()) co_return Error{"protocol not supported by the remote"};
  // The header and the first proposal go out together: one round trip when it is agreed.
  Bytes first = concat(encode_multistream_message(kMultistreamProtocol),
                       encode_multistream_message(protocols.front()));
  QV_CO_TRY(co_await stream.write(first));
  auto header = co_await read_multistream_message(stream);
  if (!header) co_return header.take_error();
  if (*header != kMultistreamProtocol) co_return Error{"remote does not speak multistream-select"};
  for (std::size_t i = 0; i < protocols.size(); ++i) {
    // The first proposal already went out with the header, so only later ones are written here,
    // each after the previous "na".
    if (i > 0) QV_CO_TRY(co_await stream.write(encode_multistream_message(protocols[i])));
    auto answer = co_await read_multistream_message(stream);
    if (!answer) co_return answer.take_error();
    if (*answer == protocols[i]) co_return protocols[i];
    if (*answer != "na") co_return Error{"multistream answer is unexpected"};
  }
  co_return Error{"protocol not supported by the remote"};
}

Task<Result<std::string>> multistream_accept(ByteStream& stream,
                                             const std::vector<std::string>& supported) {
  auto header = co_await read_multistream_message(stream);
  if (!header) co_return header.take_error();
  if (*header != kMultistreamProtocol) co_return Error{"remote does not speak multistream-select"};
  // The header is echoed only after the remote's own header has been checked.
  QV_CO_TRY(co_await stream.write(encode_multistream_message(kMultistreamProtocol)));
  // A peer that keeps proposing unknown protocols is cut off rather than answered forever.
  for (int attempts = 0; attempts < 64; ++attempts) {
    auto proposal = co_await read_multistream_message(stream);
    if (!proposal) co_return proposal.take_error();
    if (std::find(supported.begin(), supported.end(), *proposal) != supported.end()) {
      // Echoing the proposal back is what tells the dialler it was agreed.
      QV_CO_TRY(co_await stream.write(encode_multistream_message(*proposal)));
      co_return std::move(proposal).value();
    }
    // "ls" asks for our list; we do not advertise protocols, so it is refused like any other.
    QV_CO_TRY(co_await stream.write(encode_multistream_message("na")));
  }
  // Reached after 64 proposals were all answered "na".
  co_return Error{"too many multistream proposals"};
}

}  // namespace qv::p2p
