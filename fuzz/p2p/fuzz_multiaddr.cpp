// Fuzzes multiaddrs in both forms: the input read as text and as bytes. No crash on anything; an
// address that reads in either form gives the same address from its text and from its bytes, and
// writing it again gives the same text and the same bytes (so the two forms never disagree).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/multiaddr.h"

using namespace qv::p2p;

namespace {

void check_forms_agree(const Multiaddr& address) {
  const std::string text = address.to_string();
  const Bytes bytes = address.to_bytes();
  auto from_text = Multiaddr::parse(text);
  auto from_bytes = Multiaddr::from_bytes(bytes);
  if (!from_text || !(*from_text == address)) std::abort();
  if (!from_bytes || !(*from_bytes == address)) std::abort();
  if (from_text->to_bytes() != bytes || from_bytes->to_string() != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  if (auto parsed = Multiaddr::parse(std::string_view(reinterpret_cast<const char*>(data), size))) {
    check_forms_agree(*parsed);
  }
  if (auto decoded = Multiaddr::from_bytes(input)) check_forms_agree(*decoded);
  return 0;
}
