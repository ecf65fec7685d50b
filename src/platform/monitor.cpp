// The channel monitor.

#include "platform/monitor.h"

#include <set>

#include "platform/client.h"
#include "platform/wire.h"

namespace vel::platform {

Result<MonitorStatus> Client::ChannelStatus(const Context& ctx) {
  return get<MonitorStatus>(ctx, "/api/v1/channel-monitor-v3/status");
}

// The set only tests ids; the vector keeps the order. With a featured "a" and a category holding
// "a" and "b", the result is "a", "b".
std::vector<MonitorComponent> MonitorStatus::Components() const {
  std::vector<MonitorComponent> out;
  std::set<std::string> taken;
  auto add = [&](const MonitorComponent& c) {
    if (taken.insert(c.id).second) out.push_back(c);
  };
  if (featured) add(*featured);
  for (const auto& category : categories) {
    for (const auto& c : category.components) add(c);
  }
  return out;
}

// An error that is not an APIError, or one with another reason, gives false, so callers can still
// treat it as a real failure.
bool MonitorOff(const Error& e) {
  const auto* api = e.as<APIError>();
  return api && (api->reason() == "CHANNEL_MONITOR_DISABLED" ||
                 api->reason() == "CHANNEL_MONITOR_MODE_MISMATCH");
}

}  // namespace vel::platform
