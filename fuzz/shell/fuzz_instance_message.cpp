// Fuzzes the single-instance hand-over message. The input is read two ways:
// - as the text a peer sends: decoding never crashes or throws, and a message that decodes comes
//   back unchanged from its own encoding;
// - as a second start's raw bytes (NUL-separated arguments, the last piece its folder): encoding
//   never fails and always decodes, texts that are UTF-8 come back unchanged and the others come
//   back as UTF-8 with as many texts as were sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/single_instance.h"

using qv::shell::decode_instance_message;
using qv::shell::encode_instance_message;
using qv::shell::InstanceMessage;

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

bool same(const InstanceMessage& a, const InstanceMessage& b) {
  return a.args == b.args && a.cwd == b.cwd;
}

void check_received_text(const std::string& text) {
  const auto message = decode_instance_message(text);
  if (!message) return;
  for (const auto& arg : message->args) {
    if (!is_utf8(arg)) std::abort();
  }
  if (!is_utf8(message->cwd)) std::abort();
  const auto again = decode_instance_message(encode_instance_message(*message));
  if (!again || !same(*again, *message)) std::abort();
}

void check_sent_bytes(std::string_view bytes) {
  InstanceMessage sent;
  std::size_t start = 0;
  for (std::size_t nul = bytes.find('\0'); nul != std::string_view::npos;
       nul = bytes.find('\0', start)) {
    sent.args.emplace_back(bytes.substr(start, nul - start));
    start = nul + 1;
  }
  sent.cwd = bytes.substr(start);

  const auto received = decode_instance_message(encode_instance_message(sent));
  if (!received || received->args.size() != sent.args.size()) std::abort();
  auto check = [](const std::string& original, const std::string& text) {
    if (!is_utf8(text)) std::abort();
    if (is_utf8(original) && text != original) std::abort();
  };
  for (std::size_t i = 0; i < sent.args.size(); ++i) check(sent.args[i], received->args[i]);
  check(sent.cwd, received->cwd);
  // What arrives is settled: handing it over again changes nothing.
  const auto again = decode_instance_message(encode_instance_message(*received));
  if (!again || !same(*again, *received)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_received_text(text);
  check_sent_bytes(text);
  return 0;
}
