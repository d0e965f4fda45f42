// The record-carrying payloads: amounts as JSON strings, the mempool as an array of the
// transactions' canonical JSON.
#include "app/event_records.h"

#include <gtest/gtest.h>

#include "chain/json_writer.h"

namespace qv::app {
namespace {

TEST(EventRecords, AmountTravelsAsAStringWithAllItsDigits) {
  EXPECT_EQ(encode_amount(chain::Amount::from_text("50.000000000000").value()),
            "\"50.000000000000\"");
  EXPECT_EQ(encode_amount(chain::Amount::from_text("-0.5").value()), "\"-0.5\"");
}

TEST(EventRecords, MempoolIsAnArrayOfTheTransactionsJson) {
  EXPECT_EQ(encode_transactions({}), "[]");
  chain::Transaction first;
  first.hash = "aa";
  first.data.from = "Coinbase";
  first.data.value = chain::Amount::from_text("1.5").value();
  chain::Transaction second = first;
  second.hash = "bb";
  EXPECT_EQ(encode_transactions({first, second}), "[" + chain::write_transaction_json(first) +
                                                      "," + chain::write_transaction_json(second) +
                                                      "]");
}

}  // namespace
}  // namespace qv::app
