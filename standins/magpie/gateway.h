#pragma once
// The loopback gateway that `serve` and `tray` run until SIGINT or SIGTERM.

#include "standins/magpie/commands.h"

namespace vel::standins::magpie {

// Runs the gateway and gives the exit status; failures are printed as one line.
int serveGateway(const Invocation& inv);

}  // namespace vel::standins::magpie
