/*
 * Reads the version text and releases settings from an embedded file tree and returns the other
 * defaults from build macros. A file that cannot be read counts as empty text, which appVersion
 * returns as an empty string.
 */
#include "version.h"

#include "core/crypto.h"
#include "core/embed.h"
#include "core/json.h"
#include "core/text.h"

VEL_EMBEDDED_TREE(vel_buildinfo_tree)

namespace vel {
namespace {

const core::FileTree& buildinfo() {
  // Built on first use and then shared; C++ makes this initialisation thread-safe.
  static const core::FileTree tree(embedded::vel_buildinfo_tree);
  return tree;
}

struct ReleasesFile {
  std::string repo;
  std::string mirror;
  std::string public_key;
  static constexpr auto fields() {
    return std::tuple{field("repo", &ReleasesFile::repo), field("mirror", &ReleasesFile::mirror),
                      field("public_key", &ReleasesFile::public_key)};
  }
};

}  // namespace

std::string appVersion() {
  return core::trim(buildinfo().read("version.txt").value_or(""));
}

std::string appId() {
  return VEL_APP_ID;
}
std::string productionBase() {
  return VEL_SITE_BASE;
}
std::string builtUsdCny() {
  return VEL_USD_CNY;
}
std::string builtMagpieMirror() {
  return VEL_MAGPIE_MIRROR;
}

Result<ReleaseSettings> readReleases() {
  return readReleases(buildinfo().read("releases.json").value_or(""));
}

Result<ReleaseSettings> readReleases(std::string_view text) {
  ReleasesFile file;
  if (json::decodeText(text, file)) return fail(err("releases.json 格式不对"));
  ReleaseSettings out{file.repo, file.mirror, ""};
  if (!file.public_key.empty()) {
    auto key = core::base64Decode(file.public_key);
    // The length is checked after decoding: 32 bytes take 44 padded base64 characters. An empty
    // key skips this block and stays empty.
    if (!key || key->size() != 32) return fail(err("releases.json 里的公钥不对"));
    out.public_key = *key;
  }
  return out;
}

}  // namespace vel
