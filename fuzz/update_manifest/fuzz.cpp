// The self-update's signed release manifest (latest.json), as the release host
// serves it: nothing in it counts before its Ed25519 signature holds, and a release
// that opens offers only well-formed assets.
//
// Input: one byte choosing the form, then the bytes. Even: the bytes are a release's
// JSON text, signed here with a key of this run, so the release rules are what is
// fuzzed. Odd: the bytes are a whole manifest, which no key of this run signed.

#include <openssl/evp.h>

#include <cstdlib>

#include "check.h"
#include "core/crypto.h"
#include "core/json.h"
#include "update/manifest.h"

namespace {

namespace json = vel::core::json;

struct Key {
  std::string public_key;  // 32 bytes
  EVP_PKEY* pkey = nullptr;

  Key() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &pkey) != 1) std::abort();
    EVP_PKEY_CTX_free(ctx);
    size_t n = 32;
    public_key.resize(n);
    if (EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(public_key.data()),
                                    &n) != 1 ||
        n != 32)
      std::abort();
  }
  ~Key() { EVP_PKEY_free(pkey); }

  std::string sign(std::string_view message) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::string sig(64, '\0');
    size_t n = sig.size();
    if (!md || EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pkey) != 1 ||
        EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &n,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
      std::abort();
    EVP_MD_CTX_free(md);
    return sig;
  }
};

const Key& key() {
  static Key k;
  return k;
}
const Key& otherKey() {
  static Key k;
  return k;
}

std::string manifest(std::string_view release, const std::string& signature) {
  json::Value v = json::Value::object();
  v["release"] = std::string(release);
  v["signature"] = vel::core::base64Encode(signature);
  return json::dump(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in = vel::fuzz::text(data + 1, size - 1);
  if (data[0] % 2 == 1) {
    FUZZ_CHECK(!vel::update::Open(in, key().public_key), in);
    return 0;
  }
  auto release = vel::update::Open(manifest(in, key().sign(in)), key().public_key);
  // Signed by another key, or with one byte more than was signed: refused.
  FUZZ_CHECK(!vel::update::Open(manifest(in, otherKey().sign(in)), key().public_key), in);
  std::string longer = std::string(in) + " ";
  FUZZ_CHECK(!vel::update::Open(manifest(longer, key().sign(in)), key().public_key), in);
  if (!release) return 0;
  FUZZ_CHECK(!release->version.empty() && !release->assets.empty(), in);
  for (const auto& [platform, asset] : release->assets) {
    FUZZ_CHECK(vel::update::validAssetName(asset.name), asset.name);
    FUZZ_CHECK(asset.name.find('/') == std::string::npos && asset.name != "." && asset.name != "..",
               asset.name);
    FUZZ_CHECK(asset.size >= 1 && asset.size <= vel::update::kAssetLimit, platform);
    FUZZ_CHECK(vel::fuzz::lowerHex64(asset.sha256), asset.sha256);
  }
  return 0;
}
