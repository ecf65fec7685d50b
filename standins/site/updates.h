#pragma once
// Velloran's own release host as the stand-in serves it, under /updates: a mirror
// (/updates/mirror/) and the public repository's release pages
// (/updates/<owner>/<name>/releases/), each with latest/download/latest.json (an
// update manifest signed with the stand-in's test key) and download/v<version>/<file>.
// Each source can be switched to answer badly on demand: down, a bad signature, or
// a correctly signed but older manifest (a replay).
//
// The signing key is a TEST KEY made from a fixed text: its private half is public in
// this repository, so nothing but fixture runs and tests may trust it.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vel::standins::site {

// The 32-byte seed of the stand-in's test signing key, and its public half.
std::string testUpdateSeed();
std::string testUpdatePublicKey();
// An Ed25519 signature of `message` with a 32-byte seed.
std::string ed25519Sign(std::string_view seed, std::string_view message);
// The manifest envelope {"release": TEXT, "signature": BASE64} for a release's JSON
// text, signed with `seed`.
std::string signedManifest(std::string_view releaseJson, std::string_view seed = testUpdateSeed());

enum class UpdateSourceMode {
  ok,             // the current release
  down,           // the connection is closed without an answer
  bad_signature,  // the current release with one byte changed after signing
  older,          // a correctly signed manifest of an older release
};

struct UpdateSettings {
  std::string version = "9.9.0";
  std::string min_version;  // empty: none
  std::string notes = "修好了一些问题，更新说明在这里。";
  std::string older_version = "9.8.0";  // what `older` serves
  UpdateSourceMode mirror = UpdateSourceMode::ok;
  UpdateSourceMode repository = UpdateSourceMode::ok;
  // Downloads go out in 64 KiB pieces with this pause between them (0: at once).
  int trickle_ms = 0;
};

// The platform keys the releases carry a file for.
std::vector<std::string> updatePlatforms();
// The file name of a release's file for a platform key.
std::string updateFileName(std::string_view version, std::string_view platform);

class Updates {
 public:
  UpdateSettings settings() const;
  void set(UpdateSettings s);
  void reset();

  // The manifest one source serves now; nullopt when it is down.
  std::optional<std::string> manifest(bool repository) const;
  // The bytes of a release's file, or null when there is no such file.
  std::shared_ptr<const std::string> file(std::string_view version, std::string_view name) const;

 private:
  mutable std::mutex mu_;
  UpdateSettings settings_;  // guarded by mu_
  // Made on first use per version, then kept.
  mutable std::map<std::string, std::map<std::string, std::shared_ptr<const std::string>>,
                   std::less<>>
      files_;  // guarded by mu_
};

struct Route;
class Site;
struct Request;
struct Reply;

void addUpdateRoutes(std::vector<Route>& routes);
// Control routes: GET /__control/updates (the settings), POST /__control/updates
// (changes them: any of version, min_version, notes, older_version, mirror,
// repository, trickle_ms).
Reply updateSettings(Site& site, Request& req);
Reply setUpdateSettings(Site& site, Request& req);

}  // namespace vel::standins::site
