#pragma once
// The runtime configuration read from the environment at start-up: normal mode, or
// fixture mode (an isolated test setup against a loopback site, in a marked data
// directory, with the gateway given a private home).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "fx/rate.h"

namespace vel {

struct RuntimeConfig {
  std::string base_url;  // site API base, no trailing slash
  std::string data_dir;  // absolute
  bool fixture = false;
  std::vector<std::string> engine_env;  // NAME=value entries for the gateway process
};

// Looks up an environment variable; empty when unset.
using Getenv = std::function<std::string(std::string_view)>;
Getenv processEnv();

// The user's configuration and home directories ($XDG_CONFIG_HOME or ~/.config; $HOME).
Result<std::string> userConfigDir(const Getenv& env);
Result<std::string> userHomeDir(const Getenv& env);

Result<RuntimeConfig> readRuntime(const Getenv& env, std::string_view configDir,
                                  std::string_view homeDir);

// Makes `root` a fixture directory: creates it, or accepts it when it is empty or
// already carries the marker.
Error claimFixture(const std::string& root);

// The fixed USD/CNY reference rate (0 when none is configured).
Result<double> referenceRate(const Getenv& env);

// The USD/CNY rate source: a configured reference rate (above 0), else the preview's
// fixed rate in fixture mode, else the official source caching into the data directory.
fx::RateFunc chooseRates(const RuntimeConfig& cfg, double reference);

// Where Cherry Studio is looked for and installed. Fixture runs may name a stand-in
// release feed (VELLOR_CHERRY_FEED, a loopback http address) and a stand-in app
// (VELLOR_CHERRY_APP, an absolute path); both are refused outside fixture mode.
// A fixture run installs only from a stand-in feed, into its engine home.
struct CherrySetup {
  std::string feed;  // empty: the built-in feed
  std::string app;   // empty: search the system
  std::string home;  // the home folder installs go under
  bool no_install = false;
};
Result<CherrySetup> cherrySetup(const RuntimeConfig& cfg, const Getenv& env,
                                std::string_view homeDir);

// The stand-in release host a fixture run takes the program's own updates from
// (VELLOR_UPDATE_FEED, a loopback http address without a trailing slash); empty when
// none is named. Refused outside fixture mode, and beside VELLOR_PREVIEW_UPDATE.
Result<std::string> updateFeed(const RuntimeConfig& cfg, const Getenv& env);

// The Magpie download mirror prefix, ending in "/" (empty when none is configured).
Result<std::string> mirrorPrefix(const Getenv& env);

// The Magpie site whose release feed (<site>/api/latest) installs read; empty for the
// built-in one. Fixture runs may name a stand-in with VELLOR_MAGPIE_SITE (an http
// loopback address), and its downloads then come only through a loopback `mirror`;
// outside fixture mode the variable is refused. A fixture run without it cannot
// install Magpie.
Result<std::string> magpieSite(const RuntimeConfig& cfg, const Getenv& env,
                               std::string_view mirror);

}  // namespace vel
