/*
 * Checks both ways hasWebKit looks for WebKitGTK 4.1: the listing of ldconfig -p, and the library
 * folders under a given root when no ldconfig starts. A RecordingRunner supplies the answers, so
 * the real ldconfig is not run, and its record shows which programs were tried and in what order.
 */
#include "magpie/webkit.h"

#include <gtest/gtest.h>

#include "magpie/support.h"

namespace vel::magpie {
namespace {

using test::notStarted;
using test::ranWith;
using test::RecordingRunner;

std::vector<std::string> programsAsked(const RecordingRunner& r) {
  std::vector<std::string> out;
  for (const auto& c : r.calls()) out.push_back(c.cmd.program);
  return out;
}

TEST(MagpieWebKit, TheFirstLdconfigThatRunsDecides) {
  testing::TempDir root;  // empty: the fallback would say no
  const std::string listing =
      "\t libwebkit2gtk-4.1.so.0 (libc6,x86-64) => "
      "/usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0\n";
  struct Case {
    const char* name;
    std::map<std::string, Outcome<core::RunOutput>> answers;  // by program; others fail to start
    bool want;
    std::vector<std::string> asked;
  } cases[] = {
      {"on PATH, listed", {{"ldconfig", ranWith(listing)}}, true, {"ldconfig"}},
      {"on PATH, only 4.0",
       {{"ldconfig", ranWith("libwebkit2gtk-4.0.so.37 => /x\n")}},
       false,
       {"ldconfig"}},
      {"on PATH but failing decides too", {{"ldconfig", ranWith(listing, 1)}}, true, {"ldconfig"}},
      {"in /sbin", {{"/sbin/ldconfig", ranWith(listing)}}, true, {"ldconfig", "/sbin/ldconfig"}},
      {"in /usr/sbin, not listed",
       {{"/usr/sbin/ldconfig", ranWith("")}},
       false,
       {"ldconfig", "/sbin/ldconfig", "/usr/sbin/ldconfig"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingRunner runner;
    runner.answer = [&](const core::Command& cmd) -> std::optional<Outcome<core::RunOutput>> {
      EXPECT_EQ(cmd.args, std::vector<std::string>{"-p"});
      auto it = c.answers.find(cmd.program);
      // A program that cannot start sends hasWebKit on to the next place. One that ran settles the
      // matter even with exit code 1, since its listing is still read.
      if (it == c.answers.end()) return notStarted(cmd.program);
      return it->second;
    };
    EXPECT_EQ(hasWebKit(runner, {"PATH=/usr/bin"}, root.path()), c.want);
    // An exact list also proves that the search stopped at the first program that ran.
    EXPECT_EQ(programsAsked(runner), c.asked);
  }
}

TEST(MagpieWebKit, WithoutLdconfigTheLibraryFoldersAreLookedAt) {
  RecordingRunner runner;
  runner.answer = [](const core::Command& cmd) { return notStarted(cmd.program); };
  // The folder named after the processor architecture is not fixed, /usr/local/lib is not
  // searched, and the 4.0 library does not count.
  struct Case {
    const char* file;  // created under the root; empty for none
    bool want;
  } cases[] = {
      {"", false},
      {"usr/lib/aarch64-linux-gnu/libwebkit2gtk-4.1.so.0", true},
      {"usr/lib64/libwebkit2gtk-4.1.so.0", true},
      {"usr/lib/libwebkit2gtk-4.1.so.0", true},
      {"usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.0.so.37", false},
      {"usr/local/lib/libwebkit2gtk-4.1.so.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    testing::TempDir root;
    // The first character is tested, so the empty name leaves the root without files.
    if (*c.file) root.write(c.file, "");
    EXPECT_EQ(hasWebKit(runner, {}, root.path()), c.want);
  }
}

}  // namespace
}  // namespace vel::magpie
