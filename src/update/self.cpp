/*
 * Works out which file the running program is and whether it can be swapped, then does the swap.
 * locateSelf resolves the file and hands it to placed, which picks the way; assetKey turns that
 * result into a release key. replaceAndRelaunch binds the placement into a function that runs
 * replaceProgram first and the relaunch only after that succeeded. Both function makers hold the
 * runner by reference, so it must outlive what they return.
 */
#include "update/self.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "core/files.h"
#include "core/text.h"
#include "update/messages.h"

namespace vel::update {
namespace {

constexpr char kDeleted[] = " (deleted)";
constexpr char kStagePrefix[] = ".vellor-update-";

// Folders the system owns: what lives there is the package manager's or the
// administrator's, whoever may write it.
bool systemPlace(const std::string& path) {
  // Must come before the loop: /usr/local lies under /usr and would otherwise count as the
  // system's.
  if (core::within(path, "/usr/local")) return false;
  for (const char* dir : {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/opt", "/snap",
                          "/nix", "/var/lib/flatpak"}) {
    if (core::within(path, dir)) return true;
  }
  return false;
}

std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  // realpath fails when the path does not exist, so an empty result means it could not be
  // resolved; callers check for that.
  if (!::realpath(path.c_str(), buf)) return {};
  return buf;
}

// The program file behind a /proc/self/exe style link. A file replaced while it runs
// reads as "PATH (deleted)"; PATH then names its successor.
std::string programFile(const std::string& exe) {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the returned length is what bounds the text.
  ssize_t n = ::readlink(exe.c_str(), buf, sizeof buf - 1);
  std::string target;
  if (n > 0) {
    target.assign(buf, static_cast<size_t>(n));
    // sizeof counts the terminating zero as well: 11 - 1 cuts the 10 characters of the suffix.
    if (target.ends_with(kDeleted)) target.resize(target.size() - (sizeof kDeleted - 1));
  } else {
    target = exe;  // not a link: the path itself
  }
  std::string real = resolved(target);
  // When the file is gone realpath fails, and the unresolved path is kept rather than an empty
  // one.
  return real.empty() ? target : real;
}

bool regularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Self placed(std::string path, bool appimage, const Surroundings& where) {
  Self s;
  s.path = std::move(path);
  s.appimage = appimage;
  // The order decides: a file dpkg lists is a package even in a writable folder. The system
  // folders are ruled out before the write probe, so running as root does not make them
  // replaceable and no probe file is created there.
  if (listedByDpkg(where.dpkg_info, s.path)) {
    s.way = Way::package;
  } else if (!systemPlace(s.path) && writableFolder(core::parentDir(s.path))) {
    s.way = Way::replace;
  } else {
    s.way = Way::download;
  }
  return s;
}

// Copies `from` into the open file `fd`.
Error copyInto(const std::string& from, int fd, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return core::sysError("open", from, errno);
  std::string buf(1 << 20, '\0');
  Error failure;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = core::sysError("read", from, errno);
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than it was given, so the rest is sent from `off`. The break on
    // an error leaves just this inner loop; the check after it ends the outer one.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(fd, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failure = core::sysError("write", to, errno);
        break;
      }
      off += w;
    }
    if (failure) break;
  }
  ::close(in);
  return failure;
}

// Removes the regular files an earlier install left as ".vellor-update-*".
void sweepStaged(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(kStagePrefix)) continue;
    std::string path = core::joinPath(folder, name);
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link with this prefix is left alone, even if
    // it points to a regular file.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
  }
  ::closedir(d);
}

// kill -0 sends no signal and fails once the process is gone. After shift 2, "$@" holds the
// program and its arguments, and exec turns the shell into that program. With 6000 tries of 0.1 s
// it gives up after about ten minutes, with status 1 and nothing started.
const char kRelaunchScript[] =
    "pid=$1; tries=$2; shift 2\n"
    "n=0\n"
    "while kill -0 \"$pid\" 2>/dev/null; do\n"
    "  n=$((n + 1))\n"
    "  [ \"$n\" -ge \"$tries\" ] && exit 1\n"
    "  sleep 0.1\n"
    "done\n"
    "exec \"$@\"\n";

}  // namespace

std::string runningProgram() {
#if defined(__APPLE__)
  uint32_t size = 0;
  // With no buffer this call just stores the needed size, terminating zero included; the resize
  // below drops that zero.
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return {};
  path.resize(std::strlen(path.c_str()));
  return path;
#else
  return "/proc/self/exe";
#endif
}

bool writableFolder(const std::string& dir) {
  std::string probe = core::joinPath(dir, ".vellor-probe-XXXXXX");
  // Creating a file is the test, so the answer covers read-only mounts as well as permissions.
  // mkostemp fills in the X's in place, which leaves the real name in `probe` for the unlink.
  int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

std::string firstLine(const Outcome<core::RunOutput>& ran) {
  std::string out = core::trim(ran.value.output);
  if (out.empty()) return ran.error.message();
  // For one-line output find returns npos, and substr then takes the whole text.
  return core::trim(out.substr(0, out.find('\n')));
}

bool listedByDpkg(const std::string& dpkgInfo, const std::string& path) {
  if (dpkgInfo.empty() || path.empty()) return false;
  // With merged /usr, dpkg may list /bin/x for what resolves to /usr/bin/x.
  std::vector<std::string> names{path};
  if (path.starts_with("/usr/")) names.push_back(path.substr(4));
  DIR* d = ::opendir(dpkgInfo.c_str());
  if (!d) return false;
  bool found = false;
  while (!found) {
    dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view name = e->d_name;
    if (!name.ends_with(".list")) continue;
    std::ifstream list(core::joinPath(dpkgInfo, name));
    std::string line;
    while (!found && std::getline(list, line)) {
      // Whole lines are compared, so /usr/bin/x does not match an entry /usr/bin/xy. A match ends
      // both loops.
      for (const auto& n : names) found = found || line == n;
    }
  }
  ::closedir(d);
  return found;
}

Self locateSelf(const Surroundings& where) {
  std::string program = programFile(where.exe);
  // $APPIMAGE counts only for the AppImage this process runs from: programs started
  // from an AppImage's own programs inherit the variable too.
  if (core::isAbsPath(where.appimage) && core::isAbsPath(where.appdir)) {
    std::string image = resolved(where.appimage);
    std::string mount = resolved(where.appdir);
    // The program must lie inside the mounted folder; if not, the variables were inherited and the
    // program's own path is used. On a match the image is placed, not the program within the
    // mount, because the image is the file to replace.
    if (!image.empty() && !mount.empty() && regularFile(image) && core::within(program, mount)) {
      return placed(image, true, where);
    }
  }
  return placed(program, false, where);
}

std::string assetKey(std::string_view os, std::string_view arch, const Self& self) {
  std::string key = std::string(os) + "-" + std::string(arch);
  // Tested before the AppImage case, so an AppImage that dpkg lists gets "-deb".
  if (self.way == Way::package) return key + "-deb";
  if (self.appimage) return key + "-appimage";
  return key;
}

Relaunch shellRelaunch(core::ProcessRunner& runner, int pid, std::string shell) {
  return [&runner, pid, shell = std::move(shell)](const std::string& program,
                                                  const std::vector<std::string>& args) -> Error {
    core::Command cmd;
    cmd.program = shell;
    // With sh -c the word after the script becomes $0, so the pid is $1, the tries $2 and the
    // program the first word after the shift. Passing them as arguments keeps spaces and quotes in
    // them out of the script's text.
    cmd.args = {"-c",
                kRelaunchScript,
                "velloran-relaunch",
                std::to_string(pid),
                std::to_string(kRelaunchWait),
                program};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.env = core::currentEnvironment();
    auto started = runner.detach(cmd);
    // Success means the waiting shell was started; whether the program later starts is not known
    // here.
    return started ? Error() : started.error();
  };
}

Error replaceProgram(const Context& ctx, const std::string& file, const std::string& target,
                     std::string_view version, core::ProcessRunner& runner) {
  std::string folder = core::parentDir(target);

  // 1. The mode the program has now, kept for the new one.
  mode_t mode = 0755;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    // Drops the file type and keeps the permission bits: 0100755 becomes 0755.
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return core::sysError("stat", target, errno);
  }

  // 2. A copy beside the target, so the last step is a rename within one folder. What
  //    an install cut short left there goes first.
  sweepStaged(folder);
  std::string staged = core::joinPath(folder, std::string(kStagePrefix) + "XXXXXX");
  int fd = ::mkostemp(staged.data(), O_CLOEXEC);
  if (fd < 0)
    return core::errorf(msg::kCannotWrite, folder, core::sysError("create", staged, errno));
  Error failure = copyInto(file, fd, staged);
  // mkostemp creates the file with mode 0600, so without this the copy could not be run below.
  if (!failure && ::fchmod(fd, mode) != 0) failure = core::sysError("chmod", staged, errno);
  // The bytes reach the disk before the rename, so a crash cannot leave the target's name on a
  // half-written file.
  if (!failure && ::fsync(fd) != 0) failure = core::sysError("sync", staged, errno);
  // Closed on failure too, with the first error kept. It must happen before the check below, since
  // Linux refuses to run a file that is open for writing.
  if (::close(fd) != 0 && !failure) failure = core::sysError("close", staged, errno);
  auto discard = [&](Error e) {
    ::unlink(staged.c_str());
    return e;
  };
  if (failure) return discard(core::errorf(msg::kCannotWrite, folder, failure));

  // 3. It must run here and be the version the release promised.
  core::Command check;
  check.program = staged;
  check.args = {"--version"};
  check.env = core::currentEnvironment();
  check.limit = std::chrono::seconds(30);
  check.output_limit = 4096;
  auto ran = runner.run(ctx, check);
  if (ran.error) return discard(core::errorf(msg::kWontRun, firstLine(ran)));
  std::string said = firstLine(ran);
  // The match is exact: for version 1.4.0 the line must be "Velloran 1.4.0", and "Velloran v1.4.0"
  // is turned down.
  if (said != "Velloran " + std::string(version)) {
    return discard(core::errorf(msg::kNotThisVersion, said, version));
  }

  // 4. One rename: the old program stays whole until the new one takes its name.
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    return discard(core::errorf(msg::kNotReplaced, core::sysError("rename", target, errno)));
  }
  static_cast<void>(core::syncDir(folder));  // the rename is done; a failed flush changes nothing
  return {};
}

InstallFunc replaceAndRelaunch(Self self, core::ProcessRunner& runner, Relaunch relaunch,
                               std::vector<std::string> args) {
  return [self = std::move(self), &runner, relaunch = std::move(relaunch), args = std::move(args)](
             const Context& ctx, const std::string& file, const std::string& version) -> Error {
    TRY(replaceProgram(ctx, file, self.path, version, runner));
    if (!relaunch) return {};
    // By now the new file is in place, so this error means it was installed but not started.
    if (Error e = relaunch(self.path, args)) return core::errorf(msg::kNotRelaunched, e);
    return {};
  };
}

}  // namespace vel::update
