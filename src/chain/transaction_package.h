// The transaction package's digest and signing helpers, as the `send_transaction` command uses
// them: the hash of a transaction is `sha256_hex` of its TrxData's canonical JSON, and the user
// signs the 64 characters of that hash with the seed phrase.
//
// The package shares the chain's TrxData, Sign and Transaction records and their writers, so the
// bytes it hashes are the bytes every node hashes again. Pure functions, safe on any thread.
#pragma once

#include <string_view>

#include "chain/crypto.h"  // sha256_hex
#include "common/result.h"

namespace qv::chain {

// Exactly sign_with_phrase of the key package: the same phrase checks, the same derivation and
// the one failure text "Your seed phrase is wrong!".
Result<Ed25519Signature> sign_transaction_with_phrase(std::string_view phrase,
                                                      std::string_view message);

}  // namespace qv::chain
