// Fuzzes the web service's relay list answer: no crash on any text; each listed relay, stored as
// the node stores it, reads back from its document as the same relay.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chain/bson_reader.h"
#include "wire/relay_records.h"

using namespace qv::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto list = addresses_from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!list) return 0;
  for (const Address& address : list->data) {
    const qv::chain::Relay relay = relay_from_address(address);
    const qv::chain::BsonDocument document = relay_to_document(relay);
    auto again = qv::chain::read_relay_bson(*document);
    if (!again || !(*again == relay)) std::abort();
  }
  return 0;
}
