#include "localstate/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"

namespace vel::localstate {

const Error& errInUse() {
  static const Error e = err("此数据目录已被另一个Velloran进程使用");
  return e;
}

namespace {

const char kRelativeDir[] = "本地数据目录必须是绝对路径";
const char kBadName[] = "无效的本地记录名称";
const char kDamaged[] = "本地操作记录损坏，未继续写入";
const char kExtra[] = "本地操作记录包含多余内容";
const char kReleased[] = "本地数据目录已释放，未写入";

const char kTempPrefix[] = ".journal-";
constexpr size_t kTempSuffixLength = 16;  // core::writeFileAtomic: 8 random bytes in hex

// The name of one of the store's own temporary files: the prefix and 16 lower-case
// hexadecimal digits, nothing else.
bool isTempName(std::string_view name) {
  std::string_view prefix = kTempPrefix;
  if (!name.starts_with(prefix) || name.size() != prefix.size() + kTempSuffixLength) return false;
  for (char c : name.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// A crash between creating a temporary file and renaming it into place leaves the
// file behind. The next owner removes those older than its lock: regular files of
// the store's own pattern only; anything else in the directory is left alone.
Error removeStaleTemps(const std::string& dir, const timespec& lockedAt) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return core::sysError("open", dir, errno);
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    int code = errno;
    ::close(dfd);
    return core::sysError("open", dir, code);
  }
  Error failure;
  bool removed = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!isTempName(name)) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT && !failure)
        failure = core::sysError("stat", core::joinPath(dir, name), errno);
      continue;
    }
    if (!S_ISREG(st.st_mode) || !before(st.st_mtim, lockedAt)) continue;
    if (::unlinkat(dfd, e->d_name, 0) != 0) {
      if (errno != ENOENT && !failure)
        failure = core::sysError("remove", core::joinPath(dir, name), errno);
      continue;
    }
    removed = true;
  }
  ::closedir(d);
  if (failure) return failure;
  return removed ? core::syncDir(dir) : Error();
}

Error checkName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos) {
    return err(kBadName);
  }
  return {};
}

}  // namespace

Result<Store> Store::Open(std::string_view dir) {
  if (!core::isAbsPath(dir)) return fail(err(kRelativeDir));
  std::string path(dir);
  TRY(core::makeDirs(path, 0700));
  std::string lockPath = core::joinPath(path, ".owner.lock");
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(core::sysError("open", lockPath, errno));
  // flock locks belong to the open file description, so a second descriptor in this
  // same process is refused too, as another process would be.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return fail(errInUse());
  }
  timespec lockedAt{};
  ::clock_gettime(CLOCK_REALTIME, &lockedAt);
  if (Error e = removeStaleTemps(path, lockedAt)) {
    ::close(fd);
    return fail(e);
  }
  return Store(std::move(path), fd);
}

Store::Store(Store&& other) noexcept
    : dir_(std::move(other.dir_)), lock_(other.lock_.exchange(-1)) {}

Store& Store::operator=(Store&& other) noexcept {
  if (this != &other) {
    releaseQuietly();
    dir_ = std::move(other.dir_);
    lock_ = other.lock_.exchange(-1);
  }
  return *this;
}

Store::~Store() {
  releaseQuietly();
}

void Store::releaseQuietly() {
  // close(2) gives the lock up even when it reports an error, and here there is no
  // one to tell; owners that want to hear it call Close() themselves.
  static_cast<void>(Close());
}

Error Store::damaged() {
  return err(kDamaged);
}
Error Store::extraContent() {
  return err(kExtra);
}

Error Store::readValue(std::string_view name, json::Value& out, bool& extra) const {
  TRY(checkName(name));
  std::string text = TRY(core::readFileLimited(core::joinPath(dir_, name), kMaxRecordBytes));
  json::Parsed parsed = json::parseFirst(text);
  if (parsed.problem == json::ParseProblem::malformed) return damaged();
  extra = parsed.problem == json::ParseProblem::extra;
  out = std::move(parsed.value);
  return {};
}

Error Store::writeText(std::string_view name, std::string_view text) const {
  TRY(checkName(name));
  // Once the lock is given up, another process may own the directory.
  if (lock_ < 0) return err(kReleased);
  return core::writeFileAtomic(core::joinPath(dir_, name), text, 0600, kTempPrefix);
}

Error Store::Remove(std::string_view name) const {
  TRY(checkName(name));
  if (lock_ < 0) return err(kReleased);
  std::string path = core::joinPath(dir_, name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return core::sysError("remove", path, errno);
  }
  return core::syncDir(dir_);
}

Error Store::Close() {
  int fd = lock_.exchange(-1);
  if (fd < 0) return {};
  if (::close(fd) != 0) return core::sysError("close", core::joinPath(dir_, ".owner.lock"), errno);
  return {};
}

}  // namespace vel::localstate
