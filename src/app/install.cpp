// One-click installs of Magpie and Cherry Studio: starting, cancelling and following
// them. Each runs on a thread of the service under a context of its own, which ends
// when the service closes; its progress is the installer's own.

#include "app/fault.h"
#include "app/messages.h"
#include "app/routes.h"
#include "app/service.h"
#include "engine/engine.h"

namespace vel::app {
namespace {

bool cancellable(const download::Progress& p) {
  return p.state == download::State::checking || p.state == download::State::downloading;
}

}  // namespace

Result<std::shared_ptr<download::Installer>> Service::installerFor(InstallTarget app) const {
  std::shared_ptr<download::Installer> installer;
  switch (app) {
    case InstallTarget::cherry:
      installer = std::dynamic_pointer_cast<download::Installer>(image_app_);
      break;
    case InstallTarget::magpie:
      installer = std::dynamic_pointer_cast<download::Installer>(engine_);
      break;
  }
  if (!installer || !installer->Installable()) {
    return fail(fault(FaultCode::unavailable, msg::kNoOneClickInstall));
  }
  return installer;
}

InstallsView Service::Installs() {
  InstallsView out;
  if (auto i = installerFor(InstallTarget::magpie)) out.magpie = (*i)->InstallProgress();
  if (auto i = installerFor(InstallTarget::cherry)) out.cherry = (*i)->InstallProgress();
  return out;
}

Result<InstallStarted> Service::InstallApp(InstallTarget app) {
  std::shared_ptr<download::Installer> installer = TRY(installerFor(app));
  if (closed_.load()) return fail(closedFault());
  std::thread finished;
  {
    std::lock_guard l(install_mu_);
    InstallTask& task = installs_[app];
    // Running already, by its progress or because a start of ours has not reached
    // the installer's Begin yet: follow that one.
    if (installer->InstallProgress().running() || (task.running && *task.running)) {
      return InstallStarted{true};
    }
    finished = std::move(task.thread);
    auto [ctx, cancel] = withCancel(background_);
    auto running = std::make_shared<std::atomic<bool>>(true);
    task.cancel = cancel;
    task.running = running;
    task.thread = std::thread([installer, ctx = ctx, cancel = cancel, running] {
      // The outcome lands in the installer's progress, where the window reads it.
      static_cast<void>(installer->Install(ctx));
      cancel();
      *running = false;
    });
  }
  if (finished.joinable()) finished.join();  // the previous run is over; collect it
  return InstallStarted{true};
}

Result<InstallCancelled> Service::CancelInstall(InstallTarget app) {
  std::shared_ptr<download::Installer> installer = TRY(installerFor(app));
  if (!cancellable(installer->InstallProgress())) {
    return fail(fault(FaultCode::not_cancellable, msg::kNotCancellable));
  }
  std::lock_guard l(install_mu_);
  auto it = installs_.find(app);
  if (it != installs_.end() && it->second.cancel) it->second.cancel();
  return InstallCancelled{true};
}

void Service::joinInstalls() {
  std::vector<std::thread> threads;
  {
    std::lock_guard l(install_mu_);
    for (auto& [app, task] : installs_) {
      if (task.cancel) task.cancel();
      if (task.thread.joinable()) threads.push_back(std::move(task.thread));
    }
  }
  for (auto& t : threads) t.join();
}

std::vector<Route> installRoutes() {
  using Req = InstallRequest;
  return {
      get("/local/install", [](Service& s, const Call&) { return s.Installs(); }),
      post<Req>("/local/install",
                [](Service& s, const Context&, const Req& r) -> Result<json::Value> {
                  if (!r.app) return fail(fault(FaultCode::invalid_request, msg::kUnsupportedApp));
                  if (r.action == InstallAction::cancel) {
                    return json::toValue(TRY(s.CancelInstall(*r.app)));
                  }
                  return json::toValue(TRY(s.InstallApp(*r.app)));
                },
                {{"app", msg::kUnsupportedApp}, {"action", msg::kUnknownInstallAction}}),
  };
}

}  // namespace vel::app
