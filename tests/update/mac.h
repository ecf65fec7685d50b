#pragma once
// Stand-ins for the macOS tools the bundle install runs, as shell scripts in a test's
// temporary folder, and a runner that notes what was started on its own.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/process.h"
#include "standins/site/releases.h"
#include "testsupport/temp_dir.h"
#include "update/bundle.h"

namespace vel::update::testing {

// `ditto -x -k ZIP DIR` as this machine can do it.
inline constexpr char kDitto[] =
    "#!/bin/sh\n"
    "[ \"$1\" = -x ] && [ \"$2\" = -k ] && exec unzip -q \"$3\" -d \"$4\"\n"
    "echo \"ditto: unexpected $*\" >&2\n"
    "exit 2\n";

// How the stand-in codesign answers: its three questions (does the new bundle verify,
// who signed the running one, does the new one meet the requirement) each get an
// exit status and a line on the error stream, as codesign writes them.
struct Codesign {
  int verify = 0;
  std::string verify_says = "";
  int describe = 0;
  std::string describe_says = "Executable=/x\nIdentifier=app.velloran\nTeamIdentifier=ABCDE12345";
  int require = 0;
  std::string require_says = "";
};

inline std::string shellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The script for `c`; every call's arguments are noted in `log`, each in brackets.
inline std::string codesignScript(const Codesign& c, const std::string& log) {
  auto answer = [](int code, const std::string& says) {
    return "printf '%s\\n' " + shellQuoted(says) + " >&2; exit " + std::to_string(code) + "\n";
  };
  return "#!/bin/sh\n"
         "for a; do printf '[%s]' \"$a\"; done >> " +
         shellQuoted(log) +
         "\n"
         "echo >> " +
         shellQuoted(log) +
         "\n"
         "if [ \"$1\" = --verify ] && [ \"$2\" = -R ]; then " +
         answer(c.require, c.require_says) + "fi\n" + "if [ \"$1\" = --verify ]; then " +
         answer(c.verify, c.verify_says) + "fi\n" + "if [ \"$1\" = -dv ]; then " +
         answer(c.describe, c.describe_says) + "fi\n" + "exit 64\n";
}

inline std::string executable(const vel::testing::TempDir& tmp, const std::string& name,
                              const std::string& text) {
  std::string path = tmp.write(name, text);
  EXPECT_EQ(::chmod(path.c_str(), 0755), 0) << path;
  return path;
}

// A bundle as a zip of a release holds it.
inline std::string bundleZip(const std::string& name, const std::string& plist) {
  return standins::site::storedZip({{name + "/", ""},
                                    {name + "/Contents/", ""},
                                    {name + "/Contents/Info.plist", plist},
                                    {name + "/Contents/MacOS/", ""},
                                    {name + "/Contents/MacOS/velloran", "program " + plist}});
}

// A running bundle on disk.
inline std::string bundleAt(const vel::testing::TempDir& tmp, const std::string& path,
                            const std::string& plist) {
  tmp.write(path + "/Contents/Info.plist", plist);
  tmp.write(path + "/Contents/MacOS/velloran", "program " + plist);
  return tmp.file(path);
}

// Runs what it is asked to run; notes every detached start and makes it only when
// `detach_for_real` is set.
class DetachRecorder final : public core::ProcessRunner {
 public:
  Outcome<core::RunOutput> run(const Context& ctx, const core::Command& cmd) override {
    return core::systemProcessRunner().run(ctx, cmd);
  }
  Result<std::unique_ptr<core::Child>> start(const core::Command& cmd) override {
    return core::systemProcessRunner().start(cmd);
  }
  Result<int> detach(const core::Command& cmd) override {
    {
      std::lock_guard l(mu_);
      detached_.push_back(cmd);
      if (on_detach) on_detach(cmd);
    }
    if (detach_for_real) return core::systemProcessRunner().detach(cmd);
    return 4242;
  }
  std::vector<core::Command> detached() const {
    std::lock_guard l(mu_);
    return detached_;
  }

  bool detach_for_real = false;
  std::function<void(const core::Command&)> on_detach;  // sees the staging folder as it is

 private:
  mutable std::mutex mu_;
  std::vector<core::Command> detached_;  // guarded by mu_
};

}  // namespace vel::update::testing
