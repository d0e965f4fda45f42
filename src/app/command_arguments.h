// Reading a command's named arguments out of the call's JSON object, with the invalid-argument
// text that rejects a call whose argument is absent or of the wrong kind.
//
// Pure functions; safe from any thread. The failure texts name the key and the command and give
// the decoder's reason, but never the argument's value: several arguments are secrets.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qv::app {

// Parses the call's arguments; anything but a JSON object reads as an object with no members.
nlohmann::json parse_command_arguments(std::string_view arguments_json);

// A text argument accepts only a JSON string.
Result<std::string> read_text_argument(const nlohmann::json& arguments, std::string_view command,
                                       std::string_view key);

// An integer argument accepts only a JSON number written as a whole number, 0 to 2^64 - 1.
Result<uint64_t> read_u64_argument(const nlohmann::json& arguments, std::string_view command,
                                   std::string_view key);

}  // namespace qv::app
