// Time texts of blocks, payouts and receipts (see time_text.h).
#include "chain/time_text.h"

#include <cstdio>

namespace qv::chain {

std::string time_text(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Half a second or more rounds up. Flooring first keeps times before 1970 right too.
  const auto fraction = time - floor<seconds>(time);
  const auto whole =
      fraction >= milliseconds(500) ? floor<seconds>(time) + seconds(1) : floor<seconds>(time);
  const auto day = floor<days>(whole);
  const year_month_day date{day};
  const hh_mm_ss clock{whole - day};
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02ld:%02ld:%02ld UTC",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long>(clock.hours().count()),
                static_cast<long>(clock.minutes().count()),
                static_cast<long>(clock.seconds().count()));
  return buffer;
}

}  // namespace qv::chain
