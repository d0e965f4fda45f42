// ISO 8601 text of a UTC time point, for the leader window's log line.
#include "consensus/deadline_text.h"

#include <cstdint>
#include <cstdio>

namespace qv::consensus {

// Worked example for a time before the epoch: 1.5 s before it gives since = -1'500'000'000.
std::string iso_time_text(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since = duration_cast<nanoseconds>(time.time_since_epoch()).count();
  std::int64_t seconds = since / 1'000'000'000;
  std::int64_t nanos = since % 1'000'000'000;
  // C++ division truncates toward zero, so a time before the epoch leaves a negative remainder. In
  // the example, seconds -1 and nanos -500'000'000 become -2 and 500'000'000, printed as
  // 1969-12-31T23:59:58.500Z.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    seconds -= 1;
  }
  const sys_seconds point{std::chrono::seconds{seconds}};
  // floor, not truncation, so a time before the epoch falls on the earlier day and the time of day
  // stays within 0 to 86399 seconds.
  const auto day_point = floor<days>(point);
  const year_month_day date{day_point};
  const hh_mm_ss<std::chrono::seconds> clock{point - day_point};
  char text[80];
  const int length = std::snprintf(
      text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
      static_cast<int>(clock.seconds().count()));
  std::string result(text, static_cast<std::size_t>(length));
  if (nanos != 0) {
    // Picks the shortest exact fraction: 123'000'000 ns prints ".123", 123'456'000 prints
    // ".123456", 123'456'789 prints ".123456789".
    if (nanos % 1'000'000 == 0) {
      std::snprintf(text, sizeof text, ".%03lld", static_cast<long long>(nanos / 1'000'000));
    } else if (nanos % 1'000 == 0) {
      std::snprintf(text, sizeof text, ".%06lld", static_cast<long long>(nanos / 1'000));
    } else {
      std::snprintf(text, sizeof text, ".%09lld", static_cast<long long>(nanos));
    }
    result += text;
  }
  result += 'Z';
  return result;
}

}  // namespace qv::consensus
