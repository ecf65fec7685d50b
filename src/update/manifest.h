#pragma once
// The signed release manifest (latest.json): an envelope holding the release as JSON
// text and an Ed25519 signature over exactly those bytes.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/record.h"
#include "core/result.h"

namespace vel::update {

// The largest manifest read; anything longer is refused unread.
inline constexpr size_t kManifestLimit = 256 * 1024;
// The largest file a release may offer.
inline constexpr int64_t kAssetLimit = int64_t{1} << 30;

struct Asset {
  std::string name;  // a plain file name
  int64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits

  static constexpr auto fields() {
    return std::tuple{field("name", &Asset::name), field("size", &Asset::size),
                      field("sha256", &Asset::sha256)};
  }
};

struct Release {
  std::string version;
  std::string date;
  std::string notes;
  std::string min_version;
  std::map<std::string, Asset> assets;  // by platform key ("linux-amd64")

  static constexpr auto fields() {
    return std::tuple{field("version", &Release::version), field("date", &Release::date, omitEmpty),
                      field("notes", &Release::notes, omitEmpty),
                      field("min_version", &Release::min_version, omitEmpty),
                      field("assets", &Release::assets)};
  }
};

struct Envelope {
  std::string release;    // the Release's JSON, signed as these exact bytes
  std::string signature;  // standard Base64

  static constexpr auto fields() {
    return std::tuple{field("release", &Envelope::release),
                      field("signature", &Envelope::signature)};
  }
};

// Verifies and decodes a manifest with the 32-byte release key. Every refusal carries
// Failure::rejected.
Result<Release> Open(std::string_view bytes, std::string_view publicKey);

// Whether `name` can be an asset's file name: a letter or digit, then at most 127
// letters, digits, ".", "_" or "-".
bool validAssetName(std::string_view name);

}  // namespace vel::update
