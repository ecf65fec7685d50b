/*
 * Plays out an update as a function of the time since the last Start or Refresh: Get works out the
 * stage afresh on each call, with no background work. The one changing value is the time stamp
 * that touch writes and Get reads, both under mu_. Before the first touch, Get reports just the
 * current version and that updates are enabled.
 */
#include "update/preview.h"

#include "core/text.h"

namespace vel::update {
namespace {

const char kPreviewNoInstall[] = "预览里不会真的安装更新";
const char kPreviewNotes[] = "预览用的更新说明：修好了一些问题。";
const char kPreviewVersion[] = "9.9.0";
constexpr int64_t kPreviewSize = 9437184;

}  // namespace

Result<Preview::Mode> previewMode(std::string_view value) {
  if (value.empty()) return Preview::Mode::latest;
  if (value == "ready") return Preview::Mode::ready;
  if (value == "required") return Preview::Mode::required;
  return fail(err("VELLOR_PREVIEW_UPDATE must be ready or required"));
}

Preview::Preview(std::string current, Mode mode, Now now)
    : current_(std::move(current)),
      mode_(mode),
      now_(now ? std::move(now) : Now([] { return std::chrono::system_clock::now(); })) {}

void Preview::touch() {
  std::lock_guard lock(mu_);
  refreshed_ = now_();
}

void Preview::Start() {
  touch();
}

Error Preview::Refresh() {
  touch();
  return {};
}

Error Preview::Install() {
  return err(kPreviewNoInstall);
}

State Preview::Get() const {
  State s;
  s.current = current_;
  s.enabled = true;
  std::optional<Time> refreshed;
  {
    std::lock_guard lock(mu_);
    refreshed = refreshed_;
  }
  if (!refreshed) return s;
  s.checked_at = refreshed;
  double seconds = std::chrono::duration<double>(now_() - *refreshed).count();
  // A clock set back gives negative seconds, which also count as checking.
  if (seconds <= 1) {
    s.state = Stage::checking;
    return s;
  }
  if (mode_ == Mode::latest) {
    s.state = Stage::latest;
    return s;
  }
  s.version = kPreviewVersion;
  s.notes = kPreviewNotes;
  s.required = mode_ == Mode::required;
  if (seconds <= 4) {
    s.state = Stage::downloading;
    s.total = kPreviewSize;
    // Runs from second 1 to second 4: at 2.5 s, half is done, 4718592 bytes.
    s.done = static_cast<int64_t>(static_cast<double>(kPreviewSize) * (seconds - 1) / 3);
    return s;
  }
  s.state = Stage::ready;
  return s;
}

}  // namespace vel::update
