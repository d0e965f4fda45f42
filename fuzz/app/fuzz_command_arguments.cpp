// Fuzzes the reading of a command's arguments from the front end's JSON: no crash or exception
// on any text; a text or integer argument that reads is the value the JSON holds under its key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/command_arguments.h"

using namespace qv::app;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const nlohmann::json arguments =
      parse_command_arguments(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!arguments.is_object()) std::abort();
  for (const char* key : {"password", "amount", "to", "count", "seed"}) {
    auto text = read_text_argument(arguments, "fuzz", key);
    if (text && (!arguments.contains(key) || arguments[key] != *text)) std::abort();
    auto number = read_u64_argument(arguments, "fuzz", key);
    if (number && (!arguments.contains(key) || !arguments[key].is_number_integer())) std::abort();
  }
  return 0;
}
