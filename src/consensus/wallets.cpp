// Person records and the two wallet operations.
#include "consensus/wallets.h"

#include <array>
#include <optional>

#include "chain/bson_value.h"
#include "consensus/amount_rules.h"
#include "consensus/documents.h"

namespace qv::consensus {
namespace {

constexpr std::string_view kStructPerson = "struct Person";

Error invalid_type(const chain::BsonValue& value, std::string_view expected) {
  return Error{"invalid type: " + chain::describe_bson_value(value) + ", expected " +
               std::string(expected)};
}

// Only the BSON type is checked here; decoding the text and its errors are left to
// WalletKey::from_text.
Result<chain::WalletKey> read_wallet(const chain::BsonValue& value) {
  if (value.kind != chain::BsonKind::string) return invalid_type(value, "a string");
  return chain::WalletKey::from_text(value.as_text());
}

// The balance is stored as decimal text, not as a BSON number, and Amount::from_text does the
// parsing.
Result<chain::Amount> read_balance(const chain::BsonValue& value) {
  if (value.kind != chain::BsonKind::string) return invalid_type(value, "a string");
  return chain::Amount::from_text(value.as_text());
}

// Keeps element order, so the stored oldest-first order survives; one non-string element fails the
// whole list.
Result<std::vector<std::string>> read_hashes(const chain::BsonValue& value) {
  if (value.kind != chain::BsonKind::array) return invalid_type(value, "a sequence");
  std::vector<std::string> hashes;
  chain::BsonCursor cursor(value);
  chain::BsonElement element;
  while (true) {
    Result<bool> more = cursor.next(element);
    if (!more.ok()) return more.take_error();
    if (!*more) break;
    if (element.value.kind != chain::BsonKind::string)
      return invalid_type(element.value, "a string");
    hashes.emplace_back(element.value.as_text());
  }
  return hashes;
}

// A wallet whose text the caller has decoded already.
struct KnownWallet {
  // Held by reference, so the KnownWallet must outlive the read, which the stack-local one in
  // read_person_bson does.
  const chain::WalletKey& key;
  std::string_view text;
};

// Reads field `index` (0 wallet, 1 balance, 2 trxs_hashes) into the person.
Status read_field(std::size_t index, const chain::BsonValue& value, Person& person,
                  const KnownWallet* known) {
  switch (index) {
    case 0: {
      // The text the caller decoded gives the same key again; decoding it twice costs a Blake2b.
      if (known != nullptr && value.kind == chain::BsonKind::string &&
          value.as_text() == known->text) {
        person.wallet = known->key;
        return {};
      }
      Result<chain::WalletKey> wallet = read_wallet(value);
      if (!wallet.ok()) return wallet.take_error();
      person.wallet = *wallet;
      return {};
    }
    case 1: {
      Result<chain::Amount> balance = read_balance(value);
      if (!balance.ok()) return balance.take_error();
      person.balance = *balance;
      return {};
    }
    default: {
      Result<std::vector<std::string>> hashes = read_hashes(value);
      if (!hashes.ok()) return hashes.take_error();
      person.trxs_hashes = std::move(*hashes);
      return {};
    }
  }
}

// This order decides which field the missing-field check names first.
constexpr std::array<std::string_view, 3> kFields = {"wallet", "balance", "trxs_hashes"};

}  // namespace

// Computes the wallet text once and delegates, so both overloads write identical documents.
store::Document person_document(const Person& person) {
  return person_document(person, person.wallet.to_text());
}

// The caller vouches that wallet matches person.wallet; the text is written as given, without a
// check.
store::Document person_document(const Person& person, std::string_view wallet) {
  store::Document document;
  bson_t* bson = document.mutable_bson();
  const std::string balance = person.balance.to_text();
  bson_append_utf8(bson, "wallet", -1, wallet.data(), static_cast<int>(wallet.size()));
  bson_append_utf8(bson, "balance", -1, balance.data(), static_cast<int>(balance.size()));
  bson_t hashes;
  // BSON arrays are documents with keys "0", "1", and so on; three hashes get keys 0, 1 and 2.
  bson_append_array_begin(bson, "trxs_hashes", -1, &hashes);
  for (std::size_t i = 0; i < person.trxs_hashes.size(); ++i) {
    const std::string key = std::to_string(i);
    const std::string& hash = person.trxs_hashes[i];
    bson_append_utf8(&hashes, key.c_str(), -1, hash.data(), static_cast<int>(hash.size()));
  }
  bson_append_array_end(bson, &hashes);
  return document;
}

namespace {

// Shared by both read_person_bson overloads; a null known decodes the wallet text as usual.
Result<Person> read_person(const store::Document& document, const KnownWallet* known) {
  Result<chain::BsonValue> top = stored_value(document);
  if (!top.ok()) return top.take_error();
  Person person;
  chain::BsonCursor cursor(*top);
  chain::BsonElement element;
  // A top-level stored value is always a document; the array form arrives as a document whose
  // keys are "0", "1", "2" only when written so, which the store never does.
  std::array<bool, 3> seen{};
  while (true) {
    Result<bool> more = cursor.next(element);
    if (!more.ok()) return more.take_error();
    if (!*more) break;
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (element.key == kFields[i]) index = i;
    }
    if (!index) continue;
    // A repeated key is an error rather than letting the last one win.
    if (seen[*index]) return Error{"duplicate field `" + std::string(kFields[*index]) + "`"};
    seen[*index] = true;
    Status read = read_field(*index, element.value, person, known);
    if (!read.ok()) return read.take_error();
  }
  // Every field is required, and the first absent one in kFields order is named.
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (!seen[i]) return Error{"missing field `" + std::string(kFields[i]) + "`"};
  }
  return person;
}

}  // namespace

Result<Person> read_person_bson(const store::Document& document) {
  return read_person(document, nullptr);
}

Result<Person> read_person_bson(const store::Document& document, const chain::WalletKey& wallet,
                                std::string_view wallet_text) {
  const KnownWallet known{wallet, wallet_text};
  return read_person(document, &known);
}

// Looks the person up by the wallet's text, then either creates a record or hands the decoded
// record to apply_to_found_person, which does the arithmetic and the replace.
Status apply_transaction(const chain::WalletKey& wallet, const chain::Amount& amount,
                         std::string_view mode, const chain::Transaction& transaction,
                         const store::Database& database) {
  const store::Collection persons = database.collection(kPersonsCollection);
  const std::string filter_text = wallet.to_text();
  Result<std::optional<store::Document>> found =
      persons.find_one(text_filter("wallet", filter_text));
  // A failed lookup stops before any write, so nothing changes.
  if (!found.ok()) return Error{"Database error occurred!"};
  // Any mode other than exactly "min" adds.
  const bool subtract = mode == "min";
  if (!*found) {
    // A debit needs an existing record. A credit to an unknown wallet creates one holding the
    // amount at 12 places and this transaction's hash.
    if (subtract) return Error{"Failed to find person!"};
    Person fresh{wallet, amount.to_12_places(), {transaction.hash}};
    if (!persons.insert_one(person_document(fresh)).ok()) {
      return Error{"Failed to create new person!"};
    }
    return {};
  }
  // filter_text is the text that found the record, so the wallet is not decoded again; a record
  // that fails to read aborts without a write.
  Result<Person> person = read_person_bson(**found, wallet, filter_text);
  if (!person.ok()) return Error{"Error converting document to Person"};
  return apply_to_found_person(std::move(*person), filter_text, amount, mode, transaction,
                               database);
}

Status apply_to_found_person(Person person, std::string_view wallet_text,
                             const chain::Amount& amount, std::string_view mode,
                             const chain::Transaction& transaction,
                             const store::Database& database) {
  // A balance the arithmetic rejects returns its error before the hash list or the record is
  // touched.
  Result<chain::Amount> balance =
      mode == "min" ? sub_12(person.balance, amount) : add_12(person.balance, amount);
  if (!balance.ok()) return balance.take_error();
  person.balance = *balance;
  std::vector<std::string>& hashes = person.trxs_hashes;
  // Trims to the newest 20, then appends. With 25 hashes the oldest 5 go and the list ends at 21;
  // 20 stay 20 and end at 21; 19 end at 20.
  if (hashes.size() >= kKeptHashesBeforeAppend) {
    hashes.erase(hashes.begin(), hashes.begin() + static_cast<std::ptrdiff_t>(
                                                      hashes.size() - kKeptHashesBeforeAppend));
  }
  // The new hash goes last, which keeps the list oldest first.
  hashes.push_back(transaction.hash);
  // wallet_text is the key's own text: the encoding person_document would make again.
  if (!database.collection(kPersonsCollection)
           .replace_one(text_filter("wallet", wallet_text), person_document(person, wallet_text))
           .ok()) {
    return Error{"Failed to replace document"};
  }
  return {};
}

// A wallet with no record reads as zero rather than as an error, and a found balance is given at
// 12 places.
Result<chain::Amount> get_balance(const chain::WalletKey& wallet, const store::Database& database) {
  Result<std::optional<store::Document>> found =
      database.collection(kPersonsCollection).find_one(text_filter("wallet", wallet.to_text()));
  if (!found.ok()) return Error{"Failed to get balance from database"};
  if (!*found) return zero_12();
  Result<Person> person = read_person_bson(**found);
  if (!person.ok()) return Error{"Failed to read balance from database"};
  return person->balance.to_12_places();
}

}  // namespace qv::consensus
