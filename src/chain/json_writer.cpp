// The canonical JSON writers of the chain records (see json_writer.h).
#include "chain/json_writer.h"

#include <charconv>

namespace qv::chain {
namespace {

// The output string's starting reservation. It grows as needed, so this only spares early
// reallocations.
constexpr std::size_t kInitialCapacity = 128;

// Escapes for the bytes below 0x20 that have a short form; 0 means "\u00xx".
constexpr char short_escape(unsigned char byte) {
  switch (byte) {
    case 0x08:
      return 'b';
    case 0x09:
      return 't';
    case 0x0A:
      return 'n';
    case 0x0C:
      return 'f';
    case 0x0D:
      return 'r';
    default:
      return 0;
  }
}

// 24 bytes hold any 64-bit integer's decimal text (at most 20 digits plus a sign), so to_chars
// cannot run out of room. result.ptr marks the end of the digits, so -42 appends "-42".
template <typename Integer>
void append_integer(Integer value, std::string& out) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// `"key":`; keys are lower-case letters and underscores, so they never need escaping.
void key(std::string_view name, std::string& out, bool first = false) {
  // Every writer passes first=true only for its opening key, so commas fall between keys and never
  // before the first.
  if (!first) out += ',';
  out += '"';
  out += name;
  out += "\":";
}

// Wallet keys, amounts and peer ids are written as their text inside quotes without passing
// through append_json_string, so that text is emitted byte for byte.
void wallet_key(const WalletKey& key, std::string& out) {
  out += '"';
  key.append_text(out);
  out += '"';
}

void amount(const Amount& value, std::string& out) {
  out += '"';
  value.append_text(out);
  out += '"';
}

void peer_id(const PeerId& id, std::string& out) {
  out += '"';
  out += id.to_text();
  out += '"';
}

// The Record argument is named explicitly because each writer name is overloaded. The parameter
// type then selects the appending overload rather than the string-returning one.
template <typename Record>
std::string whole(const Record& record, void (*write)(const Record&, std::string&)) {
  std::string out;
  out.reserve(kInitialCapacity);
  write(record, out);
  return out;
}

}  // namespace

// Runs of bytes that need no escape are copied with one append each. Only bytes below 0x20, the
// quote and the backslash are escaped. Bytes at or above 0x80 pass through unchanged, so UTF-8
// text is kept as it is.
void append_json_string(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
    // Flush the run before byte i, then start the next run after i so the escaped byte is not
    // copied again.
    out.append(text, run_start, i - run_start);
    run_start = i + 1;
    out += '\\';
    if (byte == '"' || byte == '\\') {
      out += static_cast<char>(byte);
    } else if (const char escape = short_escape(byte); escape != 0) {
      out += escape;
    } else {
      out += "u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  // Appends the tail after the last escaped byte. For text without escapes this is the whole text.
  out.append(text, run_start, text.size() - run_start);
  out += '"';
}

// Keys are written in the order of the reader's field tables. The signature is appended as its
// text inside quotes, matching the hex-string reader.
void write_sign_json(const Sign& sign, std::string& out) {
  out += '{';
  key("signatgure", out, true);
  out += '"';
  sign.signatgure.append_text(out);
  out += '"';
  key("key", out);
  wallet_key(sign.key, out);
  out += '}';
}

// salt is written as a bare JSON number, while amounts are quoted strings, which read_decimal_json
// requires.
void write_trx_data_json(const TrxData& data, std::string& out) {
  out += '{';
  key("from", out, true);
  append_json_string(data.from, out);
  key("to", out);
  wallet_key(data.to, out);
  key("value", out);
  amount(data.value, out);
  key("fee", out);
  amount(data.fee, out);
  key("salt", out);
  append_integer(data.salt, out);
  out += '}';
}

void write_transaction_json(const Transaction& transaction, std::string& out) {
  out += '{';
  key("hash", out, true);
  append_json_string(transaction.hash, out);
  key("data", out);
  write_trx_data_json(transaction.data, out);
  key("sign", out);
  write_sign_json(transaction.sign, out);
  key("date", out);
  append_json_string(transaction.date, out);
  out += '}';
}

void write_coinbase_data_json(const CoinbaseData& data, std::string& out) {
  out += '{';
  key("reward", out, true);
  write_transaction_json(data.reward, out);
  key("fees", out);
  amount(data.fees, out);
  key("relay_wallet", out);
  wallet_key(data.relay_wallet, out);
  key("relay_fee", out);
  write_transaction_json(data.relay_fee, out);
  key("validator_fee", out);
  write_transaction_json(data.validator_fee, out);
  out += '}';
}

void write_coinbase_json(const Coinbase& coinbase, std::string& out) {
  out += '{';
  key("hash", out, true);
  append_json_string(coinbase.hash, out);
  key("merkel", out);
  append_json_string(coinbase.merkel, out);
  key("size", out);
  append_integer(coinbase.size, out);
  key("data", out);
  write_coinbase_data_json(coinbase.data, out);
  out += '}';
}

// Transactions form an array with commas only between elements, so an empty list gives []. The
// closing "]}" ends the array and then the body.
void write_body_json(const Body& body, std::string& out) {
  out += '{';
  key("coinbase", out, true);
  write_coinbase_json(body.coinbase, out);
  key("transactions", out);
  out += '[';
  for (std::size_t i = 0; i < body.transactions.size(); ++i) {
    if (i > 0) out += ',';
    write_transaction_json(body.transactions[i], out);
  }
  out += "]}";
}

void write_header_json(const Header& header, std::string& out) {
  out += '{';
  key("number", out, true);
  append_integer(header.number, out);
  key("hash", out);
  append_json_string(header.hash, out);
  key("previous", out);
  append_json_string(header.previous, out);
  key("validator", out);
  peer_id(header.validator, out);
  key("relay", out);
  peer_id(header.relay, out);
  key("merkel", out);
  append_json_string(header.merkel, out);
  key("signature", out);
  write_sign_json(header.signature, out);
  key("date", out);
  append_json_string(header.date, out);
  out += '}';
}

void write_block_json(const Block& block, std::string& out) {
  out += '{';
  key("header", out, true);
  write_header_json(block.header, out);
  key("body", out);
  write_body_json(block.body, out);
  out += '}';
}

void write_block_message_json(const BlockMessage& message, std::string& out) {
  out += '{';
  key("block", out, true);
  write_block_json(message.block, out);
  key("next_leader", out);
  peer_id(message.next_leader, out);
  out += '}';
}

// status and description are both escaped through append_json_string.
void write_trx_send_result_json(const TrxSendResult& result, std::string& out) {
  out += '{';
  key("status", out, true);
  append_json_string(result.status, out);
  key("description", out);
  append_json_string(result.description, out);
  out += '}';
}

// Each string-returning overload starts from a reserved buffer and writes one complete record
// through its appending counterpart.
std::string write_sign_json(const Sign& sign) { return whole<Sign>(sign, write_sign_json); }
std::string write_trx_data_json(const TrxData& data) {
  return whole<TrxData>(data, write_trx_data_json);
}
std::string write_transaction_json(const Transaction& transaction) {
  return whole<Transaction>(transaction, write_transaction_json);
}
std::string write_coinbase_data_json(const CoinbaseData& data) {
  return whole<CoinbaseData>(data, write_coinbase_data_json);
}
std::string write_coinbase_json(const Coinbase& coinbase) {
  return whole<Coinbase>(coinbase, write_coinbase_json);
}
std::string write_body_json(const Body& body) { return whole<Body>(body, write_body_json); }
std::string write_header_json(const Header& header) {
  return whole<Header>(header, write_header_json);
}
std::string write_block_json(const Block& block) { return whole<Block>(block, write_block_json); }
std::string write_block_message_json(const BlockMessage& message) {
  return whole<BlockMessage>(message, write_block_message_json);
}
std::string write_trx_send_result_json(const TrxSendResult& result) {
  return whole<TrxSendResult>(result, write_trx_send_result_json);
}

}  // namespace qv::chain
