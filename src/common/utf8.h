// Reading UTF-8 one sequence at a time, as the Unicode standard defines well-formed UTF-8 (no
// overlong forms, no surrogates, nothing above U+10FFFF): whether a text is valid, and its lossy
// decoding with one U+FFFD for each maximal invalid subpart (the WHATWG decoder's rule).
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

struct Utf8Step {
  std::size_t length;  // bytes taken: the whole sequence, or the maximal invalid subpart (>= 1)
  bool valid;
};

// The sequence starting at text[at]; at < text.size().
Utf8Step utf8_step(std::string_view text, std::size_t at);

bool is_valid_utf8(std::string_view text);

// The text with every invalid subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace qv
