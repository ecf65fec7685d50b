// URLs and queries: origins of the page's requests, the site's base, payment and
// download addresses, the bridge's query strings.

#include "check.h"
#include "core/url.h"

namespace {

using vel::core::Url;

bool schemeForm(std::string_view s) {
  if (s.empty()) return true;
  if (!(s[0] >= 'a' && s[0] <= 'z')) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// A host as written: no byte below 0x21, and none of the delimiters that end an
// authority or start user information.
bool hostForm(std::string_view h) {
  for (unsigned char c : h) {
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\')
      return false;
  }
  return true;
}

std::string describe(const Url& u) {
  return "scheme=" + u.scheme + " host=" + u.host + " path=" + u.path + " query=" + u.raw_query +
         " user=" + u.user + " opaque=" + u.opaque;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = vel::fuzz::text(data, size);

  if (auto u = vel::core::parseUrl(in)) {
    FUZZ_CHECK(schemeForm(u->scheme), describe(*u));
    FUZZ_CHECK(hostForm(u->host), describe(*u));
    FUZZ_CHECK(u->host.empty() || u->opaque.empty(), describe(*u));
    FUZZ_CHECK(!u->has_user || in.find('@') != std::string_view::npos, describe(*u));
    std::string hostname = u->hostname();
    FUZZ_CHECK(hostname.find('[') == std::string::npos || u->host.front() == '[', describe(*u));
    // Written back out, it reads as the same URL.
    if (u->path != "*") {
      std::string written = u->toString();
      auto again = vel::core::parseUrl(written);
      FUZZ_CHECK(again.has_value(), written);
      FUZZ_CHECK(again->scheme == u->scheme && again->host == u->host && again->path == u->path &&
                     again->raw_query == u->raw_query && again->opaque == u->opaque &&
                     again->has_user == u->has_user && again->user == u->user &&
                     again->fragment == u->fragment,
                 written + " | " + describe(*u) + " | " + describe(*again));
    }
  }

  // A query encodes to a form that reads back to the same values.
  vel::core::QueryValues q = vel::core::parseQuery(in);
  std::string encoded = vel::core::encodeQuery(q);
  FUZZ_CHECK(vel::core::parseQuery(encoded) == q, encoded);

  // Escaping is undone exactly.
  auto unescaped = vel::core::queryUnescape(vel::core::queryEscape(in));
  FUZZ_CHECK(unescaped.has_value() && *unescaped == in, vel::core::queryEscape(in));

  // Host and port split apart join again around the last colon.
  if (auto hp = vel::core::splitHostPort(in)) {
    FUZZ_CHECK(hp->port.find(':') == std::string::npos, hp->port);
    FUZZ_CHECK(in.ends_with(":" + hp->port), hp->port);
  }
  return 0;
}
