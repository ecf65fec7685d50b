#pragma once
// The service's only view of an image app (Cherry Studio): whether it is there and
// can take a provider now, and handing a provider over through the app's own import
// window. cherry::App is the implementation; tests give a fake.

#include <string>
#include <tuple>

#include "core/context.h"
#include "core/error.h"
#include "core/record.h"

namespace vel::imageapp {

// The image app's state as the snapshot shows it (its `cherry` member).
struct Status {
  bool installed = false;
  bool installable = false;  // filled by the service from the installer, never by Status()
  std::string path;
  std::string version;
  std::string error;  // why the app cannot take an import now

  static constexpr auto fields() {
    return std::tuple{field("installed", &Status::installed),
                      field("installable", &Status::installable, omitEmpty),
                      field("path", &Status::path, omitEmpty),
                      field("version", &Status::version, omitEmpty),
                      field("error", &Status::error, omitEmpty)};
  }
};

// What is handed over. It leaves the process only through the import link, so it
// has no JSON form of its own.
struct Provider {
  std::string id;
  std::string name;
  std::string type;
  std::string base_url;
  std::string api_key;
};

class App {
 public:
  virtual ~App();
  // Cached detection: cheap to call from every snapshot.
  [[nodiscard]] virtual Status status(const core::Context& ctx) = 0;
  // Opens the app's import window with the provider filled in; the user confirms there.
  [[nodiscard]] virtual core::Error importProvider(const core::Context& ctx, const Provider& p) = 0;
};

}  // namespace vel::imageapp
