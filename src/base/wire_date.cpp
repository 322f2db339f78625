/*
 * Reads fixed-layout date texts into whole seconds and nanoseconds, and converts such moments to
 * the system clock. Each reader checks lengths and separators, takes digits from fixed positions,
 * and hands the fields to one shared calendar function that decides whether the day and time
 * exist. Range is a separate matter: a moment can parse and still not fit the clock, which shows
 * only on conversion. Failures come back as an empty optional.
 */
#include "base/wire_date.h"

#include <cmath>
#include <limits>
#include <type_traits>

#include "base/ascii.h"

namespace glossweave {
namespace {

using SystemTime = std::chrono::system_clock::time_point;
// The conversions build time points straight from nanosecond counts and compare against 64-bit
// limits; a clock with another tick would make both wrong.
static_assert(std::is_same_v<SystemTime::duration, std::chrono::nanoseconds>,
              "the range checks below count the system clock in nanoseconds");

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

// Seconds since 1970 of a civil date and time in UTC; nothing for a day that does not exist. The
// second may be 60: POSIX time has no leap seconds, so it is the first second of the next minute.
std::optional<std::int64_t> secondsSince1970(int year, int month, int day, int hour, int minute, int second) {
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // Only upper limits are tested for the time, as the callers pass digits without a sign. The date
  // has to be checked before sys_days, which would turn 30 February into a day in March.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  // 1970-01-02 00:01:00 gives 1 * 86,400 + 60 = 86,460. With second 60, 23:59:60 adds up to
  // 86,400, midnight of the next day.
  return days * 86'400 + hour * 3'600 + minute * 60 + second;
}

// "YYYY-MM-DD" at the start of `text`.
struct CalendarDay {
  int year;
  int month;
  int day;
};

std::optional<CalendarDay> fullDateAtStart(std::string_view text) {
  auto year = ascii::fixedDigits(text, 0, 4);
  auto month = ascii::fixedDigits(text, 5, 2);
  auto day = ascii::fixedDigits(text, 8, 2);
  // The digits are tested first, so the dashes are looked at only once the day's digits at 8 and 9
  // were found.
  if (!year || !month || !day || text[4] != '-' || text[7] != '-') return std::nullopt;
  return CalendarDay{*year, *month, *day};
}

int monthFromName(std::string_view name) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i) {
    if (name == kMonths[i]) return i + 1;
  }
  // Zero marks an unknown name, since real months start at 1.
  return 0;
}

bool isDayName(std::string_view name) {
  for (std::string_view day : {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"}) {
    if (name == day) return true;
  }
  return false;
}

}  // namespace

std::optional<WireDate> WireDate::internetDateTime(std::string_view text) {
  // date-time = full-date ("T" / "t") HH ":" MM ":" SS ["." 1*DIGIT] ("Z" / "z" / ("+" / "-") HH ":" MM)
  auto date = fullDateAtStart(text);
  // Twenty characters are the 19 up to the seconds plus at least one for the zone, so reading
  // text[19] below stays in bounds.
  if (!date || text.size() < 20 || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  auto hour = ascii::fixedDigits(text, 11, 2);
  auto minute = ascii::fixedDigits(text, 14, 2);
  auto second = ascii::fixedDigits(text, 17, 2);
  if (!hour || !minute || !second) return std::nullopt;

  std::size_t position = 19;
  std::int32_t nanoseconds = 0;
  if (text[position] == '.') {
    const std::size_t start = ++position;
    // The value of the next digit in nanoseconds: ".5" adds 5 * 100,000,000. After nine digits it
    // reaches 0, so further digits are still checked but add nothing.
    std::int32_t scale = 100'000'000;
    while (position < text.size() && ascii::isDigit(text[position])) {
      nanoseconds += (text[position] - '0') * scale;
      scale /= 10;
      ++position;
    }
    // A dot needs at least one digit after it.
    if (position == start) return std::nullopt;
  }

  // Everything left must be the zone, so trailing text makes the whole date invalid.
  const std::string_view zone = text.substr(std::min(position, text.size()));
  int offsetSeconds = 0;
  if (zone == "Z" || zone == "z") {
    // UTC.
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    auto offsetHours = ascii::fixedDigits(zone, 1, 2);
    auto offsetMinutes = ascii::fixedDigits(zone, 4, 2);
    if (!offsetHours || !offsetMinutes || *offsetHours > 23 || *offsetMinutes > 59) return std::nullopt;
    offsetSeconds = (*offsetHours * 3'600 + *offsetMinutes * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }

  // The date is checked as written, before the offset moves it, perhaps to another day.
  auto local = secondsSince1970(date->year, date->month, date->day, *hour, *minute, *second);
  if (!local) return std::nullopt;
  // An offset says how far local time is ahead of UTC, hence the subtraction: 10:20:30+02:00 is
  // 08:20:30 UTC.
  return WireDate{*local - offsetSeconds, nanoseconds};
}

std::optional<WireDate> WireDate::fullDate(std::string_view text) {
  auto date = fullDateAtStart(text);
  if (!date || text.size() != 10) return std::nullopt;
  auto seconds = secondsSince1970(date->year, date->month, date->day, 0, 0, 0);
  if (!seconds) return std::nullopt;
  return WireDate{*seconds, 0};
}

std::optional<WireDate> WireDate::httpDate(std::string_view text) {
  // IMF-fixdate = day-name "," SP DD SP month-name SP YYYY SP HH ":" MM ":" SS SP "GMT"
  if (text.size() != 29 || !isDayName(text.substr(0, 3)) || text.substr(3, 2) != ", " || text[7] != ' ' ||
      text[11] != ' ' || text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  auto day = ascii::fixedDigits(text, 5, 2);
  const int month = monthFromName(text.substr(8, 3));
  auto year = ascii::fixedDigits(text, 12, 4);
  auto hour = ascii::fixedDigits(text, 17, 2);
  auto minute = ascii::fixedDigits(text, 20, 2);
  auto second = ascii::fixedDigits(text, 23, 2);
  if (!day || month == 0 || !year || !hour || !minute || !second) return std::nullopt;
  auto seconds = secondsSince1970(*year, month, *day, *hour, *minute, *second);
  if (!seconds) return std::nullopt;
  return WireDate{*seconds, 0};
}

std::optional<SystemTime> WireDate::systemTime() const {
  __extension__ using Wide = __int128;
  // 64 bits would overflow: the end of year 9999 is about 2.5 * 10^11 seconds, or 2.5 * 10^20
  // nanoseconds, against a limit near 9.2 * 10^18. The nanoseconds count forward before 1970 too:
  // -1 second and 500,000,000 is half a second before it.
  const Wide total = static_cast<Wide>(seconds) * kNanosecondsPerSecond + nanoseconds;
  if (total < std::numeric_limits<std::int64_t>::min() || total > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return SystemTime(std::chrono::nanoseconds(static_cast<std::int64_t>(total)));
}

SystemTime WireDate::clampedSystemTime() const {
  if (auto time = systemTime()) return *time;
  // Only moments out of range get here, so the sign of the seconds tells which end was passed.
  return seconds < 0 ? SystemTime::min() : SystemTime::max();
}

std::optional<SystemTime> systemTimeFromSeconds(double secondsSince1970) {
  if (!std::isfinite(secondsSince1970)) return std::nullopt;
  const double nanoseconds = secondsSince1970 * static_cast<double>(kNanosecondsPerSecond);
  // 2^63 is exact as a double; every double below it and at or above -2^63 converts without overflow.
  constexpr double kLimit = 9'223'372'036'854'775'808.0;
  // Must come before the cast, which is undefined for values that do not fit. It also catches a
  // finite input whose product overflows to infinity, such as 1e300.
  if (!(nanoseconds >= -kLimit && nanoseconds < kLimit)) return std::nullopt;
  // The cast drops any part of a nanosecond, rounding towards zero.
  return SystemTime(std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds)));
}

}  // namespace glossweave
