/*
 * Parses a site address and rejects unwanted parts before looking at the scheme, so the limits on
 * path, query and user information bind https and local http alike.
 */
#include "platform/base.h"

#include "core/url.h"

namespace vel::platform {

bool ValidBase(std::string_view raw) {
  auto u = core::parseUrl(raw);
  if (!u || u->has_user || !u->raw_query.empty() || u->force_query || u->has_fragment ||
      !u->opaque.empty() || u->host.empty() || (!u->path.empty() && u->path != "/")) {
    return false;
  }
  if (u->scheme == "https") return true;
  std::string host = u->hostname();
  return u->scheme == "http" && (host == "127.0.0.1" || host == "localhost");
}

}  // namespace vel::platform
