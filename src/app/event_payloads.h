// The payload kinds of the events sent to the front end, each encoded once as compact JSON text,
// and the rule that every event name must pass.
//
// Pure functions; safe from any thread; none of the encoders can fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::app {

inline constexpr std::string_view kEventNameError =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";

// True when every character (UTF-8) is a Unicode letter or number, or one of - / : _.
// An empty name passes; a name that is not valid UTF-8 does not.
bool is_valid_event_name(std::string_view name);

std::string encode_text(std::string_view text);
std::string encode_u32(uint32_t value);
std::string encode_u64(uint64_t value);
// Shortest form that reads back to the same double; null for NaN and infinities.
std::string encode_f64(double value);
std::string encode_bool(bool value);
// A decimal amount travels as a JSON string of its own text, never as a JSON number.
std::string encode_decimal_text(std::string_view decimal_text);
// A list of records already written as compact JSON objects: "[", them joined by ",", "]".
std::string encode_json_list(const std::vector<std::string>& record_json);
// The "single-instance" payload {"args":[...],"cwd":"..."}.
std::string encode_instance_payload(const std::vector<std::string>& args, std::string_view cwd);

}  // namespace qv::app
