// Pending, confirmed and coinbase receipts.
#include "consensus/receipts.h"

#include "consensus/amount_rules.h"
#include "consensus/documents.h"

namespace qv::consensus {
namespace {

// For example, block 42 gives "Transaction confirmed and placed in block #42". Inserts and the
// later $set share this text, so receipts already written as confirmed match what the update sets.
std::string confirmed_description(std::int64_t block) {
  return "Transaction confirmed and placed in block #" + std::to_string(block);
}

// The admitted receipts in order, pending without a block, else confirmed in it.
Status insert_admitted(const std::vector<AdmittedReciept>& admitted,
                       std::optional<std::int64_t> block, const store::Database& database) {
  // Every admitted receipt is written with `coinbase` false. The first failed insert returns, and
  // the receipts already written stay.
  for (const AdmittedReciept& reciept : admitted) {
    QV_TRY_STATUS(insert_reciept(block, reciept.from, reciept.to, reciept.hash, database,
                                 reciept.value, false, reciept.date));
  }
  return {};
}

}  // namespace

chain::Reciept make_reciept(std::optional<std::int64_t> block, std::string from, std::string to,
                            std::string hash, const chain::Amount& value, bool coinbase,
                            std::string date) {
  chain::Reciept reciept;
  // Status follows whether `block` is present, not its value. An explicit block 0 gives a
  // Confirmed receipt, while a pending one also stores 0.
  reciept.block = block.value_or(0);
  reciept.hash = std::move(hash);
  reciept.from = std::move(from);
  reciept.to = std::move(to);
  // The stored value is the amount cut to 12 places, as text from to_12_places.
  reciept.value = value.to_12_places();
  if (!block) {
    reciept.status = "Pending";
    reciept.description = "Pending to be confirmed";
  } else {
    reciept.status = "Confirmed";
    // The coinbase flag only chooses the confirmed wording; a pending coinbase receipt reads like
    // any pending one.
    reciept.description = coinbase ? "Coinbase reward placed in block #" + std::to_string(*block)
                                   : confirmed_description(*block);
  }
  reciept.date = std::move(date);
  return reciept;
}

Status insert_reciept(std::optional<std::int64_t> block, std::string_view from, std::string_view to,
                      std::string_view hash, const store::Database& database,
                      const chain::Amount& value, bool coinbase, std::string_view date) {
  const chain::Reciept reciept =
      make_reciept(block, std::string(from), std::string(to), std::string(hash), value, coinbase,
                   std::string(date));
  // Any store failure becomes the fixed kInsertRecieptFailed text, so the store's own error is not
  // passed on.
  if (!database.collection(kRecieptsCollection).insert_one(reciept_document(reciept)).ok()) {
    return Error{std::string(kInsertRecieptFailed)};
  }
  return {};
}

Status insert_pending_reciepts(const std::vector<AdmittedReciept>& admitted,
                               const store::Database& database) {
  // With no block number, insert_admitted writes each receipt as Pending with block 0.
  return insert_admitted(admitted, std::nullopt, database);
}

Status update_block_reciepts(const chain::Block& block, const store::Database& database,
                             std::string_view date, const std::vector<AdmittedReciept>& admitted) {
  const std::int64_t number = block.header.number;
  // The receipts of transactions first seen in the block come first, where their pending
  // receipts would have been written while the block was checked.
  QV_TRY_STATUS(insert_admitted(admitted, number, database));
  const chain::CoinbaseData& coinbase = block.body.coinbase.data;
  // The header's signature key, as text, receives both the validator fee and the reward.
  const std::string signer = block.header.signature.key.to_text();
  // With fees of exactly zero, only the reward receipt is written. The relay fee goes to the
  // coinbase's relay wallet.
  if (coinbase.fees > zero_12()) {
    QV_TRY_STATUS(insert_reciept(number, chain::kCoinbaseSender, coinbase.relay_wallet.to_text(),
                                 coinbase.relay_fee.hash, database, coinbase.relay_fee.data.value,
                                 true, date));
    QV_TRY_STATUS(insert_reciept(number, chain::kCoinbaseSender, signer,
                                 coinbase.validator_fee.hash, database,
                                 coinbase.validator_fee.data.value, true, date));
  }
  QV_TRY_STATUS(insert_reciept(number, chain::kCoinbaseSender, signer, coinbase.reward.hash,
                               database, coinbase.reward.data.value, true, date));
  // Every receipt of a body transaction, those just written among them (already as they end up,
  // so the store leaves them untouched).
  const store::Collection reciepts = database.collection(kRecieptsCollection);
  const std::string description = confirmed_description(number);
  // One update_many per body transaction, matched by hash. Every receipt with that hash is
  // confirmed, including a transaction's pending and any repeated receipts.
  for (const chain::Transaction& transaction : block.body.transactions) {
    store::Document update;
    // `set` is a child of `update` between begin and end. The end call must come before the update
    // is used, or the $set document is incomplete.
    bson_t set;
    bson_append_document_begin(update.mutable_bson(), "$set", -1, &set);
    bson_append_utf8(&set, "status", -1, "Confirmed", -1);
    bson_append_utf8(&set, "description", -1, description.data(),
                     static_cast<int>(description.size()));
    bson_append_int64(&set, "block", -1, number);
    bson_append_document_end(update.mutable_bson(), &set);
    // A failed update returns at once. Receipts of earlier transactions stay confirmed, and those
    // of later ones keep their status.
    if (!reciepts.update_many(text_filter("hash", transaction.hash), update).ok()) {
      return Error{std::string(kUpdateRecieptFailed)};
    }
  }
  return {};
}

}  // namespace qv::consensus
