/*
 * Serves a made-up Magpie release: a JSON answer listing the assets, and the bytes behind each
 * listed address. The first call of latest() or file() runs build() once, which makes the files in
 * memory, hashes them and fills both the answer and the address table from the same list, so the
 * two agree. The routes only look things up; a download's body comes from the site's Releases,
 * which applies its faults to it. Nothing here changes after build(), so requests can read it
 * without a further lock.
 */
#include "standins/site/magpie_feed.h"

#include <unistd.h>

#include <climits>
#include <cstdio>

#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "standins/common/stamp.h"
#include "standins/site/site.h"
#include "standins/site/wire.h"

namespace vel::standins::site {
namespace {

constexpr size_t kProgramLimit = size_t{512} << 20;

std::string ownFolder() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink adds no terminating zero, so the length it returns bounds the string. On failure the
  // current folder stands in.
  if (n <= 0) return ".";
  return core::parentDir(std::string(buf, static_cast<size_t>(n)));
}

// Bytes that differ per seed and do not compress away.
std::string filler(std::string_view seed, size_t size) {
  std::string out;
  std::string block = core::sha256Hex(seed);
  // Each round adds 64 hex digits and hashes the last block again, so 4096 bytes take 64 rounds
  // and the same seed gives the same bytes on every run.
  while (out.size() < size) {
    out += block;
    block = core::sha256Hex(block);
  }
  out.resize(size);
  return out;
}

// A macOS build: magpie.app with a launcher that answers `version`.
std::string macZip(std::string_view arch) {
  std::string plist = core::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "  <key>CFBundleIdentifier</key>\n  <string>app.magpie.Magpie</string>\n"
      "  <key>CFBundleShortVersionString</key>\n  <string>%s</string>\n</dict>\n</plist>\n",
      MagpieFeed::kVersion);
  // The filler sits behind a # on one line after exit 0, so the shell never runs it; hex digits
  // hold no newline that could end the comment.
  std::string launcher = core::format(
      "#!/bin/sh\n# Magpie stand-in (%s)\n[ \"$1\" = version ] && echo \"magpie %s\"\nexit "
      "0\n#%s\n",
      std::string(arch), MagpieFeed::kVersion,
      filler(std::string("mac-") + std::string(arch), 4096));
  return storedZip({{"magpie.app/", ""},
                    {"magpie.app/Contents/", ""},
                    {"magpie.app/Contents/Info.plist", plist},
                    {"magpie.app/Contents/MacOS/", ""},
                    {"magpie.app/Contents/MacOS/magpie", launcher}});
}

}  // namespace

std::string magpieReleasePrefix() {
  return VEL_MAGPIE_RELEASES;
}

MagpieFeed::MagpieFeed(std::string program) : program_(std::move(program)) {}

const std::string& MagpieFeed::latest() {
  // file() may be asked before latest(), so both go through the same once_flag; a second thread
  // waits until the build is done.
  std::call_once(built_, [this] { build(); });
  return latest_;
}

std::optional<Releases::Payload> MagpieFeed::file(std::string_view officialUrl) {
  std::call_once(built_, [this] { build(); });
  auto it = by_url_.find(officialUrl);
  if (it == by_url_.end()) return std::nullopt;
  return it->second;
}

void MagpieFeed::build() {
  using Bytes = std::shared_ptr<const std::string>;
  auto bytesOf = [](std::string b) { return std::make_shared<const std::string>(std::move(b)); };
  std::vector<std::pair<std::string, Bytes>> files;
  for (const char* arch : {"amd64", "arm64"}) {
    files.emplace_back(core::format("magpie-darwin-%s.zip", arch), bytesOf(macZip(arch)));
    files.emplace_back(core::format("magpie-windows-%s.exe", arch),
                       bytesOf("MZ" + filler(std::string("windows-") + arch, 64 << 10)));
  }
  // The Linux builds are the stand-in program; without it the feed has none.
  std::string path =
      program_.empty() ? core::joinPath(ownFolder(), "velloran-standin-magpie") : program_;
  if (auto program = core::readFileLimited(path, kProgramLimit)) {
    // One buffer is shared by the four Linux names, so these bytes are held once.
    Bytes stamped = bytesOf(stampVersion(*program, kVersion));
    for (const char* arch : {"amd64", "arm64"}) {
      files.emplace_back(core::format("magpie-linux-%s", arch), stamped);
      files.emplace_back(core::format("magpie-cli-linux-%s", arch), stamped);
    }
  } else {
    std::fprintf(stderr, "[standin-site] no Linux builds of Magpie: %s\n",
                 program.error().message().c_str());
  }

  json::Value assets = json::Value::object();
  std::map<const std::string*, std::string> sums;  // the Linux builds share their bytes
  for (auto& [name, bytes] : files) {
    // Keyed by buffer address, so the shared Linux bytes are hashed once. `files` keeps the
    // buffers alive, so no address is reused meanwhile.
    auto& sum = sums[bytes.get()];
    if (sum.empty()) sum = core::sha256Hex(*bytes);
    std::string url = magpieReleasePrefix() + "v" + kVersion + "/" + name;
    assets[name] =
        json::Value{{"url", url}, {"size", static_cast<int64_t>(bytes->size())}, {"sha256", sum}};
    by_url_.emplace(url, Releases::Payload{name, bytes});
  }
  latest_ = json::dump(json::Value{{"version", kVersion}, {"assets", std::move(assets)}});
}

void addMagpieRoutes(std::vector<Route>& routes) {
  routes.push_back({"GET", "/api/latest", Style::plain,
                    [](Call& c) -> Reply { return Reply{.body = c.site.magpie.latest()}; }});
  // A mirror: the whole official address follows the mirror's own prefix.
  routes.push_back({"GET", "/mirror/*", Style::plain, [](Call& c) -> Reply {
                      // The lookup wants the exact address, for example the release prefix
                      // followed by v0.1.1400/magpie-linux-amd64.
                      auto p = c.site.magpie.file(c.req.params.at(0));
                      if (!p) return plainError(404, "no such release file", "NOT_FOUND");
                      Reply reply;
                      reply.content_type = "application/octet-stream";
                      reply.stream = c.site.releases.stream(*p, reply.stream_length);
                      return reply;
                    }});
}

}  // namespace vel::standins::site
