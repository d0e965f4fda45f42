// Argument readers; see command_arguments.h.
#include "app/command_arguments.h"

namespace qv::app {
namespace {

// Only the key, the command and the reason go into the text, e.g. "invalid args `page` for command
// `latest_blocks`: invalid type: string, expected u64".
std::string invalid_argument(std::string_view command, std::string_view key,
                             std::string_view reason) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += reason;
  return text;
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  std::string text = "command ";
  text += command;
  text += " missing required key ";
  text += key;
  return text;
}

// These are the names used in the wrong-kind text. Both integer kinds read as "integer", and any
// kind outside the list reads as "value".
std::string_view kind_name(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer";
    case nlohmann::json::value_t::number_float:
      return "floating point";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace

nlohmann::json parse_command_arguments(std::string_view arguments_json) {
  // With exceptions off, malformed text yields a value that fails is_object() and becomes the
  // empty object, so each argument is then reported as missing rather than as a parse error.
  auto parsed = nlohmann::json::parse(arguments_json, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return nlohmann::json::object();
  return parsed;
}

Result<std::string> read_text_argument(const nlohmann::json& arguments, std::string_view command,
                                       std::string_view key) {
  const auto found = arguments.find(key);
  if (found == arguments.end()) {
    return Error{invalid_argument(command, key, missing_key_reason(command, key))};
  }
  if (!found->is_string()) {
    return Error{invalid_argument(
        command, key, "invalid type: " + std::string(kind_name(*found)) + ", expected a string")};
  }
  return found->get<std::string>();
}

Result<uint64_t> read_u64_argument(const nlohmann::json& arguments, std::string_view command,
                                   std::string_view key) {
  const auto found = arguments.find(key);
  if (found == arguments.end()) {
    return Error{invalid_argument(command, key, missing_key_reason(command, key))};
  }
  // The JSON reader types a number written with a fraction or an exponent, and a whole number
  // beyond 2^64 - 1, as floating point, so only true whole numbers reach the two integer kinds.
  if (found->is_number_unsigned()) return found->get<uint64_t>();
  // A negative whole number such as -5 is typed as a signed integer and rejected by its value, not
  // by its kind.
  if (found->is_number_integer()) {
    if (found->get<int64_t>() == 0) return uint64_t{0};  // written as -0
    return Error{invalid_argument(command, key, "invalid value: integer, expected u64")};
  }
  // Strings, and numbers such as 2.5 or 1e3, end here, e.g. "invalid type: floating point,
  // expected u64".
  return Error{invalid_argument(
      command, key, "invalid type: " + std::string(kind_name(*found)) + ", expected u64")};
}

}  // namespace qv::app
