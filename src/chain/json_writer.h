// The canonical JSON of the chain records: compact JSON with each record's keys in declaration
// order and no white space. These bytes are what the system hashes and signs (a transaction's
// hash covers its TrxData text, a coinbase's its CoinbaseData text, a header's its Body text) and
// what travels on the gossip topic, in node requests, in front-end events and to the
// transaction endpoint, so they are fixed to the byte.
//
// Each writer appends to the caller's buffer at its end, so records can be written inside larger
// texts (messages, event payloads, arrays); the overloads that return a text start a fresh
// buffer with room for 128 bytes. Writing cannot fail. Pure functions, safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "chain/records.h"

namespace qv::chain {

// A JSON string: a double quote, the bytes with '"', '\\' and the bytes below 0x20 escaped
// (\b \t \n \f \r, the rest as \u00xx with lower-case hex), a double quote. Every other byte,
// 0x7F and multi-byte UTF-8 included, is copied unchanged. For the node's own message writers.
void append_json_string(std::string_view text, std::string& out);

void write_sign_json(const Sign& sign, std::string& out);
void write_trx_data_json(const TrxData& data, std::string& out);
void write_transaction_json(const Transaction& transaction, std::string& out);
void write_coinbase_data_json(const CoinbaseData& data, std::string& out);
void write_coinbase_json(const Coinbase& coinbase, std::string& out);
void write_body_json(const Body& body, std::string& out);
void write_header_json(const Header& header, std::string& out);
void write_block_json(const Block& block, std::string& out);
void write_block_message_json(const BlockMessage& message, std::string& out);
void write_trx_send_result_json(const TrxSendResult& result, std::string& out);

// Whole texts, each in a fresh buffer of 128 bytes.
std::string write_sign_json(const Sign& sign);
std::string write_trx_data_json(const TrxData& data);
std::string write_transaction_json(const Transaction& transaction);
std::string write_coinbase_data_json(const CoinbaseData& data);
std::string write_coinbase_json(const Coinbase& coinbase);
std::string write_body_json(const Body& body);
std::string write_header_json(const Header& header);
std::string write_block_json(const Block& block);
std::string write_block_message_json(const BlockMessage& message);
std::string write_trx_send_result_json(const TrxSendResult& result);

// The transaction package shares the chain's records, so its writers are the chain's.
inline std::string write_package_trx_data_json(const TrxData& data) {
  return write_trx_data_json(data);
}
inline std::string write_package_transaction_json(const Transaction& transaction) {
  return write_transaction_json(transaction);
}

}  // namespace qv::chain
