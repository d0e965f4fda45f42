// Payload encoders of the record-carrying events; see event_records.h.
#include "app/event_records.h"

#include "app/json_text.h"
#include "chain/json_writer.h"

namespace qv::app {

// The amount goes out as its own decimal text inside a JSON string, so the front end gets every
// digit.
std::string encode_amount(const chain::Amount& amount) { return json_string(amount.to_text()); }

std::string encode_transactions(const std::vector<chain::Transaction>& transactions) {
  std::string out = "[";
  for (size_t i = 0; i < transactions.size(); ++i) {
    if (i > 0) out.push_back(',');
    // The chain writer appends each transaction to out in place, after the comma that separates it
    // from the previous one.
    chain::write_transaction_json(transactions[i], out);
  }
  out.push_back(']');
  return out;
}

}  // namespace qv::app
