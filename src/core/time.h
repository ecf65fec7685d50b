#pragma once
// Wall-clock time: RFC 3339 text, the local "year/month/day hour:minute:second"
// prefix of start-up messages, and dates in the fixed UTC+8 zone.

#include <chrono>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vel::core {

using Time = std::chrono::system_clock::time_point;

// RFC 3339 in UTC with fractional seconds when present: 2026-12-16T08:22:22.5Z.
std::string formatRFC3339(Time t);
// The same time as a clock `offset` east of UTC reads it (whole minutes, less than a
// day): 2026-12-16T16:22:22.5+08:00; a zero offset writes Z.
std::string formatRFC3339(Time t, std::chrono::seconds offset);
// Any RFC 3339 time (fraction and zone offset optional per the standard's forms). The
// clock spans the years 1677 to 2262; a time beyond either end reads as that end.
Result<Time> parseRFC3339(std::string_view text);
// "2026/12/16 09:22:22" in the local time zone.
std::string localStamp(Time t);
// "2026-12-16" in UTC+8.
std::string beijingDate(Time t);

}  // namespace vel::core

namespace vel {
using core::Time;
}
