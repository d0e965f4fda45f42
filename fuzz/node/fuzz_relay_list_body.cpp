// Fuzzes the relay list's body as the node turns it into text: the first line is the
// Content-Type value, the rest the body. No crash on any bytes or label; whatever the charset,
// the text is valid UTF-8, and it reads as a relay list or is refused without a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "node/relay_discovery.h"
#include "wire/relay_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view content_type =
      newline == std::string_view::npos ? std::string_view() : input.substr(0, newline);
  const std::string_view body =
      newline == std::string_view::npos ? input : input.substr(newline + 1);
  const std::string text = qv::node::decode_body_text(body, content_type);
  if (!qv::is_valid_utf8(text)) std::abort();
  (void)qv::wire::addresses_from_json(text);
  return 0;
}
