// Reading JSON text from peers back into the chain records, and the reading core that the node's
// message readers (gossip messages, node requests, envelopes' texts) share with them.
//
// The core is JsonReader: the state of one text (the bytes, the position, a scratch buffer for
// strings with escapes, the nesting budget and the first failure). Readers are handed the state
// positioned in front of a value, read exactly that value and leave the position just behind it;
// what follows is the caller's business (a whole-text reader ends with expect_end()).
//
// Rules that every reader here follows, and that message readers get by using the same calls:
// - Records are read from an object (keys in any order, matched by exact bytes after escapes are
//   resolved, unknown keys skipped however deep they nest, a repeated field refused at once with
//   "duplicate field `x`", the first absent field in declaration order reported as
//   "missing field `x`") or from an array of the fields in declaration order ("invalid length k,
//   expected struct X with N elements"; extra elements give "trailing characters", or
//   "trailing comma" before "]").
// - Wrong kinds give "invalid type: <found>, expected <what>", out-of-range integers
//   "invalid value: integer `n`, expected i32" and so on; <found> describes the value found:
//   null, boolean `true`, integer `5`, floating point `1.5`, string "x", sequence, map.
// - Every array or object that a reader opens spends one level of a budget of 128 while it is
//   open; at the last level it fails with "recursion limit exceeded", so at most 127 are open.
//   Skipping an unknown value spends nothing and never recurses, so nesting of any depth is safe.
// - Strings must be valid UTF-8 and escapes well-formed; a lone surrogate escape is a syntax
//   error. Malformed JSON gives the syntax messages of this reader ("expected value",
//   "EOF while parsing an object", "trailing characters", ...).
// - The first failure ends the reading of the whole text. Its place is a byte count turned into
//   a line and a column: syntax errors at the byte where they are found, other errors at the
//   bytes read when they are given one (behind the record's closing bracket for missing fields
//   and too few elements, behind the repeated key for duplicates, behind the value for values).
//
// A JsonReader belongs to one reading at a time; different texts may be read on different
// threads at once. Nothing here keeps state between calls or allocates beyond the values read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "chain/records.h"

namespace qv::chain {

struct JsonReadError {
  std::string message;
  std::uint64_t line = 0;    // from 1 once placed
  std::uint64_t column = 0;  // byte offset within the line

  // The message followed by " at line {} column {}".
  std::string to_string() const;
};

// How a record appears in messages and which fields it has, in declaration order.
struct JsonRecordShape {
  std::string_view expected;        // "struct Sign"
  std::string_view element_phrase;  // "struct Sign with 2 elements"
  std::span<const std::string_view> fields;
};

class JsonReader {
 public:
  static constexpr std::uint8_t kDepthBudget = 128;

  // The reader keeps a view of the text, which must outlive it.
  explicit JsonReader(std::string_view text) : text_(text) {}
  explicit JsonReader(const char* text) : text_(text) {}
  JsonReader(std::string&&) = delete;
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  std::string_view text() const { return text_; }
  std::size_t position() const { return position_; }

  // ---- Failure state. Each fail call records the failure (only the first one counts) and
  // returns false, so readers can `return reader.fail...(...)`.
  bool failed() const { return failed_; }
  const JsonReadError& error() const { return error_; }
  JsonReadError take_error() { return std::move(error_); }

  // A syntax error, placed at the byte being looked at (one past the position, at most the end).
  bool syntax_error(std::string_view message);
  // A syntax error placed at the current position.
  bool syntax_error_here(std::string_view message);
  // A failure that is placed later by place_error() (missing and duplicate fields, invalid
  // length), or at once by fail_here() (value errors, placed behind the value just read).
  bool fail(std::string message);
  bool fail_here(std::string message);
  // Gives a failure that has no place yet the current position; a placed one keeps its place.
  void place_error();

  // ---- Tokens.
  void skip_whitespace();
  // Skips whitespace and returns the next byte without stepping over it; -1 at the end.
  int peek();
  void advance(std::size_t count = 1) { position_ += count; }
  // Only whitespace may remain; otherwise "trailing characters".
  bool expect_end();
  // Skips whitespace and steps over ':' ("expected `:`", or "EOF while parsing an object").
  bool expect_colon();

  // ---- Nesting budget. enter_container() is called in front of '{' or '['; it spends a level
  // (failing with "recursion limit exceeded" at the last one) and steps over the bracket.
  bool enter_container();
  void leave_container() { ++depth_budget_; }
  std::uint8_t depth_budget() const { return depth_budget_; }
  // For readers around a message whose own object already holds levels.
  void set_depth_budget(std::uint8_t budget) { depth_budget_ = budget; }

  // ---- Values. Each skips whitespace first; the end of the text there is a syntax error.
  // A JSON string with escapes resolved; anything else is an invalid type against `expected`.
  bool read_string(std::string& out, std::string_view expected = "a string");
  // The same as a view: into the text when the string has no escapes, else into the scratch
  // buffer. Valid until the next read.
  bool read_string_view(std::string_view& out, std::string_view expected = "a string");
  bool read_i64(std::int64_t& out);
  bool read_u64(std::uint64_t& out);
  bool read_i32(std::int32_t& out);
  bool read_u32(std::uint32_t& out);
  // true or false; anything else is an invalid type against "a boolean".
  bool read_bool(bool& out);
  // For optional values: steps over a null and sets `was_null`, or leaves any other value in
  // place for its own reader. Only a malformed null or the end of the text fails.
  bool read_null_if_present(bool& was_null);
  // Steps over one complete, well-formed JSON value without keeping anything, with an explicit
  // stack instead of recursion and without spending the nesting budget.
  bool skip_value();
  // At a value of the wrong kind: steps over it and fails with "invalid type: <found>, expected
  // <expected>", placed behind it. A byte that starts no value is a syntax error instead.
  bool invalid_type(std::string_view expected);
  // The description of a string value as the messages show it: string "text" with quotes,
  // backslashes and control characters escaped.
  static std::string describe_string(std::string_view text);

  // ---- Records and arrays.
  // Reads one record in object or array form. `read_field(reader, index)` reads the value of
  // field `index` of shape.fields (and must fail through the reader when it fails).
  template <typename ReadField>
  bool read_record(const JsonRecordShape& shape, ReadField&& read_field) {
    return read_record_impl(
        shape, &read_field, [](void* context, JsonReader& reader, std::size_t index) {
          return (*static_cast<std::remove_reference_t<ReadField>*>(context))(reader, index);
        });
  }
  // Reads a JSON array of any length, calling `read_element(reader)` for each element; anything
  // else is an invalid type against `expected` ("a sequence").
  template <typename ReadElement>
  bool read_array(std::string_view expected, ReadElement&& read_element) {
    return read_array_impl(expected, &read_element, [](void* context, JsonReader& reader) {
      return (*static_cast<std::remove_reference_t<ReadElement>*>(context))(reader);
    });
  }

 private:
  using FieldThunk = bool (*)(void*, JsonReader&, std::size_t);
  using ElementThunk = bool (*)(void*, JsonReader&);
  bool read_record_impl(const JsonRecordShape& shape, void* context, FieldThunk read_field);
  bool read_array_impl(std::string_view expected, void* context, ElementThunk read_element);

  // Scanning helpers; on failure they record a syntax error and return false.
  bool scan_string(std::string_view& out);
  bool scan_escape(std::string& scratch);
  bool scan_literal(std::string_view rest);
  struct Number;
  bool scan_number(Number* out);  // null: only step over it
  bool read_integer(Number& out, std::string_view expected);
  bool skip_string();
  bool skip_number();
  void place_at(std::size_t offset);
  void after_failure_close(char closing);

  std::string_view text_;
  std::size_t position_ = 0;
  std::uint8_t depth_budget_ = kDepthBudget;
  bool failed_ = false;
  bool placed_ = false;
  JsonReadError error_;
  std::string scratch_;
};

// A value or the reader's failure, for whole texts.
template <typename T>
class JsonResult {
 public:
  JsonResult(T value) : value_(std::move(value)), ok_(true) {}
  JsonResult(JsonReadError error) : error_(std::move(error)), ok_(false) {}
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }
  const JsonReadError& error() const { return error_; }

 private:
  T value_{};
  JsonReadError error_;
  bool ok_;
};

// ---- Value readers of the records' field kinds.
bool read_string_json(JsonReader& reader, std::string& out);
bool read_i64_json(JsonReader& reader, std::int64_t& out);
bool read_u64_json(JsonReader& reader, std::uint64_t& out);
bool read_i32_json(JsonReader& reader, std::int32_t& out);
// A JSON string holding an amount text; the amount keeps the text's scale. The amount reader's
// failure texts pass through unchanged. A JSON number is an invalid type.
bool read_decimal_json(JsonReader& reader, Amount& out);
// A JSON string holding a wallet key text of any registered SS58 version.
bool public_key_from_json_text(JsonReader& reader, WalletKey& out);
// A JSON string of 128 hex digits (either case, optional "0x").
bool read_hex_signature_json(JsonReader& reader, Signature& out);
// A JSON string holding a peer id's base58 text; a text that does not parse gives
// "invalid value: string \"...\", expected valid peer id".
bool read_peer_id_json(JsonReader& reader, PeerId& out);

// ---- Record readers. Each reads one record at the reader's position.
bool read_sign_json(JsonReader& reader, Sign& out);
bool read_trx_data_json(JsonReader& reader, TrxData& out);
bool read_transaction_json(JsonReader& reader, Transaction& out);
bool read_transaction_list_json(JsonReader& reader, std::vector<Transaction>& out);
bool read_coinbase_data_json(JsonReader& reader, CoinbaseData& out);
bool read_coinbase_json(JsonReader& reader, Coinbase& out);
bool read_body_json(JsonReader& reader, Body& out);
bool read_header_json(JsonReader& reader, Header& out);
bool read_block_json(JsonReader& reader, Block& out);
bool read_block_message_json(JsonReader& reader, BlockMessage& out);

// ---- Whole texts: one record and nothing after it but whitespace.
JsonResult<Transaction> transaction_from_json(std::string_view text);
JsonResult<Block> block_from_json(std::string_view text);
JsonResult<BlockMessage> block_message_from_json(std::string_view text);
JsonResult<TrxData> trx_data_from_json(std::string_view text);
JsonResult<Sign> sign_from_json(std::string_view text);

// Reads a whole text with any record reader: `read(reader, record)`, then expect_end().
template <typename Record, typename Read>
JsonResult<Record> read_whole_json(std::string_view text, Read&& read) {
  JsonReader reader(text);
  Record record{};
  if (!read(reader, record) || !reader.expect_end()) return reader.take_error();
  return record;
}

}  // namespace qv::chain
