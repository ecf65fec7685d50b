#pragma once
// Loopback helpers for tests.

namespace vel::testing {

// A loopback port that was free a moment ago: nothing listens on it, so connecting is
// refused until someone binds it.
int unusedLoopbackPort();

}  // namespace vel::testing
