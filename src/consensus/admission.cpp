// The checks of one transaction and the debit of its sender.
#include "consensus/admission.h"

#include <algorithm>
#include <optional>

#include "chain/crypto.h"
#include "chain/json_writer.h"
#include "consensus/amount_rules.h"
#include "consensus/documents.h"
#include "consensus/wallets.h"

namespace qv::consensus {
namespace {

bool holds_hash(const Person& person, const std::string& hash) {
  return std::find(person.trxs_hashes.begin(), person.trxs_hashes.end(), hash) !=
         person.trxs_hashes.end();
}

Result<chain::Transaction> check_coinbase(const chain::Transaction& transaction,
                                          const store::Database& database) {
  Result<std::optional<store::Document>> found =
      database.collection(kPersonsCollection)
          .find_one(text_filter("wallet", transaction.data.to.to_text()));
  // A recipient without a record, or one that can't be looked up, has no hash to repeat.
  if (!found.ok() || !*found) return transaction;
  Result<Person> recipient = read_person_bson(**found);
  if (!recipient.ok()) return Error{std::string(kUnreadableWallet)};
  if (holds_hash(*recipient, transaction.hash)) return Error{std::string(kCoinbaseRepetitive)};
  return transaction;
}

Result<chain::Transaction> check_transfer(const chain::Transaction& transaction,
                                          const chain::WalletKey& sender_key,
                                          const store::Database& database) {
  const chain::TrxData& data = transaction.data;
  // A negative value or fee would credit the sender and mint money; honest wallets never make one.
  if (data.value.negative() && !data.value.is_zero()) return Error{std::string(kNegativeAmount)};
  if (data.fee.negative() && !data.fee.is_zero()) return Error{std::string(kNegativeAmount)};
  Result<std::optional<store::Document>> found =
      database.collection(kPersonsCollection).find_one(text_filter("wallet", data.from));
  if (!found.ok() || !*found) return Error{std::string(kWalletNotFound)};
  Result<Person> sender = read_person_bson(**found, sender_key, data.from);
  if (!sender.ok()) return Error{std::string(kUnreadableWallet)};
  Result<chain::Amount> total = transfer_total(data);
  if (!total.ok()) return total.take_error();
  if (holds_hash(*sender, transaction.hash)) return Error{std::string(kRepetitive)};
  if (sender->balance.to_12_places() < *total) return Error{std::string(kInsufficientBalance)};
  // The record just read is the one the debit would read again when `from` is the key's own
  // text, which every sender's wallet writes.
  Status debited = data.from == sender_key.to_text()
                       ? apply_to_found_person(std::move(*sender), data.from, *total, "min",
                                               transaction, database)
                       : apply_transaction(sender_key, *total, "min", transaction, database);
  if (!debited.ok()) return debited.take_error();
  return transaction;
}

}  // namespace

bool transaction_hash_matches(const chain::Transaction& transaction) {
  std::string json;
  json.reserve(128);
  chain::write_trx_data_json(transaction.data, json);
  return chain::sha256_hex(json) == transaction.hash;
}

Result<chain::Transaction> check_transaction(const chain::Transaction& transaction,
                                             const store::Database& database,
                                             std::optional<bool> signature_valid) {
  if (!transaction_hash_matches(transaction)) return Error{std::string(kHashProblem)};
  if (transaction.data.from == chain::kCoinbaseSender) {
    // Coinbase payouts carry a signature over their JSON that is not checked here: only the
    // block's own header signature vouches for them.
    return check_coinbase(transaction, database);
  }
  Result<chain::WalletKey> sender_key = chain::WalletKey::from_text(transaction.data.from);
  if (!sender_key.ok()) return Error{std::string(kBadSenderAddress)};
  if (!signature_valid) {
    signature_valid = chain::ed25519_verify(sender_key->bytes, transaction.hash,
                                            transaction.sign.signatgure.bytes);
  }
  if (!*signature_valid) {
    return Error{std::string(kSignatureProblem)};
  }
  return check_transfer(transaction, *sender_key, database);
}

}  // namespace qv::consensus
