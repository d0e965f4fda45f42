// A text in its debug notation: in double quotes, with quotes and backslashes escaped, the usual
// control characters as \n, \r, \t and \0, and every other control character as \u{hex}, so that
// a text from outside can't put terminal control sequences on the console or break a line.
//
// Used for the messages that name an outside text (JSON readers' refusals, start-up arguments,
// block diagnostics). Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace qv {

void append_debug_quoted(std::string& out, std::string_view text);

}  // namespace qv
