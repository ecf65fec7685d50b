/*
 * Guards one install's progress with a single lock. Begin claims the tracker, Set edits the
 * progress in place, and Finish ends the run so that the next Begin can succeed; Get hands out a
 * copy.
 */
#include "download/progress.h"

namespace vel::download {

bool Progress::running() const {
  if (!state) return false;
  switch (*state) {
    case State::checking:
    case State::downloading:
    case State::verifying:
    case State::installing:
    case State::restarting:
      return true;
    case State::done:
    case State::failed:
      return false;
  }
  return false;
}

Progress Tracker::Get() const {
  std::lock_guard l(mu_);
  return progress_;
}

bool Tracker::Begin() {
  std::lock_guard l(mu_);
  // Test and claim share one lock, so two simultaneous callers cannot both get true.
  if (progress_.running()) return false;
  progress_ = Progress{};
  progress_.state = State::checking;
  return true;
}

void Tracker::Set(const std::function<void(Progress&)>& change) {
  std::lock_guard l(mu_);
  change(progress_);
}

void Tracker::Finish(const Error& e) {
  std::lock_guard l(mu_);
  if (e) {
    progress_.state = State::failed;
    progress_.error = e.message();
    const auto* reasoned = e.as<ReasonedError>();
    // A plain error clears the reason.
    progress_.reason = reasoned ? std::optional(reasoned->reason()) : std::nullopt;
  } else {
    progress_.state = State::done;
    progress_.error.clear();
    progress_.reason.reset();
  }
}

}  // namespace vel::download
