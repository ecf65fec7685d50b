#pragma once
// Test doubles for the service's collaborators that are not under test.

#include <atomic>
#include <memory>
#include <string>

#include "app/service.h"
#include "engine/engine.h"
#include "platform/client.h"

namespace vel::app::testing {

// An engine that reports Magpie as not installed and refuses everything else.
class AbsentEngine : public engine::Engine {
 public:
  Outcome<engine::Applied> Apply(const Context&, const engine::Provider&, bool) override {
    return {{}, err("not installed")};
  }
  void Close() override { closed = true; }
  Error Prepare(const Context&) override { return err("not installed"); }
  Error RestartApp(const Context&, const std::string&) override { return err("not installed"); }
  Error Restore(const Context&, const std::string&) override { return err("not installed"); }
  Error Show(const Context&, const engine::View&) override { return err("not installed"); }
  engine::Status Status(const Context&) override {
    engine::Status s;
    s.Error = "没有找到 Magpie；安装后回到Velloran重新检测";
    return s;
  }
  std::atomic<bool> closed{false};
};

// Options for a service over `dir` whose site is nowhere (nothing answers on port 9)
// and whose engine is absent: enough for everything that does not reach out.
inline Options offlineOptions(const std::string& dir) {
  Options o;
  o.Platform = platform::Client::New("http://127.0.0.1:9");
  o.Engine = std::make_shared<AbsentEngine>();
  o.DataDir = dir;
  return o;
}

}  // namespace vel::app::testing
