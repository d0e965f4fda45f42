// The BSON decoding core; see bson_value.h.
#include "chain/bson_value.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "chain/json_reader.h"

namespace qv::chain {
namespace {

// Assembles a little-endian 32-bit integer, the order BSON uses for all lengths and int32 values,
// through unsigned arithmetic so no shift touches a signed value; bytes 00 01 00 00 give 256 and
// FF FF FF FF gives -1.
std::int32_t read_int32(const std::uint8_t* p) {
  return static_cast<std::int32_t>(
      static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
      static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint64_t read_uint64(const std::uint8_t* p) {
  std::uint64_t value = 0;
  // Reads from the highest byte down and shifts each earlier result left by 8, so p[0] ends up as
  // the lowest byte, in the little-endian order of doubles, int64 values, date-times and
  // timestamps.
  for (int i = 7; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

// Every decoder failure is built here, which gives them all the shared "malformed BSON: " prefix
// that the readers pass on.
Error malformed(std::string_view what) { return Error{"malformed BSON: " + std::string(what)}; }

// Strict UTF-8 as Unicode defines it: no overlong forms, no surrogates, nothing above U+10FFFF.
// NUL is allowed inside texts (BSON strings carry their length).
bool valid_utf8(const std::uint8_t* p, std::size_t size) {
  const std::uint8_t* end = p + size;
  while (p < end) {
    const std::uint8_t lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    std::size_t length;
    std::uint8_t low = 0x80, high = 0xBF;  // bounds of the second byte
    // C0 and C1 never start a sequence because they could only begin overlong two-byte forms;
    // continuation bytes 80 to BF and leads F5 to FF fall to the final branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // Narrowing the second byte rejects the remaining bad forms: E0 below A0 is an overlong
      // three-byte form, ED above 9F is a surrogate (ED A0 80 would be U+D800), F0 below 90 is
      // overlong, and F4 above 8F passes U+10FFFF.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // A sequence cut short by the end of the range fails here, before any byte past the end is
    // read.
    if (static_cast<std::size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += length;
  }
  return true;
}

// The size of a length-prefixed text (string, code, symbol) at `p`, or an error.
Result<std::size_t> text_frame(const std::uint8_t* p, std::size_t available) {
  // Five bytes is the smallest text: a four-byte length and the terminator of an empty text.
  if (available < 5) return malformed("text runs past its document");
  const std::int32_t length = read_int32(p);
  // The length counts the text and its terminator but not its own prefix, so it must be at least 1
  // and fit after the prefix; the check above keeps available - 4 from wrapping.
  if (length < 1 || static_cast<std::size_t>(length) > available - 4) {
    return malformed("text length does not fit");
  }
  // The terminator is the last byte the length covers: for length 3 it is p[6], after the text
  // bytes p[4] and p[5].
  if (p[4 + length - 1] != 0) return malformed("text without terminator");
  // Only the bytes before the terminator are checked, and a NUL among them passes, since the
  // length and not the first NUL ends a BSON text.
  if (!valid_utf8(p + 4, static_cast<std::size_t>(length - 1))) {
    return malformed("text is not valid UTF-8");
  }
  return static_cast<std::size_t>(4 + length);
}

// The size of a cstring at `p` (with its terminator), checked for UTF-8.
Result<std::size_t> cstring_frame(const std::uint8_t* p, std::size_t available) {
  // Keys and regex parts have no length prefix, so the first NUL before the container's terminator
  // ends them; if there is none, the element is refused.
  const void* nul = std::memchr(p, 0, available);
  if (nul == nullptr) return malformed("key or pattern without terminator");
  const auto length = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - p);
  if (!valid_utf8(p, length)) return malformed("key or pattern is not valid UTF-8");
  return length + 1;
}

Result<std::size_t> document_frame(const std::uint8_t* p, std::size_t available) {
  if (available < 5) return malformed("document runs past its container");
  const std::int32_t length = read_int32(p);
  // The length counts itself and the terminator, so 5 is the empty document; a claim longer than
  // the bytes left would let later reads run past the container.
  if (length < 5 || static_cast<std::size_t>(length) > available) {
    return malformed("document length does not fit");
  }
  if (p[length - 1] != 0) return malformed("document without terminator");
  return static_cast<std::size_t>(length);
}

// The size of the value part of an element of `kind` at `p`, with `available` bytes before the
// container's terminator. Checks everything but the insides of nested documents.
Result<std::size_t> value_frame(BsonKind kind, const std::uint8_t* p, std::size_t available) {
  auto fixed = [&](std::size_t size) -> Result<std::size_t> {
    if (size > available) return malformed("value runs past its document");
    return size;
  };
  switch (kind) {
    case BsonKind::double_:
    case BsonKind::date_time:
    case BsonKind::timestamp:
    case BsonKind::int64:
      return fixed(8);
    case BsonKind::int32:
      return fixed(4);
    case BsonKind::object_id:
      return fixed(12);
    case BsonKind::decimal128:
      return fixed(16);
    case BsonKind::undefined:
    case BsonKind::null:
    case BsonKind::min_key:
    case BsonKind::max_key:
      return std::size_t{0};
    case BsonKind::boolean: {
      if (available < 1) return malformed("value runs past its document");
      if (p[0] > 1) return malformed("boolean is neither 0 nor 1");
      return std::size_t{1};
    }
    case BsonKind::string:
    case BsonKind::code:
    case BsonKind::symbol:
      return text_frame(p, available);
    case BsonKind::document:
    case BsonKind::array:
      // Only the outer frame of a nested document or array is checked here; its elements are
      // checked when a cursor over it reaches them.
      return document_frame(p, available);
    case BsonKind::binary: {
      if (available < 5) return malformed("binary runs past its document");
      const std::int32_t length = read_int32(p);
      // The length excludes the prefix and the subtype byte, hence available - 5: with 9 bytes
      // available, 4 is the largest length that fits.
      if (length < 0 || static_cast<std::size_t>(length) > available - 5) {
        return malformed("binary length does not fit");
      }
      if (p[4] == 0x02) {  // the old binary subtype repeats its length inside
        // For subtype 2 the inner length must be the outer one minus the inner prefix's four
        // bytes: an outer length of 10 needs an inner length of 6.
        if (length < 4 || read_int32(p + 5) != length - 4) {
          return malformed("old binary length is inconsistent");
        }
      }
      return static_cast<std::size_t>(5 + length);
    }
    case BsonKind::regex: {
      Result<std::size_t> pattern = cstring_frame(p, available);
      if (!pattern) return pattern;
      Result<std::size_t> options = cstring_frame(p + *pattern, available - *pattern);
      if (!options) return options;
      return *pattern + *options;
    }
    case BsonKind::db_pointer: {
      Result<std::size_t> name = text_frame(p, available);
      if (!name) return name;
      // The name's frame already fits within available, so the subtraction cannot wrap; 12 bytes
      // of object id must follow it.
      if (available - *name < 12) return malformed("value runs past its document");
      return *name + 12;
    }
    case BsonKind::code_with_scope: {
      if (available < 4) return malformed("code with scope runs past its document");
      const std::int32_t total = read_int32(p);
      // 14 is the smallest total: the four-byte total, an empty text (5 bytes) and an empty scope
      // document (5 bytes).
      if (total < 14 || static_cast<std::size_t>(total) > available) {
        return malformed("code with scope length does not fit");
      }
      const auto whole = static_cast<std::size_t>(total);
      Result<std::size_t> code = text_frame(p + 4, whole - 4);
      if (!code) return code;
      Result<std::size_t> scope = document_frame(p + 4 + *code, whole - 4 - *code);
      if (!scope) return scope;
      // Code and scope are framed within the declared total and must fill it exactly, so a total
      // with spare bytes inside it fails.
      if (4 + *code + *scope != whole) return malformed("code with scope length is inconsistent");
      return whole;
    }
  }
  return malformed("unknown element type");
}

bool is_known_kind(std::uint8_t code) {
  // 0x7F and 0xFF are max key and min key; any other code outside 0x01 to 0x13 is refused before
  // its key is read.
  return (code >= 0x01 && code <= 0x13) || code == 0xFF || code == 0x7F;
}

}  // namespace

double BsonValue::as_double() const {
  const std::uint64_t bits = read_uint64(data);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}
std::int32_t BsonValue::as_int32() const { return read_int32(data); }
std::int64_t BsonValue::as_int64() const { return static_cast<std::int64_t>(read_uint64(data)); }
bool BsonValue::as_bool() const { return data[0] != 0; }
std::string_view BsonValue::as_text() const {
  // Skips the four-byte length and drops the terminator, so size - 5 is the text's length.
  return {reinterpret_cast<const char*>(data + 4), size - 5};
}
std::uint8_t BsonValue::binary_subtype() const { return data[4]; }
std::span<const std::uint8_t> BsonValue::binary_bytes() const {
  // The bytes start after the length and subtype byte and run for the stored length; for subtype 2
  // they include the repeated inner length.
  return {data + 5, static_cast<std::size_t>(read_int32(data))};
}
std::span<const std::uint8_t> BsonValue::object_id_bytes() const { return {data, 12}; }

// Starts past the container's length prefix and stops at its terminator, so the container's frame
// must have been checked already.
BsonCursor::BsonCursor(const BsonValue& container)
    : position_(container.data + 4),
      end_(container.data + container.size - 1),
      path_(container.path) {}

Result<bool> BsonCursor::next(BsonElement& out) {
  // Reaching the terminator exactly is the normal end; a zero type code before it means the
  // elements stop short of the stated length.
  if (position_ == end_) return false;
  const std::uint8_t code = *position_;
  if (code == 0) return malformed("document ends before its length");
  if (!is_known_kind(code)) return malformed("unknown element type");
  const std::uint8_t* key = position_ + 1;
  Result<std::size_t> key_size = cstring_frame(key, static_cast<std::size_t>(end_ - key));
  if (!key_size) return key_size.take_error();
  const std::uint8_t* value = key + *key_size;
  const auto kind = static_cast<BsonKind>(code);
  Result<std::size_t> value_size = value_frame(kind, value, static_cast<std::size_t>(end_ - value));
  if (!value_size) return value_size.take_error();
  // The element is filled and the cursor moved only after both frames pass, so an error leaves
  // both as they were.
  out.key = std::string_view(reinterpret_cast<const char*>(key), *key_size - 1);
  out.value = BsonValue{kind, value, *value_size, path_};
  position_ = value + *value_size;
  return true;
}

Result<BsonValue> bson_document_value(std::span<const std::uint8_t> bytes, BsonPath path) {
  Result<std::size_t> frame = document_frame(bytes.data(), bytes.size());
  if (!frame) return frame.take_error();
  // Unlike a nested document, a top-level one must use every byte it was given.
  if (*frame != bytes.size()) return malformed("bytes after the document");
  return BsonValue{BsonKind::document, bytes.data(), bytes.size(), path};
}

Status skip_bson_value(const BsonValue& value) {
  auto container_of = [](const BsonValue& v) -> std::optional<BsonValue> {
    if (v.kind == BsonKind::document || v.kind == BsonKind::array) return v;
    if (v.kind == BsonKind::code_with_scope) {
      // The code's text frame is its four-byte length plus the length it declares; value_frame
      // already proved that code and scope fill the value exactly.
      const std::size_t code = 4 + static_cast<std::size_t>(read_int32(v.data + 4));
      const std::uint8_t* scope = v.data + 4 + code;
      return BsonValue{BsonKind::document, scope, v.size - 4 - code, v.path};
    }
    return std::nullopt;
  };
  std::optional<BsonValue> top = container_of(value);
  // Only containers need walking, as each scalar's frame was checked when next() decoded its
  // element.
  if (!top) return ok_status();  // scalars were checked when their element was decoded

  // The open containers, innermost last. A cursor is 24 bytes and every level takes at least 7
  // bytes of input, so the stack stays within a small multiple of the input's size.
  std::vector<BsonCursor> open;
  open.emplace_back(*top);
  BsonElement element;
  while (!open.empty()) {
    // Only the innermost cursor advances, and a container found there is pushed and walked before
    // its parent resumes, so elements are checked in stored order and the first failure in that
    // order is returned.
    Result<bool> more = open.back().next(element);
    if (!more) return more.take_error();
    if (!*more) {
      open.pop_back();
      continue;
    }
    if (std::optional<BsonValue> inner = container_of(element.value)) open.emplace_back(*inner);
  }
  return ok_status();
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  return valid_utf8(bytes.data(), bytes.size());
}

bool is_extended_form(const BsonValue& value) {
  switch (value.kind) {
    case BsonKind::double_:
    case BsonKind::string:
    case BsonKind::document:
    case BsonKind::array:
    case BsonKind::boolean:
    case BsonKind::null:
    case BsonKind::int32:
    case BsonKind::int64:
      return false;
    case BsonKind::binary:
      // Subtype 0 is generic bytes and is read as such; any other binary subtype is read in its
      // extended form.
      return value.binary_subtype() != 0;
    default:
      return true;
  }
}

namespace {

std::string describe_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation never uses an exponent, so the largest doubles need more than 300 digits.
  char buffer[400];  // the longest fixed form of a double is a little over 320 characters
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text(buffer, error == std::errc() ? end : buffer);
  // Integral values print without a point; adding ".0" turns 5 into "5.0".
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string describe_bson_value(const BsonValue& value) {
  switch (value.kind) {
    case BsonKind::double_:
      return "floating point `" + describe_double(value.as_double()) + "`";
    case BsonKind::string:
      return JsonReader::describe_string(value.as_text());
    case BsonKind::boolean:
      return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case BsonKind::null:
      return "unit value";
    case BsonKind::int32:
      return "integer `" + std::to_string(value.as_int32()) + "`";
    case BsonKind::int64:
      return "integer `" + std::to_string(value.as_int64()) + "`";
    case BsonKind::array:
      return "sequence";
    case BsonKind::binary:
      // Matches is_extended_form: generic bytes describe as a byte array, other subtypes as the
      // map of their extended form.
      if (value.binary_subtype() == 0) return "byte array";
      return "map";
    default:
      return "map";
  }
}

}  // namespace qv::chain
