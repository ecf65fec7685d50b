// Magpie's release feed, read from the network: only an asset from the official
// release downloads with a well-formed checksum is ever downloaded.

#include "check.h"
#include "magpie/feed.h"

namespace {

constexpr std::string_view kPrefix = "https://releases.magpie.example/download/";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = vel::fuzz::text(data, size);
  auto feed = vel::magpie::parseFeed(in);
  if (!feed) return 0;
  FUZZ_CHECK(!feed->version.empty(), in);
  for (const auto& [name, asset] : feed->assets) {
    auto file = vel::magpie::usableAsset(*feed, name, kPrefix);
    if (!file) continue;
    FUZZ_CHECK(file->url.starts_with(kPrefix), file->url);
    // Nothing after the prefix can lead elsewhere once the address is normalised.
    std::string_view rest = std::string_view(file->url).substr(kPrefix.size());
    FUZZ_CHECK(!rest.empty() && rest.find_first_of("?#\\%@: ") == std::string_view::npos,
               file->url);
    for (size_t at = 0; at <= rest.size();) {
      size_t slash = std::min(rest.find('/', at), rest.size());
      std::string_view segment = rest.substr(at, slash - at);
      FUZZ_CHECK(!segment.empty() && segment != "." && segment != "..", file->url);
      at = slash + 1;
    }
    FUZZ_CHECK(vel::fuzz::lowerHex64(asset.sha256), asset.sha256);
  }
  // A name the feed does not list, or no official prefix at all, gives nothing.
  if (!feed->assets.contains("magpie-absent")) {
    FUZZ_CHECK(!vel::magpie::usableAsset(*feed, "magpie-absent", kPrefix), in);
  }
  for (const auto& entry : feed->assets) {
    FUZZ_CHECK(!vel::magpie::usableAsset(*feed, entry.first, ""), in);
  }
  return 0;
}
