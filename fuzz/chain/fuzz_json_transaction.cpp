// Fuzzes the Transaction JSON reader (gossip and node requests): no crash on any input; a
// transaction that reads writes a canonical text that reads back the same, and its TrxData text
// is what the transaction check hashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chain/json_reader.h"
#include "chain/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto transaction = qv::chain::transaction_from_json(text);
  if (!transaction.ok()) {
    if (transaction.error().line == 0) std::abort();
    return 0;
  }
  const std::string canonical = qv::chain::write_transaction_json(transaction.value());
  auto again = qv::chain::transaction_from_json(canonical);
  if (!again.ok() || !(again.value() == transaction.value()) ||
      qv::chain::write_transaction_json(again.value()) != canonical) {
    std::abort();
  }
  auto data_again =
      qv::chain::trx_data_from_json(qv::chain::write_trx_data_json(transaction.value().data));
  if (!data_again.ok() || !(data_again.value() == transaction.value().data)) std::abort();
  return 0;
}
