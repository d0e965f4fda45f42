// Reading and checking minisign files: the public-key file, the signature file, and the check of
// a signed package against a key. Both signature algorithms are known: the legacy "Ed" (Ed25519
// over the data itself) and the prehashed "ED" (Ed25519 over the data's BLAKE2b-512 digest). A
// signature counts only when its key id is the key's, the data's signature verifies, and the
// global signature over the data's signature and the trusted comment verifies as well.
//
// Pure functions over OpenSSL; safe from any thread. Every failure is a text for the user.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qv::app {

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED"; false for the legacy "Ed"
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// Standard base64 with its padding; white space and any other character are refused.
Result<std::string> decode_base64(std::string_view text);

// The two-line public-key file: "untrusted comment: ..." and the key line.
Result<MinisignPublicKey> read_minisign_public_key(std::string_view file_text);
// The four-line signature file: untrusted comment, signature, trusted comment, global signature.
Result<MinisignSignature> read_minisign_signature(std::string_view file_text);

Status verify_minisign(std::string_view data, const MinisignSignature& signature,
                       const MinisignPublicKey& key);

// The whole check as the updater holds its inputs: both files as base64 texts.
Status verify_minisign_base64(std::string_view data, std::string_view signature_base64,
                              std::string_view public_key_base64);

}  // namespace qv::app
