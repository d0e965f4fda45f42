// Fuzzes Noise with the bytes a remote sends: the handshake payload decoder on its own (a payload
// that decodes encodes to one that decodes the same), then the whole input as the handshake
// messages of an initiator (we answer as the responder) and of a responder (we initiate), and
// the input cut into transport frames for a receiving cipher. No crash; a handshake that cannot
// be completed from the input fails instead of waiting.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/noise.h"
#include "stream_driver.h"

using namespace qv::p2p;

namespace {

const Keypair& identity() {
  static const Keypair keypair = Keypair::from_seed(Bytes(32, 7)).value();
  return keypair;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  if (auto payload = decode_noise_payload(input)) {
    auto again = decode_noise_payload(encode_noise_payload(*payload));
    if (!again || again->identity_key != payload->identity_key ||
        again->identity_signature != payload->identity_signature) {
      std::abort();
    }
  }
  auto security = make_noise_security(identity());
  using Outcome = qv::Result<SecureChannel>;
  auto inbound = fuzzing::run_against_input<Outcome>(
      input, [&](ByteStreamPtr raw) { return security->secure_inbound(std::move(raw)); });
  auto outbound = fuzzing::run_against_input<Outcome>(input, [&](ByteStreamPtr raw) {
    return security->secure_outbound(std::move(raw), std::nullopt);
  });
  if (!inbound || !outbound) std::abort();
  // Frames for one receiving direction: each failed tag is refused, nothing crashes.
  NoiseCipher cipher(std::array<std::uint8_t, 32>{});
  ByteView rest = input;
  while (rest.size() >= 2) {
    const std::size_t length = decode_noise_frame_length(rest.data());
    if (length > rest.size() - 2 || length > kNoiseMaxFrame) break;
    Bytes plaintext;
    const ByteView frame = rest.subspan(2, length);
    if (cipher.decrypt({}, frame, plaintext).ok() && plaintext.size() + kNoiseTagSize != length) {
      std::abort();
    }
    rest = rest.subspan(2 + length);
  }
  return 0;
}
