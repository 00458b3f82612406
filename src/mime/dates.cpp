// Date texts and IMAP INTERNALDATE.
#include <array>
#include <cstdio>
#include <string>

#include "mime/mime.h"
#include "records/text.h"

namespace mime {

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is shifted so that it starts in March and the leap day falls at its end. Traced for
  // 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080; 4 × 146097 + 135080 − 719468
  // = 0.
  y -= m <= 2;
  // Subtracting 399 first makes the division round down for negative years, so years before 0 land
  // in the right 400-year era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of days_from_civil. Adding 719468 counts days from 0000-03-01, so z = 0 comes back as
// 1970-01-01.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March (0) to February (11); this is why m is mapped back and the year is
  // raised for January and February.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// m must be 1 to 12, because it indexes kDays directly.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

namespace {

// Seconds since the epoch (any 64-bit value; no conversion to a clock type that could overflow) as
// YYYY-MM-DDTHH:MM:SS.mmmZ.
std::string format_date(std::int64_t secs, std::int64_t millis) {
  // The division truncates toward zero, so a negative remainder is moved into the previous day.
  // For secs = −1: days −1, rem 86399, giving 1969-12-31T23:59:59.000Z.
  std::int64_t days = secs / 86400, rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", static_cast<long long>(y),
                m, d, static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                static_cast<long long>(rem % 60), static_cast<long long>(millis));
  return buf;
}

}  // namespace

std::string date_text_seconds(std::int64_t unix_seconds) {
  return format_date(unix_seconds, 0);
}

std::string date_text(std::chrono::system_clock::time_point t) {
  // Flooring (not truncating) to milliseconds keeps instants before the epoch on the earlier
  // millisecond. The split below then borrows a second: ms = −1 gives secs −1 and millis 999.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ms / 1000, millis = ms % 1000;
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  return format_date(secs, millis);
}

// Parses "D-Mon-YYYY HH:MM:SS ±HHMM" into seconds since the epoch in UTC. The month may be a
// three-letter or full English name in any case, the blanks may be one or more, and any other
// deviation or trailing text gives none.
std::optional<std::int64_t> internaldate(std::string_view text) {
  const std::string t(text::trim(text));
  std::size_t i = 0;
  auto digits = [&](std::size_t min, std::size_t max) -> std::optional<std::int64_t> {
    std::size_t start = i;
    std::int64_t v = 0;
    while (i < t.size() && i - start < max && t[i] >= '0' && t[i] <= '9') v = v * 10 + (t[i++] - '0');
    if (i - start < min) return std::nullopt;
    return v;
  };
  auto lit = [&](char c) {
    if (i < t.size() && t[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  auto blanks = [&] {
    std::size_t start = i;
    while (i < t.size() && text::ascii_space(t[i])) ++i;
    return i > start;
  };
  const auto day = digits(1, 2);
  if (!day || !lit('-')) return std::nullopt;
  static constexpr std::array<const char*, 12> kMonths = {"january",   "february", "march",    "april",
                                                          "may",       "june",     "july",     "august",
                                                          "september", "october",  "november", "december"};
  std::string word;
  while (i < t.size() && ((t[i] >= 'a' && t[i] <= 'z') || (t[i] >= 'A' && t[i] <= 'Z')))
    word += text::ascii_lower(t[i++]);
  unsigned month = 0;
  for (unsigned k = 0; k < 12; ++k) {
    const std::string_view full = kMonths[k];
    // Only the full name or its first three letters match, so "Sept" gives month 0 and the whole
    // text is refused.
    if (word == full || word == full.substr(0, 3)) month = k + 1;
  }
  if (month == 0 || !lit('-')) return std::nullopt;
  const auto year = digits(4, 4);
  if (!year || !blanks()) return std::nullopt;
  const auto hh = digits(1, 2);
  if (!hh || !lit(':')) return std::nullopt;
  const auto mm = digits(1, 2);
  if (!mm || !lit(':')) return std::nullopt;
  const auto ss = digits(1, 2);
  if (!ss || !blanks()) return std::nullopt;
  int sign = 0;
  if (lit('+'))
    sign = 1;
  else if (lit('-'))
    sign = -1;
  else
    return std::nullopt;
  const auto zh = digits(2, 2);
  if (!zh) return std::nullopt;
  // The colon inside the zone is optional: "+05:30" and "+0530" read alike.
  lit(':');
  const auto zm = digits(2, 2);
  if (!zm || i != t.size()) return std::nullopt;
  // A second of 60 is allowed for a leap second. The day is checked against the real month length,
  // so 29-Feb-2023 is refused and 29-Feb-2024 accepted.
  if (*day < 1 || *day > days_in_month(*year, month) || *hh > 23 || *mm > 59 || *ss > 60 || *zh > 23 ||
      *zm > 59)
    return std::nullopt;
  const std::int64_t local =
      days_from_civil(*year, month, static_cast<unsigned>(*day)) * 86400 + *hh * 3600 + *mm * 60 + *ss;
  // A zone east of UTC is ahead, so its offset is subtracted: "17-Jul-1996 02:44:25 -0700" adds
  // 25200 s to the local seconds.
  return local - sign * (*zh * 3600 + *zm * 60);
}

}  // namespace mime
