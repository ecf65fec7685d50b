/*
 * Asks a site for its latest release and picks out a download whose address and checksum pass
 * strict text checks. fetchFeed makes the request and hands the body to parseFeed, which turns it
 * into a Feed. A caller then builds a name with assetName and passes it with that Feed to
 * usableAsset, which runs officialDownload on the entry. Nothing is kept between calls.
 */
#include "magpie/feed.h"

#include "core/crypto.h"
#include "core/json.h"
#include "core/text.h"
#include "magpie/messages.h"

namespace vel::magpie {
namespace {

using namespace std::chrono_literals;

constexpr auto kFeedLimit = 20s;
constexpr uint64_t kFeedMax = 1u << 20;

bool lowerHex64(std::string_view s) {
  return s.size() == 64 && core::isLowerHex(s);
}

bool plainPathChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
}

}  // namespace

std::string publicSite() {
  return VEL_MAGPIE_SITE;
}

std::string releasePrefix() {
  return VEL_MAGPIE_RELEASES;
}

Result<Feed> parseFeed(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return fail(err(msg::kBadFeed));
  const json::Value& v = *parsed;
  auto version = v.find("version");
  auto assets = v.find("assets");
  if (version == v.end() || !version->is_string() || assets == v.end() || !assets->is_object()) {
    return fail(err(msg::kBadFeed));
  }
  Feed feed;
  feed.version = core::trim(version->get<std::string>());
  // Checked after trimming, so a version of nothing but white space is refused too.
  if (feed.version.empty()) return fail(err(msg::kBadFeed));
  for (const auto& [name, entry] : assets->items()) {
    Asset a;
    // decode returns an error when it fails, so a true result here means the entry is skipped and
    // the loop goes on.
    if (!entry.is_object() || json::decode(entry, a)) continue;
    feed.assets.emplace(name, std::move(a));
  }
  return feed;
}

Result<Feed> fetchFeed(const Context& ctx, core::HttpClient& client, const std::string& site) {
  // Trailing slashes are dropped first, so "site" and "site//" both lead to "site/api/latest".
  std::string base = site;
  while (base.ends_with("/")) base.pop_back();
  core::HttpRequest request;
  request.url = base + "/api/latest";
  core::HttpOptions options;
  options.timeout = kFeedLimit;
  options.max_body = kFeedMax;
  options.redirects = core::Redirects::refuse;
  options.proxies = core::Proxies::none;
  auto answer = TRY(client.exchange(ctx, request, options));
  if (answer.status != 200) return fail(errorf(msg::kFeedStatus, answer.status));
  // Tested before parsing, so a body cut off at the limit is reported as too large and not as
  // malformed JSON.
  if (answer.truncated) return fail(err(msg::kFeedTooLarge));
  return parseFeed(answer.body);
}

std::string assetName(Os goos, std::string_view arch, bool webkit) {
  std::string a(arch);
  switch (goos) {
    case Os::darwin:
      return "magpie-darwin-" + a + ".zip";
    case Os::windows:
      return "magpie-windows-" + a + ".exe";
    // For "amd64" this gives "magpie-linux-amd64" with webkit and "magpie-cli-linux-amd64"
    // without; neither has an extension.
    case Os::linux_:
      return (webkit ? "magpie-linux-" : "magpie-cli-linux-") + a;
  }
  return "";
}

bool officialDownload(std::string_view url, std::string_view prefix) {
  // Every address starts with an empty prefix, so an empty one has to match nothing.
  if (prefix.empty() || !url.starts_with(prefix)) return false;
  std::string_view rest = url.substr(prefix.size());
  if (rest.empty()) return false;
  for (char c : rest) {
    // "%" is not a plain character, so "%2e%2e" stops here; the segment check below compares
    // literal dots only.
    if (!plainPathChar(c)) return false;
  }
  // Every segment names something: no empty one, and none that would climb out of
  // the releases once the address is normalised.
  for (const auto& segment : core::split(rest, '/')) {
    if (segment.empty() || segment == "." || segment == "..") return false;
  }
  return true;
}

std::optional<download::File> usableAsset(const Feed& feed, const std::string& name,
                                          std::string_view prefix) {
  auto it = feed.assets.find(name);
  if (it == feed.assets.end()) return std::nullopt;
  const Asset& a = it->second;
  if (!officialDownload(a.url, prefix) || !lowerHex64(a.sha256)) return std::nullopt;
  return download::File{a.url, a.size, download::Algo::sha256, a.sha256};
}

}  // namespace vel::magpie
