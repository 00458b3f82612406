// Date texts and IMAP INTERNALDATE.
#include <gtest/gtest.h>

#include <chrono>

#include "mime/mime.h"

namespace {

// The text is ISO 8601 in UTC with three millisecond digits and a trailing Z; whole seconds give
// ".000".
TEST(MimeDates, DateText) {
  using namespace std::chrono;
  EXPECT_EQ(mime::date_text_seconds(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(mime::date_text_seconds(1709630430), "2024-03-05T09:20:30.000Z");
  // 951782400123 ms is the leap day 2000-02-29 at midnight, with 123 ms kept.
  EXPECT_EQ(mime::date_text(system_clock::time_point(milliseconds(951782400123))),
            "2000-02-29T00:00:00.123Z");
  EXPECT_EQ(mime::date_text_seconds(-1), "1969-12-31T23:59:59.000Z");
  // Beyond the range of a nanosecond clock (year 2262).
  EXPECT_EQ(mime::date_text_seconds(253402300799), "9999-12-31T23:59:59.000Z");
  // 4+1+2+1+2+1+2+1+2+1+2+1+3+1 = 24 characters for any current time.
  EXPECT_EQ(mime::date_text(system_clock::now()).size(), 24u);
}

TEST(MimeDates, InternalDate) {
  const std::int64_t want = 1709630430;  // 2024-03-05T09:20:30Z
  // The zone offset is subtracted: 10:20:30 at +0100 is 09:20:30Z. A leading blank may stand for a
  // one-digit day.
  EXPECT_EQ(mime::internaldate(" 5-Mar-2024 10:20:30 +0100"), want);
  EXPECT_EQ(mime::internaldate("05-mar-2024 10:20:30 +0100  "), want);
  EXPECT_EQ(mime::internaldate("5-MARCH-2024 09:20:30 +0000"), want);
  // 23:20:30 at -1000 plus ten hours crosses midnight to the next day's 09:20:30Z.
  EXPECT_EQ(mime::internaldate("4-Mar-2024 23:20:30 -1000"), want);
  EXPECT_EQ(mime::internaldate("29-Feb-2024 00:00:00 +0000"), 1709164800);
  // Rejected: a non-ASCII month, 30 February, a two-digit year, no zone, hour 25, trailing text,
  // and the RFC 5322 form with a weekday.
  for (const char* bad : {"", "5-Mär-2024 10:20:30 +0100", "30-Feb-2024 00:00:00 +0000",
                          "5-Mar-24 10:20:30 +0100", "5-Mar-2024 10:20:30", "5-Mar-2024 25:20:30 +0100",
                          "5-Mar-2024 10:20:30 +0100 x", "Tue, 5 Mar 2024 10:20:30 +0100"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(mime::internaldate(bad), std::nullopt);
  }
}

}  // namespace
