// Event payload encoders and the event name rule; see event_payloads.h.
#include "app/event_payloads.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>

#include "app/json_text.h"

namespace qv::app {
namespace {

// A code point counts as alphanumeric when it has the Alphabetic property or its general category
// is one of the three number categories. For example, "é", "Ж" and "٣" pass, while "." and " " do
// not.
bool is_unicode_alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The name is walked one UTF-8 code point at a time with ICU's U8_NEXT. An empty name never enters
// the loop and passes; for example, "wallet:balance_2" passes, while "a.b" fails at the dot.
bool is_valid_event_name(std::string_view name) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
  const auto length = static_cast<int32_t>(name.size());
  int32_t offset = 0;
  while (offset < length) {
    UChar32 c;
    U8_NEXT(bytes, offset, length, c);
    // U8_NEXT yields a negative code point for an ill-formed or truncated sequence, so invalid
    // UTF-8 is refused here.
    if (c < 0) return false;
    if (c == '-' || c == '/' || c == ':' || c == '_') continue;
    if (!is_unicode_alphanumeric(c)) return false;
  }
  return true;
}

std::string encode_text(std::string_view text) { return json_string(text); }

std::string encode_u32(uint32_t value) { return std::to_string(value); }

std::string encode_u64(uint64_t value) { return std::to_string(value); }

// JSON has no literal for NaN or infinity, so those become null.
std::string encode_f64(double value) {
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  // std::to_chars without a format gives the shortest text that reads back to the same double: 0.1
  // gives "0.1" and 1e300 gives "1e+300". Sixty-four bytes always hold that text.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string encode_bool(bool value) { return value ? "true" : "false"; }

std::string encode_decimal_text(std::string_view decimal_text) { return json_string(decimal_text); }

// The items are joined as given and never checked, so each must already be valid JSON. An empty
// list gives "[]".
std::string encode_json_list(const std::vector<std::string>& record_json) {
  std::string out = "[";
  for (size_t i = 0; i < record_json.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += record_json[i];
  }
  out.push_back(']');
  return out;
}

// For example, args {"-v"} with cwd "/home" gives {"args":["-v"],"cwd":"/home"}.
std::string encode_instance_payload(const std::vector<std::string>& args, std::string_view cwd) {
  std::string out = "{\"args\":";
  out += json_string_array(args);
  out += ",\"cwd\":";
  append_json_string(out, cwd);
  out.push_back('}');
  return out;
}

}  // namespace qv::app
