#pragma once
// The updater: it looks for a newer release on the mirror and on the public release
// repository, accepts only manifests signed with the release key and never one older
// than a signed release it has already seen, downloads this computer's file with its
// size and SHA-256 checked, and installs it when the user asks. A copy that cannot
// replace itself is "manual": the user is sent to the download page (or to the
// package manager that installed it).
//
// Threads: one worker of its own runs the periodic checks (1 second after Start, then
// every 6 hours), the checks Refresh asks for, and the quit after an install; Close
// cancels what runs and joins it. Get, Refresh and Install come from any thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/http.h"
#include "core/result.h"
#include "core/time.h"
#include "download/fetch.h"
#include "download/progress.h"
#include "update/manifest.h"
#include "update/self.h"
#include "update/updater.h"

namespace vel::update {

// How a copy found by locateSelf takes a new version: in place (started again by
// `relaunch` with `args`, when given) when it may be replaced; by hand otherwise, the
// package manager's way for a copy it installed. `arch` names this computer's
// processor in release file keys ("amd64").
Placement placementFor(const Self& self, core::ProcessRunner& runner, Relaunch relaunch,
                       std::vector<std::string> args, std::string_view arch);

struct Options {
  std::string current;     // the running version
  std::string repo;        // "owner/name" of the release repository; empty disables updates
  std::string mirror;      // optional base address of a mirror
  std::string public_key;  // the Ed25519 release key, 32 bytes
  std::string dir;         // the download folder (emptied before every download)
  // Where the highest release version seen with a good signature is kept; a signed
  // manifest older than it is refused as a replay. Empty: remembered for this run only.
  std::string seen_file;
  // The code-hosting service's address; the repository's releases live under
  // <code_host><repo>/releases/.
  std::string code_host = "https://github.com/";
  std::function<Placement()> locate;  // none: nothing can be installed here
  std::function<void()> quit;         // ends the program after an install
  std::function<Error(const std::string&)> open_url;
  std::shared_ptr<core::HttpClient> client;  // empty: the process's libcurl client
  std::function<Time()> now;                 // the wall clock (empty: the system's)
  core::Clock::duration first_check = std::chrono::seconds(1);
  core::Clock::duration every = std::chrono::hours(6);
  core::Clock::duration quit_after = std::chrono::milliseconds(300);
  core::Clock::duration stall_after = download::kStallAfter;
};

// The time limits of one manifest read, of one check, and between second opinions
// from the repository when the mirror already answers.
inline constexpr std::chrono::seconds kManifestTime{20};
inline constexpr std::chrono::minutes kCheckTime{30};
inline constexpr std::chrono::hours kSecondOpinion{24};
inline constexpr int kMaxRedirects = 5;

class SelfUpdater final : public AppUpdater {
 public:
  static Result<std::unique_ptr<SelfUpdater>> New(Options options);
  ~SelfUpdater() override;
  SelfUpdater(const SelfUpdater&) = delete;
  SelfUpdater& operator=(const SelfUpdater&) = delete;

  void Start() override;
  void Close() override;
  State Get() const override;
  Error Refresh() override;
  Error Install() override;

  // One check now, on the caller's thread; returns at once when another runs.
  Error Check(const Context& ctx);

 private:
  struct Source {
    std::string base;  // ends in "/"
    bool repository;   // the public repository (the mirror otherwise)
  };
  struct Found {
    Release release;
    size_t source;
  };

  explicit SelfUpdater(Options options);

  Error check(const Context& ctx);
  Result<Found> latest(const Context& ctx);
  Result<Release> fetch(const Context& ctx, const Source& source);
  Error remember(const Release& r);
  std::string seenVersion();
  bool dueSecondOpinion();
  Result<std::string> download(const Context& ctx, size_t source, const Release& r,
                               const Asset& asset);
  const Placement& placement();
  void setState(const std::function<void(State&)>& change);

  void wake(const std::function<void()>& change);
  void work();

  const Options o_;
  std::vector<Source> sources_;
  std::shared_ptr<core::HttpClient> client_;
  Context life_;
  CancelFunc end_life_;

  std::mutex running_;  // held by the check or the install under way (try-locked only)
  std::optional<Placement> placement_;  // guarded by running_

  mutable std::mutex mu_;
  State state_;                           // guarded by mu_
  std::string file_;                      // guarded by mu_: the ready download
  std::string asset_;                     // guarded by mu_: the address for a manual update
  std::optional<Time> asked_repository_;  // guarded by mu_
  std::optional<std::string> seen_;       // guarded by mu_: loaded on first use
  bool installed_ = false;                // guarded by mu_: quitting into the new version
  download::Tracker tracker_;

  std::mutex wmu_;
  std::condition_variable wcv_;
  std::thread worker_;                                 // guarded by wmu_
  bool closing_ = false;                               // guarded by wmu_
  bool asked_ = false;                                 // guarded by wmu_
  uint64_t woken_ = 0;                                 // guarded by wmu_: counts wakes
  std::optional<core::Clock::time_point> next_check_;  // guarded by wmu_
  std::optional<core::Clock::time_point> quit_at_;     // guarded by wmu_
};

}  // namespace vel::update
