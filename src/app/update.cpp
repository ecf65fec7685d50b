// Reading and driving the program's own update, with the user's choice to be
// reminded later.

#include "app/fault.h"
#include "app/messages.h"
#include "app/routes.h"
#include "app/service.h"
#include "core/text.h"

namespace vel::app {
namespace {

const char kLaterFile[] = "update-later.json";

struct LaterRecord {
  std::string version;
  static constexpr auto fields() { return std::tuple{field("version", &LaterRecord::version)}; }
};

}  // namespace

json::Value toJson(const UpdateView& view) {
  json::Value v = json::toValue(view.state);
  if (!view.later.empty()) v["later"] = view.later;
  return v;
}

UpdateView Service::Update() {
  UpdateView view;
  LaterRecord later;
  if (!store_.Read(kLaterFile, later)) view.later = later.version;
  if (updater_) view.state = updater_->Get();
  return view;
}

Outcome<UpdateView> Service::UpdateAction(const UpdateRequest& request) {
  if (!updater_) return {UpdateView{}, fault("unavailable", msg::kNoAutoUpdate)};
  Error failure;
  if (request.action == "check") {
    failure = updater_->Refresh();
  } else if (request.action == "later") {
    std::string version = core::trim(request.version);
    if (version.empty()) {
      failure = fault("invalid_request", msg::kNoVersion);
    } else {
      failure = store_.Write(kLaterFile, LaterRecord{version});
    }
  } else if (request.action == "install") {
    failure = updater_->Install();
  } else {
    failure = fault("invalid_request", msg::kUnknownUpdateAction);
  }
  return {Update(), failure};
}

std::vector<Route> updateRoutes() {
  return {
      get("/local/update", [](Service& s, const Call&) { return s.Update(); }),
      post<UpdateRequest>("/local/update", [](Service& s, const Context&,
                                              UpdateRequest req) { return s.UpdateAction(req); }),
  };
}

}  // namespace vel::app
