// Fuzzes peer ids and the PublicKey protobuf: the input read as multihash bytes, as text and as a
// key. No crash on anything; an id that reads in either form reads back from the other form to
// the same id, and a key that decodes encodes to bytes that decode to the same key, whose id
// embeds it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/peer_id.h"

using namespace qv::p2p;

namespace {

void check_forms_agree(const PeerId& id) {
  auto from_text = PeerId::from_text(id.to_text());
  auto from_bytes = PeerId::from_bytes(id.bytes());
  if (!from_text || !(*from_text == id) || !from_bytes || !(*from_bytes == id)) std::abort();
  if (auto key = id.embedded_key(); key && !id.matches(*key)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  if (auto id = PeerId::from_bytes(input)) check_forms_agree(*id);
  if (auto id = PeerId::from_text(std::string_view(reinterpret_cast<const char*>(data), size))) {
    check_forms_agree(*id);
  }
  if (auto key = PublicKey::decode(input)) {
    auto again = PublicKey::decode(key->encode());
    if (!again || !(*again == *key)) std::abort();
    const PeerId id = PeerId::from_public_key(*key);
    if (!id.matches(*key)) std::abort();
    check_forms_agree(id);
  }
  return 0;
}
