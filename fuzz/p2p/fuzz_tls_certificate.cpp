// Fuzzes the check of a peer's libp2p TLS certificate (DER): no crash on any bytes, and a
// certificate that passes gives a peer id that reads back from its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/tls.h"

using namespace qv::p2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto peer = verify_libp2p_certificate(ByteView(data, size));
  if (!peer) return 0;
  auto again = PeerId::from_text(peer->to_text());
  if (!again || !(*again == *peer)) std::abort();
  return 0;
}
