#include "download/place.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "core/files.h"
#include "core/text.h"
#include "download/messages.h"

namespace vel::download {
namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Removes a file or a whole tree; a missing path is fine.
Error removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return core::sysError("remove", path, ec.value());
  return {};
}

// The first line of a tool's output, or the error's own text when it said nothing.
std::string firstLine(const std::string& output, const Error& e) {
  std::string text = core::trim(output);
  if (auto nl = text.find('\n'); nl != std::string::npos) text = core::trim(text.substr(0, nl));
  return text.empty() ? e.message() : text;
}

Outcome<core::RunOutput> runDitto(const Context& ctx, const Ditto& ditto,
                                  std::vector<std::string> args) {
  core::Command cmd;
  cmd.program = ditto.program;
  cmd.args = std::move(args);
  cmd.env = ditto.env.empty() ? core::currentEnvironment() : ditto.env;
  core::ProcessRunner& runner = ditto.runner ? *ditto.runner : core::systemProcessRunner();
  return runner.run(ctx, cmd);
}

}  // namespace

std::string Applications(const std::string& home, const std::string& system) {
  std::string probe = core::joinPath(system, ".vellor-probe-XXXXXX");
  int fd = mkstemp(probe.data());
  if (fd >= 0) {
    ::close(fd);
    ::unlink(probe.c_str());
    return system;
  }
  return core::joinPath(home, "Applications");
}

Result<std::string> MacApp(const Context& ctx, const std::string& zip, const std::string& bundle,
                           const std::string& folder, const Ditto& ditto) {
  // 1. The work folder sits beside the zip and goes on every way out.
  std::string work = core::joinPath(core::parentDir(zip), ".unpack-XXXXXX");
  if (!mkdtemp(work.data())) return fail(core::sysError("mkdtemp", work, errno));
  struct Cleanup {
    std::string path;
    ~Cleanup() { static_cast<void>(removeTree(path)); }  // best effort: a leftover is harmless
  } cleanup{work};

  // 2.
  auto unpacked = runDitto(ctx, ditto, {"-x", "-k", zip, work});
  if (unpacked.error) {
    return fail(errorf(msg::kUnzipFailed, firstLine(unpacked.value.output, unpacked.error)));
  }

  // 3. Only a bundle at the top of the archive counts.
  std::string source = core::joinPath(work, bundle);
  struct stat st {};
  if (bundle.empty() || bundle.find('/') != std::string::npos ||
      ::lstat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(errorf(msg::kBundleMissing, bundle));
  }

  // 4-5. The new bundle goes in beside the old one first.
  if (Error e = core::makeDirs(folder, 0755)) return fail(wrap(msg::kNotPlaced, e));
  std::string fresh = core::joinPath(folder, "." + bundle + ".new");
  if (Error e = removeTree(fresh)) return fail(wrap(msg::kNotPlaced, e));
  if (::rename(source.c_str(), fresh.c_str()) != 0) {
    auto copied = runDitto(ctx, ditto, {source, fresh});
    if (copied.error) {
      static_cast<void>(removeTree(fresh));  // a half copy is useless; the old app stays
      return fail(errorf(msg::kNotPlacedOutput, firstLine(copied.value.output, copied.error)));
    }
  }

  // 6. Only now does the old version go.
  std::string target = core::joinPath(folder, bundle);
  if (exists(target)) {
    if (Error e = removeTree(target)) {
      static_cast<void>(removeTree(fresh));
      return fail(wrap(msg::kNotPlaced, e));
    }
  }
  if (::rename(fresh.c_str(), target.c_str()) != 0) {
    return fail(wrap(msg::kNotPlaced, core::sysError("rename", fresh, errno)));
  }
  // 7.
  return target;
}

}  // namespace vel::download
