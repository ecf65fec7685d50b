/*
 * Turns environment variables, looked up through a Getenv function, into start-up settings.
 * readRuntime decides between normal and fixture mode, and in fixture mode it also claims the data
 * directory on disk before it returns. Its RuntimeConfig then feeds cherrySetup, updateFeed,
 * magpieSite and chooseRates, which branch on its fixture flag; magpieSite also checks a mirror
 * address of the kind mirrorPrefix returns. Refused settings come back as errors carrying the
 * fixed messages below. The only thing that lasts between runs here is the marker file and the
 * folders of a fixture root.
 */
#include "runtime_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <cerrno>
#include <cstdlib>

#include "core/crypto.h"
#include "core/files.h"
#include "core/text.h"
#include "core/url.h"
#include "fx/official.h"
#include "platform/base.h"
#include "version.h"

namespace vel {
namespace {

const char kFixtureFlag[] = "VELLOR_FIXTURE must be 0 or 1";
const char kFixtureApi[] = "fixture API must be an HTTP loopback server, never the production site";
const char kFixtureDir[] = "fixture requires an absolute isolated data directory";
const char kOverlap[] = "fixture directory overlaps existing application configuration";
const char kMarkerKind[] = "fixture marker must be a regular file";
const char kNotEmpty[] =
    "fixture requires an empty directory or a previously marked fixture directory";
const char kMarkerInvalid[] = "fixture marker is invalid";
const char kEngineHome[] = "fixture engine home redirects outside its data directory";
const char kUsdCny[] = "VELLOR_USD_CNY 必须是 1 到 20 之间的数，例如 7.1";
const char kMirror[] = "Magpie 下载镜像必须是 http(s) 地址，例如 https://mirror.example/";

const char kCherryOutsideFixture[] =
    "VELLOR_CHERRY_FEED and VELLOR_CHERRY_APP are for fixture runs (VELLOR_FIXTURE=1) only";
const char kCherryFeed[] = "VELLOR_CHERRY_FEED must be an HTTP loopback address";
const char kCherryApp[] = "VELLOR_CHERRY_APP must be an absolute path";
const char kUpdateOutsideFixture[] =
    "VELLOR_UPDATE_FEED is for fixture runs (VELLOR_FIXTURE=1) only";
const char kUpdateFeed[] = "VELLOR_UPDATE_FEED must be an HTTP loopback address";
const char kUpdateTwice[] = "VELLOR_UPDATE_FEED and VELLOR_PREVIEW_UPDATE cannot be used together";
const char kMagpieOutsideFixture[] =
    "VELLOR_MAGPIE_SITE is for fixture runs (VELLOR_FIXTURE=1) only";
const char kMagpieSite[] = "VELLOR_MAGPIE_SITE must be an HTTP loopback address";
const char kMagpieMirror[] =
    "VELLOR_MAGPIE_SITE needs VELLOR_MAGPIE_MIRROR on an HTTP loopback address too: a fixture "
    "run downloads nothing from the internet";
const char kMarkerName[] = ".vellor-fixture";
// sizeof also counts the closing NUL, giving 28, so writing and comparing use sizeof - 1. A
// changed text would make directories marked with the old one fail as invalid.
const char kMarkerText[] = "vellor-isolated-fixture-v1\n";  // 27 bytes
const char kAppFolder[] = "Velloran";

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool fixtureApiAllowed(const std::string& raw) {
  auto u = core::parseUrl(raw);
  if (!u || !platform::ValidBase(raw) || u->scheme != "http") return false;
  std::string host = u->hostname();
  return host == "127.0.0.1" || host == "localhost";
}

// An http address of this computer, with no user, query or fragment.
bool loopbackHttp(std::string_view raw) {
  auto u = core::parseUrl(raw);
  if (!u || u->scheme != "http" || u->has_user || !u->raw_query.empty() || u->force_query ||
      u->has_fragment) {
    return false;
  }
  std::string host = u->hostname();
  return host == "127.0.0.1" || host == "localhost";
}

// The marker is written whole under this name, then linked into place.
const char kMarkerTempPrefix[] = ".vellor-fixture.new-";

bool isMarkerTemp(std::string_view name) {
  return name.starts_with(kMarkerTempPrefix);
}

// Whether the directory holds anything besides marker files a crashed claim left.
Result<bool> dirHasEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(core::sysError("open", dir, errno));
  bool any = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // Every directory lists "." and "..", so they do not count. Skipping marker temporaries lets a
    // claim that stopped before its link be tried again on the same root.
    if (name != "." && name != ".." && !isMarkerTemp(name)) {
      any = true;
      break;
    }
  }
  ::closedir(d);
  return any;
}

// Removes what a crashed claim left in an otherwise empty root: regular files only.
Error removeMarkerTemps(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return core::sysError("open", dir, errno);
  Error failure;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!isMarkerTemp(name)) continue;
    std::string path = core::joinPath(dir, name);
    struct stat st {};
    // lstat examines the entry itself, so a symbolic link or a folder bearing a temporary's name
    // is left in place.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // An entry that is already gone counts as removed. The first other error is kept while the
    // loop goes on with the remaining files.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && !failure) {
      failure = core::sysError("remove", path, errno);
    }
  }
  ::closedir(d);
  return failure;
}

// Creates the marker in one step: the text goes to a temporary file that is flushed,
// then linked to the marker's name, which fails if the marker exists. A crash leaves
// either no marker or the whole one, never an empty marker that refuses the root.
Error writeMarker(const std::string& root, const std::string& marker) {
  TRY(removeMarkerTemps(root));
  std::string temp;
  int fd = -1;
  // O_EXCL refuses a name already in use, and only that case (EEXIST) draws another random name;
  // other errors end the claim at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = core::joinPath(root, kMarkerTempPrefix + TRY(core::randomHex(8)));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return core::sysError("open", temp, errno);
  }
  if (fd < 0) return core::sysError("open", temp, EEXIST);
  std::string_view text(kMarkerText, sizeof kMarkerText - 1);
  Error failure;
  ssize_t n = ::write(fd, text.data(), text.size());
  // A short write is a failure too. If 10 of the 27 bytes went out, n is not negative and errno
  // says nothing about it, so EIO is reported instead.
  if (n != static_cast<ssize_t>(text.size())) {
    failure = core::sysError("write", marker, n < 0 ? errno : EIO);
  } else if (::fsync(fd) != 0) {
    failure = core::sysError("sync", marker, errno);
  }
  // close can report a late write error, so it is checked before the link; an earlier failure
  // takes precedence.
  if (::close(fd) != 0 && !failure) failure = core::sysError("close", marker, errno);
  // rename would silently replace an existing marker. With link, when two claims race for one
  // root, the later one gets EEXIST.
  if (!failure && ::link(temp.c_str(), marker.c_str()) != 0) {
    failure = core::sysError("create", marker, errno);
  }
  ::unlink(temp.c_str());
  if (failure) return failure;
  // The marker's name is an entry in the directory, which syncing the file need not cover.
  return core::syncDir(root);
}

}  // namespace

Getenv processEnv() {
  return [](std::string_view name) {
    // getenv needs a NUL-terminated name, which a string_view does not promise, hence the copy.
    // Unset and empty variables both come out as "".
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v ? v : "");
  };
}

Result<std::string> userConfigDir(const Getenv& env) {
  std::string dir = env("XDG_CONFIG_HOME");
  if (!dir.empty()) {
    // A relative path is an error and does not fall back to $HOME; only an empty or unset variable
    // does.
    if (!core::isAbsPath(dir)) return fail(err("path in $XDG_CONFIG_HOME is relative"));
    return dir;
  }
  std::string home = env("HOME");
  if (home.empty()) return fail(err("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  return core::joinPath(home, ".config");
}

Result<std::string> userHomeDir(const Getenv& env) {
  std::string home = env("HOME");
  if (home.empty()) return fail(err("$HOME is not defined"));
  return home;
}

Error claimFixture(const std::string& root) {
  // The root is created first, so ENOENT from the lstat below means a missing marker, not a
  // missing root.
  TRY(core::makeDirs(root, 0700));
  std::string marker = core::joinPath(root, kMarkerName);
  struct stat st {};
  if (::lstat(marker.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return err(kMarkerKind);
  } else if (errno != ENOENT) {
    return core::sysError("lstat", marker, errno);
  }
  // One byte more than the marker text, so a longer file cannot pass as the marker.
  auto content = core::readFileLimited(marker, sizeof kMarkerText);
  if (!content) {
    // Only a missing marker leads on to a claim. One that exists but cannot be read returns its
    // error, so its root is never taken for a new one.
    if (!core::notExist(content.error())) return content.error();
    if (TRY(dirHasEntries(root))) return err(kNotEmpty);
    return writeMarker(root, marker);
  }
  if (*content != std::string_view(kMarkerText, sizeof kMarkerText - 1)) return err(kMarkerInvalid);
  return {};
}

Result<RuntimeConfig> readRuntime(const Getenv& env, std::string_view configDir,
                                  std::string_view homeDir) {
  RuntimeConfig cfg;
  cfg.base_url = productionBase();
  cfg.data_dir = core::joinPath(configDir, kAppFolder);

  std::string flag = env("VELLOR_FIXTURE");
  if (!flag.empty() && flag != "0" && flag != "1") return fail(err(kFixtureFlag));
  // Normal mode ends here, so VELLOR_API_URL and VELLOR_DATA_DIR have no effect outside a fixture
  // run.
  if (flag != "1") return cfg;

  std::string api = env("VELLOR_API_URL");
  if (!fixtureApiAllowed(api)) return fail(err(kFixtureApi));

  std::string dir = env("VELLOR_DATA_DIR");
  if (dir.empty() || !core::isAbsPath(dir)) return fail(err(kFixtureDir));
  std::string root = TRY(core::canonicalPath(dir));

  // The fixture must never share a folder with the real program or the coding tools.
  for (const std::string& guarded :
       {cfg.data_dir, core::joinPath(homeDir, ".config"), core::joinPath(homeDir, ".codex"),
        core::joinPath(homeDir, ".claude")}) {
    std::string canonical = TRY(core::canonicalPath(guarded));
    // Both directions matter. With home /home/u, the first test catches a root of
    // /home/u/.codex/t, inside a guarded folder, and the second catches /home/u, which contains
    // one.
    if (core::within(root, canonical) || core::within(canonical, root)) return fail(err(kOverlap));
  }

  // The first step that writes to disk. It follows the checks on the address, path and overlap, so
  // a root they refuse gets neither a folder nor a marker.
  TRY(claimFixture(root));
  cfg.fixture = true;
  cfg.base_url = trimTrailingSlashes(api);
  cfg.data_dir = root;

  std::string home = core::joinPath(root, "engine-home");
  std::string homeCanonical = TRY(core::canonicalPath(home));
  // A root marked in an earlier run may already hold engine-home as a link leading elsewhere.
  // Checking before makeDirs keeps folders from being created at its target.
  if (!core::within(homeCanonical, root)) return fail(err(kEngineHome));
  TRY(core::makeDirs(home, 0700));

  // The specific variables are set beside HOME because a program that honours one of them would
  // otherwise follow it away from the private home. For root /tmp/f, CODEX_HOME is
  // /tmp/f/engine-home/.codex. Only engine-home itself is created here.
  cfg.engine_env = {
      "HOME=" + home,
      "USERPROFILE=" + home,
      "XDG_CONFIG_HOME=" + home + "/.config",
      "XDG_CACHE_HOME=" + home + "/.cache",
      "XDG_DATA_HOME=" + home + "/.local/share",
      "XDG_STATE_HOME=" + home + "/.local/state",
      "XDG_RUNTIME_DIR=" + home + "/.run",
      "APPDATA=" + home + "/AppData/Roaming",
      "LOCALAPPDATA=" + home + "/AppData/Local",
      "CODEX_HOME=" + home + "/.codex",
      "CODEX_SQLITE_HOME=" + home + "/.codex",
      "CLAUDE_CONFIG_DIR=" + home + "/.claude",
      "PI_CODING_AGENT_DIR=" + home + "/.pi/agent",
  };
  return cfg;
}

Result<double> referenceRate(const Getenv& env) {
  std::string text = core::trim(env("VELLOR_USD_CNY"));
  if (text.empty()) text = core::trim(builtUsdCny());
  // Zero lies outside the accepted range, so chooseRates can read it as "not configured".
  if (text.empty()) return 0.0;
  auto v = core::parseFloat(text);
  // Written as a negated range so that NaN, for which both comparisons are false, is refused as
  // well. 7.1 passes, 0.5 does not. A bad environment value is an error, not a reason to try the
  // built-in one.
  if (!v || !(*v >= 1 && *v <= 20)) return fail(err(kUsdCny));
  return *v;
}

Result<CherrySetup> cherrySetup(const RuntimeConfig& cfg, const Getenv& env,
                                std::string_view homeDir) {
  CherrySetup s;
  s.feed = core::trim(env("VELLOR_CHERRY_FEED"));
  s.app = core::trim(env("VELLOR_CHERRY_APP"));
  if (!cfg.fixture) {
    if (!s.feed.empty() || !s.app.empty()) return fail(err(kCherryOutsideFixture));
    s.home = std::string(homeDir);
    return s;
  }
  if (!s.feed.empty()) {
    auto u = core::parseUrl(s.feed);
    // The host stays empty when parsing failed, so u is not dereferenced; the test below then
    // refuses the address.
    std::string host = u ? u->hostname() : "";
    if (!u || u->scheme != "http" || u->has_user || (host != "127.0.0.1" && host != "localhost")) {
      return fail(err(kCherryFeed));
    }
  }
  if (!s.app.empty() && !core::isAbsPath(s.app)) return fail(err(kCherryApp));
  // Nothing of a fixture run lands in the real home folder.
  s.home = core::joinPath(cfg.data_dir, "engine-home");
  s.no_install = s.feed.empty();
  return s;
}

Result<std::string> updateFeed(const RuntimeConfig& cfg, const Getenv& env) {
  std::string feed = core::trim(env("VELLOR_UPDATE_FEED"));
  // Returning before the mode check lets normal runs through when the variable is unset or blank.
  if (feed.empty()) return feed;
  if (!cfg.fixture) return fail(err(kUpdateOutsideFixture));
  auto u = core::parseUrl(feed);
  std::string host = u ? u->hostname() : "";
  if (!u || u->scheme != "http" || u->has_user || !u->raw_query.empty() || u->has_fragment ||
      (host != "127.0.0.1" && host != "localhost")) {
    return fail(err(kUpdateFeed));
  }
  // Any non-blank value conflicts, even "0", but only once a feed has been named.
  if (!core::trim(env("VELLOR_PREVIEW_UPDATE")).empty()) return fail(err(kUpdateTwice));
  return trimTrailingSlashes(feed);
}

Result<std::string> mirrorPrefix(const Getenv& env) {
  std::string text = core::trim(env("VELLOR_MAGPIE_MIRROR"));
  // A blank variable falls back to the built-in mirror, so it cannot be used to switch that one
  // off.
  if (text.empty()) text = core::trim(builtMagpieMirror());
  if (text.empty()) return std::string();
  auto u = core::parseUrl(text);
  if (!u || (u->scheme != "https" && u->scheme != "http") || u->host.empty() || u->has_user) {
    return fail(err(kMirror));
  }
  if (!text.ends_with("/")) text += "/";
  return text;
}

Result<std::string> magpieSite(const RuntimeConfig& cfg, const Getenv& env,
                               std::string_view mirror) {
  std::string site = core::trim(env("VELLOR_MAGPIE_SITE"));
  if (site.empty()) return std::string();
  if (!cfg.fixture) return fail(err(kMagpieOutsideFixture));
  if (!loopbackHttp(site)) return fail(err(kMagpieSite));
  // An empty mirror fails this test too, so naming a site without a mirror is an error.
  if (!loopbackHttp(mirror)) return fail(err(kMagpieMirror));
  return trimTrailingSlashes(site);
}

fx::RateFunc chooseRates(const RuntimeConfig& cfg, double reference) {
  // Tested before the mode, so a configured rate also wins in a fixture run; 6.72 serves only
  // fixture runs without one.
  if (reference > 0) return fx::Fixed(reference, fx::Source::site);
  if (cfg.fixture) return fx::Fixed(6.72, fx::Source::preview);
  return fx::Official::func(std::make_shared<fx::Official>(
      fx::Official::Options{.file = cfg.data_dir + "/fx-usdcny.json"}));
}

}  // namespace vel
