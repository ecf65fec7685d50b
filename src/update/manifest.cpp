/*
 * Turns the bytes of a signed manifest into a checked Release. Open decodes the envelope, verifies
 * the signature and only then parses the release text and checks its versions and assets. The
 * first check that fails ends the call, with its error marked by rejected.
 */
#include "update/manifest.h"

#include "core/crypto.h"
#include "core/json.h"
#include "core/text.h"
#include "update/messages.h"
#include "update/updater.h"
#include "update/version.h"

namespace vel::update {
namespace {

bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

Error rejected(Error e) {
  return withFailure(Failure::rejected, std::move(e));
}

}  // namespace

bool validAssetName(std::string_view name) {
  // The first character must be a letter or digit, so "..", ".hidden" and "-x" are refused; a
  // slash fails the loop below.
  if (name.empty() || name.size() > 128 || !alnum(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

Result<Release> Open(std::string_view bytes, std::string_view publicKey) {
  // 1.
  if (publicKey.size() != 32) return fail(rejected(err(msg::kNoPublicKey)));

  // 2. The envelope; nothing inside it is trusted before the signature holds.
  Envelope env;
  if (json::decodeText(bytes, env, json::Unknown::ignore) || env.release.empty()) {
    return fail(rejected(err(msg::kBadFormat)));
  }

  // 3.
  auto signature = core::base64Decode(env.signature);
  // The signature covers the string as received, not re-encoded JSON, so even a changed space
  // inside it fails here.
  if (!signature || !core::ed25519Verify(publicKey, env.release, *signature)) {
    return fail(rejected(err(msg::kBadSignature)));
  }

  // 4.
  Release r;
  if (json::decodeText(env.release, r, json::Unknown::ignore)) {
    return fail(rejected(err(msg::kBadFormat)));
  }
  if (auto v = parseVersion(r.version); !v) return fail(rejected(v.error()));
  if (!r.min_version.empty()) {
    if (auto v = parseVersion(r.min_version); !v) return fail(rejected(v.error()));
  }
  if (r.assets.empty()) return fail(rejected(err(msg::kNoAssets)));
  for (const auto& [key, asset] : r.assets) {
    // One bad entry refuses the whole release, even if it is for another platform. A size of 0
    // fails; exactly 1073741824 bytes still passes.
    bool ok = validAssetName(asset.name) && asset.sha256.size() == 64 &&
              core::isLowerHex(asset.sha256) && asset.size >= 1 && asset.size <= kAssetLimit;
    if (!ok) return fail(rejected(core::errorf(msg::kBadAsset, key)));
  }
  return r;
}

}  // namespace vel::update
