// Wallet keys: the 32 bytes of an Ed25519 public key, and their wallet key text (SS58 with
// address version 42 and a Blake2b-512 checksum).
//
// The text is what every written form carries (canonical JSON, stored documents, front-end
// replies and events); the system writes only version 42 but reads any registered version. Used
// by the records, their readers and writers, the send command and the wallets.
//
// A plain value; all functions are pure and safe on any number of threads. Reading a text fails
// with the fixed texts below, checked in this order: "Base 58 requirement is violated",
// "Length is bad", "Invalid SS58 prefix byte.", "Disallowed SS58 Address Format for this
// datatype.", "Invalid checksum", and a text that begins "Unknown SS58 address format".
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "chain/crypto.h"
#include "common/result.h"

namespace qv::chain {

inline constexpr std::uint16_t kWalletAddressVersion = 42;

struct WalletKey {
  Ed25519PublicKey bytes{};

  WalletKey() = default;
  explicit WalletKey(const Ed25519PublicKey& key) : bytes(key) {}

  // The SS58 text with version 42: always 48 characters, beginning with "5".
  std::string to_text() const;
  void append_text(std::string& out) const;
  // Reads a wallet key text of any registered SS58 version.
  static Result<WalletKey> from_text(std::string_view text);

  friend auto operator<=>(const WalletKey&, const WalletKey&) = default;
  friend bool operator==(const WalletKey&, const WalletKey&) = default;
};

// The SS58 text of `key` under another address version (0 to 16383); for tests and tools, since
// the system itself writes only version 42.
std::string wallet_key_text_with_version(const Ed25519PublicKey& key, std::uint16_t version);

// Whether `version` is listed in the published SS58 registry.
bool is_registered_ss58_version(std::uint16_t version);

}  // namespace qv::chain
