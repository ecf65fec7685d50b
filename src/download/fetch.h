#pragma once
// Verified downloads: the body streams into a temporary file in the target folder
// while its size and checksum are taken, so a file is only ever handed on once it
// matches what the release feed promised, and nothing half-written stays behind.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/http.h"
#include "core/record.h"
#include "core/result.h"
#include "download/progress.h"

namespace vel::download {

enum class Algo { sha256, sha512 };
constexpr auto enumNames(Algo) {
  return std::array{EnumName{Algo::sha256, "sha256"}, EnumName{Algo::sha512, "sha512"}};
}

// What a release feed says about one download.
struct File {
  std::string url;           // the official address
  int64_t size = 0;          // bytes; 0 or less when unknown
  std::optional<Algo> algo;  // none: the feed gave no usable checksum
  std::string sum;           // lower-case hex (sha256) or standard Base64 (sha512)
};

inline constexpr std::chrono::seconds kStallAfter{45};
inline constexpr std::chrono::milliseconds kReportEvery{250};

using Now = std::function<core::Clock::time_point()>;

// How downloads are made. The defaults are what the program uses; tests shorten the
// stall time.
struct Downloader {
  // The HTTP client; empty means the process's libcurl client (never a proxy from the
  // environment, no overall time limit).
  std::shared_ptr<core::HttpClient> client;
  // A download ends when no data arrived for this long.
  core::Clock::duration stall_after = kStallAfter;
  // The progress's byte count is brought up to date at most this often.
  core::Clock::duration report_every = kReportEvery;
  Now now = core::Clock::now;
  // Redirects followed before the file's own answer (release hosts hand downloads on
  // to their storage); 0 refuses every redirect.
  int max_redirects = 0;
};

// Where a redirect answer to a request for `from` leads, when it may be followed: an
// absolute https address, or a loopback http one when `from` was loopback http too.
// Empty for any other answer.
std::string redirectTarget(const std::string& from, const core::HttpResponse& answer);

// Downloads `from` (the official address or a mirror's for the same file) into a new
// temporary file ".download-*" in `folder` and gives its path once the size and
// checksum match `file`. The caller owns the file from then on. On failure nothing is
// left in the folder.
Result<std::string> Fetch(const Context& ctx, const std::string& from, const File& file,
                          const std::string& folder, Tracker& tracker,
                          const Downloader& downloader = {});

// Whether the regular file at `path` already is `file`: its size (when known) and its
// checksum match. False when the file gave no checksum or cannot be read.
bool fileMatches(const std::string& path, const File& file);

// The "stalled" cause a watchdog cancels a download with.
const Error& errStalled();

// Counts the bytes of a download and brings the tracker's `done` up to date when
// more than `every` passed since the last report; `alive` runs on every non-empty
// write (it restarts the stall watchdog).
class Counter {
 public:
  Counter(Tracker& tracker, core::Clock::duration every, std::function<void()> alive, Now now);
  void add(size_t n);
  int64_t count() const { return n_; }

 private:
  Tracker& tracker_;
  core::Clock::duration every_;
  std::function<void()> alive_;
  Now now_;
  int64_t n_ = 0;
  core::Clock::time_point last_;
};

// Calls `fire` once when `after` passes without a kick(). Stops with the object.
class Watchdog {
 public:
  Watchdog(core::Clock::duration after, std::function<void()> fire);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  void kick();
  void stop();

 private:
  void run();

  core::Clock::duration after_;
  std::function<void()> fire_;
  std::mutex mu_;
  std::condition_variable cv_;
  core::Clock::time_point deadline_;  // guarded by mu_
  bool stopped_ = false;              // guarded by mu_
  std::thread thread_;
};

}  // namespace vel::download
