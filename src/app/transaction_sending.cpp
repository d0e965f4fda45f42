// Building, signing and posting the user's transaction; see transaction_sending.h.
#include "app/transaction_sending.h"

#include <array>
#include <cstring>
#include <string>

#include "chain/crypto.h"
#include "chain/json_writer.h"
#include "chain/transaction_package.h"
#include "node/http_client.h"

namespace qv::app {
namespace {

// The UTF-8 forms of the White_Space characters beyond ASCII.
constexpr std::array<std::string_view, 17> kWideWhiteSpace = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
};
constexpr std::array<std::string_view, 2> kMoreWideWhiteSpace = {"\xE2\x81\x9F", "\xE3\x80\x80"};

// Space and the ASCII controls from tab to carriage return, each one byte, so a trim loop removes
// one of them per turn.
bool is_ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Returns the byte length of the first listed form that `matches` accepts, or 0 when none does.
// The caller decides whether matching means at the front or at the back of the text, so both ends
// share one search over both tables.
template <typename Matches>
size_t wide_white_space_length(Matches&& matches) {
  for (std::string_view form : kWideWhiteSpace) {
    if (matches(form)) return form.size();
  }
  for (std::string_view form : kMoreWideWhiteSpace) {
    if (matches(form)) return form.size();
  }
  return 0;
}

// Byte count of one white-space character that opens `text`, or 0 for empty text or when none
// does. The single ASCII byte is tested before the multi-byte forms.
size_t white_space_at_front(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_white_space(text.front())) return 1;
  return wide_white_space_length([text](std::string_view form) { return text.starts_with(form); });
}

// Same test at the end of `text`. A multi-byte form is matched whole with ends_with, so only a
// complete form is ever cut.
size_t white_space_at_back(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_white_space(text.back())) return 1;
  return wide_white_space_length([text](std::string_view form) { return text.ends_with(form); });
}

// The position of each name is the index that the record reader hands to the field callback, and
// the order in which an array form lists the three texts.
constexpr std::string_view kTxResFields[] = {"hash", "status", "description"};
constexpr chain::JsonRecordShape kTxResShape{"struct TxRes", "struct TxRes with 3 elements",
                                             kTxResFields};

// Each failing path of the sending code ends here, with the status "error" and the reason as the
// description.
chain::TrxSendResult failure(std::string description) {
  return chain::TrxSendResult{"error", std::move(description)};
}

}  // namespace

std::int32_t draw_secure_salt() {
  // Rejection sampling keeps every salt equally likely.
  constexpr std::uint32_t kUsable = UINT32_MAX - (UINT32_MAX % kSaltLimit);
  // Worked numbers: UINT32_MAX % 10,000,000 is 4,967,295, so kUsable is 4,290,000,000, a multiple
  // of kSaltLimit. The accepted numbers 0 to 4,289,999,999 give each salt exactly 429 times, and
  // about 0.12% of draws are rejected and redrawn.
  for (;;) {
    std::array<std::uint8_t, 4> bytes;
    chain::secure_random_bytes(bytes);
    std::uint32_t number;
    // memcpy reads the four random bytes as one number without an aliasing cast. Their order
    // inside the number does not matter, since every byte is random.
    std::memcpy(&number, bytes.data(), sizeof number);
    if (number < kUsable) return static_cast<std::int32_t>(number % kSaltLimit);
  }
}

// Peels one character at a time from each end until none is left, so a run of mixed ASCII and
// multi-byte white space is removed whole, and text that is all white space ends empty. The result
// is a view of the caller's text and is valid only while that text is.
std::string_view trim_white_space(std::string_view text) {
  while (size_t length = white_space_at_front(text)) text.remove_prefix(length);
  while (size_t length = white_space_at_back(text)) text.remove_suffix(length);
  return text;
}

Result<chain::Transaction> build_signed_transaction(std::string_view phrase,
                                                    std::string_view public_key,
                                                    std::string_view to, std::string_view value,
                                                    const SaltSource& draw_salt) {
  const std::string_view sender = trim_white_space(public_key);
  const std::string_view recipient_text = trim_white_space(to);

  // Only the trimmed views are used from here on. The recipient is validated before the salt is
  // drawn or the value read, so a bad address is the first fault reported.
  Result<chain::WalletKey> recipient = chain::WalletKey::from_text(recipient_text);
  if (!recipient.ok()) return Error{std::string(kInvalidRecipientText)};

  // Drawn before the value is checked, so the source is called once for every build that gets past
  // the recipient, even when the value then fails.
  const std::int32_t salt = draw_salt();

  Result<chain::Amount> amount = chain::Amount::from_text(value);
  if (!amount.ok()) {
    return Error{"Invalid value \"" + std::string(value) + "\": " + amount.error()};
  }
  const chain::Amount value_12 = amount->to_12_places();
  // A transfer of nothing would still be admitted and confirmed; it is refused here as in the form.
  if (value_12.is_zero()) return Error{std::string(kValueIncorrectText)};
  const chain::Amount fee_rate = chain::Amount::from_parts(false, 1, 2)->to_12_places();
  Result<chain::Amount> fee = chain::checked_mul(value_12, fee_rate);
  // A value at 12 places times 0.01 is always exact; this guards the type's own limits.
  if (!fee.ok()) return Error{"Invalid value \"" + std::string(value) + "\": " + fee.error()};

  chain::Transaction transaction;
  transaction.data.from = std::string(sender);
  transaction.data.to = recipient.value();
  transaction.data.value = value_12;
  transaction.data.fee = fee->to_12_places();
  transaction.data.salt = salt;
  // The hash covers only `data`, serialised after every field in it is set. Changing any of them
  // after this line would leave the hash and the signature below describing another transaction.
  transaction.hash = chain::sha256_hex(chain::write_package_trx_data_json(transaction.data));

  // Signing comes before the sender check, so a bad seed phrase is reported ahead of a malformed
  // sender key. The phrase goes to this call alone.
  Result<chain::Ed25519Signature> signature =
      chain::sign_transaction_with_phrase(phrase, transaction.hash);
  if (!signature.ok()) return signature.take_error();

  Result<chain::WalletKey> sender_key = chain::WalletKey::from_text(sender);
  if (!sender_key.ok()) return Error{std::string(kInvalidSenderText)};

  transaction.sign.signatgure = chain::Signature(signature.value());
  transaction.sign.key = sender_key.value();
  transaction.date = "";
  return transaction;
}

chain::JsonResult<TxRes> read_tx_res_json(std::string_view text) {
  return chain::read_whole_json<TxRes>(text, [](chain::JsonReader& reader, TxRes& out) {
    // read_record calls this inner callback with the index of the field in kTxResFields, and each
    // index writes its own member of `out`.
    return reader.read_record(kTxResShape, [&out](chain::JsonReader& r, std::size_t field) {
      if (field == 0) return chain::read_string_json(r, out.hash);
      if (field == 1) return chain::read_string_json(r, out.status);
      // Index 2, the description. The shape has three fields, so no other index reaches this line.
      return chain::read_string_json(r, out.description);
    });
  });
}

std::string transaction_endpoint_url(std::string_view web_service_host) {
  return "https://" + std::string(web_service_host) + std::string(kTransactionPath);
}

chain::TrxSendResult post_transaction(const chain::Transaction& transaction,
                                      std::string_view web_service_host,
                                      const TransactionPostLimits& limits) {
  node::HttpRequest request;
  request.method = "POST";
  request.url = transaction_endpoint_url(web_service_host);
  request.headers.emplace_back("Content-Type", "application/json");
  // The body is the whole transaction package, hash and signature included, not only the hashed
  // data.
  request.body = chain::write_package_transaction_json(transaction);
  request.timeout = limits.deadline;
  request.stall_timeout = limits.stall_timeout;

  const node::HttpAnswer answer = node::http_fetch_whole(request, limits.body_limit);
  const node::HttpOutcome& outcome = answer.outcome;
  // Checked before the outcome kind, so an oversized answer is reported as such whatever kind the
  // fetch gave.
  if (answer.too_large) {
    return failure("error decoding response body: the answer is longer than " +
                   std::to_string(limits.body_limit) + " bytes");
  }
  switch (outcome.kind) {
    case node::HttpOutcome::Kind::answered:
      break;
    case node::HttpOutcome::Kind::no_answer:
      return failure("error sending request for url (" + request.url + "): " + outcome.error);
    case node::HttpOutcome::Kind::body_broken:
    case node::HttpOutcome::Kind::stopped:
      return failure("error decoding response body: " + outcome.error);
  }
  chain::JsonResult<TxRes> reply = read_tx_res_json(answer.body);
  if (!reply.ok()) return failure("error decoding response body: " + reply.error().to_string());
  // Any status other than exactly "success" fails, with the service's own description as the
  // reason. A success answer's hash and description are not used.
  if (reply.value().status != "success") return failure(std::move(reply.value().description));
  return chain::TrxSendResult{"success", std::string(kSentText)};
}

chain::TrxSendResult send_transaction(std::string_view phrase, std::string_view public_key,
                                      std::string_view to, std::string_view value,
                                      std::string_view web_service_host,
                                      const SaltSource& draw_salt,
                                      const TransactionPostLimits& limits) {
  Result<chain::Transaction> transaction =
      build_signed_transaction(phrase, public_key, to, value, draw_salt);
  // A build fault becomes the same "error" result as a network fault, carrying only its message.
  if (!transaction.ok()) return failure(transaction.take_error().message);
  return post_transaction(transaction.value(), web_service_host, limits);
}

}  // namespace qv::app
