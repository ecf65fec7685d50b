// Where the gateway is looked for: settings.json's port, the default, and the port an
// isolated run picks and writes down.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/json.h"
#include "core/text.h"
#include "magpie/app.h"
#include "magpie/support.h"

namespace vel::magpie {
namespace {

using test::isolatedEnvironment;
using test::plainEnvironment;

// The home folder reaches the App through the environ hook while Options stays at its defaults,
// which is what separates this run from isolatedApp. The lambda captures home by value because it
// is called after this function has returned.
std::unique_ptr<App> userApp(const std::string& home) {
  Hooks hooks;
  hooks.environ = [home] {
    auto env = plainEnvironment();
    env.push_back("HOME=" + home);
    return env;
  };
  return std::make_unique<App>(Options{}, std::move(hooks));
}

// Here HOME travels in options.environment, and the hook supplies only the plain environment. Two
// Apps built on the same home share nothing but the files in it, which the tests use to prove that
// a port was written down.
std::unique_ptr<App> isolatedApp(const std::string& home) {
  Hooks hooks;
  hooks.environ = plainEnvironment;
  Options options;
  options.environment = isolatedEnvironment(home);
  return std::make_unique<App>(std::move(options), std::move(hooks));
}

// Returns the permission bits without the file type. A failed stat gives 0, so a missing path
// fails a comparison with 0700 or 0600 instead of passing unnoticed.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// A port counts when it is a JSON number that lies within 1 to 65535 once its fraction is cut off,
// so 4100.7 gives 4100. Everything else, including a missing file, broken JSON or a quoted number,
// falls back to 3425 without an error.
TEST(MagpiePort, SettingsTableForTheUsersMagpie) {
  struct Case {
    const char* settings;  // nullptr: no file
    int want;
  } cases[] = {
      {nullptr, 3425},
      {"{}", 3425},
      {"{\"port\": 51234}", 51234},
      {"{\"port\": 0}", 3425},
      {"{\"port\": 65536}", 3425},
      {"{\"port\": 65535}", 65535},
      {"{\"port\": -8080}", 3425},
      {"{\"port\": \"8080\"}", 3425},
      {"{\"port\": null}", 3425},
      {"{\"port\": 3425.9}", 3425},
      {"{\"port\": 4100.7}", 4100},
      {"{\"port\": 0.5}", 3425},  // cut to 0, which is no port
      {"{\"port\": 1e3}", 1000},
      {"[4000]", 3425},
      {"{\"port\": 4000", 3425},
      {"", 3425},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings ? c.settings : "(no file)");
    testing::TempDir home;
    if (c.settings) home.write(".config/magpie/settings.json", c.settings);
    auto app = userApp(home.path());
    auto port = AppInternals::port(*app);
    ASSERT_TRUE(port) << port.error().message();
    EXPECT_EQ(*port, c.want);
    // The user's settings are only ever read.
    if (c.settings) {
      EXPECT_EQ(home.read(".config/magpie/settings.json"), c.settings);
    } else {
      // Looking up the port must not create the folder either, not just leave the file unwritten.
      EXPECT_FALSE(std::filesystem::exists(home.file(".config/magpie")));
    }
  }
}

TEST(MagpiePort, XdgConfigHomeMovesTheFolderOnlyWhenAbsolute) {
  testing::TempDir home;
  home.write("xdg/magpie/settings.json", "{\"port\": 4001}");
  home.write(".config/magpie/settings.json", "{\"port\": 4002}");
  for (auto [xdg, want] :
       {std::pair{home.file("xdg"), 4001}, std::pair{std::string("xdg"), 4002}}) {
    SCOPED_TRACE(xdg);
    Hooks hooks;
    // xdg is a structured binding, which C++17 does not let a lambda capture directly, so the init
    // capture makes a copy of it.
    hooks.environ = [&, xdg = xdg] {
      auto env = plainEnvironment();
      env.push_back("HOME=" + home.path());
      env.push_back("XDG_CONFIG_HOME=" + xdg);
      return env;
    };
    App app(Options{}, std::move(hooks));
    EXPECT_EQ(AppInternals::port(app).value_or(-1), want);
  }
}

TEST(MagpiePort, IsolatedRunPicksAFreePortAndWritesItDown) {
  testing::TempDir home;
  auto app = isolatedApp(home.path());
  auto first = AppInternals::port(*app);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_GT(*first, 0);
  EXPECT_LT(*first, 65536);

  std::string file = home.file(".config/magpie/settings.json");
  EXPECT_EQ(home.read(".config/magpie/settings.json"),
            "{\n  \"port\": " + std::to_string(*first) + "\n}\n");
  // The folder and the file are both created for their owner alone.
  EXPECT_EQ(modeOf(home.file(".config/magpie")), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);

  // Later requests read the same port, from the file.
  EXPECT_EQ(AppInternals::port(*app).value_or(-1), *first);
  // A new App has no port in memory, so getting the same number again shows that it came from the
  // file.
  auto another = isolatedApp(home.path());
  EXPECT_EQ(AppInternals::port(*another).value_or(-1), *first);
}

// A readable object without a usable port gets one inserted or replaced in place, with its other
// bytes kept, down to tabs and a byte order mark. Text that does not parse as an object is left
// alone and the port is 3425, even where 4321 could be picked out of the broken text.
TEST(MagpiePort, IsolatedRunEditsOnlyThePortAndNeverReplacesAnUnreadableFile) {
  struct Case {
    std::string settings;
    std::string want;  // %d: the port picked; empty: the file stays as it was
    int port;          // when it stays
  } cases[] = {
      {"{\"theme\":\"dark\",\"imageGen\":\"p/m\"}",
       "{\"theme\":\"dark\",\"imageGen\":\"p/m\", \"port\": %d}", 0},
      {"{\n\t\"theme\": \"dark\",\n\t\"port\": \"x\"\n}\n",
       "{\n\t\"theme\": \"dark\",\n\t\"port\": %d\n}\n", 0},
      {"\xEF\xBB\xBF{ \"port\": 0 }", "\xEF\xBB\xBF{ \"port\": %d }", 0},
      {" \n", "{\n  \"port\": %d\n}\n", 0},  // a blank file holds nothing to keep
      {"{\"port\": 4321}", "", 4321},
      {"{\"port\": 1, \"port\": 4322}", "", 4322},  // the last of two counts
      {"{\"port\": 4321, broken", "", 3425},
      {"{\"port\": \"4321\",}", "", 3425},
      {"[\"not\", \"an object\"]", "", 3425},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    testing::TempDir home;
    home.write(".config/magpie/settings.json", c.settings);
    auto app = isolatedApp(home.path());
    auto port = AppInternals::port(*app);
    ASSERT_TRUE(port) << port.error().message();
    std::string after = home.read(".config/magpie/settings.json");
    if (c.want.empty()) {
      EXPECT_EQ(*port, c.port);
      EXPECT_EQ(after, c.settings);
      // No edit means no backup, so the backup's presence always marks a changed file.
      EXPECT_FALSE(
          std::filesystem::exists(home.file(".config/magpie/settings.json.vellor-backup")));
      continue;
    }
    // The port is not known beforehand, so the expected text is completed with the one returned.
    // Comparing whole files also catches reformatting.
    EXPECT_EQ(after, core::format(c.want, *port));
    EXPECT_EQ(home.read(".config/magpie/settings.json.vellor-backup"), c.settings);
  }
}

TEST(MagpiePort, IsolatedRunReportsASettingsFileItCannotWrite) {
  // A configuration folder nobody can create, whatever the privileges.
  testing::TempDir home;
  Hooks hooks;
  hooks.environ = plainEnvironment;
  Options options;
  options.binary = test::standin();
  // This path is absolute, so it wins over the writable HOME, and /proc refuses new folders even
  // to root.
  options.environment = {"HOME=" + home.path(), "XDG_CONFIG_HOME=/proc/vellor-none"};
  App app(std::move(options), std::move(hooks));
  auto port = AppInternals::port(app);
  ASSERT_FALSE(port);
  EXPECT_TRUE(port.error().message().starts_with("写不进 Magpie 的设置文件 settings.json："))
      << port.error().message();
  // Status shows that, rather than blaming another program for the port.
  auto status = app.Status(Context());
  EXPECT_EQ(status.error, port.error().message());
  EXPECT_FALSE(status.ready);
}

}  // namespace
}  // namespace vel::magpie
