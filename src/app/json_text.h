// Compact JSON text pieces that the desktop side writes itself: quoted strings and arrays of
// strings. Used by the event payload encoders and the command replies.
//
// Pure functions; safe from any thread; they cannot fail.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::app {

// Appends `text` as a JSON string: quotation mark, reverse solidus and control characters are
// escaped, every other byte is copied unchanged.
void append_json_string(std::string& out, std::string_view text);
std::string json_string(std::string_view text);

// ["a","b"] with no white space.
std::string json_string_array(const std::vector<std::string>& texts);

}  // namespace qv::app
