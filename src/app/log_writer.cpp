// The log file writer; see log_writer.h.
#include "app/log_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace qv::app {
namespace {

// Writes all of `text`, retrying short writes; returns 0 or the errno of the failure.
int write_all(int fd, std::string_view text) {
  // Short writes resume at the first unwritten byte, and EINTR is retried.
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
  return 0;
}

}  // namespace

std::string format_log_time(std::chrono::system_clock::time_point when) {
  const auto since_epoch = when.time_since_epoch();
  // floor, rather than truncation, keeps the millisecond part between 0 and 999 even before the
  // epoch. For example, −1.5 s floors to −2 s and leaves 500 ms.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds);
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  // localtime_r fills the caller's own struct, so concurrent loggers do not share the static
  // buffer that localtime uses.
  localtime_r(&whole, &local);
  char buffer[40];
  const size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  char with_millis[48];
  // %.*s prints only the length that strftime reported, then three zero-padded digits of
  // milliseconds, giving a time such as "2000-01-02 03:04:05.006".
  std::snprintf(with_millis, sizeof with_millis, "%.*s.%03d", static_cast<int>(length), buffer,
                static_cast<int>(millis.count()));
  return with_millis;
}

FileLog::FileLog(std::string path, std::FILE* error_output)
    : path_(std::move(path)), error_output_(error_output) {}

void FileLog::write_log(std::string_view message) {
  const std::string stamp = format_log_time(std::chrono::system_clock::now());
  std::string line;
  line.reserve(stamp.size() + message.size() + 4);
  line += '[';
  line += stamp;
  line += "] ";
  line += message;
  // Text and line feed go out in one append so that lines of concurrent callers stay whole.
  line += '\n';

  // The file is opened per line with O_APPEND, so each write lands at the current end even with
  // other writers. A file created here gets mode 0600.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    // When the log cannot be opened, the line itself is lost; only this notice goes to the error
    // stream.
    std::fprintf(error_output_, "[%s] CRITICAL: Failed to open log file\n", stamp.c_str());
    std::fflush(error_output_);
    return;
  }
  if (const int error = write_all(fd, line); error != 0) {
    const std::string error_line =
        "[" + stamp + "] ERROR: Failed to write log: " + std::strerror(error) + "\n";
    // A failed write is reported into the same file first; only when that report fails too does it
    // go to the error stream. The descriptor is closed on every path that opened it.
    if (const int second = write_all(fd, error_line); second != 0) {
      std::fprintf(error_output_, "Failed to write error to log file: %s\n", std::strerror(second));
      std::fflush(error_output_);
    }
  }
  ::close(fd);
}

}  // namespace qv::app
