#include "update/bundle.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>

#include "core/files.h"
#include "core/text.h"
#include "update/messages.h"

namespace vel::update {

const char kSwapScript[] =
    "# Puts a new app bundle in place of the running one once that has quit, then opens\n"
    "# it. Arguments: the process to wait for, the running bundle, the new bundle (in its\n"
    "# staging folder), the opener (empty: open nothing), tenths of a second to wait.\n"
    "pid=$1 old=$2 new=$3 opener=$4 tries=$5\n"
    "stage=${new%/*}\n"
    "clean() {\n"
    "  case ${stage##*/} in\n"
    "  .vellor-update-*) rm -rf -- \"$stage\" ;;\n"
    "  esac\n"
    "}\n"
    "case $pid in ''|*[!0-9]*) clean; exit 2 ;; esac\n"
    "case $tries in ''|*[!0-9]*) clean; exit 2 ;; esac\n"
    "n=0\n"
    "while kill -0 \"$pid\" 2>/dev/null; do\n"
    "  if [ \"$n\" -ge \"$tries\" ]; then\n"
    "    clean\n"
    "    exit 1\n"
    "  fi\n"
    "  n=$((n + 1))\n"
    "  sleep 0.1\n"
    "done\n"
    "aside=$old.old-$$\n"
    "if mv -- \"$old\" \"$aside\"; then\n"
    "  if mv -- \"$new\" \"$old\"; then\n"
    "    rm -rf -- \"$aside\"\n"
    "  else\n"
    "    # What a move cut short left in the old place goes before the old bundle returns.\n"
    "    rm -rf -- \"$old\"\n"
    "    mv -- \"$aside\" \"$old\"\n"
    "  fi\n"
    "fi\n"
    "clean\n"
    "if [ -n \"$opener\" ]; then\n"
    "  exec \"$opener\" \"$old\"\n"
    "fi\n";

namespace {

constexpr char kRequirement[] = "=anchor apple generic and certificate leaf[subject.OU] = \"%s\"";

bool isDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A bundle as the archive holds it: a real folder with its Contents/Info.plist.
bool wholeBundle(const std::string& path) {
  return isDir(path) && isFile(core::joinPath(path, "Contents", "Info.plist"));
}

// The new bundle in the unpacked archive: the one named like the running bundle, or,
// when the user renamed theirs ("Velloran 2.app"), the archive's only bundle.
std::string unpackedBundle(const std::string& staging, const std::string& name) {
  std::string same = core::joinPath(staging, name);
  if (wholeBundle(same)) return same;
  std::string only;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(staging, ec)) {
    std::string entry = e.path().filename().string();
    if (!entry.ends_with(".app")) continue;
    if (!only.empty()) return {};
    only = core::joinPath(staging, entry);
  }
  return !only.empty() && wholeBundle(only) ? only : std::string();
}

Error writeScript(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return core::sysError("create", path, errno);
  std::string_view text = kSwapScript;
  Error failure;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = core::sysError("write", path, errno);
      break;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0 && !failure) failure = core::sysError("close", path, errno);
  return failure;
}

core::Command command(const MacTools& tools, const std::string& program,
                      std::vector<std::string> args) {
  core::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  cmd.env = tools.env.empty() ? core::currentEnvironment() : tools.env;
  return cmd;
}

core::ProcessRunner& runnerOf(const MacTools& tools) {
  return tools.runner ? *tools.runner : core::systemProcessRunner();
}

}  // namespace

std::string appBundle(const std::string& exe) {
  if (exe.empty()) return {};
  std::string path = exe;
  if (!core::isAbsPath(path)) {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return {};
    path = core::joinPath(cwd, path);  // cleaned: a leading "./" goes
  }
  char real[PATH_MAX];
  path = ::realpath(path.c_str(), real) ? std::string(real) : core::cleanPath(path);
  for (std::string dir = core::parentDir(path); dir != "/" && dir != ".";
       dir = core::parentDir(dir)) {
    if (dir.ends_with(".app")) return dir;
  }
  return {};
}

std::string teamIdentifier(std::string_view output) {
  constexpr std::string_view kKey = "TeamIdentifier=";
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (!line.starts_with(kKey)) continue;
    std::string value = core::trim(line.substr(kKey.size()));
    value = value.substr(0, value.find_first_of(" \t\r"));
    if (!value.empty()) return value;
  }
  return {};
}

Verifier signatureCheck(MacTools tools) {
  return [tools = std::move(tools)](const Context& ctx, const std::string& fresh,
                                    const std::string& running) -> Error {
    core::ProcessRunner& runner = runnerOf(tools);
    // 1. The new bundle's own signature, every nested piece of code included.
    auto verified =
        runner.run(ctx, command(tools, tools.codesign, {"--verify", "--deep", "--strict", fresh}));
    if (verified.error) return core::errorf(msg::kBadCodeSignature, firstLine(verified));

    // 2. The running bundle's developer; an unsigned (or ad-hoc signed) copy names none.
    auto described = runner.run(ctx, command(tools, tools.codesign, {"-dv", running}));
    std::string team = teamIdentifier(described.value.output);
    if (team.empty() || team == "not") return {};
    // A team identifier is letters and digits; anything else would change what the
    // requirement below says.
    for (char c : team) {
      bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      if (!plain) return core::errorf(msg::kOtherDeveloper, "TeamIdentifier=" + team);
    }

    // 3. The new bundle signed by that same team.
    auto same =
        runner.run(ctx, command(tools, tools.codesign,
                                {"--verify", "-R", core::format(kRequirement, team), fresh}));
    if (same.error) return core::errorf(msg::kOtherDeveloper, firstLine(same));
    return {};
  };
}

Error installMac(const Context& ctx, const std::string& archive, const std::string& bundle, int pid,
                 const std::string& downloads, const MacTools& tools, const Verifier& verify) {
  core::ProcessRunner& runner = runnerOf(tools);

  // 1. A private staging folder in the updater's own folder, removed on every way out
  //    until the swap script owns it.
  if (Error e = core::makeDirs(downloads, 0700))
    return core::errorf(msg::kCannotWrite, downloads, e);
  std::string staging = core::joinPath(downloads, std::string(kStagingPrefix) + "XXXXXX");
  if (!::mkdtemp(staging.data())) {
    return core::errorf(msg::kCannotWrite, downloads, core::sysError("mkdtemp", staging, errno));
  }
  struct Staged {
    std::string path;
    bool handed_over = false;
    ~Staged() {
      std::error_code ec;
      if (!handed_over) std::filesystem::remove_all(path, ec);  // best effort: it is ours alone
    }
  } staged{staging};
  if (::chmod(staging.c_str(), 0700) != 0) {
    return core::errorf(msg::kCannotWrite, downloads, core::sysError("chmod", staging, errno));
  }

  // 2.
  auto unpacked = runner.run(ctx, command(tools, tools.ditto, {"-x", "-k", archive, staging}));
  if (unpacked.error) return core::errorf(msg::kUnpackFailed, firstLine(unpacked));

  // 3.
  std::string name = core::baseName(bundle);
  std::string fresh = unpackedBundle(staging, name);
  if (fresh.empty()) return core::errorf(msg::kNoBundle, name);

  // 4.
  TRY(verify(ctx, fresh, bundle));

  // 5. The script gets every path as an argument of its own, never as part of its text.
  std::string script = core::joinPath(staging, "swap.sh");
  if (Error e = writeScript(script)) return core::errorf(msg::kCannotWrite, staging, e);
  auto started = runner.detach(command(
      tools, tools.shell,
      {script, std::to_string(pid), bundle, fresh, tools.opener, std::to_string(tools.wait)}));
  if (!started) return core::errorf(msg::kNotReplaced, started.error());
  staged.handed_over = true;
  return {};
}

Placement macPlacement(const std::string& exe, std::string_view arch, int pid,
                       const std::string& downloads, MacTools tools) {
  Placement p;
  p.asset = "darwin-" + std::string(arch);
  p.fallbacks = {"darwin-universal"};
  p.how = How::download;
  // Only a bundle whose folder this user can write is replaced; anything else (a
  // read-only disk image, a translocated copy, a folder of another user) is updated by
  // hand.
  std::string bundle = appBundle(exe);
  if (bundle.empty() || !writableFolder(core::parentDir(bundle))) return p;
  Verifier verify = signatureCheck(tools);
  p.install = [bundle, pid, downloads, tools = std::move(tools), verify = std::move(verify)](
                  const Context& ctx, const std::string& file, const std::string&) {
    return installMac(ctx, file, bundle, pid, downloads, tools, verify);
  };
  return p;
}

}  // namespace vel::update
