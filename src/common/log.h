// The program's one log facility as the rest of the code sees it: one call appends one
// time-stamped line. The desktop side provides the file writer; tests record the lines.
// Implementations must accept calls from any thread and never fail towards the caller.
#pragma once

#include <string_view>

namespace qv {

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write_log(std::string_view message) = 0;
};

}  // namespace qv
