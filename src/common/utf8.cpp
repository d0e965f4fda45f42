// UTF-8 sequences; see utf8.h.
#include "common/utf8.h"

namespace qv {

Utf8Step utf8_step(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {1, true};
  std::size_t needed = 0;
  unsigned char lower = 0x80, upper = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    if (lead == 0xE0) lower = 0xA0;  // no overlong three-byte forms
    if (lead == 0xED) upper = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    if (lead == 0xF0) lower = 0x90;  // no overlong four-byte forms
    if (lead == 0xF4) upper = 0x8F;  // nothing above U+10FFFF
  } else {
    // These lead bytes never start a sequence (C0 and C1 could only begin overlong forms), so the
    // byte alone is one invalid subpart.
    return {1, false};
  }
  std::size_t k = 1;
  // Only the second byte uses the narrowed bounds. For example, E0 80 breaks at k=1 and gives {1,
  // false}, so 80 is then read as an invalid subpart of its own.
  for (; k <= needed && at + k < text.size(); ++k) {
    const unsigned char next = byte(at + k);
    if (next < (k == 1 ? lower : 0x80) || next > (k == 1 ? upper : 0xBF)) break;
  }
  // A sequence cut short by the end of the text, such as E2 82, gives {2, false}: both bytes form
  // one invalid subpart.
  if (k > needed) return {needed + 1, true};
  return {k, false};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Step step = utf8_step(text, at);
    if (!step.valid) return false;
    at += step.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Step step = utf8_step(text, at);
    if (step.valid) {
      out.append(text.substr(at, step.length));
    } else {
      // One U+FFFD, written as its UTF-8 bytes, stands for each invalid subpart, however many
      // bytes the step covered.
      out.append("\xEF\xBF\xBD");
    }
    at += step.length;
  }
  return out;
}

}  // namespace qv
