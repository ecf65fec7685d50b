// The channel monitor view.

#include "catalog/monitor.h"

#include <set>

#include "catalog/pricing_messages.h"
#include "core/text.h"

namespace vel::catalog {

namespace {

// A channel of a group the user is not in still appears, but without its group id.
Channel channelOf(const platform::MonitorComponent& c, const std::set<int64_t>& mine) {
  Channel ch;
  if (c.group_id > 0 && mine.count(c.group_id)) ch.group_id = c.group_id;
  ch.name = c.name;
  ch.model = c.model;
  ch.status = c.status;
  ch.availability = c.availability;
  ch.last_data_at = c.last_data_at;
  // Keeps the tail of the list: 45 cells give skip 15 and copy indexes 15 to 44, while 20 cells
  // give skip 0. The size test comes first because the unsigned subtraction would wrap for a short
  // list.
  size_t skip = c.cells.size() > kChannelCells ? c.cells.size() - kChannelCells : 0;
  ch.cells.reserve(c.cells.size() - skip);
  for (auto it = c.cells.begin() + static_cast<std::ptrdiff_t>(skip); it != c.cells.end(); ++it) {
    ChannelCell cell;
    // A missing measurement still adds an empty cell, so gaps keep their place in the row.
    if (*it) {
      if ((*it)->start != Time{}) cell.start = (*it)->start;
      cell.status = (*it)->status;
    }
    ch.cells.push_back(std::move(cell));
  }
  return ch;
}

Monitor monitorOf(const platform::MonitorStatus& status, const Error& error,
                  const std::vector<platform::Group>& groups) {
  Monitor m;
  // Tested before the general error, since a switched-off monitor has its own text. Both branches
  // return with available false and no channels.
  if (platform::MonitorOff(error)) {
    m.error = msg::kMonitorOff;
    return m;
  }
  if (error) {
    m.error = core::format(msg::kMonitorUnreadable, error.message());
    return m;
  }
  m.available = true;
  m.range = status.availability_range;
  m.interval_minutes = status.interval_minutes;
  m.open_incidents = status.open_incidents;
  if (status.generated_at != Time{}) m.generated_at = status.generated_at;
  std::set<int64_t> mine;
  for (const auto& g : groups) {
    if (g.id > 0) mine.insert(g.id);
  }
  for (const auto& c : status.Components()) m.channels.push_back(channelOf(c, mine));
  return m;
}

}  // namespace

Result<std::shared_ptr<const MonitorCache::Reading>> MonitorCache::reading(
    const Context& ctx, int64_t userId, const StatusReader& read) {
  return cache_.get(ctx, userId, [&](const Context& c) {
    Reading r;
    if (auto status = read(c)) {
      r.status = std::move(*status);
    } else {
      // The error travels inside a successful value, which is how the cache comes to keep failures
      // too.
      r.error = std::move(status).error();
    }
    return r;
  });
}

void MonitorCache::prefetch(const Context& ctx, int64_t userId, const StatusReader& read) {
  // The reading stays in the cache; a failed wait leaves nothing to keep.
  static_cast<void>(reading(ctx, userId, read));
}

Monitor MonitorCache::channels(const Context& ctx, int64_t userId,
                               const std::vector<platform::Group>& groups,
                               const StatusReader& read) {
  // Failure has two layers: got itself fails when the wait ended, while the error inside the
  // reading tells that the site read failed.
  auto got = reading(ctx, userId, read);
  // Gave up waiting for another caller's read.
  if (!got) return monitorOf({}, got.error(), groups);
  return monitorOf((*got)->status, (*got)->error, groups);
}

}  // namespace vel::catalog
