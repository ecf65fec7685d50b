// RFC 3339 times, as stored records and site answers carry them. A time that reads
// is written back in the program's own form, which must read as the same instant.

#include "check.h"
#include "core/time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = vel::fuzz::text(data, size);
  auto t = vel::core::parseRFC3339(in);
  if (!t) return 0;
  std::string written = vel::core::formatRFC3339(*t);
  auto again = vel::core::parseRFC3339(written);
  FUZZ_CHECK(again.has_value(), written);
  FUZZ_CHECK(*again == *t, written);
  FUZZ_CHECK(vel::core::formatRFC3339(*again) == written, written);
  // The same instant written for a clock eight hours east reads back too.
  std::string east = vel::core::formatRFC3339(*t, std::chrono::hours(8));
  auto fromEast = vel::core::parseRFC3339(east);
  FUZZ_CHECK(fromEast.has_value() && *fromEast == *t, east);
  return 0;
}
