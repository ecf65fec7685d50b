// Reading and driving the program's own update, with the user's choice to be
// reminded later.

#include "app/fault.h"
#include "app/messages.h"
#include "app/routes.h"
#include "app/service.h"
#include "core/text.h"

namespace vel::app {
namespace {

// Each action first checks that an updater exists, does its one step and then answers through
// Update(), which rereads the put-off version from the store and the state from the updater. A
// failed step therefore still hands back the current view beside its error. With no updater, the
// actions answer with an empty view and an unavailable fault, while Update() still reports the
// stored version.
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
  // Read hands back an error, so the negation means success. A file that is missing or can't be
  // read leaves `later` empty, and toJson then leaves the key out.
  if (!store_.Read(kLaterFile, later)) view.later = later.version;
  if (updater_) view.state = updater_->Get();
  return view;
}

Outcome<UpdateView> Service::CheckUpdate() {
  if (!updater_) return {UpdateView{}, fault(FaultCode::unavailable, msg::kNoAutoUpdate)};
  // The only refusal is a build without a release address: it cannot update itself.
  Error failure = updater_->Refresh();
  if (failure) failure = fault(FaultCode::unavailable, msg::kNoAutoUpdate, failure);
  return {Update(), failure};
}

Outcome<UpdateView> Service::PutOffUpdate(std::string_view version) {
  if (!updater_) return {UpdateView{}, fault(FaultCode::unavailable, msg::kNoAutoUpdate)};
  std::string trimmed = core::trim(version);
  if (trimmed.empty()) return {Update(), fault(FaultCode::invalid_request, msg::kNoVersion)};
  if (closed_.load()) return {Update(), closedFault()};
  Error failure = store_.Write(kLaterFile, LaterRecord{trimmed});
  return {Update(), failure};
}

Outcome<UpdateView> Service::InstallUpdate() {
  if (!updater_) return {UpdateView{}, fault(FaultCode::unavailable, msg::kNoAutoUpdate)};
  // 1. What "install" means now: open the download page, or put the new version in place.
  bool manual = updater_->Get().state == update::Stage::manual;
  Error failure = updater_->Install();
  // 2. The page says why by the code; the updater's own words go with it.
  if (failure && failure.is(update::errNotReady())) {
    failure = fault(FaultCode::update_not_ready, failure.message(), failure);
  } else if (failure) {
    failure = fault(manual ? FaultCode::update_page_failed : FaultCode::update_failed,
                    failure.message(), failure);
  }
  return {Update(), failure};
}

std::vector<Route> updateRoutes() {
  using Req = UpdateRequest;
  return {
      get("/local/update", [](Service& s, const Call&) { return s.Update(); }),
      actions("/local/update", &Req::action, msg::kUnknownUpdateAction,
              {{UpdateAction::check,
                [](Service& s, const Context&, const Req&) { return s.CheckUpdate(); }},
               {UpdateAction::later,
                [](Service& s, const Context&, const Req& r) { return s.PutOffUpdate(r.version); }},
               {UpdateAction::install,
                [](Service& s, const Context&, const Req&) { return s.InstallUpdate(); }}}),
  };
}

}  // namespace vel::app
