// The decoding core under the readers of stored documents: one stored value as a view of its
// bytes, a cursor over the elements of a document or array that checks each element as it
// reaches it, the description of a found value for the readers' messages, and skip_bson_value.
//
// Stored bytes come from the local database and from the chain snapshot a relay sends, so they
// are outside input: every length is checked against its frame, keys and texts must be valid
// UTF-8, and nested values are walked with an explicit stack, never by recursion, so a value
// nested millions of levels deep costs memory in proportion to its size and nothing else.
//
// Views borrow the caller's bytes and must not outlive them. Pure code: any number of threads may
// read different (or the same) bytes at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qv::chain {

// The BSON element types by their type codes.
enum class BsonKind : std::uint8_t {
  double_ = 0x01,
  string = 0x02,
  document = 0x03,
  array = 0x04,
  binary = 0x05,
  undefined = 0x06,
  object_id = 0x07,
  boolean = 0x08,
  date_time = 0x09,
  null = 0x0A,
  regex = 0x0B,
  db_pointer = 0x0C,
  code = 0x0D,
  symbol = 0x0E,
  code_with_scope = 0x0F,
  int32 = 0x10,
  timestamp = 0x11,
  int64 = 0x12,
  decimal128 = 0x13,
  min_key = 0xFF,
  max_key = 0x7F,
};

// How the stored value reached the readers (see bson_reader.h): as a document value the database
// client built, checked whole and with repeated keys already merged, or as raw stored bytes that
// are checked element by element as the readers reach them.
enum class BsonPath : std::uint8_t { document, raw };

// One stored value: its kind and the bytes of its value part (for a document or array: from its
// length prefix to its terminator). The frame has been checked when the view was made.
struct BsonValue {
  BsonKind kind = BsonKind::null;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  BsonPath path = BsonPath::raw;

  // Typed access; each is valid only for its kind.
  double as_double() const;
  std::int32_t as_int32() const;
  std::int64_t as_int64() const;
  bool as_bool() const;
  std::string_view as_text() const;  // string, code, symbol: the text without its terminator
  std::uint8_t binary_subtype() const;
  std::span<const std::uint8_t> binary_bytes() const;
  std::span<const std::uint8_t> object_id_bytes() const;
};

struct BsonElement {
  std::string_view key;
  BsonValue value;
};

// The elements of one document or array, in stored order. next() checks the element it decodes
// (frame, key, and for texts their UTF-8) and fails with a decoder message on the first fault.
class BsonCursor {
 public:
  // `container` must be a document or an array (or the scope of a code with scope).
  explicit BsonCursor(const BsonValue& container);

  // True with `out` filled, false at the end; an error for malformed bytes.
  Result<bool> next(BsonElement& out);

 private:
  const std::uint8_t* position_;
  const std::uint8_t* end_;  // the container's terminator
  BsonPath path_;
};

// A top-level stored document as a value: checks the outer frame only (length, terminator,
// nothing after it).
Result<BsonValue> bson_document_value(std::span<const std::uint8_t> bytes, BsonPath path);

// Walks the whole value, checking every nested element as the raw path requires, without
// converting anything. Documents, arrays and the scope of code with scope are walked with an
// explicit stack. Every kind is accepted.
Status skip_bson_value(const BsonValue& value);

// The description of a found value in "invalid type: {}, expected {}" and "invalid value: {},
// expected {}": "floating point `5.0`", "string \"x\"", "boolean `true`", "unit value",
// "integer `7`", "byte array", "sequence", or "map" for documents and the kinds read in their
// extended form.
std::string describe_bson_value(const BsonValue& value);

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF); NUL is allowed, as
// BSON texts carry their length.
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

// Whether a kind is read in its extended form ({"$oid": ...} and the like).
bool is_extended_form(const BsonValue& value);

}  // namespace qv::chain
