// The key commands' link to the chain library; see key_package.h.
#include "app/key_package.h"

#include "chain/keypair.h"
#include "chain/wallet_key.h"

namespace qv::app {

PhraseAndAddress generate_wallet_keys() {
  chain::GeneratedKeypair keys = chain::generate_keypair();
  return PhraseAndAddress{keys.phrase, chain::WalletKey(keys.public_key).to_text()};
}

Result<std::string> wallet_address_from_phrase(std::string_view phrase) {
  Result<chain::Ed25519PublicKey> key = chain::public_key_from_phrase(phrase);
  if (!key.ok()) return key.take_error();
  return chain::WalletKey(key.value()).to_text();
}

}  // namespace qv::app
