// Fuzz target: stored relay documents, on the document path that the node uses and on the raw
// path of the same reader. Reading must never crash, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "chain/bson_document.h"
#include "chain/bson_reader.h"

using namespace qv::chain;
using qv::Result;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (std::optional<BsonDocument> document = BsonDocument::from_bytes(bytes)) {
    Result<Relay> relay = read_relay_bson(**document);
    (void)relay;
  }
  if (Result<BsonValue> value = bson_document_value(bytes, BsonPath::raw)) {
    Result<Relay> relay = read_relay_bson(*value);
    (void)relay;
  }
  return 0;
}
