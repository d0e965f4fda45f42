// Fuzzes the wallet key text reader: no crash on any input, bounded work on long texts, and a
// key that reads writes a version-42 text that reads back to the same key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chain/wallet_key.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = qv::chain::WalletKey::from_text(text);
  if (!key.ok()) return 0;
  const std::string written = key->to_text();
  if (written.size() != 48 || written[0] != '5') std::abort();
  auto again = qv::chain::WalletKey::from_text(written);
  if (!again.ok() || !(*again == *key)) std::abort();
  return 0;
}
