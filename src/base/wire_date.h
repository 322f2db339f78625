#pragma once

// The date formats that arrive from servers, read once for every caller: RFC 3339 date-times and
// full dates, and HTTP dates.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace glossweave {

// A moment read from the wire: whole seconds since 1970-01-01T00:00:00Z and the nanoseconds after
// them. Wide enough for every four-digit year, unlike the system clock, whose 64-bit count of
// nanoseconds only spans 1677-09-21 to 2262-04-11. Each reader decides what a moment outside that
// span means for its field: no date at all (systemTime) or the clock's first or last moment
// (clampedSystemTime); an out-of-range date is never wrapped round to some other date.
struct WireDate {
  std::int64_t seconds = 0;
  std::int32_t nanoseconds = 0;  // 0 to 999,999,999

  // An RFC 3339 date-time, the whole text: "2025-03-01T10:20:30Z", optionally with a fraction of a
  // second (".123"; digits past the ninth are dropped) and with "Z" or a "+HH:MM" / "-HH:MM" offset.
  // As the RFC allows, "t" and "z" may be lower case and the second may be 60 (a leap second, read
  // as the first second of the next minute). Nothing for any other text or a day that does not exist.
  static std::optional<WireDate> internetDateTime(std::string_view text);

  // An RFC 3339 full-date, the whole text "2025-03-01": midnight UTC of a day that exists.
  static std::optional<WireDate> fullDate(std::string_view text);

  // An HTTP date in its standard form (IMF-fixdate), the whole text: "Wed, 21 Oct 2015 07:28:00 GMT".
  // Day and month names are case-sensitive; the day name is not checked against the date; a second
  // of 60 is read as above.
  static std::optional<WireDate> httpDate(std::string_view text);

  // The same moment on the system clock; nothing when the clock cannot hold it.
  std::optional<std::chrono::system_clock::time_point> systemTime() const;
  // The same moment, or the clock's first or last moment for one before or after what it holds.
  std::chrono::system_clock::time_point clampedSystemTime() const;

  friend bool operator==(const WireDate&, const WireDate&) = default;
};

// Seconds since 1970-01-01T00:00:00Z (fractions allowed) on the system clock; nothing when the number
// is not finite or the clock cannot hold the moment.
std::optional<std::chrono::system_clock::time_point> systemTimeFromSeconds(double secondsSince1970);

}  // namespace glossweave
