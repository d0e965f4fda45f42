// Broken invariants: a failure that cannot happen for the values the system makes (a writer that
// failed, an impossible state). They stop the program with a message on the error output, as a
// panic does; they are never used for bad input from a user, a peer or a file.
//
// A thread whose broken invariants must end the process in a way of their own (start-up's
// context thread) installs a handler for itself; the handler never returns.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace qv {

using FatalHandler = void (*)(std::string_view what);

namespace detail {
inline thread_local FatalHandler thread_fatal_handler = nullptr;
}  // namespace detail

// Sets the calling thread's handler (nullptr: report and abort) and returns the one before.
inline FatalHandler set_thread_fatal_handler(FatalHandler handler) {
  const FatalHandler previous = detail::thread_fatal_handler;
  detail::thread_fatal_handler = handler;
  return previous;
}

[[noreturn]] inline void fatal(std::string_view what) {
  if (detail::thread_fatal_handler != nullptr) detail::thread_fatal_handler(what);
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace qv
