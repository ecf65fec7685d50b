#include "app/routes.h"

namespace vel::app {

std::vector<Route> allRoutes() {
  std::vector<Route> routes;
  for (auto list :
       {snapshotRoutes, accountRoutes, updateRoutes, openRoutes, keyRoutes, connectRoutes,
        walletRoutes, usageRoutes, installRoutes, toolRoutes, drawRoutes}) {
    for (auto& r : list()) routes.push_back(std::move(r));
  }
  return routes;
}

}  // namespace vel::app
