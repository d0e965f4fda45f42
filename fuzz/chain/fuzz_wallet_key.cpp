// Fuzzes the wallet key text reader: no crash on any input, bounded work on long texts, and a
// key that reads writes a version-42 text that reads back to the same key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chain/wallet_key.h"
#include "common/base58.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The shortcut for long texts must agree with a full decoding.
  if (size <= 300) {
    const qv::Base58Decoded full = qv::base58_decode(text);
    if (full.ok() && !full.bytes.empty() &&
        qv::base58_first_byte_is_high(text) != (full.bytes[0] >= 0x80)) {
      std::abort();
    }
  }
  auto key = qv::chain::WalletKey::from_text(text);
  if (!key.ok()) return 0;
  const std::string written = key->to_text();
  if (written.size() != 48 || written[0] != '5') std::abort();
  auto again = qv::chain::WalletKey::from_text(written);
  if (!again.ok() || !(*again == *key)) std::abort();
  return 0;
}
