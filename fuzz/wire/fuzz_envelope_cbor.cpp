// Fuzzes the CBOR envelopes of requests and answers: no crash on any bytes; a text that reads from
// an envelope is written into an envelope that reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "wire/envelopes.h"

using namespace qv::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (auto request = read_request_envelope_cbor(input)) {
    std::vector<std::uint8_t> written;
    write_request_envelope_cbor(*request, written);
    auto again = read_request_envelope_cbor(written);
    if (!again || *again != *request) std::abort();
  }
  if (auto response = read_response_envelope_cbor(input)) {
    std::vector<std::uint8_t> written;
    write_response_envelope_cbor(*response, written);
    auto again = read_response_envelope_cbor(written);
    if (!again || *again != *response) std::abort();
  }
  return 0;
}
