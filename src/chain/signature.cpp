// Signature text: 128 lower-case hex digits out, lenient hex in (see signature.h).
#include "chain/signature.h"

#include "common/hex.h"

namespace qv::chain {

std::string Signature::to_text() const { return hex_encode(bytes); }

void Signature::append_text(std::string& out) const { append_hex(bytes, out); }

Result<Signature> Signature::from_text(std::string_view text) {
  if (text.starts_with("0x")) text.remove_prefix(2);
  Signature signature;
  Status decoded = hex_decode_into(text, signature.bytes);
  if (!decoded) return decoded.take_error();
  return signature;
}

}  // namespace qv::chain
