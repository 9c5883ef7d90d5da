// The clock's text forms, the same on every platform: RFC 3339 and the form for file names.
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/platform.h"

namespace tarnwick::platform {

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
  // Shifts day 0 to 0000-03-01, so that a leap day falls at the end of the counted year.
  days += 719468;
  // Rounds down for negative days too, which keeps doe within 0..146096 and safe to hold unsigned.
  std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(days - era * 146097);
  // The last term keeps the final day of an era in year 399: doe 146096 would otherwise give
  // 146000 / 365 = 400.
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  year = static_cast<std::int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. For 2000-02-29, doy 365 gives mp 11, day 29 and month 2, and the
  // year 1999 then becomes 2000.
  unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
}

struct Broken {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
  std::int64_t nanos;
};

Broken break_down(std::int64_t unix_nanoseconds) {
  std::int64_t seconds = unix_nanoseconds / 1'000'000'000;
  std::int64_t nanos = unix_nanoseconds % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 borrow a second here and a day below:
  // -1'000'000 becomes 999'000'000 ns at second -1, then 23:59:59 on day -1.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  std::int64_t days = seconds / 86400;
  std::int64_t in_day = seconds % 86400;
  if (in_day < 0) {
    in_day += 86400;
    --days;
  }
  Broken b{};
  civil_from_days(days, b.year, b.month, b.day);
  b.hour = static_cast<unsigned>(in_day / 3600);
  b.minute = static_cast<unsigned>(in_day / 60 % 60);
  b.second = static_cast<unsigned>(in_day % 60);
  b.nanos = nanos;
  return b;
}

}  // namespace

std::string format_rfc3339(std::int64_t unix_nanoseconds) {
  Broken b = break_down(unix_nanoseconds);
  char text[64];
  // 64-bit nanoseconds span the years 1677 to 2262, so the text is 19 characters and is not cut
  // off.
  int length =
      std::snprintf(text, sizeof(text), "%04lld-%02u-%02uT%02u:%02u:%02u",
                    static_cast<long long>(b.year), b.month, b.day, b.hour, b.minute, b.second);
  std::string out(text, static_cast<std::size_t>(length));
  if (b.nanos != 0) {
    char fraction[32];
    // The coarsest unit is tested first, as whole milliseconds also divide by 1'000: 120'000'000
    // gives ".120", 1'000 gives ".000001".
    if (b.nanos % 1'000'000 == 0) {
      std::snprintf(fraction, sizeof(fraction), ".%03lld",
                    static_cast<long long>(b.nanos / 1'000'000));
    } else if (b.nanos % 1'000 == 0) {
      std::snprintf(fraction, sizeof(fraction), ".%06lld", static_cast<long long>(b.nanos / 1'000));
    } else {
      std::snprintf(fraction, sizeof(fraction), ".%09lld", static_cast<long long>(b.nanos));
    }
    out += fraction;
  }
  out += "+00:00";
  return out;
}

std::string utc_now_rfc3339() {
  return format_rfc3339(now_unix_nanoseconds());
}

std::string utc_now_for_file_name() {
  return format_for_file_name(now_unix_nanoseconds());
}

// Unlike the RFC 3339 form, the fraction has nine digits even when zero, so the fixed-width names
// sort by time.
std::string format_for_file_name(std::int64_t unix_nanoseconds) {
  Broken b = break_down(unix_nanoseconds);
  char text[64];
  int length = std::snprintf(text, sizeof(text), "%04lld%02u%02uT%02u%02u%02u.%09lldZ",
                             static_cast<long long>(b.year), b.month, b.day, b.hour, b.minute,
                             b.second, static_cast<long long>(b.nanos));
  return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace tarnwick::platform
