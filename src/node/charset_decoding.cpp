// Charset decoding over ICU: a label is looked up in ICU's alias table only, and the converter is
// opened by the canonical name found there, so nothing of an outside label reaches ICU's option
// or package syntax.
#include "node/charset_decoding.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <memory>
#include <vector>

#include "common/utf8.h"

namespace qv::node {
namespace {

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// ICU's own substitution writes U+001A for some single-byte charsets; a text always gets U+FFFD.
void replace_with_fffd(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                       UConverterCallbackReason reason, UErrorCode* error) {
  if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
  static constexpr UChar kReplacement = 0xFFFD;
  *error = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, error);
}

bool plain_label(std::string_view label) {
  if (label.empty() || label.size() > 64) return false;
  for (const char c : label) {
    const bool letter_or_digit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit && c != '-' && c != '_' && c != '.' && c != ':' && c != '+') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> decode_charset(std::string_view bytes, std::string_view label) {
  if (!plain_label(label)) return std::nullopt;
  const std::string name(label);
  UErrorCode error = U_ZERO_ERROR;
  const char* canonical = ucnv_getAlias(name.c_str(), 0, &error);
  if (U_FAILURE(error) || canonical == nullptr) return std::nullopt;
  error = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open(canonical, &error));
  if (U_FAILURE(error) || !converter) return std::nullopt;
  // ICU's UTF-8 converter and ours differ in how many U+FFFD a broken sequence gets; ours is the
  // one every other text of the node goes through.
  if (ucnv_getType(converter.get()) == UCNV_UTF8) return utf8_lossy(bytes);
  ucnv_setToUCallBack(converter.get(), replace_with_fffd, nullptr, nullptr, nullptr, &error);
  if (U_FAILURE(error)) return std::nullopt;

  std::vector<UChar> units;
  units.reserve(bytes.size() + 16);
  const char* source = bytes.data();
  const char* const source_end = bytes.data() + bytes.size();
  UChar piece[4096];
  do {
    error = U_ZERO_ERROR;
    UChar* target = piece;
    ucnv_toUnicode(converter.get(), &target, piece + std::size(piece), &source, source_end, nullptr,
                   true, &error);
    units.insert(units.end(), piece, target);
  } while (error == U_BUFFER_OVERFLOW_ERROR);
  if (U_FAILURE(error)) return std::nullopt;

  std::string out(units.size() * 3, '\0');
  int32_t length = 0;
  error = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, units.data(),
                     static_cast<int32_t>(units.size()), 0xFFFD, nullptr, &error);
  if (U_FAILURE(error)) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

}  // namespace qv::node
