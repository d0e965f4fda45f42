// The body of send_transaction: builds the user's transaction (trimmed addresses, the value at 12
// places, the 1% fee, a fresh salt), hashes and signs it on this machine with the seed phrase, and
// posts it over verified HTTPS to the network's transaction endpoint, whose answer decides the
// outcome.
//
// Called by the dispatcher on a runtime worker thread, one task per call; calls share nothing.
// Every failure becomes an "error" outcome naming the reason; nothing is thrown, stored or
// logged. The seed phrase is only handed to the signer: it is never copied, logged or sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "chain/json_reader.h"
#include "chain/records.h"
#include "common/result.h"

namespace qv::app {

inline constexpr std::string_view kTransactionPath = "/jrpc/trx";
inline constexpr std::string_view kInvalidRecipientText = "Invalid recipient address format";
inline constexpr std::string_view kInvalidSenderText = "Invalid sender address format";
inline constexpr std::string_view kSentText = "Transaction sent successfully";
// What the form and this command say of a value that is zero once cut to 12 places.
inline constexpr std::string_view kValueIncorrectText = "Value is incorrect.";
inline constexpr std::int32_t kSaltLimit = 10'000'000;

// A whole number in [0, kSaltLimit); the default draws it uniformly from the secure generator.
using SaltSource = std::function<std::int32_t()>;
std::int32_t draw_secure_salt();

// `text` without the characters of the Unicode White_Space property at either end (UTF-8).
std::string_view trim_white_space(std::string_view text);

// Steps before the network: the signed Transaction, or the description of the first fault in
// the order recipient, value (not a decimal, or zero at 12 places), seed phrase, sender.
Result<chain::Transaction> build_signed_transaction(std::string_view phrase,
                                                    std::string_view public_key,
                                                    std::string_view to, std::string_view value,
                                                    const SaltSource& draw_salt);

// The endpoint's answer.
struct TxRes {
  std::string hash;
  std::string status;
  std::string description;
};
// An object with the three texts (other keys skipped, a repeated key refused) or an array of
// them in the order hash, status, description; nothing but white space after it.
chain::JsonResult<TxRes> read_tx_res_json(std::string_view text);

// "https://" + host + "/jrpc/trx"; the host may carry a port.
std::string transaction_endpoint_url(std::string_view web_service_host);

// Bounds on the one exchange with the endpoint, so that a service that accepts and never
// answers, stalls or drips cannot hold the task for long, and an answer far larger than a TxRes
// is not collected. Tests shorten them.
struct TransactionPostLimits {
  std::size_t body_limit = 64 * 1024;          // the longest answer body read
  std::chrono::seconds stall_timeout{20};      // no byte for this long ends the exchange
  std::chrono::milliseconds deadline{60'000};  // the whole exchange, connecting included
};

// Posts the transaction's compact JSON once and turns the answer into the outcome. The HTTP
// status is not looked at: the body alone decides. A limit that ends the exchange before the
// answer's head gives "error sending request for url (...): ...", after it "error decoding
// response body: ...".
chain::TrxSendResult post_transaction(const chain::Transaction& transaction,
                                      std::string_view web_service_host,
                                      const TransactionPostLimits& limits = {});

// The whole command body.
chain::TrxSendResult send_transaction(std::string_view phrase, std::string_view public_key,
                                      std::string_view to, std::string_view value,
                                      std::string_view web_service_host,
                                      const SaltSource& draw_salt = draw_secure_salt,
                                      const TransactionPostLimits& limits = {});

}  // namespace qv::app
