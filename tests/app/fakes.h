#pragma once
// Test doubles for the service's collaborators that are not under test.

#include <atomic>
#include <memory>
#include <string>

#include "app/service.h"
#include "platform/client.h"
#include "testsupport/fake_engine.h"

namespace vel::app::testing {

using vel::testing::AbsentEngine;

// Options for a service over `dir` whose site is nowhere (nothing answers on port 9)
// and whose engine is absent: enough for everything that does not reach out.
inline Options offlineOptions(const std::string& dir) {
  Options o;
  o.platform = platform::Client::New("http://127.0.0.1:9");
  o.engine = std::make_shared<AbsentEngine>();
  o.data_dir = dir;
  return o;
}

}  // namespace vel::app::testing
