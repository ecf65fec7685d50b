#pragma once
// The service over the stand-in site with the stand-in Magpie as its engine, both in a
// home of their own where the tests read the files Magpie and the tools keep: the
// fixture of the integration tests that watch real files change.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/process.h"
#include "magpie/app.h"
#include "site_bridge.h"
#include "testsupport/temp_dir.h"

namespace vel::app::testing {

class MagpieBridgeTest : public SiteBridgeTest {
 protected:
  vel::testing::TempDir home;                // the stand-in Magpie's home, and the tools'
  std::map<std::string, std::string> knobs;  // the stand-in Magpie's variables
  std::optional<core::Clock::duration> models_wait;

  void configure(Options& o) override {
    o.engine = std::make_shared<magpie::App>(magpieOptions(), magpieHooks());
  }

  // Signs the demo account in; a test writes its files into `home` before this.
  void SetUp() override {
    SiteBridgeTest::SetUp();
    ASSERT_TRUE(client->Login(Context(), "demo@velloran.test", "velloran-demo", false));
  }

  // Starts the service again with the current knobs (the site and the data stay).
  void restart() {
    ASSERT_FALSE(service->Close());
    startService();
  }

  std::vector<std::string> magpieEnv() const {
    std::vector<std::string> env = {"HOME=" + home.path(), "USERPROFILE=" + home.path(),
                                    "XDG_CONFIG_HOME=" + home.path() + "/.config"};
    for (const auto& [k, v] : knobs) env.push_back(k + "=" + v);
    return env;
  }
  magpie::Options magpieOptions() const {
    magpie::Options mo;
    mo.binary = vel::testing::builtProgram("velloran-standin-magpie");
    mo.environment = magpieEnv();
    return mo;
  }
  magpie::Hooks magpieHooks() const {
    magpie::Hooks h;
    h.environ = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C.UTF-8"}; };
    h.temp_dir = home.path();
    h.models_wait = models_wait;
    return h;
  }

  // What Magpie's own command line says.
  std::string magpie(std::vector<std::string> args) const {
    core::Command cmd;
    cmd.program = vel::testing::builtProgram("velloran-standin-magpie");
    cmd.args = std::move(args);
    cmd.env = magpieEnv();
    cmd.env.push_back("PATH=/usr/bin:/bin");
    return core::systemProcessRunner().run(Context(), cmd).value.output;
  }
};

}  // namespace vel::app::testing
