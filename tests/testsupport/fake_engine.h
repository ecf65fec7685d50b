#pragma once
// An engine for tests of the service that never reach Magpie.

#include <atomic>

#include "engine/engine.h"

namespace vel::testing {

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
    s.error = "没有找到 Magpie；安装后回到Velloran重新检测";
    return s;
  }
  std::atomic<bool> closed{false};
};

}  // namespace vel::testing
