#pragma once
// Cherry Studio: finding the installed app and its version, handing it a provider
// through its own import link, and installing it from its release feed with the
// verified download engine.
//
// Two systems are served. On macOS the app is "Cherry Studio.app", found in the
// applications folders or through Spotlight, installed from a zip. On Linux it is an
// AppImage: found through the desktop entry that handles cherrystudio: links (GIO),
// then in ~/Applications; installed as an AppImage with a desktop entry for the link
// scheme. The system is an option so both branches run in tests.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cherry/manifest.h"
#include "core/cache.h"
#include "core/context.h"
#include "core/process.h"
#include "download/fetch.h"
#include "download/installer.h"
#include "download/place.h"
#include "download/progress.h"
#include "imageapp/imageapp.h"

namespace vel::cherry {

enum class System { mac, linux_desktop };
enum class Arch { amd64, arm64 };

System hostSystem();
Arch hostArch();

// What the system says about the cherrystudio: link handler: the program its desktop
// entry starts and the version the entry names (empty when none).
struct Handler {
  std::string program;
  std::string version;
};
using FindHandler = std::function<Handler()>;
// The desktop entry GIO picks for cherrystudio: links (gio.cpp).
Handler gioHandler();

// Opens an address with the system's handler.
using OpenURL = std::function<Error(const std::string& url)>;

struct Options {
  OpenURL open;  // may be empty: nothing can be handed over
  // Hands import links to the found app itself (started with the link as its
  // argument, as its desktop entry would be) instead of to `open`. Fixture runs set
  // it: their app is a stand-in and the desktop's own handler must not see the link.
  bool hand_to_app = false;
  std::string path;  // a fixed app path instead of searching
  std::string feed;  // the release feed's base address; empty: the built-in one
  std::string apps;  // where to install; empty: the system's applications folder
  bool no_install = false;

  System system = hostSystem();
  Arch arch = hostArch();
  std::string home;       // the user's home folder
  std::string data_home;  // the XDG data folder; empty: home/.local/share
  FindHandler handler;    // empty: GIO's

  // macOS tools; tests stand in for them.
  core::ProcessRunner* runner = nullptr;  // null: the system's
  std::string mdfind = "mdfind";
  std::vector<std::string> bundle_ids;  // empty: the built-in ones
  download::Ditto ditto;

  download::Downloader downloader;  // its client also reads the manifest
  download::Now now = core::Clock::now;
};

class App final : public imageapp::App, public download::Installer {
 public:
  explicit App(Options options);

  imageapp::Status status(const Context& ctx) override;
  Error importProvider(const Context& ctx, const imageapp::Provider& p) override;

  Error Install(const Context& ctx) override;
  bool Installable() const override;
  download::Progress InstallProgress() const override;

 private:
  struct Found {
    std::string path;
    std::string version;
  };
  Found detect(const Context& ctx);
  Found detectMac(const Context& ctx);
  Found detectLinux();
  Result<std::string> fetchAndPlace(const Context& ctx);
  Result<std::string> placeAppImage(const Context& ctx, const std::string& feed, const Manifest& m,
                                    const ManifestFile& f, const std::string& folder);

  const Options o_;
  download::Tracker install_;
  // Detection: a found app is kept for the run (until an install finishes); a missing
  // one is looked for again after a while.
  core::FreshCache<Found> cache_;
  mutable std::mutex mu_;
  std::optional<Found> found_;  // guarded by mu_
};

// Cherry Studio's download page on its web site (a build setting; may be empty).
std::string downloadPage();

// The cherrystudio:// link that opens the app's import window for `p`.
std::string importLink(const imageapp::Provider& p);

// The version in a bundle's Contents/Info.plist; empty when unreadable.
std::string versionOf(const std::string& bundle);

// The desktop entry for an installed AppImage (Exec quoted for the desktop-entry
// rules).
std::string desktopEntry(const std::string& program, const std::string& version);

// The program a desktop entry's Exec line starts; empty when there is none.
std::string entryProgram(std::string_view entry);

}  // namespace vel::cherry
