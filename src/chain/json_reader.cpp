// The JSON reading core shared by the record readers and the node's message readers (see
// json_reader.h).
#include "chain/json_reader.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/debug_text.h"
#include "common/fatal.h"

namespace qv::chain {

// The result of scan_number, where kind tells which value is set. A non-negative integer that fits
// 64 bits goes in unsigned_value. A negative integer down to the int64 minimum goes in
// signed_value. Anything with a fraction or an exponent, and any integer too wide for those, goes
// in floating_value.
struct JsonReader::Number {
  enum class Kind { unsigned_integer, negative_integer, floating } kind = Kind::unsigned_integer;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double floating_value = 0;
};

namespace {

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of the well-formed UTF-8 sequence that starts at text[i] (a byte of 0x80 or more),
// or 0 when it is not one: no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  // Each byte is read as unsigned so that the comparisons against 0x80 and above hold whether or
  // not char is signed.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  // These are the bounds allowed for the second byte. They are narrowed after E0 and F0 to refuse
  // overlong forms, after ED to refuse surrogates, and after F4 to refuse anything above U+10FFFF.
  // For example, ED A0 80 would be U+D800, and it gives 0 because A0 is above 9F.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 are left out because they could only start overlong two-byte forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text gives 0 instead of reading past the end.
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

// Encodes one code point as UTF-8. scan_escape only passes values up to U+10FFFF that are not
// surrogates. For example, U+00E9 takes the second branch: 0xC0|3 gives C3 and 0x80|0x29 gives A9.
void append_utf8(std::uint32_t code_point, std::string& out) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// A found floating-point number as the messages show it: the shortest digits that read back to
// the same double, in plain notation with ".0" for whole numbers up to 17 digits, and with an
// exponent ("1e20", "1.5e-7") beyond that.
std::string describe_float(double value) {
  // A NaN is the only value that is unequal to itself.
  if (!std::isfinite(value)) return value != value ? "NaN" : (value < 0 ? "-inf" : "inf");
  char buffer[64];
  // Scientific form without a precision gives the shortest digits that read back to the same
  // double, for example "1.5e-07". The rest of the function only moves the decimal point in those
  // digits.
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string out;
  if (scientific.front() == '-') {
    out += '-';
    scientific.remove_prefix(1);
  }
  const std::size_t e = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // The '+' of the exponent is skipped because the integer form of from_chars does not accept a
  // leading plus.
  std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+' ? 1 : 0),
                  scientific.data() + scientific.size(), exponent);
  // Zero prints as "0e+00", so its digits are "0". The sign was already copied, so negative zero
  // shows as "-0.0".
  if (digits == "0") return out + "0.0";
  const int length = static_cast<int>(digits.size());
  // For example, 1234.5 prints as "1.2345e+03", which gives digits "12345" and point 4. Since the
  // length 5 is more than 4, the second branch splits the digits into "1234.5".
  const int point = exponent + 1;  // digits before the decimal point
  // Here 100 ("1e+02", point 3) gives "100.0". But 1e20 has point 21, past 16, so it falls to the
  // exponent branch as "1e20".
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(point - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(point - 1);
  }
  return out;
}

}  // namespace

// The reported text has the form "<message> at line L column C".
std::string JsonReadError::to_string() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// ---- Failure state ------------------------------------------------------------------------

void JsonReader::place_at(std::size_t offset) {
  std::uint64_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error_.line = line;
  error_.column = offset - line_start;
  placed_ = true;
}

// The first failure wins. Later calls only return false, so an error passed up through nested
// readers keeps its innermost message and place. Placing at position_ + 1 gives the one-based
// column of the byte at position_.
bool JsonReader::syntax_error(std::string_view message) {
  if (failed_) return false;
  failed_ = true;
  error_.message = std::string(message);
  place_at(std::min(text_.size(), position_ + 1));
  return false;
}

// Places the error at position_ itself. It is used where position_ has already stepped past the
// offending byte, so the column ends on that byte.
bool JsonReader::syntax_error_here(std::string_view message) {
  if (failed_) return false;
  failed_ = true;
  error_.message = std::string(message);
  place_at(std::min(text_.size(), position_));
  return false;
}

// Records the message but leaves the place open. place_error then places it wherever position_ is
// at that time, which for records and arrays is after after_failure_close has run.
bool JsonReader::fail(std::string message) {
  if (failed_) return false;
  failed_ = true;
  placed_ = false;
  error_.message = std::move(message);
  return false;
}

// Places the error at once, just behind the value that was just consumed.
bool JsonReader::fail_here(std::string message) {
  fail(std::move(message));
  place_error();
  return false;
}

// Only places a failure that has no place yet, so calling it more than once, or after a syntax
// error, changes nothing.
void JsonReader::place_error() {
  if (failed_ && !placed_) place_at(std::min(text_.size(), position_));
}

// ---- Tokens -------------------------------------------------------------------------------

void JsonReader::skip_whitespace() {
  while (position_ < text_.size() && is_whitespace(text_[position_])) ++position_;
}

// Skips whitespace as a side effect. It returns -1 at the end of the text, or else the byte as 0
// to 255, so a byte of 0x80 or more never looks like the end.
int JsonReader::peek() {
  skip_whitespace();
  if (position_ >= text_.size()) return -1;
  return static_cast<unsigned char>(text_[position_]);
}

// Only whitespace may follow the top-level value. A reader that has already failed keeps its first
// error.
bool JsonReader::expect_end() {
  if (failed_) return false;
  if (peek() != -1) return syntax_error("trailing characters");
  return true;
}

bool JsonReader::expect_colon() {
  const int c = peek();
  if (c == ':') {
    advance();
    return true;
  }
  if (c == -1) return syntax_error("EOF while parsing an object");
  return syntax_error("expected `:`");
}

// Each open container uses one unit of depth_budget_. The unit that would bring the budget to zero
// is handed back and the read fails, so a budget of B allows B-1 nested levels. On success it
// steps past the opening bracket. skip_value does not use this budget.
bool JsonReader::enter_container() {
  --depth_budget_;
  if (depth_budget_ == 0) {
    ++depth_budget_;
    return syntax_error("recursion limit exceeded");
  }
  advance();
  return true;
}

// ---- Strings ------------------------------------------------------------------------------

bool JsonReader::scan_escape(std::string& scratch) {
  // At the backslash.
  ++position_;
  // position_ is now on the character after the backslash. A backslash as the last byte of the
  // text is an unterminated string.
  if (position_ >= text_.size()) return syntax_error_here("EOF while parsing a string");
  const char c = text_[position_++];
  switch (c) {
    case '"':
      scratch += '"';
      return true;
    case '\\':
      scratch += '\\';
      return true;
    case '/':
      scratch += '/';
      return true;
    case 'b':
      scratch += '\b';
      return true;
    case 'f':
      scratch += '\f';
      return true;
    case 'n':
      scratch += '\n';
      return true;
    case 'r':
      scratch += '\r';
      return true;
    case 't':
      scratch += '\t';
      return true;
    case 'u':
      break;
    default:
      return syntax_error_here("invalid escape");
  }
  // When fewer than four bytes are left, position_ is moved to the end, so the error points at the
  // end of the text. A bad digit is reported with position_ already past it.
  const auto read_hex4 = [this](std::uint32_t& out) {
    if (position_ + 4 > text_.size()) {
      position_ = text_.size();
      return syntax_error_here("EOF while parsing a string");
    }
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[position_++];
      int value = -1;
      if (h >= '0' && h <= '9') value = h - '0';
      if (h >= 'a' && h <= 'f') value = h - 'a' + 10;
      if (h >= 'A' && h <= 'F') value = h - 'A' + 10;
      if (value < 0) return syntax_error_here("invalid escape");
      out = (out << 4) | static_cast<std::uint32_t>(value);
    }
    return true;
  };
  std::uint32_t first = 0;
  if (!read_hex4(first)) return false;
  if (first >= 0xDC00 && first <= 0xDFFF) {
    return syntax_error_here("lone leading surrogate in hex escape");
  }
  if (first >= 0xD800 && first <= 0xDBFF) {
    if (position_ + 2 > text_.size() || text_[position_] != '\\' || text_[position_ + 1] != 'u') {
      return syntax_error_here("unexpected end of hex escape");
    }
    position_ += 2;
    std::uint32_t second = 0;
    if (!read_hex4(second)) return false;
    if (second < 0xDC00 || second > 0xDFFF) {
      return syntax_error_here("lone leading surrogate in hex escape");
    }
    append_utf8(0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00), scratch);
    return true;
  }
  append_utf8(first, scratch);
  return true;
}

// Returns a view into the text when the string has no escapes, so nothing is copied. At the first
// escape, the part read so far is copied into scratch_ and the rest is appended there. The view
// then points into scratch_ and is good only until the next string with an escape is scanned.
bool JsonReader::scan_string(std::string_view& out) {
  // At the opening quote.
  ++position_;
  const std::size_t start = position_;
  bool escaped = false;
  while (true) {
    if (position_ >= text_.size()) return syntax_error_here("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(text_[position_]);
    if (c == '"') {
      if (!escaped) {
        out = text_.substr(start, position_ - start);
      } else {
        out = scratch_;
      }
      ++position_;
      return true;
    }
    if (c == '\\') {
      if (!escaped) {
        scratch_.assign(text_.substr(start, position_ - start));
        escaped = true;
      }
      if (!scan_escape(scratch_)) return false;
      continue;
    }
    // Raw control characters are refused. Stepping past the character first makes the reported
    // column end on it.
    if (c < 0x20) {
      ++position_;
      return syntax_error_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // An ASCII byte moves one step. A multi-byte sequence is checked and taken whole, so scratch_
    // never gets part of a character.
    std::size_t length = 1;
    if (c >= 0x80) {
      length = utf8_sequence_length(text_, position_);
      if (length == 0) {
        ++position_;
        return syntax_error_here("invalid unicode code point");
      }
    }
    if (escaped) scratch_.append(text_.substr(position_, length));
    position_ += length;
  }
}

bool JsonReader::skip_string() {
  std::string_view ignored;
  return scan_string(ignored);
}

// The view follows the lifetime rule of scan_string. A value that is not a string is consumed and
// named in the error by invalid_type.
bool JsonReader::read_string_view(std::string_view& out, std::string_view expected) {
  const int c = peek();
  if (c == -1) return syntax_error("EOF while parsing a value");
  if (c != '"') return invalid_type(expected);
  return scan_string(out);
}

// Copies the result, so it stays valid after scratch_ is reused.
bool JsonReader::read_string(std::string& out, std::string_view expected) {
  std::string_view view;
  if (!read_string_view(view, expected)) return false;
  out.assign(view);
  return true;
}

std::string JsonReader::describe_string(std::string_view text) {
  std::string out = "string ";
  append_debug_quoted(out, text);
  return out;
}

// ---- Numbers and literals -----------------------------------------------------------------

bool JsonReader::scan_literal(std::string_view literal) {
  // A mismatch is reported at the byte that differs, for example "nul" followed by something else.
  // Running out of text is reported as EOF.
  for (const char expected : literal) {
    if (position_ >= text_.size()) return syntax_error_here("EOF while parsing a value");
    if (text_[position_] != expected) return syntax_error("expected ident");
    ++position_;
  }
  return true;
}

bool JsonReader::skip_number() { return scan_number(nullptr); }

// Callers make sure position_ is inside the text and on '-' or a digit, so the first read needs no
// bounds check. The number is checked against the JSON grammar first: a lone 0 or digits that
// don't start with 0, then an optional fraction, then an optional exponent. So "01" and "1." fail.
bool JsonReader::scan_number(Number* result) {
  const std::size_t start = position_;
  bool negative = false;
  if (text_[position_] == '-') {
    negative = true;
    ++position_;
  }
  const auto at_end = [this] { return position_ >= text_.size(); };
  if (at_end()) return syntax_error_here("EOF while parsing a value");
  if (!is_digit(text_[position_])) return syntax_error("invalid number");
  const std::size_t integer_start = position_;
  if (text_[position_] == '0') {
    ++position_;
    if (!at_end() && is_digit(text_[position_])) return syntax_error("invalid number");
  } else {
    while (!at_end() && is_digit(text_[position_])) ++position_;
  }
  const std::size_t integer_end = position_;
  bool floating = false;
  // Counted only to tell overflow from underflow when the double is out of range.
  std::size_t leading_fraction_zeros = 0;
  if (!at_end() && text_[position_] == '.') {
    floating = true;
    ++position_;
    if (at_end()) return syntax_error_here("EOF while parsing a value");
    if (!is_digit(text_[position_])) return syntax_error("invalid number");
    const std::size_t fraction_start = position_;
    while (!at_end() && is_digit(text_[position_])) ++position_;
    while (fraction_start + leading_fraction_zeros < position_ &&
           text_[fraction_start + leading_fraction_zeros] == '0') {
      ++leading_fraction_zeros;
    }
  }
  long long exponent = 0;
  if (!at_end() && (text_[position_] == 'e' || text_[position_] == 'E')) {
    floating = true;
    ++position_;
    bool exponent_negative = false;
    if (!at_end() && (text_[position_] == '+' || text_[position_] == '-')) {
      exponent_negative = text_[position_] == '-';
      ++position_;
    }
    if (at_end()) return syntax_error_here("EOF while parsing a value");
    if (!is_digit(text_[position_])) return syntax_error("invalid number");
    while (!at_end() && is_digit(text_[position_])) {
      // The exponent stops growing once it reaches a billion. A huge exponent cannot overflow, and
      // it still leads to the out-of-range handling below.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text_[position_] - '0');
      ++position_;
    }
    if (exponent_negative) exponent = -exponent;
  }
  if (result == nullptr) return true;  // only stepping over it

  // Only the digits are parsed here, without the sign. A magnitude above 2^64-1 makes from_chars
  // fail, and the number falls through to the double path.
  if (!floating) {
    std::uint64_t magnitude = 0;
    const auto [end, error] =
        std::from_chars(text_.data() + integer_start, text_.data() + integer_end, magnitude);
    (void)end;
    if (error == std::errc()) {
      if (!negative) {
        result->kind = Number::Kind::unsigned_integer;
        result->unsigned_value = magnitude;
        return true;
      }
      // The magnitude 2^63 cannot be negated as an int64, so it is mapped straight to the minimum.
      // For example, -9223372036854775808 is an integer, while -9223372036854775809 becomes
      // floating.
      if (magnitude <= std::uint64_t{1} << 63) {
        result->kind = Number::Kind::negative_integer;
        result->signed_value = magnitude == std::uint64_t{1} << 63
                                   ? std::numeric_limits<std::int64_t>::min()
                                   : -static_cast<std::int64_t>(magnitude);
        return true;
      }
    }
    // An integer beyond 64 bits counts as floating point.
  }
  double value = 0;
  // The whole text from start, sign included, is parsed as a double.
  const auto [end, error] = std::from_chars(text_.data() + start, text_.data() + position_, value);
  (void)end;
  // from_chars reports both too big and too small this way. The digit count before the point, plus
  // the exponent, tells which. For example, "1e400" gives 1+400 > 0, which is an error.
  // "0.0001e-400" gives -3-400, which becomes a signed zero.
  if (error == std::errc::result_out_of_range) {
    // Decide between overflow and underflow by the position of the first significant digit.
    const bool integer_is_zero = text_[integer_start] == '0';
    long long magnitude_digits = integer_is_zero
                                     ? -static_cast<long long>(leading_fraction_zeros)
                                     : static_cast<long long>(integer_end - integer_start);
    magnitude_digits += exponent;
    if (magnitude_digits > 0) return syntax_error_here("number out of range");
    value = negative ? -0.0 : 0.0;
  } else if (error != std::errc()) {
    return syntax_error_here("invalid number");
  }
  result->kind = Number::Kind::floating;
  result->floating_value = value;
  return true;
}

// Anything that is not a number is consumed and named by invalid_type. A floating number,
// including an integer beyond 64 bits, is a type error. For example, "1.5" gives "invalid type:
// floating point `1.5`, expected u64", placed behind the number.
bool JsonReader::read_integer(Number& out, std::string_view expected) {
  const int c = peek();
  if (c == -1) return syntax_error("EOF while parsing a value");
  if (c != '-' && !is_digit(static_cast<char>(c))) return invalid_type(expected);
  if (!scan_number(&out)) return false;
  if (out.kind == Number::Kind::floating) {
    return fail_here("invalid type: floating point `" + describe_float(out.floating_value) +
                     "`, expected " + std::string(expected));
  }
  return true;
}

namespace {

// The two overloads keep the text of signed and unsigned values apart, so a negative value never
// prints as a huge unsigned one.
std::string integer_text(std::uint64_t value) { return std::to_string(value); }
std::string integer_text(std::int64_t value) { return std::to_string(value); }

}  // namespace

// A non-negative value above the int64 maximum, such as 9223372036854775808, is refused as a value
// error, not a type error.
bool JsonReader::read_i64(std::int64_t& out) {
  Number number;
  if (!read_integer(number, "i64")) return false;
  if (number.kind == Number::Kind::negative_integer) {
    out = number.signed_value;
    return true;
  }
  if (number.unsigned_value >
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail_here("invalid value: integer `" + integer_text(number.unsigned_value) +
                     "`, expected i64");
  }
  out = static_cast<std::int64_t>(number.unsigned_value);
  return true;
}

bool JsonReader::read_u64(std::uint64_t& out) {
  Number number;
  if (!read_integer(number, "u64")) return false;
  if (number.kind == Number::Kind::negative_integer) {
    return fail_here("invalid value: integer `" + integer_text(number.signed_value) +
                     "`, expected u64");
  }
  out = number.unsigned_value;
  return true;
}

// Both signs are checked against the 32-bit range. For example, 2147483648 and -2147483649 are
// refused.
bool JsonReader::read_i32(std::int32_t& out) {
  Number number;
  if (!read_integer(number, "i32")) return false;
  if (number.kind == Number::Kind::negative_integer) {
    if (number.signed_value < std::numeric_limits<std::int32_t>::min()) {
      return fail_here("invalid value: integer `" + integer_text(number.signed_value) +
                       "`, expected i32");
    }
    out = static_cast<std::int32_t>(number.signed_value);
    return true;
  }
  if (number.unsigned_value >
      static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return fail_here("invalid value: integer `" + integer_text(number.unsigned_value) +
                     "`, expected i32");
  }
  out = static_cast<std::int32_t>(number.unsigned_value);
  return true;
}

// Negative values and values above 4294967295 are refused, each with the value in the message.
bool JsonReader::read_u32(std::uint32_t& out) {
  Number number;
  if (!read_integer(number, "u32")) return false;
  if (number.kind == Number::Kind::negative_integer) {
    return fail_here("invalid value: integer `" + integer_text(number.signed_value) +
                     "`, expected u32");
  }
  if (number.unsigned_value > std::numeric_limits<std::uint32_t>::max()) {
    return fail_here("invalid value: integer `" + integer_text(number.unsigned_value) +
                     "`, expected u32");
  }
  out = static_cast<std::uint32_t>(number.unsigned_value);
  return true;
}

// Any value other than true or false is consumed and reported by invalid_type as the thing found.
bool JsonReader::read_bool(bool& out) {
  const int c = peek();
  if (c == -1) return syntax_error("EOF while parsing a value");
  if (c == 't') {
    if (!scan_literal("true")) return false;
    out = true;
    return true;
  }
  if (c == 'f') {
    if (!scan_literal("false")) return false;
    out = false;
    return true;
  }
  return invalid_type("a boolean");
}

// On 'n' it consumes null and sets was_null. Otherwise it consumes nothing and leaves the value
// for the caller. A word that starts with n but is not null fails as "expected ident".
bool JsonReader::read_null_if_present(bool& was_null) {
  const int c = peek();
  if (c == -1) return syntax_error("EOF while parsing a value");
  was_null = c == 'n';
  return !was_null || scan_literal("null");
}

// Scalars are consumed so that they can be named, and fail_here then places the error just behind
// them. Containers are not consumed, so that error lands at the bracket. For example, -3 where a
// boolean is wanted gives "invalid type: integer `-3`, expected a boolean". A byte that can't
// start a value is a syntax error.
bool JsonReader::invalid_type(std::string_view expected) {
  const int c = peek();
  if (c == -1) return syntax_error("EOF while parsing a value");
  std::string found;
  switch (c) {
    case '"': {
      std::string_view text;
      if (!scan_string(text)) return false;
      found = describe_string(text);
      break;
    }
    case 'n':
      if (!scan_literal("null")) return false;
      found = "null";
      break;
    case 't':
      if (!scan_literal("true")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      if (!scan_literal("false")) return false;
      found = "boolean `false`";
      break;
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default: {
      if (c != '-' && !is_digit(static_cast<char>(c))) return syntax_error("expected value");
      Number number;
      if (!scan_number(&number)) return false;
      switch (number.kind) {
        case Number::Kind::unsigned_integer:
          found = "integer `" + integer_text(number.unsigned_value) + "`";
          break;
        case Number::Kind::negative_integer:
          found = "integer `" + integer_text(number.signed_value) + "`";
          break;
        case Number::Kind::floating:
          found = "floating point `" + describe_float(number.floating_value) + "`";
          break;
      }
    }
  }
  return fail_here("invalid type: " + found + ", expected " + std::string(expected));
}

// ---- Skipping -----------------------------------------------------------------------------

bool JsonReader::skip_value() {
  // The closing brackets of the containers that are open, innermost last. A byte per level keeps
  // even a million levels cheap, and no call recurses.
  std::string open;
  // Each pass reads one value start. A scalar is complete at once. An opening bracket pushes its
  // closer onto `open`, and for an object the first key and colon are read too. The next pass then
  // reads the element or member value.
  while (true) {
    // A value is expected here.
    int c = peek();
    if (c == -1) return syntax_error("EOF while parsing a value");
    bool value_done = true;
    switch (c) {
      case '"':
        if (!skip_string()) return false;
        break;
      case 't':
        if (!scan_literal("true")) return false;
        break;
      case 'f':
        if (!scan_literal("false")) return false;
        break;
      case 'n':
        if (!scan_literal("null")) return false;
        break;
      case '[':
        advance();
        // An empty array is complete at once and pushes nothing.
        if (peek() == ']') {
          advance();
        } else {
          open += ']';
          value_done = false;
        }
        break;
      case '{':
        advance();
        c = peek();
        if (c == '}') {
          advance();
          break;
        }
        if (c == -1) return syntax_error("EOF while parsing an object");
        if (c != '"') return syntax_error("key must be a string");
        if (!skip_string() || !expect_colon()) return false;
        open += '}';
        value_done = false;
        break;
      default:
        if (c != '-' && !is_digit(static_cast<char>(c))) return syntax_error("expected value");
        if (!skip_number()) return false;
    }
    if (!value_done) continue;
    // Behind a complete value: close what ends here, or go on to the next element or member.
    bool next_value = false;
    // Behind a complete value, it pops each container that closes here. After a comma it reads the
    // key and colon if the container is an object, and goes back to read a value. A comma followed
    // by the closer is a trailing comma.
    while (!open.empty() && !next_value) {
      c = peek();
      const char closing = open.back();
      if (c == closing) {
        advance();
        open.pop_back();
        continue;
      }
      if (c == -1) {
        return syntax_error(closing == ']' ? "EOF while parsing a list"
                                           : "EOF while parsing an object");
      }
      if (c != ',') {
        return syntax_error(closing == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
      }
      advance();
      c = peek();
      if (c == closing) return syntax_error("trailing comma");
      if (closing == '}') {
        if (c == -1) return syntax_error("EOF while parsing an object");
        if (c != '"') return syntax_error("key must be a string");
        if (!skip_string() || !expect_colon()) return false;
      }
      next_value = true;
    }
    // It returns once the outermost container has closed, or at once when the value was a scalar.
    if (open.empty()) return true;
  }
}

// ---- Records and arrays -------------------------------------------------------------------

void JsonReader::after_failure_close(char closing) {
  // After a failure inside a container, it steps past that container's closer, or inside an array
  // past a comma. This only moves position_, and so the place that place_error gives to a failure
  // not yet placed.
  skip_whitespace();
  if (position_ >= text_.size()) return;
  if (text_[position_] == closing) {
    ++position_;
  } else if (closing == ']' && text_[position_] == ',') {
    ++position_;
    skip_whitespace();
  }
}

// Reads a record either as an object or as an array. In an object, keys are matched by name in any
// order, unknown keys are skipped, and each field must appear exactly once. In an array, the
// fields come in order and the count must match. read_field reads field `index` into `context`.
// The limit of 64 exists because the fields seen are bits of one word.
bool JsonReader::read_record_impl(const JsonRecordShape& shape, void* context,
                                  FieldThunk read_field) {
  int c = peek();
  if (c == -1) return syntax_error("EOF while parsing a value");
  if (c != '{' && c != '[') return invalid_type(shape.expected);
  const std::size_t field_count = shape.fields.size();
  // The fields read so far are kept as bits of one word.
  if (field_count > 64) fatal("a JSON record shape has more than 64 fields");
  if (!enter_container()) return false;

  bool ok = true;
  if (c == '{') {
    std::uint64_t seen = 0;
    bool first = true;
    while (ok) {
      c = peek();
      // An empty object ends the loop here, and the missing-field check below then decides the
      // result.
      if (c == '}' && first) break;
      if (!first) {
        if (c == '}') break;
        if (c == ',') {
          advance();
          c = peek();
          if (c == '}') {
            ok = syntax_error("trailing comma");
            break;
          }
        } else if (c == -1) {
          ok = syntax_error("EOF while parsing an object");
          break;
        } else {
          ok = syntax_error("expected `,` or `}`");
          break;
        }
      }
      if (c == -1) {
        ok = syntax_error("EOF while parsing a value");
        break;
      }
      if (c != '"') {
        ok = syntax_error("key must be a string");
        break;
      }
      first = false;
      std::string_view key;
      if (!scan_string(key)) {
        ok = false;
        break;
      }
      // A linear search. An index equal to field_count means an unknown key. The key is compared
      // before any other string is scanned, since that could reuse the scratch buffer behind it.
      std::size_t index = field_count;
      for (std::size_t i = 0; i < field_count; ++i) {
        if (shape.fields[i] == key) {
          index = i;
          break;
        }
      }
      // A repeated known field fails before its colon and value are read. An unknown key that
      // repeats is skipped every time.
      if (index < field_count && (seen >> index & 1) != 0) {
        ok = fail("duplicate field `" + std::string(shape.fields[index]) + "`");
        break;
      }
      if (!expect_colon()) {
        ok = false;
        break;
      }
      if (index < field_count) {
        ok = read_field(context, *this, index);
        seen |= std::uint64_t{1} << index;
      } else {
        ok = skip_value();
      }
    }
    // Runs only after a successful read and reports the first missing field in shape order.
    if (ok) {
      for (std::size_t i = 0; i < field_count; ++i) {
        if ((seen >> i & 1) == 0) {
          ok = fail("missing field `" + std::string(shape.fields[i]) + "`");
          break;
        }
      }
    }
    // On failure, the reader is stepped past the brace before place_error places any failure not
    // yet placed.
    leave_container();
    if (!ok) {
      after_failure_close('}');
      place_error();
      return false;
    }
    // A successful loop only ends on '}', so this consumes exactly the closing brace.
    advance();  // the closing brace
    return true;
  }

  // The array form needs exactly field_count elements. With three fields, "[1,2]" hits ']' when i
  // is 2 and gives "invalid length 2, expected …". "[1,2,3,4]" leaves a comma behind the last
  // field and gives "trailing characters".
  for (std::size_t i = 0; i < field_count && ok; ++i) {
    c = peek();
    if (c == ']') {
      ok = fail("invalid length " + std::to_string(i) + ", expected " +
                std::string(shape.element_phrase));
      break;
    }
    if (i > 0) {
      if (c == ',') {
        advance();
        if (peek() == ']') {
          ok = syntax_error("trailing comma");
          break;
        }
      } else if (c == -1) {
        ok = syntax_error("EOF while parsing a list");
        break;
      } else {
        ok = syntax_error("expected `,` or `]`");
        break;
      }
    } else if (c == -1) {
      ok = syntax_error("EOF while parsing a list");
      break;
    }
    ok = read_field(context, *this, i);
  }
  if (ok) {
    c = peek();
    if (c == ']') {
      advance();
      leave_container();
      return true;
    }
    if (c == ',') {
      advance();
      ok = syntax_error(peek() == ']' ? "trailing comma" : "trailing characters");
    } else if (c == -1) {
      ok = syntax_error("EOF while parsing a list");
    } else {
      ok = syntax_error("trailing characters");
    }
  }
  leave_container();
  after_failure_close(']');
  place_error();
  return false;
}

// Reads an array of any length, calling read_element once for each element, and allows an empty
// array. It uses the same comma, closer and error handling as the array form of records.
bool JsonReader::read_array_impl(std::string_view expected, void* context,
                                 ElementThunk read_element) {
  int c = peek();
  if (c == -1) return syntax_error("EOF while parsing a value");
  if (c != '[') return invalid_type(expected);
  if (!enter_container()) return false;
  bool ok = true;
  bool first = true;
  while (true) {
    c = peek();
    if (c == ']' && first) break;
    if (!first) {
      if (c == ']') break;
      if (c == ',') {
        advance();
        if (peek() == ']') {
          ok = syntax_error("trailing comma");
          break;
        }
      } else if (c == -1) {
        ok = syntax_error("EOF while parsing a list");
        break;
      } else {
        ok = syntax_error("expected `,` or `]`");
        break;
      }
    } else if (c == -1) {
      ok = syntax_error("EOF while parsing a list");
      break;
    }
    first = false;
    if (!read_element(context, *this)) {
      ok = false;
      break;
    }
  }
  leave_container();
  if (!ok) {
    after_failure_close(']');
    place_error();
    return false;
  }
  // A successful loop only ends on ']', so this consumes exactly the closing bracket.
  advance();  // the closing bracket
  return true;
}

}  // namespace qv::chain
