/*
 * Models the site's monitor answer as a tree: a status holds categories, these hold components,
 * and each component holds its measured cells. The fields() tables tie members to their JSON
 * names, and Client::ChannelStatus fetches and decodes the whole tree through them. Components()
 * then flattens it for display, while MonitorOff sorts out the errors of a fetch that failed.
 */
#pragma once
// The site's channel monitor.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/record.h"
#include "core/time.h"

namespace vel::platform {

struct MonitorCell {
  Time start{};
  std::string status;
  double success_rate = 0;
  // Optional so that a missing figure stays distinct from a measured 0.
  std::optional<int64_t> ttft_p50_ms;

  static constexpr auto fields() {
    return std::tuple{field("start", &MonitorCell::start), field("status", &MonitorCell::status),
                      field("success_rate", &MonitorCell::success_rate),
                      field("ttft_p50_ms", &MonitorCell::ttft_p50_ms, omitEmpty)};
  }
};

struct MonitorComponent {
  // The identity Components() goes by: two entries with the same id collapse into one, even if
  // their group or model differ.
  std::string id;
  int64_t group_id = 0;
  std::string name;
  std::string description;
  std::string model;
  std::string status;
  std::optional<double> availability;
  std::optional<Time> last_data_at;
  std::vector<std::optional<MonitorCell>> cells;  // a gap in the measurements is null

  // The strings are the site's spelling and must stay as they are; the C++ members may be renamed
  // freely.
  static constexpr auto fields() {
    using C = MonitorComponent;
    return std::tuple{field("id", &C::id),
                      field("group_id", &C::group_id),
                      field("name", &C::name),
                      field("description", &C::description),
                      field("model", &C::model),
                      field("status", &C::status),
                      field("availability", &C::availability, omitEmpty),
                      field("last_data_at", &C::last_data_at, omitEmpty),
                      field("cells", &C::cells)};
  }
};

// The name lives only here, so the flat list from Components() no longer tells which category an
// entry came from.
struct MonitorCategory {
  std::string name;
  std::vector<MonitorComponent> components;

  static constexpr auto fields() {
    return std::tuple{field("name", &MonitorCategory::name),
                      field("components", &MonitorCategory::components)};
  }
};

struct MonitorStatus {
  Time generated_at{};
  int64_t interval_minutes = 0;
  std::string availability_range;
  // May be absent, and may also appear again inside a category; Components() drops that repeat.
  std::optional<MonitorComponent> featured;
  std::vector<MonitorCategory> categories;
  int64_t open_incidents = 0;

  // The monitored channels in display order: the featured one first, then each
  // category's; a channel listed twice keeps its first place only.
  std::vector<MonitorComponent> Components() const;

  static constexpr auto fields() {
    using S = MonitorStatus;
    return std::tuple{field("generated_at", &S::generated_at),
                      field("interval_minutes", &S::interval_minutes),
                      field("availability_range", &S::availability_range),
                      field("featured", &S::featured, omitEmpty),
                      field("categories", &S::categories),
                      field("open_incidents", &S::open_incidents)};
  }
};

// True when a ChannelStatus error means the site runs no channel monitor at all.
bool MonitorOff(const Error& e);

}  // namespace vel::platform
