// Wallets: one `Person` per wallet in the collection `persons`, holding its balance and the hashes
// of its latest transactions. Admission debits senders through apply_transaction ("min"), block
// application credits recipients ("add"), and the "balance" event and the `sum_quorvins` command
// read balances with get_balance and read_person_bson.
//
// Balances are never recomputed from the chain. Runs on the caller's thread; the lookup and the
// write are two separate database operations (the node task makes one call at a time). Every
// failure is one fixed text and leaves the stored record as it was.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "chain/amount.h"
#include "chain/records.h"
#include "common/result.h"
#include "store/database.h"

namespace qv::consensus {

inline constexpr std::string_view kPersonsCollection = "persons";
// The hash list keeps the 20 newest hashes before the new one is appended: 21 at most.
inline constexpr std::size_t kKeptHashesBeforeAppend = 20;

struct Person {
  chain::WalletKey wallet;
  chain::Amount balance;
  std::vector<std::string> trxs_hashes;  // oldest first

  friend bool operator==(const Person&, const Person&) = default;
};

// {"wallet": SS58 text, "balance": decimal text, "trxs_hashes": [texts]}.
store::Document person_document(const Person& person);
// The same with the wallet's text already made: `wallet` must be person.wallet.to_text().
store::Document person_document(const Person& person, std::string_view wallet);
// A document (keys in any order, unknown keys skipped) or an array of the three values. The
// error names what is wrong ("missing field `balance`", "invalid type: ..., expected struct
// Person", ...).
Result<Person> read_person_bson(const store::Document& document);
// The same for a record looked up by a wallet text the caller has decoded: `wallet` must be what
// WalletKey::from_text gives for `wallet_text`, which is then not decoded again.
Result<Person> read_person_bson(const store::Document& document, const chain::WalletKey& wallet,
                                std::string_view wallet_text);

// "min" subtracts, any other mode adds. Texts: "Database error occurred!", "Failed to find
// person!", "Failed to create new person!", "Error converting document to Person", "Failed to
// replace document", and kAmountOutOfRange for a balance the decimal type can't hold exactly.
Status apply_transaction(const chain::WalletKey& wallet, const chain::Amount& amount,
                         std::string_view mode, const chain::Transaction& transaction,
                         const store::Database& database);

// apply_transaction's update for a record the caller has just read with the filter
// {"wallet": wallet_text}, where wallet_text is the key's own text: the same result without
// reading the record a second time.
Status apply_to_found_person(Person person, std::string_view wallet_text,
                             const chain::Amount& amount, std::string_view mode,
                             const chain::Transaction& transaction,
                             const store::Database& database);

// The balance at 12 places; zero for a wallet without a record. Texts: "Failed to get balance
// from database", or "Failed to read balance from database" for a record that is no Person.
Result<chain::Amount> get_balance(const chain::WalletKey& wallet, const store::Database& database);

}  // namespace qv::consensus
