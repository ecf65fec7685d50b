#pragma once
// The stand-in site's Cherry Studio feed as download tests use it: one file with
// its bytes and the sha512 sum the feed lists for it.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/crypto.h"
#include "core/http.h"
#include "download/fetch.h"
#include "standins/site/server.h"

namespace vel::download::testing {

inline std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline std::string sha512Base64(std::string_view data) {
  return core::base64Encode(unhex(core::sha512Hex(data)));
}

// The stand-in site shared by a test suite, and one of its release files.
class FeedSite {
 public:
  static constexpr char kName[] = "Cherry-Studio-1.5.3-x86_64.AppImage";

  void start() {
    standins::site::Options o;
    o.log = false;
    ASSERT_TRUE(site.Start(o));
    core::HttpRequest req;
    req.url = url();
    auto got = core::defaultHttpClient()->exchange(Context(), req, core::HttpOptions{});
    ASSERT_TRUE(got);
    ASSERT_EQ(got->status, 200);
    bytes = got->body;
  }
  std::string url() const { return site.CherryFeed() + "/" + kName; }
  File file() const {
    return File{url(), int64_t(bytes.size()), Algo::sha512, sha512Base64(bytes)};
  }

  standins::site::Server site;
  std::string bytes;
};

}  // namespace vel::download::testing
