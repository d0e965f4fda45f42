// Making, signing and storing the node's own blocks.
#include "consensus/block_generation.h"

#include <limits>
#include <optional>

#include "chain/bson_reader.h"
#include "chain/json_writer.h"
#include "chain/keypair.h"
#include "chain/merkle.h"
#include "chain/time_text.h"
#include "consensus/amount_rules.h"
#include "consensus/block_publication.h"
#include "consensus/documents.h"
#include "consensus/receipts.h"
#include "store/chain_database.h"

namespace qv::consensus {
namespace {

// The private key of the phrase, derived once per block: every payout and the header are signed
// with it, and the derivation (PBKDF2) costs far more than the signatures.
Result<chain::Transaction> make_payout(const chain::Ed25519PrivateKey& key,
                                       const chain::WalletKey& signer, const chain::WalletKey& to,
                                       const chain::Amount& value, const std::string& date,
                                       RandomSource& random) {
  // The random salt makes payouts with the same recipient and value differ in their data, and so
  // in their hash, unless the draws coincide. The reward and validator payouts both go to this
  // node's wallet.
  chain::TrxData data{.from = std::string(chain::kCoinbaseSender),
                      .to = to,
                      .value = value,
                      .fee = zero_12(),
                      .salt = static_cast<std::int32_t>(random.uniform_int(0, kSaltLimit))};
  std::string json;
  json.reserve(128);
  chain::write_trx_data_json(data, json);
  chain::Transaction transaction;
  // The signature covers the JSON text. The hash below comes from that same text, so hash and data
  // agree, which is what admission's hash check compares.
  transaction.sign.signatgure = chain::Signature(chain::ed25519_sign(key, json));
  transaction.sign.key = signer;
  transaction.hash = chain::sha256_hex(json);
  transaction.data = std::move(data);
  transaction.date = date;
  return transaction;
}

// The relay wallet of this block: one of the relays in use at random, else the caller's relay.
Result<chain::WalletKey> relay_wallet(World& world, const chain::Relay& relay) {
  // Relay records that cannot be read are skipped. A failed query or an empty collection leaves
  // the list empty, and then the caller's relay wallet is used.
  std::vector<chain::Relay> relays;
  Result<store::Cursor> cursor =
      world.database.collection(kRelaysInUseCollection).find(store::Document());
  if (cursor.ok()) {
    while (true) {
      Result<std::optional<store::Document>> next = cursor->next();
      if (!next.ok() || !*next) break;
      Result<chain::Relay> read = chain::read_relay_bson(*(*next)->bson());
      if (read.ok()) relays.push_back(std::move(*read));
    }
  }
  const std::string& text =
      relays.empty() ? relay.wallet : relays[choose_index(world.random, relays.size())].wallet;
  Result<chain::WalletKey> key = chain::WalletKey::from_text(text);
  // The chosen relay's wallet text must decode to a wallet key, or no block is made.
  if (!key.ok()) return Error{std::string(kBadRelayWallet)};
  return key;
}

// Block validation recomputes this same hash from the received body and refuses the block when the
// header carries a different one.
std::string body_hash(const chain::Body& body) {
  std::string json;
  json.reserve(128);
  chain::write_body_json(body, json);
  return chain::sha256_hex(json);
}

}  // namespace

Result<chain::Transaction> make_transaction(std::string_view seed_phrase,
                                            const chain::WalletKey& signer, std::string from,
                                            const chain::WalletKey& to, const chain::Amount& value,
                                            const chain::Amount& fee, const std::string& date,
                                            RandomSource& random) {
  chain::TrxData data{.from = std::move(from),
                      .to = to,
                      .value = value,
                      .fee = fee,
                      .salt = static_cast<std::int32_t>(random.uniform_int(0, kSaltLimit))};
  std::string json;
  json.reserve(128);
  chain::write_trx_data_json(data, json);
  Result<chain::Ed25519Signature> signature = chain::sign_with_phrase(seed_phrase, json);
  if (!signature.ok()) return signature.take_error();
  chain::Transaction transaction;
  transaction.hash = chain::sha256_hex(json);
  transaction.data = std::move(data);
  transaction.sign = chain::Sign{chain::Signature(*signature), signer};
  transaction.date = date;
  return transaction;
}

Result<chain::Block> build_block(std::vector<chain::Transaction> transactions, World& world,
                                 const NodeIdentity& identity, const chain::Relay& relay) {
  Result<chain::WalletKey> relay_key = relay_wallet(world, relay);
  if (!relay_key.ok()) return relay_key.take_error();
  const std::string block_time = chain::time_text(world.clock.now());

  // This read sets the reward base. The block is linked later from a second read of the newest
  // stored block.
  Result<std::optional<chain::Block>> first_read = store::get_last_block(world.database);
  if (!first_read.ok()) return first_read.take_error();
  std::optional<chain::Block> last = std::move(*first_read);

  Result<FeeShares> shares = fee_shares(transactions);
  if (!shares.ok()) return shares.take_error();
  // An empty body keeps kEmptyBodyMerkel, the value check_coinbase expects for an empty body.
  // Otherwise the root is the front of compute_merkel over the hashes, in body order.
  std::string coinbase_merkel(chain::kEmptyBodyMerkel);
  if (!transactions.empty()) {
    std::vector<std::string> hashes;
    hashes.reserve(transactions.size());
    for (const chain::Transaction& transaction : transactions) hashes.push_back(transaction.hash);
    coinbase_merkel = chain::compute_merkel(hashes).front();
  }
  // With no stored block the reward is 50.000000000000. After a block whose number is a multiple
  // of 1,500,000, the previous reward is halved.
  const chain::Amount reward = next_block_reward(last);

  Result<chain::Ed25519PrivateKey> key = chain::private_key_from_phrase(identity.seed_phrase);
  if (!key.ok()) return key.take_error();
  Result<chain::Transaction> reward_payout = make_payout(
      *key, identity.wallet, identity.wallet, reward.to_12_places(), block_time, world.random);
  Result<chain::Transaction> relay_payout = make_payout(
      *key, identity.wallet, *relay_key, shares->relay.to_12_places(), block_time, world.random);
  // Example: fees of 0.000000000003 give a relay share of mantissa 3/2 = 1, that is
  // 0.000000000001, so the validator gets 0.000000000002.
  Result<chain::Transaction> validator_payout =
      make_payout(*key, identity.wallet, identity.wallet, shares->validator.to_12_places(),
                  block_time, world.random);

  chain::Block block;
  chain::Coinbase& coinbase = block.body.coinbase;
  coinbase.data = chain::CoinbaseData{*reward_payout, shares->fees, *relay_key, *relay_payout,
                                      *validator_payout};
  // The coinbase hash covers the JSON of all five coinbase data fields, including the three signed
  // payouts.
  coinbase.hash = chain::sha256_hex(chain::write_coinbase_data_json(coinbase.data));
  coinbase.merkel = coinbase_merkel;
  coinbase.size = transactions.size();
  block.body.transactions = std::move(transactions);

  chain::Header& header = block.header;
  // The hash is taken only after the transactions are moved into the body, so it covers them.
  header.hash = body_hash(block.body);
  // An empty body gives two leaves: the reward payout and the coinbase root. Otherwise the relay
  // and validator payout hashes sit between them.
  const std::vector<std::string> header_leaves =
      block.body.transactions.empty()
          ? std::vector<std::string>{reward_payout->hash, coinbase.merkel}
          : std::vector<std::string>{reward_payout->hash, relay_payout->hash,
                                     validator_payout->hash, coinbase.merkel};
  header.merkel = chain::compute_merkel(header_leaves).front();

  // If this read fails or the newest record is unreadable, the result is one fixed text. If the
  // collection is empty, `last` from the first read stays.
  Result<std::optional<store::Document>> second_read =
      world.database.collection(kBlocksCollection)
          .find_one(store::Document(), store::FindOptions{newest_first_sort(), 0, 0});
  if (!second_read.ok()) return Error{"Failed to query last block from database"};
  if (*second_read) {
    Result<chain::Block> newest = chain::read_block_bson(*(*second_read)->bson());
    if (!newest.ok()) return Error{"Failed to query last block from database"};
    last = std::move(*newest);
  }

  if (last) {
    // The largest number cannot be followed without overflow. check_order refuses such a successor
    // too.
    if (last->header.number == std::numeric_limits<std::int64_t>::max()) {
      return Error{std::string(kBlockNumberOutOfRange)};
    }
    header.previous = last->header.hash;
    header.number = last->header.number + 1;
    header.date = block_time;
  } else {
    // A first block links to kGenesisPrevious with number 1, the only form check_order accepts
    // when nothing is stored. Its date is read from the clock again.
    header.previous = std::string(chain::kGenesisPrevious);
    header.number = 1;
    header.date = chain::time_text(world.clock.now());
  }
  // The header is signed with the key derived from the seed phrase, over the body hash text. For a
  // validator it already knows, check_signature also requires the signing key to equal that
  // validator's wallet.
  header.signature =
      chain::Sign{chain::Signature(chain::ed25519_sign(*key, header.hash)), identity.wallet};
  header.validator = identity.peer_id;
  // This refusal comes after the block is built, but build_block has written nothing, so it leaves
  // no trace.
  if (!relay.peerid) return Error{std::string(kRelayWithoutPeerId)};
  header.relay = *relay.peerid;
  return block;
}

// Receipts are dated with the clock at this call, not with the block's date.
Status store_new_block_reciepts(const chain::Block& block, World& world) {
  return update_block_reciepts(block, world.database, chain::time_text(world.clock.now()));
}

Result<chain::Block> generate_block(std::vector<chain::Transaction> transactions, World& world,
                                    const NodeIdentity& identity, const chain::Relay& relay) {
  // A failure in the receipt step comes after insert_block and leaves the block stored.
  Result<chain::Block> block = build_block(std::move(transactions), world, identity, relay);
  if (!block.ok()) return block;
  QV_TRY_STATUS(insert_block(*block, world.database));
  QV_TRY_STATUS(store_new_block_reciepts(*block, world));
  return block;
}

}  // namespace qv::consensus
