// The transaction package's signing helper; see transaction_package.h.
#include "chain/transaction_package.h"

#include "chain/keypair.h"

namespace qv::chain {

Result<Ed25519Signature> sign_transaction_with_phrase(std::string_view phrase,
                                                      std::string_view message) {
  return sign_with_phrase(phrase, message);
}

}  // namespace qv::chain
