// Shared test support; compiled into consensus_tests only.
#include "consensus_fixture.h"

#include <map>

#include "consensus/synced_validators.h"

namespace qv::consensus::testing {

const TestWallet& test_wallet(int seed) {
  static std::map<int, TestWallet> wallets;
  auto found = wallets.find(seed);
  if (found != wallets.end()) return found->second;
  chain::SecretBytes<32> entropy;
  for (std::size_t i = 0; i < 32; ++i) entropy.data()[i] = static_cast<std::uint8_t>(seed * 31 + i);
  chain::GeneratedKeypair pair = chain::generate_keypair_from_entropy(entropy);
  TestWallet wallet{pair.phrase, chain::WalletKey(pair.public_key)};
  return wallets.emplace(seed, std::move(wallet)).first->second;
}

chain::PeerId test_peer_id(int seed) {
  std::vector<std::uint8_t> bytes = {0x00, 36, 0x08, 0x01, 0x12, 0x20};
  for (int i = 0; i < 32; ++i) bytes.push_back(static_cast<std::uint8_t>(seed * 7 + i * 13));
  Result<chain::PeerId> id = chain::PeerId::from_bytes(bytes);
  EXPECT_TRUE(id.ok());
  return *id;
}

chain::Amount amount(std::string_view text) {
  Result<chain::Amount> value = chain::Amount::from_text(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? *value : chain::Amount();
}

chain::Transaction signed_transfer(const TestWallet& from, const chain::WalletKey& to,
                                   std::string_view value, std::string_view fee,
                                   std::int32_t salt) {
  chain::Transaction transaction;
  transaction.data = chain::TrxData{from.text(), to, amount(value), amount(fee), salt};
  transaction.hash = chain::sha256_hex(chain::write_trx_data_json(transaction.data));
  Result<chain::Ed25519Signature> signature =
      chain::sign_with_phrase(from.phrase, transaction.hash);
  EXPECT_TRUE(signature.ok());
  transaction.sign = chain::Sign{chain::Signature(*signature), from.key};
  return transaction;
}

TestNode::TestNode(int wallet_seed, int peer_seed)
    : wallet(test_wallet(wallet_seed)),
      identity{wallet.key, test_peer_id(peer_seed), wallet.phrase},
      state(make_node_state(chain::Relay{}, clock.now())) {}

void TestNode::fund(const chain::WalletKey& key, std::string_view balance,
                    std::vector<std::string> hashes) {
  Person person{key, amount(balance), std::move(hashes)};
  ASSERT_TRUE(raw.collection(kPersonsCollection).insert_one(person_document(person)).ok());
}

chain::Amount TestNode::balance_of(const chain::WalletKey& key) {
  Result<chain::Amount> balance = get_balance(key, raw);
  EXPECT_TRUE(balance.ok());
  return balance.ok() ? *balance : chain::Amount();
}

std::vector<store::Document> TestNode::all(std::string_view collection) {
  std::vector<store::Document> documents;
  Result<store::Cursor> cursor = raw.collection(collection).find(store::Document());
  EXPECT_TRUE(cursor.ok());
  while (cursor.ok()) {
    Result<std::optional<store::Document>> next = cursor->next();
    if (!next.ok() || !*next) break;
    documents.push_back(std::move(**next));
  }
  return documents;
}

void TestNode::add_validator(const chain::PeerId& peer, const chain::WalletKey& key,
                             std::int64_t waiting) {
  Validator validator{peer, key, waiting, "", ""};
  ASSERT_TRUE(raw.collection(kValidatorsCollection).insert_one(validator_document(validator)).ok());
}

chain::Relay TestNode::use_relay(int peer_seed, const TestWallet& relay_wallet) {
  chain::Relay relay{test_peer_id(peer_seed), relay_wallet.text(), "/ip4/127.0.0.1/tcp/4001"};
  state.connected_relay = relay;
  return relay;
}

}  // namespace qv::consensus::testing
