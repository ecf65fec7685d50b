/*
 * Turns instants into local calendar dates. findZone checks the name, then reads and parses the
 * zone file into two parallel lists, the transition times and the offset that starts at each, and
 * keeps the zone in a map shared by the whole process. offsetAt searches those lists, and date
 * adds the offset before cutting to a day. Zones are handed out as shared const objects, so
 * callers read them without the lock.
 */
#include "standins/site/zone.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

#include "core/files.h"
#include "core/text.h"

namespace vel::standins::site {

namespace {

// Big-endian; the caller must have checked that four bytes exist at `at`. The uint8_t casts stop a
// byte such as 0xFF from sign-extending over the others.
uint32_t be32(std::string_view s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

int64_t be64(std::string_view s, size_t at) {
  return int64_t((uint64_t(be32(s, at)) << 32) | be32(s, at + 4));
}

bool zoneNameShape(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!letter(name[0])) return false;
  for (char c : name) {
    bool digit = c >= '0' && c <= '9';
    if (!letter(c) && !digit && c != '_' && c != '+' && c != '/' && c != '-') return false;
  }
  // The name becomes a path under the zone folder: no climbing out of it.
  return name.find("..") == std::string_view::npos && name.find("//") == std::string_view::npos;
}

}  // namespace

std::shared_ptr<const Zone> Zone::fixed(int32_t offset) {
  auto z = std::make_shared<Zone>();
  z->initial_ = offset;
  return z;
}

Result<std::shared_ptr<const Zone>> Zone::parse(std::string_view tzif) {
  constexpr size_t header = 44;
  if (tzif.size() < header || tzif.substr(0, 4) != "TZif") return fail(err("not a zone file"));
  auto counts = [&](size_t at, uint32_t c[6]) {
    for (int i = 0; i < 6; ++i) c[i] = be32(tzif, at + 20 + 4 * size_t(i));
  };
  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  uint32_t c[6];
  counts(0, c);
  size_t at = header;
  int timeSize = 4;
  if (tzif[4] >= '2') {
    // Skip the 32-bit block; the 64-bit one after it covers every date.
    at += size_t(c[3]) * 5 + size_t(c[4]) * 6 + c[5] + size_t(c[2]) * 8 + c[1] + c[0];
    if (tzif.size() < at + header || tzif.substr(at, 4) != "TZif") {
      return fail(err("zone file truncated"));
    }
    counts(at, c);
    at += header;
    timeSize = 8;
  }
  const size_t timecnt = c[3], typecnt = c[4];
  // Each transition takes a time and a one-byte type index, each type six bytes. With 2
  // transitions and 3 types in the 64-bit block: 16 + 2 + 18 = 36 bytes. Checking this once covers
  // all the reads below.
  const size_t need = timecnt * size_t(timeSize) + timecnt + typecnt * 6;
  if (typecnt == 0 || tzif.size() < at + need) return fail(err("zone file truncated"));

  auto z = std::make_shared<Zone>();
  std::vector<int32_t> typeOffsets(typecnt);
  const size_t typesAt = at + timecnt * size_t(timeSize) + timecnt;
  for (size_t i = 0; i < typecnt; ++i) typeOffsets[i] = int32_t(be32(tzif, typesAt + i * 6));
  z->initial_ = typeOffsets[0];
  for (size_t i = 0; i < timecnt; ++i) {
    // 32-bit times go through int32_t first so that those before 1970 stay negative.
    int64_t t = timeSize == 8 ? be64(tzif, at + i * 8) : int64_t(int32_t(be32(tzif, at + i * 4)));
    size_t type = uint8_t(tzif[at + timecnt * size_t(timeSize) + i]);
    if (type >= typecnt) return fail(err("zone file corrupt"));
    z->transitions_.push_back(t);
    z->offsets_.push_back(typeOffsets[type]);
  }
  return std::shared_ptr<const Zone>(std::move(z));
}

int32_t Zone::offsetAt(Time t) const {
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Finds the first transition after secs; the one before it is in force. With transitions at 100
  // and 200, 99 gives initial_ and 100 gives offsets_[0].
  auto it = std::upper_bound(transitions_.begin(), transitions_.end(), secs);
  if (it == transitions_.begin()) return initial_;
  return offsets_[size_t(it - transitions_.begin() - 1)];
}

std::string Zone::date(Time t) const {
  using namespace std::chrono;
  // The offset goes in before the cut to days: 17:00 UTC on the 30th at +28800 is 01:00 on the
  // 31st.
  auto local = floor<days>(floor<seconds>(t) + seconds(offsetAt(t)));
  year_month_day ymd{local};
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()));
  return out;
}

Result<std::shared_ptr<const Zone>> findZone(std::string_view name) {
  if (!zoneNameShape(name)) return fail(err("malformed time zone"));
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const Zone>> known;  // guarded by mu
  // Held through the file read, so callers asking for the same new zone don't read it twice.
  std::lock_guard lock(mu);
  if (auto it = known.find(std::string(name)); it != known.end()) return it->second;
  auto bytes = core::readFileLimited("/usr/share/zoneinfo/" + std::string(name), 1 << 20);
  std::shared_ptr<const Zone> zone;
  if (bytes) {
    // A file that is there but does not parse is an error; the fallbacks below serve only when it
    // can't be read.
    zone = TRY(Zone::parse(*bytes));
  } else if (name == "UTC" || name == "Etc/UTC") {
    zone = Zone::fixed(0);
  } else if (name == "Asia/Shanghai") {
    zone = Zone::fixed(8 * 3600);  // the site's own zone works without zone files
  } else {
    return fail(err("unknown time zone"));
  }
  known[std::string(name)] = zone;
  return zone;
}

bool validDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  const auto y = core::parseInt64(text.substr(0, 4));
  const auto m = core::parseInt64(text.substr(5, 2));
  const auto d = core::parseInt64(text.substr(8, 2));
  if (!y || !m || !d) return false;
  for (char c : text) {
    if (c != '-' && (c < '0' || c > '9')) return false;
  }
  using namespace std::chrono;
  // ok() checks the calendar, leap years included: 2024-02-29 passes, 2026-02-29 does not.
  return year_month_day{year(int(*y)), month(unsigned(*m)), day(unsigned(*d))}.ok();
}

}  // namespace vel::standins::site
