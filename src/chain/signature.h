// Signatures: the 64 bytes of an Ed25519 signature (R then S) and their text, 128 lower-case
// hexadecimal digits without prefix.
//
// Used by the `Sign` record, its JSON and BSON forms and their readers. A plain value; pure
// functions, safe on any thread. Reading is lenient: a leading "0x" (lower-case x only) is
// dropped and digits of either case are accepted; the failure texts are the hex decoder's
// ("Odd number of digits", "Invalid string length", "Invalid character ... at position ...",
// the position counted behind any "0x").
#pragma once

#include <compare>
#include <string>
#include <string_view>

#include "chain/crypto.h"
#include "common/result.h"

namespace qv::chain {

struct Signature {
  Ed25519Signature bytes{};

  Signature() = default;
  explicit Signature(const Ed25519Signature& signature) : bytes(signature) {}

  std::string to_text() const;
  void append_text(std::string& out) const;
  static Result<Signature> from_text(std::string_view text);

  friend auto operator<=>(const Signature&, const Signature&) = default;
  friend bool operator==(const Signature&, const Signature&) = default;
};

}  // namespace qv::chain
