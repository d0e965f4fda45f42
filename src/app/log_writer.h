// The program's log file: every call appends one line "[<local time>] <message>" to
// quorvelane.log in the working directory, opening and closing the file each time. A file it
// creates is readable and writable by its owner only.
//
// Called by every subsystem through qv::LogSink, from any thread, also before the window exists.
// There is no lock and no buffering: each line goes to the file in one append. Failures never
// reach the caller; they fall back to the same file or to the error stream given at construction.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/log.h"

namespace qv::app {

inline constexpr std::string_view kLogFileName = "quorvelane.log";

// "%Y-%m-%d %H:%M:%S.mmm" of the given instant in the system's time zone.
std::string format_log_time(std::chrono::system_clock::time_point when);

class FileLog final : public LogSink {
 public:
  explicit FileLog(std::string path = std::string(kLogFileName), std::FILE* error_output = stderr);
  void write_log(std::string_view message) override;

 private:
  std::string path_;
  std::FILE* error_output_;
};

}  // namespace qv::app
