#pragma once
// Cherry Studio's release feed as the stand-in serves it: latest-mac.yml and
// latest-linux.yml under /cherry/, listing small payloads made at start (zips holding
// a "Cherry Studio.app" bundle, and AppImages) with their real sha512 sums, plus
// download faults on demand: a stall after some bytes, one byte too many, a corrupted
// byte, a slow trickle.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vel::standins::site {

enum class ReleaseFaultKind {
  stall,       // send `after_bytes`, then nothing until the fault is removed
  extra_byte,  // the file with one byte more than the feed says
  wrong_sum,   // the file with one byte changed (the feed's sum no longer fits)
  trickle,     // `chunk_bytes` every `interval_ms`
};

struct ReleaseFault {
  std::string file = "*";  // a file name of the feed, or "*"
  ReleaseFaultKind kind = ReleaseFaultKind::stall;
  int64_t after_bytes = 0;
  int64_t chunk_bytes = 1;
  int interval_ms = 100;
  int count = 0;  // downloads it hits; 0 = every one
};

// Writes a piece of an answer's body; false when the client went away.
using BodyWrite = std::function<bool(std::string_view)>;
// Produces a whole body through `write`; false ends the connection early.
using BodyStream = std::function<bool(const BodyWrite& write)>;

class Releases {
 public:
  struct Payload {
    std::string name;
    std::shared_ptr<const std::string> bytes;
  };

  Releases();

  // The manifest text for "latest-mac.yml" / "latest-linux.yml", or nullopt.
  std::optional<std::string> manifest(std::string_view name) const;
  // The payload called `name`, or nullopt.
  std::optional<Payload> payload(std::string_view name) const;
  const std::string& version() const { return version_; }

  // The body of a download, with this download's fault (if any) taken; `length` is
  // what the answer announces.
  BodyStream stream(const Payload& p, int64_t& length);

  int64_t addFault(ReleaseFault f);
  bool removeFault(int64_t id);
  void clearFaults();
  // Wakes held downloads for good (the server stops).
  void stop();

 private:
  bool held(int64_t id, std::chrono::milliseconds d);  // false once woken for good or removed

  std::string version_;
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> files_;
  std::map<std::string, std::string, std::less<>> manifests_;

  std::mutex mu_;
  std::condition_variable cv_;
  struct Active {
    int64_t id;
    ReleaseFault fault;
    int hit = 0;
    bool used_up = false;  // stays listed, so a held download waits for its removal
  };
  std::vector<Active> faults_;  // guarded by mu_
  int64_t next_ = 1;            // guarded by mu_
  bool stopped_ = false;        // guarded by mu_
};

// A zip archive of stored (uncompressed) entries; names ending in "/" are folders.
std::string storedZip(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace vel::standins::site
