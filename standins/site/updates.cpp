/*
 * Makes up releases on demand and serves them from two sources that share one set of settings and
 * one cache of files. A manifest request reads the settings, takes the files of the chosen
 * version, hashes them into the release's JSON text, signs that text and wraps both in an
 * envelope. A download takes its file from the same cache, so its bytes match the size and hash in
 * the manifest. The source modes act on the manifest alone.
 */
#include "standins/site/updates.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <stdexcept>
#include <thread>

#include "core/crypto.h"
#include "core/text.h"
#include "standins/site/site.h"
#include "standins/site/wire.h"

namespace vel::standins::site {
namespace {

// Not a secret: the seed is derived from this text so that anyone can rebuild the key.
constexpr char kTestKeyText[] = "velloran stand-in update signing key: TEST ONLY, never trust";
constexpr size_t kFileSize = 512 * 1024;
// A 512 KiB file goes out as 8 such pieces with 7 pauses between them, so a trickle_ms of 100
// makes a download last at least 0.7 seconds.
constexpr size_t kPiece = 64 * 1024;

std::string sha256Raw(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

using PrivateKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

PrivateKey privateKey(std::string_view seed) {
  // OpenSSL is told a fixed length of 32 below, so a shorter seed must be stopped before it is
  // read past its end.
  if (seed.size() != 32) throw std::invalid_argument("an Ed25519 seed has 32 bytes");
  PrivateKey key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                   reinterpret_cast<const unsigned char*>(seed.data()), 32),
      &EVP_PKEY_free);
  if (!key) throw std::runtime_error("Ed25519 key refused");
  return key;
}

// The file a release offers: a small program that says its version (as the real one
// does with --version) and otherwise notes its arguments, padded to a size whose
// download can be watched.
std::string programFile(std::string_view version, std::string_view platform) {
  std::string head = core::format(
      "#!/bin/sh\n"
      "# Velloran %s stand-in (%s): says its version, otherwise notes its arguments.\n"
      "if [ \"$1\" = \"--version\" ]; then echo \"Velloran %s\"; exit 0; fi\n"
      "[ -n \"$VELLORAN_UPDATE_STANDIN_LOG\" ] && printf '%%s\\n' \"$@\" >> "
      "\"$VELLORAN_UPDATE_STANDIN_LOG\"\n"
      "exit 0\n",
      version, platform, version);
  // The # turns the padding into one shell comment: the hex blocks hold no line break, so the
  // shell has nothing there to run.
  std::string out = head + "#";
  // Each block is the SHA-512 of the one before, starting from "version/platform", so a release
  // has the same bytes and hash in every run.
  std::string block = core::sha512Hex(std::string(version) + "/" + std::string(platform));
  while (out.size() < kFileSize - 1) {
    out += block;
    block = core::sha512Hex(block);
  }
  // The last block may overshoot, so the text is cut to 524287 bytes, and the newline makes it
  // exactly 524288.
  out.resize(kFileSize - 1);
  out += "\n";
  return out;
}

const char* modeName(UpdateSourceMode m) {
  switch (m) {
    case UpdateSourceMode::ok:
      return "ok";
    case UpdateSourceMode::down:
      return "down";
    case UpdateSourceMode::bad_signature:
      return "bad_signature";
    case UpdateSourceMode::older:
      return "older";
  }
  return "ok";
}

// Compares with modeName() instead of keeping a second table of names, so a new mode must join
// this list as well as that switch. An unknown name, "" included, throws.
UpdateSourceMode modeOf(const std::string& name) {
  for (auto m : {UpdateSourceMode::ok, UpdateSourceMode::down, UpdateSourceMode::bad_signature,
                 UpdateSourceMode::older}) {
    if (name == modeName(m)) return m;
  }
  throw std::invalid_argument("mode must be ok, down, bad_signature or older");
}

Value settingsJson(const UpdateSettings& s) {
  return Value{{"version", s.version},
               {"min_version", s.min_version},
               {"notes", s.notes},
               {"older_version", s.older_version},
               {"mirror", modeName(s.mirror)},
               {"repository", modeName(s.repository)},
               {"trickle_ms", s.trickle_ms}};
}

Reply fileReply(Site& site, const std::string& tag, const std::string& name) {
  if (!core::startsWith(tag, "v")) return plainError(404, "no such release", "NOT_FOUND");
  auto bytes = site.updates.file(tag.substr(1), name);
  if (!bytes) return plainError(404, "no such release file", "NOT_FOUND");
  int pause = site.updates.settings().trickle_ms;
  Reply r;
  r.content_type = "application/octet-stream";
  r.stream_length = int64_t(bytes->size());
  // The lambda holds its own shared_ptr to the bytes because it runs after this function has
  // returned. The pause is copied too, so new settings don't alter a download under way.
  r.stream = [bytes, pause](const BodyWrite& write) {
    std::string_view rest(*bytes);
    while (!rest.empty()) {
      size_t n = std::min(kPiece, rest.size());
      if (!write(rest.substr(0, n))) return false;
      rest.remove_prefix(n);
      if (pause > 0 && !rest.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
    return true;
  };
  return r;
}

Reply manifestReply(Site& site, bool repository) {
  auto text = site.updates.manifest(repository);
  if (!text) return Reply{.close = true};
  return Reply{.body = *text};
}

}  // namespace

std::string testUpdateSeed() {
  return sha256Raw(kTestKeyText);
}

std::string testUpdatePublicKey() {
  PrivateKey key = privateKey(testUpdateSeed());
  unsigned char pub[32];
  size_t len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(key.get(), pub, &len) != 1 || len != 32) {
    throw std::runtime_error("no public key");
  }
  return std::string(reinterpret_cast<const char*>(pub), len);
}

std::string ed25519Sign(std::string_view seed, std::string_view message) {
  PrivateKey key = privateKey(seed);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char sig[64];
  size_t len = sizeof sig;
  // Ed25519 does its own hashing, so the digest argument stays null and the message goes in with
  // one call. A failed allocation is caught first, before ctx is used.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    throw std::runtime_error("Ed25519 signing failed");
  }
  return std::string(reinterpret_cast<const char*>(sig), len);
}

std::string signedManifest(std::string_view releaseJson, std::string_view seed) {
  // The release travels as a string, not as a nested object, because the signature covers these
  // exact bytes. Parsing and writing the JSON again could change spacing or key order, and the
  // signature would no longer fit.
  Value env{{"release", std::string(releaseJson)},
            {"signature", core::base64Encode(ed25519Sign(seed, releaseJson))}};
  return json::dump(env);
}

std::vector<std::string> updatePlatforms() {
  return {"linux-amd64",     "linux-arm64",     "linux-amd64-appimage", "linux-arm64-appimage",
          "linux-amd64-deb", "linux-arm64-deb", "darwin-universal"};
}

std::string updateFileName(std::string_view version, std::string_view platform) {
  std::string v(version);
  if (platform == "darwin-universal") return "Velloran-" + v + "-mac.zip";
  // Skips the 6 characters of "linux-" and takes the next 5, so linux-arm64-deb gives arm64. A key
  // whose architecture has another length needs its own case.
  std::string arch(platform.substr(6, 5));  // "amd64" or "arm64"
  if (core::endsWith(platform, "-deb")) return "velloran_" + v + "_" + arch + ".deb";
  if (core::endsWith(platform, "-appimage")) return "Velloran-" + v + "-" + arch + ".AppImage";
  return "velloran-" + v + "-linux-" + arch;
}

UpdateSettings Updates::settings() const {
  std::lock_guard l(mu_);
  return settings_;
}

void Updates::set(UpdateSettings s) {
  std::lock_guard l(mu_);
  settings_ = std::move(s);
}

// Files already made stay in files_, as their bytes depend on version and platform and not on the
// settings.
void Updates::reset() {
  set(UpdateSettings{});
}

std::shared_ptr<const std::string> Updates::file(std::string_view version,
                                                 std::string_view name) const {
  std::lock_guard l(mu_);
  auto& files = files_[std::string(version)];
  // The first request for a version makes the files of all platforms. The lock is held meanwhile,
  // so a second request waits instead of making them again.
  if (files.empty()) {
    for (const auto& p : updatePlatforms()) {
      files[updateFileName(version, p)] =
          std::make_shared<const std::string>(programFile(version, p));
    }
  }
  auto it = files.find(std::string(name));
  return it == files.end() ? nullptr : it->second;
}

std::optional<std::string> Updates::manifest(bool repository) const {
  // Works on a copy without holding mu_: settings() and file() each lock it, and std::mutex is not
  // recursive, so holding it here would deadlock.
  UpdateSettings s = settings();
  UpdateSourceMode mode = repository ? s.repository : s.mirror;
  if (mode == UpdateSourceMode::down) return std::nullopt;
  std::string version = mode == UpdateSourceMode::older ? s.older_version : s.version;
  Value assets = Value::object();
  for (const auto& p : updatePlatforms()) {
    std::string name = updateFileName(version, p);
    // Not null here, since the name is built from the same version and platform list that file()
    // fills its map from.
    auto bytes = file(version, name);
    assets[p] = Value{
        {"name", name}, {"size", int64_t(bytes->size())}, {"sha256", core::sha256Hex(*bytes)}};
  }
  Value release{{"version", version}, {"date", "2026-11-20"}, {"notes", s.notes}};
  if (!s.min_version.empty()) release["min_version"] = s.min_version;
  release["assets"] = assets;
  std::string text = json::dump(release);
  // Signed before the change below, which finds "date":"2, steps 8 characters on to the 2 and
  // flips its lowest bit. 2026-11-20 becomes 3026-11-20: still valid JSON, but not the signed
  // text. This relies on dump() writing no space after the colon and on the date starting with 2.
  std::string signature = core::base64Encode(ed25519Sign(testUpdateSeed(), text));
  // Changed after signing: the signature no longer fits.
  if (mode == UpdateSourceMode::bad_signature) text[text.find("\"date\":\"2") + 8] ^= 0x01;
  return json::dump(Value{{"release", text}, {"signature", signature}});
}

void addUpdateRoutes(std::vector<Route>& routes) {
  const char* repo = "/updates/:owner/:name/releases";
  routes.push_back({"GET", "/updates/mirror/latest/download/latest.json", Style::plain,
                    [](Call& c) { return manifestReply(c.site, false); }});
  routes.push_back({"GET", "/updates/mirror/download/:tag/:file", Style::plain, [](Call& c) {
                      return fileReply(c.site, c.req.params.at(0), c.req.params.at(1));
                    }});
  routes.push_back({"GET", std::string(repo) + "/latest/download/latest.json", Style::plain,
                    [](Call& c) { return manifestReply(c.site, true); }});
  // The owner and name take params 0 and 1 and are not looked at, so tag and file are 2 and 3
  // here, but 0 and 1 for the mirror.
  routes.push_back({"GET", std::string(repo) + "/download/:tag/:file", Style::plain, [](Call& c) {
                      return fileReply(c.site, c.req.params.at(2), c.req.params.at(3));
                    }});
}

Reply updateSettings(Site& site, Request&) {
  return plain(200, settingsJson(site.updates.settings()));
}

Reply setUpdateSettings(Site& site, Request& req) {
  Reply bad;
  auto b = bodyObject(req, bad);
  if (!b) return bad;
  // Starting from the current settings lets keys absent from the body keep their values.
  UpdateSettings s = site.updates.settings();
  for (const char* key : {"version", "min_version", "notes", "older_version"}) {
    if (!b->contains(key)) continue;
    // text() gives "" for a value that isn't a string, which would blank the setting unnoticed.
    // The modes need no such check, as modeOf() refuses "".
    if (!(*b)[key].is_string()) throw std::invalid_argument(std::string(key) + " must be text");
  }
  if (b->contains("version")) s.version = text(*b, "version");
  if (b->contains("min_version")) s.min_version = text(*b, "min_version");
  if (b->contains("notes")) s.notes = text(*b, "notes");
  if (b->contains("older_version")) s.older_version = text(*b, "older_version");
  if (b->contains("mirror")) s.mirror = modeOf(text(*b, "mirror"));
  if (b->contains("repository")) s.repository = modeOf(text(*b, "repository"));
  if (b->contains("trickle_ms")) s.trickle_ms = b->value("trickle_ms", 0);
  // Stored last, so a key refused above leaves the settings as they were.
  site.updates.set(s);
  return plain(200, settingsJson(s));
}

}  // namespace vel::standins::site
