#include "core/time.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <ratio>

#include "core/text.h"

namespace vel::core {
namespace {

std::tm utcParts(std::time_t secs) {
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

bool leapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must be 1 to 12 because it indexes the table; parseRFC3339 tests the month before
// calling this.
int daysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leapYear(year) ? 29 : kDays[month - 1];
}

// The number written by the `n` digits at `pos`, or nullopt.
std::optional<int> digits(std::string_view s, size_t pos, size_t n) {
  // A text that is too short gives nullopt, so the parser can ask for zone digits without checking
  // the length first.
  if (pos + n > s.size()) return std::nullopt;
  int out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    out = out * 10 + (s[i] - '0');
  }
  return out;
}

}  // namespace

std::string formatRFC3339(Time t) {
  return formatRFC3339(t, std::chrono::seconds(0));
}

std::string formatRFC3339(Time t, std::chrono::seconds offset) {
  using namespace std::chrono;
  const auto east = duration_cast<minutes>(offset);
  // Whole seconds first, then the offset: near the ends of the clock's range the
  // offset added to the nanoseconds would not fit.
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  secs += static_cast<std::time_t>(duration_cast<seconds>(east).count());
  std::tm tm = utcParts(secs);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (frac) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09ld", frac);
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  if (east.count() == 0) {
    out += 'Z';
  } else {
    const int m = static_cast<int>(std::abs(east.count()));
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", east.count() < 0 ? '-' : '+', m / 60, m % 60);
    out += buf;
  }
  return out;
}

Result<Time> parseRFC3339(std::string_view s) {
  auto bad = [&] { return fail(errorf("parsing time %q as RFC 3339", s)); };
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':') {
    return bad();
  }
  const auto year = digits(s, 0, 4), mon = digits(s, 5, 2), day = digits(s, 8, 2);
  const auto hour = digits(s, 11, 2), min = digits(s, 14, 2), sec = digits(s, 17, 2);
  if (!year || !mon || !day || !hour || !min || !sec) return bad();
  // Each field within its own range: the 31st of February is no date, and timegm()
  // would quietly move it into March.
  if (*mon < 1 || *mon > 12 || *day < 1 || *day > daysIn(*year, *mon) || *hour > 23 || *min > 59 ||
      *sec > 60) {
    return bad();
  }
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (scale > 0) {
        nanos += (s[i] - '0') * scale;
        scale /= 10;
      }
      ++i;
    }
    if (i == start) return bad();
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const auto oh = digits(s, i + 1, 2), om = digits(s, i + 4, 2);
    if (!oh || !om || s[i + 3] != ':' || *oh > 23 || *om > 59) return bad();
    offset = (*oh * 60 + *om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *mon - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *min;
  tm.tm_sec = *sec;
  // The clock counts nanoseconds in 64 bits (years 1677 to 2262); a time beyond
  // either end reads as that end ("9999-12-31" meaning "never" stays far away).
  using Ticks = Time::duration;
  static_assert(std::ratio_equal_v<Ticks::period, std::nano>);
  const __int128 total =
      static_cast<__int128>(timegm(&tm) - offset) * 1000000000 + static_cast<__int128>(nanos);
  if (total > std::numeric_limits<Ticks::rep>::max()) return Time::max();
  if (total < std::numeric_limits<Ticks::rep>::min()) return Time::min();
  return Time(Ticks(static_cast<Ticks::rep>(total)));
}

std::string localStamp(Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string beijingDate(Time t) {
  // Adding eight hours before the UTC split moves the date at 16:00 UTC.
  std::time_t secs = std::chrono::system_clock::to_time_t(t) + 8 * 3600;
  std::tm tm = utcParts(secs);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

}  // namespace vel::core
