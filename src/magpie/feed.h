#pragma once
// Magpie's release feed: `<site>/api/latest` names the newest version and, per
// system and processor, one asset with its official download address, size and
// SHA-256. Only an asset that comes from Magpie's own release downloads and carries
// a well-formed checksum is ever downloaded.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/http.h"
#include "core/record.h"
#include "core/result.h"
#include "download/fetch.h"
#include "magpie/locate.h"

namespace vel::magpie {

// Magpie's public web address (its home page; the feed lives under it) and the prefix
// every official release download begins with. Build settings.
std::string publicSite();
std::string releasePrefix();

struct Asset {
  std::string url;
  int64_t size = 0;
  std::string sha256;
  static constexpr auto fields() {
    return std::tuple{field("url", &Asset::url), field("size", &Asset::size),
                      field("sha256", &Asset::sha256)};
  }
};

struct Feed {
  std::string version;
  // The entries that read as assets; one odd entry (another system's, say) leaves
  // only itself out.
  std::map<std::string, Asset> assets;
};

// Decodes the feed's text; anything but an object with a version and an asset table
// is refused.
Result<Feed> parseFeed(std::string_view text);

// GETs and parses `<site>/api/latest` (20 seconds, at most 1 MiB).
Result<Feed> fetchFeed(const Context& ctx, core::HttpClient& client, const std::string& site);

// The asset's name for a system and processor ("amd64", "arm64"); on Linux the window
// build needs WebKitGTK 4.1, without it the command-line build is the one.
std::string assetName(Os goos, std::string_view arch, bool webkit);

// The asset called `name` as a verified download, or nullopt when the feed has none,
// its address is not an official download under `prefix`, or its checksum is not 64
// lower-case hex digits.
std::optional<download::File> usableAsset(const Feed& feed, const std::string& name,
                                          std::string_view prefix);

// Whether `url` is an official download: `prefix` followed by a plain path of its own
// (no dot segments, escapes, queries, fragments, back slashes or white space).
bool officialDownload(std::string_view url, std::string_view prefix);

}  // namespace vel::magpie
