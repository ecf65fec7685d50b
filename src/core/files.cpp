/*
 * Handles paths as text first and touches the disk only where it must. cleanPath is the base:
 * joining, parent folders and relative paths go through it, and within builds on relPath. The
 * functions that do file I/O report failures as SysError values holding the errno. writeFileAtomic
 * goes through a random temporary name, a flush, a rename and a flush of the folder, in that
 * order.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "core/crypto.h"
#include "core/text.h"

namespace vel::core {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the last kept name, so "a/b/../c" becomes "a/c". With nothing to remove it
      // is dropped under a root ("/../a" is "/a") and kept in a relative path ("../../a" stays as
      // it is).
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(part);
  }
  std::string result = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) result += '/';
    result += out[k];
  }
  return result.empty() ? "." : result;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? "" : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  return cleanPath(std::string(a) + "/" + std::string(b));
}

std::string joinPath(std::string_view a, std::string_view b, std::string_view c) {
  return joinPath(joinPath(a, b), c);
}

std::string parentDir(std::string_view path) {
  size_t p = path.rfind('/');
  if (p == std::string_view::npos) return ".";
  // The slash stays in the part passed on, so the parent of "/a" is "/" and not the "." that an
  // empty path would give.
  return cleanPath(path.substr(0, p + 1));
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t p = path.rfind('/');
  return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

bool isAbsPath(std::string_view path) {
  return !path.empty() && path[0] == '/';
}

Result<std::string> relPath(std::string_view base, std::string_view target) {
  std::string b = cleanPath(base), t = cleanPath(target);
  if (b == t) return std::string(".");
  // The current folder must yield no components, or "." would be counted as a level to climb out
  // of.
  if (b == ".") b = "";
  if (isAbsPath(b) != isAbsPath(t)) {
    return fail(errorf("Rel: can't make %s relative to %s", target, base));
  }
  auto parts = [](const std::string& p) {
    std::vector<std::string> v;
    for (auto& s : split(p, '/')) {
      if (!s.empty()) v.push_back(s);
    }
    return v;
  };
  auto bp = parts(b), tp = parts(t);
  size_t common = 0;
  while (common < bp.size() && common < tp.size() && bp[common] == tp[common]) ++common;
  for (size_t k = common; k < bp.size(); ++k) {
    // A ".." left in the base stands for a folder whose name is unknown, so there is no way to
    // write the step back down from it.
    if (bp[k] == "..") return fail(errorf("Rel: can't make %s relative to %s", target, base));
  }
  std::vector<std::string> rel;
  // From "/a/b" to "/a/c/d" one component is common: "b" gives one ".." and "c" and "d" follow,
  // which makes "../c/d".
  for (size_t k = common; k < bp.size(); ++k) rel.emplace_back("..");
  for (size_t k = common; k < tp.size(); ++k) rel.push_back(tp[k]);
  return rel.empty() ? std::string(".") : join(rel, "/");
}

Result<std::string> canonicalPath(std::string_view path) {
  std::string clean = cleanPath(path);
  std::string existing = clean;
  std::string rest;
  // Each round moves one missing name from the end of the path into rest. If only "/a" exists,
  // "/a/b/c" leaves rest as "c", then "b/c", and the result is the real path of "/a" joined with
  // "b/c".
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(existing.c_str(), buf)) {
      return rest.empty() ? std::string(buf) : joinPath(buf, rest);
    }
    int code = errno;
    if (code != ENOENT) return fail(sysError("lstat", existing, code));
    std::string parent = parentDir(existing);
    // "/" and "." are their own parents, so the loop has to stop here.
    if (parent == existing) return fail(sysError("lstat", existing, code));
    std::string base = baseName(existing);
    rest = rest.empty() ? base : base + "/" + rest;
    existing = parent;
  }
}

bool within(std::string_view path, std::string_view dir) {
  auto rel = relPath(dir, path);
  if (!rel) return false;
  // The slash matters: a file called "..x" inside the folder is within it, while "../x" is not.
  // Only the text is compared, so symbolic links are not followed here.
  return *rel != ".." && !startsWith(*rel, "../");
}

Error makeDirs(const std::string& path, unsigned mode) {
  std::string clean = cleanPath(path);
  struct stat st {};
  if (::stat(clean.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", clean, ENOTDIR);
  }
  std::string parent = parentDir(clean);
  if (parent != clean) {
    if (Error e = makeDirs(parent, mode)) return e;
  }
  if (::mkdir(clean.c_str(), mode) != 0) {
    int code = errno;
    // Someone else may create the directory between the stat above and this call, which counts as
    // success.
    if (code == EEXIST && ::stat(clean.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", clean, code);
  }
  return {};
}

Result<std::string> readFileLimited(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path, errno));
  std::string data;
  char buf[16384];
  // A longer file is cut at the limit without an error, and a limit of zero returns an empty
  // string.
  while (data.size() < limit) {
    size_t want = std::min(sizeof buf, limit - data.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return fail(sysError("read", path, code));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Error syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysError("open", dir, errno);
  int rc = ::fsync(fd);
  // Saved before close, which may change errno.
  int code = errno;
  ::close(fd);
  if (rc != 0) return sysError("sync", dir, code);
  return {};
}

Error writeFileAtomic(const std::string& path, std::string_view data, unsigned mode,
                      std::string_view tempPrefix) {
  // The temporary file sits beside the target because rename cannot cross file systems.
  std::string dir = parentDir(path);
  std::string temp;
  int fd = -1;
  // O_EXCL makes open fail rather than reuse an existing file. Only that clash is worth another
  // random name; other errors return at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    auto suffix = randomHex(8);
    if (!suffix) return suffix.error();
    temp = joinPath(dir, std::string(tempPrefix) + *suffix);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return sysError("open", temp, errno);
  }
  if (fd < 0) return sysError("open", temp, EEXIST);
  // The mode given to open() is masked by the umask; records stay private regardless.
  ::fchmod(fd, mode);
  Error failure;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = sysError("write", temp, errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (!failure && ::fsync(fd) != 0) failure = sysError("sync", temp, errno);
  if (::close(fd) != 0 && !failure) failure = sysError("close", temp, errno);
  if (failure) {
    ::unlink(temp.c_str());
    return failure;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int code = errno;
    ::unlink(temp.c_str());
    return sysError("rename", temp + " " + path, code);
  }
  // An error from here means the new content is already in place but its directory entry may not
  // survive a crash.
  return syncDir(dir);
}

}  // namespace vel::core
