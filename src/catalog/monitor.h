#pragma once
// The site's channel monitor as the window shows it: each monitored channel with its
// recent measurements, tied to the user's groups where it belongs to one.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/cache.h"
#include "core/context.h"
#include "core/record.h"
#include "core/result.h"
#include "core/time.h"
#include "platform/account.h"
#include "platform/monitor.h"

namespace vel::catalog {

// One measurement period; a gap in the measurements is an empty cell.
struct ChannelCell {
  std::optional<Time> start;
  std::string status;

  static constexpr auto fields() {
    return std::tuple{field("start", &ChannelCell::start, omitEmpty),
                      field("status", &ChannelCell::status)};
  }
};

struct Channel {
  std::optional<int64_t> group_id;  // only for a channel of one of the user's groups
  std::string name;
  std::string model;
  std::string status;
  std::optional<double> availability;
  std::optional<Time> last_data_at;
  std::vector<ChannelCell> cells;  // the latest, oldest first

  static constexpr auto fields() {
    return std::tuple{field("group_id", &Channel::group_id, omitEmpty),
                      field("name", &Channel::name),
                      field("model", &Channel::model, omitEmpty),
                      field("status", &Channel::status),
                      field("availability", &Channel::availability, omitEmpty),
                      field("last_data_at", &Channel::last_data_at, omitEmpty),
                      field("cells", &Channel::cells)};
  }
};

struct Monitor {
  bool available = false;
  std::string error;
  std::string range;
  int64_t interval_minutes = 0;
  std::optional<Time> generated_at;
  int64_t open_incidents = 0;
  std::vector<Channel> channels;  // sent as [] when empty, never null

  static constexpr auto fields() {
    return std::tuple{field("available", &Monitor::available),
                      field("error", &Monitor::error, omitEmpty),
                      field("range", &Monitor::range, omitEmpty),
                      field("interval_minutes", &Monitor::interval_minutes, omitEmpty),
                      field("generated_at", &Monitor::generated_at, omitEmpty),
                      field("open_incidents", &Monitor::open_incidents),
                      field("channels", &Monitor::channels)};
  }
};

// How many of a channel's latest cells the window draws.
inline constexpr size_t kChannelCells = 30;

// The site's channel status (the Service passes Client::ChannelStatus).
using StatusReader = std::function<Result<platform::MonitorStatus>(const Context&)>;

// The last channel status read, for one user, kept for a minute; a failed read is kept
// like a successful one so a site without a monitor is not asked on every snapshot.
// One read at a time: callers arriving meanwhile wait for it and share it, or give up
// when their own context ends; a read cut short by its caller is not kept.
class MonitorCache {
 public:
  static constexpr std::chrono::seconds kFresh{60};

  struct Reading {
    platform::MonitorStatus status;
    Error error;
  };
  using Now = core::FreshCache<Reading>::Now;

  explicit MonitorCache(Now now = core::Clock::now) : cache_(kFresh, std::move(now)) {}

  // The monitor for `userId`, whose groups are `groups`; read failures become its
  // error text, never an error of the call.
  Monitor channels(const Context& ctx, int64_t userId, const std::vector<platform::Group>& groups,
                   const StatusReader& read);
  // Reads the status into the cache (unless it is fresh there) without building the
  // monitor: lets a caller start the read before it knows the user's groups.
  void prefetch(const Context& ctx, int64_t userId, const StatusReader& read);

 private:
  Result<std::shared_ptr<const Reading>> reading(const Context& ctx, int64_t userId,
                                                 const StatusReader& read);

  core::FreshCache<Reading> cache_;  // by user id
};

}  // namespace vel::catalog
