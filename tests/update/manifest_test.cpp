/*
 * Checks the update manifest from its parts up: version parsing and ordering, the Ed25519
 * verifier, then Open on whole signed manifests. The Open tests split in two. One breaks the
 * envelope or the key around good release text and expects rejection; the other signs release text
 * whose contents are bad, so the signature passes and the content checks have to refuse it. Both
 * compare exact messages, so rewording an error means changing the tables here.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/json.h"
#include "update/host.h"
#include "update/updater.h"
#include "update/version.h"

namespace vel::update {
namespace {

using testing::releaseText;
using testing::signedRelease;
using testing::TestAsset;

std::string unhex(std::string_view hex) {
  std::string out;
  // Testing i + 1 rather than size() - 1 keeps the empty message of the first vector from wrapping
  // round to a huge bound; an odd last digit is dropped. For example, 72 becomes the single byte
  // 0x72.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(Version, ParseAndNewer) {
  // Newer(a, b) is true only when both parse and a is the higher. Parts compare as numbers, so
  // 0.1.10 beats 0.1.9. A leading zero, a blank, a sign, a wrong number of parts or a part above
  // 99999 makes it false, and so does a bad b, as in 2.0.0 against 1.2.
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"0.1.10", "0.1.9", true}, {"0.1.9", "0.1.10", false},  {"1.0.0", "0.99999.99999", true},
      {"1.2.3", "1.2.3", false}, {"0.1.09", "0.1.8", false},  {"1.2", "1.1.0", false},
      {"2.0.0", "1.2", false},   {"1.2.3.4", "1.0.0", false}, {"100000.0.0", "1.0.0", false},
      {"0.0.1", "0.0.0", true},  {" 1.0.1", "1.0.0", false},  {"1.0.-1", "1.0.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(Newer(c.a, c.b), c.newer);
  }
  EXPECT_EQ(parseVersion("1.2").error().message(), "版本号 \"1.2\" 不是 1.2.3 的样子");
  EXPECT_TRUE(parseVersion("0.0.0"));
  EXPECT_TRUE(parseVersion("99999.99999.99999"));
}

// The verifier against RFC 8032's Ed25519 test vectors 1 to 3, each also with one bit
// of the message or the signature changed.
TEST(Manifest, VerifierKeepsToTheRfc8032Vectors) {
  struct Vector {
    const char* key;
    const char* message;
    const char* signature;
  } vectors[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
       "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
       "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760"
       "984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.key);
    std::string key = unhex(v.key), message = unhex(v.message), sig = unhex(v.signature);
    EXPECT_TRUE(core::ed25519Verify(key, message, sig));
    // Adding a byte also works for the first vector, whose message is empty and has no bit to
    // flip.
    std::string otherMessage = message + "x";
    EXPECT_FALSE(core::ed25519Verify(key, otherMessage, sig));
    std::string otherSig = sig;
    otherSig[10] ^= 0x01;
    EXPECT_FALSE(core::ed25519Verify(key, message, otherSig));
    std::string otherKey = key;
    otherKey[0] ^= 0x01;
    EXPECT_FALSE(core::ed25519Verify(otherKey, message, sig));
  }
}

const std::string kKey = standins::site::testUpdatePublicKey();

// The asset's bytes are 13 characters long, which is the size the next test expects back from
// Open.
std::string text() {
  return releaseText("2.0.0", {{"linux-amd64", "velloran-2.0.0", "program bytes"}}, "1.5.0");
}

TEST(Manifest, OpensOnlyWhatTheReleaseKeySigned) {
  auto r = Open(signedRelease(text()), kKey);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->version, "2.0.0");
  EXPECT_EQ(r->min_version, "1.5.0");
  ASSERT_EQ(r->assets.count("linux-amd64"), 1u);
  EXPECT_EQ(r->assets.at("linux-amd64").size, 13);

  // The envelope carries the release as a string, not as a nested object, so the signature covers
  // exact text and the cases can pair any release with any signature.
  json::Value env = json::parse(signedRelease(text())).value();
  std::string release = env["release"];
  std::string signature = env["signature"];
  auto with = [&](const std::string& rel, const std::string& sig) {
    return json::dump(json::Value{{"release", rel}, {"signature", sig}});
  };
  std::string flipped = release;
  // The text is still valid JSON afterwards, so the signature check has to be what refuses it.
  flipped[release.find("2.0.0")] = '3';  // one byte of the signed text
  std::string otherSeed(32, '\x07');
  std::string otherKey = kKey;
  otherKey[31] ^= 0x01;
  // An empty signature counts as a wrong one, while an empty release or a repeated key counts as
  // bad format. The repeated-key case also has an empty signature yet gets the format message, so
  // the format is checked first.
  struct Case {
    const char* name;
    std::string manifest;
    std::string key;
    const char* message;
  } cases[] = {
      {"one byte changed after signing", with(flipped, signature), kKey,
       "更新信息的签名不对，已忽略"},
      {"signed with another key", standins::site::signedManifest(text(), otherSeed), kKey,
       "更新信息的签名不对，已忽略"},
      {"checked against another key", signedRelease(text()), otherKey,
       "更新信息的签名不对，已忽略"},
      {"signature not Base64", with(release, "!!" + signature.substr(2)), kKey,
       "更新信息的签名不对，已忽略"},
      {"signature Base64 without padding", with(release, signature.substr(0, signature.find('='))),
       kKey, "更新信息的签名不对，已忽略"},
      {"no signature", with(release, ""), kKey, "更新信息的签名不对，已忽略"},
      {"no release", with("", signature), kKey, "更新信息格式不对"},
      {"not JSON", "latest.json", kKey, "更新信息格式不对"},
      {"release named twice", R"({"release":"a","release":"b","signature":""})", kKey,
       "更新信息格式不对"},
      {"no key", signedRelease(text()), "", "没有发布者公钥，不能检查更新"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Open(c.manifest, c.key);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
    // Every refusal in this table has the same failure kind, even the missing key with its own
    // message.
    EXPECT_EQ(failureOf(got.error()), Failure::rejected);
  }
}

// What the signature vouches for is checked too: a signed release is still refused
// when it names a file the program could not safely fetch or place.
TEST(Manifest, SignedButUnusableReleasesAreRefused) {
  // 64 lower-case hex digits have the right form for a SHA-256, which is all Open can check
  // without the file itself.
  std::string sum(64, 'a');
  auto asset = [&](std::string name, int64_t size, std::string sha) {
    return json::Value{{"name", name}, {"size", size}, {"sha256", sha}};
  };
  // Apart from the last, each release is well formed except for one field, so its message can be
  // tied to that field. The largest size allowed is 1 << 30, or 1073741824, and the case here is
  // one above it.
  struct Case {
    const char* name;
    json::Value release;
    const char* message;
  } cases[] = {
      {"empty file",
       {{"version", "2.0.0"}, {"assets", {{"linux-amd64", asset("v", 0, sum)}}}},
       "更新信息里 linux-amd64 的文件不对"},
      {"over 1 GiB",
       {{"version", "2.0.0"},
        {"assets", {{"linux-amd64", asset("v", (int64_t{1} << 30) + 1, sum)}}}},
       "更新信息里 linux-amd64 的文件不对"},
      {"hidden name",
       {{"version", "2.0.0"}, {"assets", {{"x", asset(".velloran", 5, sum)}}}},
       "更新信息里 x 的文件不对"},
      {"path in the name",
       {{"version", "2.0.0"}, {"assets", {{"x", asset("a/../b", 5, sum)}}}},
       "更新信息里 x 的文件不对"},
      {"upper-case sum",
       {{"version", "2.0.0"}, {"assets", {{"x", asset("v", 5, std::string(64, 'A'))}}}},
       "更新信息里 x 的文件不对"},
      {"short sum",
       {{"version", "2.0.0"}, {"assets", {{"x", asset("v", 5, sum.substr(1))}}}},
       "更新信息里 x 的文件不对"},
      {"no files",
       {{"version", "2.0.0"}, {"assets", json::Value::object()}},
       "更新信息里没有安装文件"},
      {"bad version",
       {{"version", "2.0"}, {"assets", {{"x", asset("v", 5, sum)}}}},
       "版本号 \"2.0\" 不是 1.2.3 的样子"},
      {"bad minimum",
       {{"version", "2.0.0"}, {"min_version", "01.0.0"}, {"assets", {{"x", asset("v", 5, sum)}}}},
       "版本号 \"01.0.0\" 不是 1.2.3 的样子"},
      {"not an object", json::Value::array(), "更新信息格式不对"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Open(signedRelease(json::dump(c.release)), kKey);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
  }
  // The limits themselves are fine: 1 byte, 1 GiB, a 128-character name.
  json::Value edge{
      {"version", "2.0.0"},
      {"assets",
       {{"a", asset("v", 1, sum)}, {"b", asset(std::string(128, 'n'), int64_t{1} << 30, sum)}}}};
  EXPECT_TRUE(Open(signedRelease(json::dump(edge)), kKey));
  // The name limit is tried directly here: 128 characters pass above as part of a release, 129
  // fail.
  EXPECT_FALSE(validAssetName(std::string(129, 'n')));
}

}  // namespace
}  // namespace vel::update
