// Text in a named charset turned into UTF-8 through ICU's converters: the relay list's body in
// the charset its Content-Type names, and zip entry names in code page 437.
//
// Pure functions over ICU's built-in converter data; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::node {

// `bytes` read in the charset called `label` (any name or alias that ICU's converters know,
// compared as ICU compares them: case, blanks and punctuation aside), as UTF-8, with one U+FFFD
// for each byte sequence that is invalid or has no character in that charset. None when no
// converter has that name; a label with characters outside letters, digits and "-_.:+" is never
// looked up, since ICU reads converter options and package paths from a name.
std::optional<std::string> decode_charset(std::string_view bytes, std::string_view label);

}  // namespace qv::node
