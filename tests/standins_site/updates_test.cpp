// The stand-in's release host for Velloran's own updates, over real HTTP: signed
// manifests that match the files served, and the sources switched on demand.

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/crypto.h"
#include "core/json.h"
#include "standins/site/server.h"

namespace vel::standins::site {
namespace {

using json::Value;

// gtest builds a new fixture for every test, so each one gets its own server, and a source
// switched in one test is back to normal in the next.
class StandinUpdates : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start({.control = true, .log = false})); }

  // The result is empty when no HTTP answer came at all, so a caller tests it before reading a
  // status or body through the arrow.
  httplib::Result get(const std::string& path) {
    httplib::Client client(server_.baseUrl());
    client.set_read_timeout(10, 0);
    return client.Get(path);
  }
  // Gives 0 when no answer arrived. That is no HTTP status, so a comparison with 200 or 400 fails
  // plainly.
  int control(const Value& body) {
    httplib::Client client(server_.baseUrl());
    auto r = client.Post("/__control/updates", json::dump(body), "application/json");
    return r ? r->status : 0;
  }
  // The release a manifest vouches for, or null when its signature does not hold.
  Value opened(const std::string& manifest) {
    // The release travels as a string inside the envelope, and the signature covers exactly those
    // bytes. It is verified before being parsed, because writing parsed JSON out again could
    // change the bytes.
    Value env = json::parse(manifest).value();
    std::string release = env["release"];
    auto sig = core::base64Decode(env["signature"].get<std::string>()).value();
    if (!core::ed25519Verify(testUpdatePublicKey(), release, sig)) return nullptr;
    return json::parse(release).value();
  }

  Server server_;
};

const std::string kMirror = "/updates/mirror/";
const std::string kRepo = "/updates/velloran/velloran-desktop/releases/";

TEST_F(StandinUpdates, ManifestsAreSignedAndMatchTheirFiles) {
  for (const std::string& base : {kMirror, kRepo}) {
    SCOPED_TRACE(base);
    auto m = get(base + "latest/download/latest.json");
    ASSERT_TRUE(m);
    ASSERT_EQ(m->status, 200);
    Value release = opened(m->body);
    ASSERT_TRUE(release.is_object()) << "the signature does not hold";
    EXPECT_EQ(release["version"], "9.9.0");
    Value asset = release["assets"]["linux-amd64"];
    EXPECT_EQ(asset["name"], "velloran-9.9.0-linux-amd64");
    // The folder carries the tag with its "v" while the file name carries the bare version:
    // download/v9.9.0/velloran-9.9.0-linux-amd64.
    auto file = get(base + "download/v9.9.0/" + asset["name"].get<std::string>());
    ASSERT_TRUE(file);
    ASSERT_EQ(file->status, 200);
    EXPECT_EQ(int64_t(file->body.size()), asset["size"].get<int64_t>());
    EXPECT_EQ(core::sha256Hex(file->body), asset["sha256"]);
    EXPECT_TRUE(file->body.starts_with("#!/bin/sh\n"));
    EXPECT_NE(file->body.find("echo \"Velloran 9.9.0\""), std::string::npos);
  }
  EXPECT_EQ(get(kMirror + "download/v9.9.0/nothing")->status, 404);
  // The file name is right here, but the tag lacks its "v", so nothing matches.
  EXPECT_EQ(get(kMirror + "download/9.9.0/velloran-9.9.0-linux-amd64")->status, 404);
}

TEST_F(StandinUpdates, SourcesAnswerBadlyOnDemand) {
  ASSERT_EQ(
      control(Value{{"mirror", "down"}, {"repository", "bad_signature"}, {"min_version", "9.0.0"}}),
      200);
  EXPECT_FALSE(get(kMirror + "latest/download/latest.json")) << "down: no answer at all";
  auto bad = get(kRepo + "latest/download/latest.json");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(opened(bad->body).is_null());

  // This call leaves out min_version, yet 9.0.0 is still expected below: a control call changes
  // the keys it names and keeps the others.
  ASSERT_EQ(control(Value{{"mirror", "older"}, {"repository", "ok"}}), 200);
  Value older = opened(get(kMirror + "latest/download/latest.json")->body);
  EXPECT_EQ(older["version"], "9.8.0") << "an older release, correctly signed";
  Value current = opened(get(kRepo + "latest/download/latest.json")->body);
  EXPECT_EQ(current["version"], "9.9.0");
  EXPECT_EQ(current["min_version"], "9.0.0");

  EXPECT_EQ(control(Value{{"mirror", "sideways"}}), 400);
  httplib::Client client(server_.baseUrl());
  // The mirror was last set to "older", so seeing 9.9.0 afterwards shows that the reset took
  // effect.
  ASSERT_TRUE(client.Post("/__control/reset", "{}", "application/json"));
  EXPECT_EQ(opened(get(kMirror + "latest/download/latest.json")->body)["version"], "9.9.0");
}

}  // namespace
}  // namespace vel::standins::site
