// Compact JSON text pieces; see json_text.h.
#include "app/json_text.h"

#include "chain/json_writer.h"

namespace qv::app {

// The chain library's writer takes its arguments in the opposite order; this wrapper keeps the
// output string first, as this file's other functions do.
void append_json_string(std::string& out, std::string_view text) {
  chain::append_json_string(text, out);
}

std::string json_string(std::string_view text) {
  std::string out;
  // Two extra bytes are reserved for the quotation marks; escapes may still make the string grow.
  out.reserve(text.size() + 2);
  append_json_string(out, text);
  return out;
}

// An empty list gives "[]"; {"a","b"} gives ["a","b"].
std::string json_string_array(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(out, texts[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace qv::app
