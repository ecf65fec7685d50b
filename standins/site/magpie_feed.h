#pragma once
// Magpie's release feed as the stand-in serves it: GET /api/latest names version
// 0.1.1400 with an asset per system and processor whose `url` is an official release
// download and whose `sha256` is the file's real sum, and GET /mirror/<whole official
// URL> serves the files, as a download mirror does. The Linux builds are the stand-in
// Magpie program itself with the feed's version stamped on, so an installed Magpie
// really runs, answers and reports the new version. The download faults of the
// release feed (releases.h) reach these files by their asset names.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "standins/site/releases.h"

namespace vel::standins::site {

struct Route;

class MagpieFeed {
 public:
  // `program`: the stand-in Magpie program to serve as the Linux builds; empty means
  // velloran-standin-magpie beside the running program. Nothing is read until the
  // feed is first asked for.
  explicit MagpieFeed(std::string program);

  static constexpr const char* kVersion = "0.1.1400";

  // The /api/latest answer.
  const std::string& latest();
  // The file an official address names, or nullopt.
  std::optional<Releases::Payload> file(std::string_view officialUrl);

 private:
  void build();

  const std::string program_;
  std::once_flag built_;
  std::string latest_;                                            // set once by build()
  std::map<std::string, Releases::Payload, std::less<>> by_url_;  // set once by build()
};

// The prefix every official Magpie download begins with (the desktop program's build
// setting).
std::string magpieReleasePrefix();

void addMagpieRoutes(std::vector<Route>& routes);

}  // namespace vel::standins::site
