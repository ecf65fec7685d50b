/*
 * Builds a small release feed in memory and serves it, spoiling downloads on request. The
 * constructor makes the payloads and then the manifests that describe them; neither changes
 * afterwards, so lookups take no lock. The route tries a name as a manifest first and then as a
 * payload, for which stream() picks at most one fault and returns a function that writes the body
 * later. Those functions may wait in held() on the condition variable, which removing faults or
 * stopping wakes, so the Releases object must outlive them.
 */
#include "standins/site/releases.h"

#include <algorithm>
#include <array>
#include <thread>

#include <openssl/sha.h>

#include "core/crypto.h"
#include "core/text.h"
#include "standins/common/png.h"
#include "standins/site/site.h"
#include "standins/site/wire.h"

namespace vel::standins::site {
namespace {

constexpr char kVersion[] = "1.5.3";
constexpr size_t kPayloadSize = 256 * 1024;

void le16(std::string& out, uint32_t v) {
  out.push_back(char(v & 0xFF));
  out.push_back(char((v >> 8) & 0xFF));
}
void le32(std::string& out, uint32_t v) {
  le16(out, v & 0xFFFF);
  le16(out, v >> 16);
}

// Filler that does not compress away and differs per file, so two payloads never
// share a checksum.
std::string filler(std::string_view seed, size_t size) {
  // Each block is the hash of the block before it, so a seed gives the same bytes on every run and
  // the sums stay stable.
  std::string out;
  out.reserve(size + 64);
  std::string block = core::sha512Hex(seed);
  while (out.size() < size) {
    out += block;
    block = core::sha512Hex(block);
  }
  out.resize(size);
  return out;
}

std::string appImage(std::string_view arch) {
  std::string head =
      "#!/bin/sh\n"
      "# Cherry Studio stand-in: notes the links it is handed and ends.\n"
      "[ -n \"$CHERRY_STANDIN_LOG\" ] && printf '%s\\n' \"$@\" >> \"$CHERRY_STANDIN_LOG\"\n"
      "exit 0\n";
  // The filler is hex without line breaks, so to the shell it is one long comment after the exit.
  return head + "#" + filler(std::string("appimage-") + std::string(arch), kPayloadSize) + "\n";
}

std::string macZip(std::string_view arch) {
  std::string plist = core::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "  <key>CFBundleIdentifier</key>\n  <string>test.velloran.cherry-standin</string>\n"
      "  <key>CFBundleShortVersionString</key>\n  <string>%s</string>\n</dict>\n</plist>\n",
      kVersion);
  return storedZip({{"Cherry Studio.app/", ""},
                    {"Cherry Studio.app/Contents/", ""},
                    {"Cherry Studio.app/Contents/Info.plist", plist},
                    {"Cherry Studio.app/Contents/MacOS/", ""},
                    {"Cherry Studio.app/Contents/MacOS/Cherry Studio",
                     filler(std::string("mac-") + std::string(arch), kPayloadSize)}});
}

std::string sha512Raw(std::string_view data) {
  unsigned char digest[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace

// Writes each entry as a local header, its name and its data, while collecting a matching central
// record that is appended after the last entry. The end record then tells a reader where that
// directory starts. Sizes and offsets have 32 bits and the entry count 16, so the archive must
// stay within those limits.
std::string storedZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out, central;
  for (const auto& [name, data] : entries) {
    // Taken before the header is written, because the central record must point at the header's
    // first byte.
    uint32_t offset = uint32_t(out.size());
    uint32_t crc = crc32(data);
    le32(out, 0x04034b50);
    le16(out, 10);      // version needed
    le16(out, 0x0800);  // UTF-8 names
    le16(out, 0);       // stored
    le16(out, 0);
    le16(out, 0);
    le32(out, crc);
    le32(out, uint32_t(data.size()));
    le32(out, uint32_t(data.size()));
    le16(out, uint32_t(name.size()));
    le16(out, 0);
    out += name;
    out += data;

    le32(central, 0x02014b50);
    le16(central, (3 << 8) | 20);  // made by Unix
    le16(central, 10);
    le16(central, 0x0800);
    le16(central, 0);
    le16(central, 0);
    le16(central, 0);
    le32(central, crc);
    le32(central, uint32_t(data.size()));
    le32(central, uint32_t(data.size()));
    le16(central, uint32_t(name.size()));
    le16(central, 0);
    le16(central, 0);
    le16(central, 0);
    le16(central, 0);
    bool folder = !name.empty() && name.back() == '/';
    // The upper half of the external attributes holds the Unix mode, which readers heed because
    // the record says it was made by Unix. Files get 0755 so that the bundle's program can be
    // executed; 0x10 is the DOS folder flag.
    uint32_t mode = folder ? 040755u : 0100755u;
    le32(central, (mode << 16) | (folder ? 0x10u : 0u));
    le32(central, offset);
    central += name;
  }
  uint32_t centralOffset = uint32_t(out.size());
  out += central;
  le32(out, 0x06054b50);
  le16(out, 0);
  le16(out, 0);
  le16(out, uint32_t(entries.size()));
  le16(out, uint32_t(entries.size()));
  le32(out, uint32_t(central.size()));
  le32(out, centralOffset);
  le16(out, 0);
  return out;
}

Releases::Releases() : version_(kVersion) {
  auto add = [&](std::string name, std::string bytes) {
    files_.emplace(std::move(name), std::make_shared<const std::string>(std::move(bytes)));
  };
  std::string v = kVersion;
  add("Cherry-Studio-" + v + "-mac-arm64.zip", macZip("arm64"));
  add("Cherry-Studio-" + v + "-mac-x64.zip", macZip("x64"));
  add("Cherry-Studio-" + v + "-x86_64.AppImage", appImage("x86_64"));
  add("Cherry-Studio-" + v + "-arm64.AppImage", appImage("arm64"));

  // Reads files_, so it must run after all the payloads are added. Entries come out in the map's
  // name order, with sums and sizes computed from the very bytes that are served.
  auto feed = [&](std::initializer_list<std::string_view> suffixes) {
    std::string out = core::format("version: '%s'\nfiles:\n", kVersion);
    for (const auto& [name, bytes] : files_) {
      bool wanted = std::any_of(suffixes.begin(), suffixes.end(),
                                [&](std::string_view s) { return core::endsWith(name, s); });
      if (!wanted) continue;
      out += core::format("  - url: %s\n    sha512: %s\n    size: %d\n", name,
                          core::base64Encode(sha512Raw(*bytes)), int64_t(bytes->size()));
    }
    out +=
        core::format("path: Cherry-Studio-%s\nreleaseDate: '2026-11-20T08:00:00.000Z'\n", kVersion);
    return out;
  };
  manifests_["latest-mac.yml"] = feed({"-mac-arm64.zip", "-mac-x64.zip"});
  manifests_["latest-linux.yml"] = feed({".AppImage"});
}

std::optional<std::string> Releases::manifest(std::string_view name) const {
  auto it = manifests_.find(name);
  if (it == manifests_.end()) return std::nullopt;
  return it->second;
}

std::optional<Releases::Payload> Releases::payload(std::string_view name) const {
  auto it = files_.find(name);
  if (it == files_.end()) return std::nullopt;
  return Payload{it->first, it->second};
}

// Chooses the fault when the download begins and copies it, so the returned writer doesn't depend
// on the list entry. Each call counts as one download, even if the client leaves early.
BodyStream Releases::stream(const Payload& p, int64_t& length) {
  std::optional<Active> fault;
  {
    std::lock_guard l(mu_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      // The oldest fault that fits wins. With a count of 2, the second download marks it used up
      // and the third falls through to the next fitting fault, if there is one.
      if (it->used_up || (it->fault.file != "*" && it->fault.file != p.name)) continue;
      ++it->hit;
      fault = *it;
      if (it->fault.count > 0 && it->hit >= it->fault.count) it->used_up = true;
      break;
    }
  }
  auto bytes = p.bytes;
  length = int64_t(bytes->size());
  if (!fault) {
    return [bytes](const BodyWrite& write) { return write(*bytes); };
  }
  const ReleaseFault f = fault->fault;
  const int64_t id = fault->id;
  switch (f.kind) {
    case ReleaseFaultKind::extra_byte:
      // The announced length grows too, so the answer is complete as HTTP and just disagrees with
      // the feed.
      length += 1;
      return [bytes](const BodyWrite& write) { return write(*bytes) && write("\n"); };
    case ReleaseFaultKind::wrong_sum:
      return [bytes](const BodyWrite& write) {
        std::string changed = *bytes;
        // Flipping the lowest bit keeps the size, so the checksum alone shows the damage. The
        // change is made on a copy because the payload is shared with other downloads.
        changed[changed.size() / 2] ^= 0x01;
        return write(changed);
      };
    case ReleaseFaultKind::stall:
      return [this, bytes, f, id](const BodyWrite& write) {
        // Clamped to the file, so a negative value sends nothing before the wait and a large one
        // sends the whole file and then waits.
        size_t head = size_t(std::clamp<int64_t>(f.after_bytes, 0, int64_t(bytes->size())));
        if (head > 0 && !write(std::string_view(*bytes).substr(0, head))) return false;
        // Held until the fault is removed or the server stops; then the connection ends
        // without the rest.
        held(id, std::chrono::hours(1));
        return false;
      };
    case ReleaseFaultKind::trickle:
      return [this, bytes, f](const BodyWrite& write) {
        std::string_view rest(*bytes);
        // At least one byte per turn, or the loop would not end.
        size_t chunk = size_t(std::max<int64_t>(f.chunk_bytes, 1));
        while (!rest.empty()) {
          size_t n = std::min(chunk, rest.size());
          if (!write(rest.substr(0, n))) return false;
          rest.remove_prefix(n);
          // The id -1 matches no fault, so removing the fault doesn't hurry a trickle under way;
          // stopping ends it. There is no wait after the last piece: 10 bytes in chunks of 4 go
          // out as 4, 4 and 2 with two waits.
          if (!rest.empty() && !held(-1, std::chrono::milliseconds(f.interval_ms))) return false;
        }
        return true;
      };
  }
  return [bytes](const BodyWrite& write) { return write(*bytes); };
}

// Waits until the time is up, the server stops or, for an id of 0 or more, that fault leaves the
// list. The result is false after a stop and true in the other cases. wait_for gives up the lock
// while waiting, so faults can be changed meanwhile.
bool Releases::held(int64_t id, std::chrono::milliseconds d) {
  std::unique_lock l(mu_);
  cv_.wait_for(l, d, [&] {
    return stopped_ || (id >= 0 && std::none_of(faults_.begin(), faults_.end(),
                                                [&](const Active& a) { return a.id == id; }));
  });
  return !stopped_;
}

int64_t Releases::addFault(ReleaseFault f) {
  std::lock_guard l(mu_);
  // Ids are not reused, even after clearFaults, so a waiting download can't mistake a newer fault
  // for its own.
  int64_t id = next_++;
  faults_.push_back(Active{id, std::move(f)});
  return id;
}

bool Releases::removeFault(int64_t id) {
  bool removed = false;
  {
    std::lock_guard l(mu_);
    auto it =
        std::find_if(faults_.begin(), faults_.end(), [&](const Active& a) { return a.id == id; });
    if (it != faults_.end()) {
      faults_.erase(it);
      removed = true;
    }
  }
  // Wakes all waiters, since each checks for its own id.
  cv_.notify_all();
  return removed;
}

void Releases::clearFaults() {
  {
    std::lock_guard l(mu_);
    faults_.clear();
  }
  cv_.notify_all();
}

void Releases::stop() {
  {
    std::lock_guard l(mu_);
    // Nothing resets this, so later waits return at once.
    stopped_ = true;
  }
  cv_.notify_all();
}

}  // namespace vel::standins::site

namespace vel::standins::site {

void addReleaseRoutes(std::vector<Route>& routes) {
  routes.push_back({"GET", "/cherry/:file", Style::plain, [](Call& c) -> Reply {
                      const std::string& name = c.req.params.at(0);
                      Releases& r = c.site.releases;
                      if (auto text = r.manifest(name)) {
                        return Reply{.content_type = "text/yaml; charset=utf-8", .body = *text};
                      }
                      auto p = r.payload(name);
                      if (!p) return plainError(404, "no such release file", "NOT_FOUND");
                      Reply reply;
                      reply.content_type = "application/octet-stream";
                      // stream() also fills in stream_length through the reference, so the header
                      // and the body follow the same fault.
                      reply.stream = r.stream(*p, reply.stream_length);
                      return reply;
                    }});
}

}  // namespace vel::standins::site
