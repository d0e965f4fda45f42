// Broken invariants: a failure that cannot happen for the values the system makes (a writer that
// failed, an impossible state). They stop the program with a message on the error output, as a
// panic does; they are never used for bad input from a user, a peer or a file.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace qv {

[[noreturn]] inline void fatal(std::string_view what) {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace qv
