#include "base/wire_date.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>

namespace glossweave {
namespace {

using SystemTime = std::chrono::system_clock::time_point;

// The moment of a UTC civil date and time, computed independently of the readers.
WireDate utc(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, int second = 0,
             std::int32_t nanoseconds = 0) {
  const auto days = std::chrono::sys_days(std::chrono::year(year) / month / day).time_since_epoch().count();
  return WireDate{std::int64_t{days} * 86'400 + hour * 3'600 + minute * 60 + second, nanoseconds};
}

enum class Format { internetDateTime, fullDate, httpDate };

std::optional<WireDate> read(Format format, std::string_view text) {
  switch (format) {
    case Format::internetDateTime:
      return WireDate::internetDateTime(text);
    case Format::fullDate:
      return WireDate::fullDate(text);
    case Format::httpDate:
      return WireDate::httpDate(text);
  }
  return std::nullopt;
}

TEST(WireDateTest, ReadsEachFormatExactlyAsItsStandardWritesIt) {
  using enum Format;
  struct Case {
    Format format;
    const char* text;
    std::optional<WireDate> expected;
  };
  const Case cases[] = {
      // RFC 3339 date-time.
      {internetDateTime, "2025-03-01T10:20:30Z", utc(2025, 3, 1, 10, 20, 30)},
      {internetDateTime, "2025-03-01T10:20:30.123Z", utc(2025, 3, 1, 10, 20, 30, 123'000'000)},
      {internetDateTime, "2025-03-01T10:20:30.5Z", utc(2025, 3, 1, 10, 20, 30, 500'000'000)},
      {internetDateTime, "2025-03-01T10:20:30.1234567891Z", utc(2025, 3, 1, 10, 20, 30, 123'456'789)},
      {internetDateTime, "2025-03-01T12:20:30+02:00", utc(2025, 3, 1, 10, 20, 30)},
      {internetDateTime, "2025-03-01T00:20:30-10:30", utc(2025, 3, 1, 10, 50, 30)},
      {internetDateTime, "2025-03-01T10:20:30-00:00", utc(2025, 3, 1, 10, 20, 30)},
      {internetDateTime, "2025-03-01t10:20:30z", utc(2025, 3, 1, 10, 20, 30)},
      {internetDateTime, "2016-12-31T23:59:60Z", utc(2017, 1, 1)},
      {internetDateTime, "2024-02-29T00:00:00Z", utc(2024, 2, 29)},
      {internetDateTime, "0000-01-01T00:00:00Z", utc(0, 1, 1)},
      {internetDateTime, "9999-12-31T23:59:59.999999999Z", utc(9999, 12, 31, 23, 59, 59, 999'999'999)},
      {internetDateTime, "2025-02-29T00:00:00Z", std::nullopt},
      {internetDateTime, "2025-04-31T00:00:00Z", std::nullopt},
      {internetDateTime, "2025-13-01T00:00:00Z", std::nullopt},
      {internetDateTime, "2025-00-01T00:00:00Z", std::nullopt},
      {internetDateTime, "2025-03-01T24:00:00Z", std::nullopt},
      {internetDateTime, "2025-03-01T23:60:00Z", std::nullopt},
      {internetDateTime, "2025-03-01T23:59:61Z", std::nullopt},
      {internetDateTime, "2025-03-01T10:20:30", std::nullopt},
      {internetDateTime, "2025-03-01 10:20:30Z", std::nullopt},
      {internetDateTime, "2025-03-01T10:20:30.Z", std::nullopt},
      {internetDateTime, "2025-03-01T10:20:30Z ", std::nullopt},
      {internetDateTime, "2025-03-01T10:20:30+0200", std::nullopt},
      {internetDateTime, "2025-03-01T10:20:30+24:00", std::nullopt},
      {internetDateTime, "2025-03-01T10:20:30+02:60", std::nullopt},
      {internetDateTime, "2025-03-01T10:20Z", std::nullopt},
      {internetDateTime, "2025-3-01T10:20:30Z", std::nullopt},
      {internetDateTime, "+2025-03-01T10:20:30Z", std::nullopt},
      {internetDateTime, "2025-03-01", std::nullopt},
      {internetDateTime, "", std::nullopt},
      // RFC 3339 full-date.
      {fullDate, "2025-03-01", utc(2025, 3, 1)},
      {fullDate, "2024-02-29", utc(2024, 2, 29)},
      {fullDate, "2025-02-29", std::nullopt},
      {fullDate, "2025-02-30", std::nullopt},
      {fullDate, "2025-3-1", std::nullopt},
      {fullDate, "2025-03-1 ", std::nullopt},
      {fullDate, "2025/03/01", std::nullopt},
      {fullDate, "2025-03-01T00:00:00Z", std::nullopt},
      // HTTP date (IMF-fixdate).
      {httpDate, "Wed, 21 Oct 2015 07:28:00 GMT", utc(2015, 10, 21, 7, 28, 0)},
      {httpDate, "Sun, 06 Nov 1994 08:49:37 GMT", utc(1994, 11, 6, 8, 49, 37)},
      {httpDate, "Sat, 31 Dec 2016 23:59:60 GMT", utc(2017, 1, 1)},
      {httpDate, "Mon, 21 Oct 2015 07:28:00 GMT", utc(2015, 10, 21, 7, 28, 0)},  // day name not checked
      {httpDate, "Wed, 21 Oct 2015 07:28:00 UTC", std::nullopt},
      {httpDate, "Wed, 21 Oct 2015 07:28:00 +0000", std::nullopt},
      {httpDate, "wed, 21 oct 2015 07:28:00 GMT", std::nullopt},
      {httpDate, "Wed, 21 Oct 2015 07:28:00 gmt", std::nullopt},
      {httpDate, "Wed, 1 Oct 2015 07:28:00 GMT", std::nullopt},
      {httpDate, "Wed, 31 Sep 2015 07:28:00 GMT", std::nullopt},
      {httpDate, "Wed, 21 Oct 2015 24:00:00 GMT", std::nullopt},
      {httpDate, "Wed, 21 Oct 2015 07:28:00 GMT ", std::nullopt},
      {httpDate, "Wednesday, 21-Oct-15 07:28:00 GMT", std::nullopt},
      {httpDate, "Wed Oct 21 07:28:00 2015", std::nullopt},
      {httpDate, "Xyz, 21 Oct 2015 07:28:00 GMT", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read(c.format, c.text), c.expected) << c.text;
  }
}

// The system clock counts nanoseconds in 64 bits: 1677-09-21T00:12:43.145224192Z to
// 2262-04-11T23:47:16.854775807Z. Beyond that a reader gets no time, or the end it lies past.
TEST(WireDateTest, MomentsBeyondTheClockAreRefusedOrClampedNeverWrapped) {
  const WireDate last = utc(2262, 4, 11, 23, 47, 16, 854'775'807);
  const WireDate first = utc(1677, 9, 21, 0, 12, 43, 145'224'192);
  EXPECT_EQ(last.systemTime(), SystemTime::max());
  EXPECT_EQ(first.systemTime(), SystemTime::min());

  struct Case {
    WireDate date;
    SystemTime clamped;
  };
  const Case outside[] = {
      {utc(2262, 4, 11, 23, 47, 16, 854'775'808), SystemTime::max()},
      {utc(2262, 4, 12), SystemTime::max()},
      {utc(9999, 12, 31, 23, 59, 59, 999'999'999), SystemTime::max()},
      {utc(1677, 9, 21, 0, 12, 43, 145'224'191), SystemTime::min()},
      {utc(1000, 1, 1), SystemTime::min()},
      {utc(0, 1, 1), SystemTime::min()},
  };
  for (const Case& c : outside) {
    EXPECT_FALSE(c.date.systemTime()) << c.date.seconds;
    EXPECT_EQ(c.date.clampedSystemTime(), c.clamped) << c.date.seconds;
  }

  const WireDate inside = utc(2025, 3, 1, 10, 20, 30, 123'000'000);
  EXPECT_EQ(inside.systemTime(),
            SystemTime(std::chrono::seconds(inside.seconds)) + std::chrono::milliseconds(123));
  EXPECT_EQ(inside.clampedSystemTime(), *inside.systemTime());
}

TEST(WireDateTest, SecondsSince1970ReachTheClockOnlyWhenItHoldsThem) {
  EXPECT_EQ(systemTimeFromSeconds(0), SystemTime());
  EXPECT_EQ(systemTimeFromSeconds(1.5), SystemTime(std::chrono::milliseconds(1'500)));
  EXPECT_EQ(systemTimeFromSeconds(-86'400), SystemTime(std::chrono::hours(-24)));
  EXPECT_TRUE(systemTimeFromSeconds(9.2e9));
  EXPECT_TRUE(systemTimeFromSeconds(-9.2e9));
  const double infinity = std::numeric_limits<double>::infinity();
  for (double outside :
       {9.3e9, -9.3e9, 1e300, -1e300, infinity, -infinity, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_FALSE(systemTimeFromSeconds(outside)) << outside;
  }
}

}  // namespace
}  // namespace glossweave
