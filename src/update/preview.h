#pragma once
// A simulated updater for the preview fixture: it pretends to find, download and
// offer version 9.9.0 (or to find nothing), so the window's update notices can be
// seen and tested without a release server.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "update/updater.h"

namespace vel::update {

class Preview : public AppUpdater {
 public:
  enum class Mode { latest, ready, required };
  using Now = std::function<Time()>;

  // `now` is the clock (the system clock when empty).
  Preview(std::string current, Mode mode, Now now = {});

  void Start() override;
  void Close() override {}
  State Get() const override;
  Error Install() override;
  Error Refresh() override;

 private:
  void touch();

  const std::string current_;
  const Mode mode_;
  const Now now_;
  mutable std::mutex mu_;
  std::optional<Time> refreshed_;  // guarded by mu_
};

// The preview mode named by VELLOR_PREVIEW_UPDATE: "", "ready" or "required".
Result<Preview::Mode> previewMode(std::string_view value);

}  // namespace vel::update
