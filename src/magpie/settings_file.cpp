// Reading and changing Magpie's settings.json on disk.

#include <sys/stat.h>

#include <cerrno>

#include "core/files.h"
#include "core/json_tokens.h"
#include "core/text.h"
#include "engine/engine.h"
#include "magpie/messages.h"
#include "magpie/settings_edit.h"

namespace vel::magpie {

namespace {

constexpr const char* kBackupSuffix = ".vellor-backup";

// The file's bytes; nullopt when it does not exist. A file too large to be settings
// is not one this program can read.
Result<std::optional<std::string>> readSettings(const std::string& file) {
  auto bytes = core::readFileLimited(file, kSettingsLimit + 1);
  if (!bytes) {
    if (core::notExist(bytes.error())) return std::optional<std::string>();
    return fail(engine::marked(engine::Trouble::settings_unreadable, bytes.error()));
  }
  if (bytes->size() > kSettingsLimit) return fail(errSettingsJSON());
  return std::optional<std::string>(std::move(*bytes));
}

// Where the new bytes go: through a symbolic link to the file it names, so that a
// settings file kept elsewhere (a dotfiles folder) is the one that changes.
Result<std::string> target(const std::string& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return file;
  return core::canonicalPath(file);
}

}  // namespace

namespace {

Error edit(const std::string& file, std::string_view key, std::string_view raw) {
  // 1. The present bytes.
  auto old = TRY(readSettings(file));
  // 2. No file: only a value to set makes one.
  if (!old) {
    if (raw.empty()) return {};
    std::string fresh = TRY(setMember("", key, raw));
    TRY(core::makeDirs(core::parentDir(file), 0700));
    return core::writeFileAtomic(TRY(target(file)), fresh, 0600, ".settings-");
  }
  // 3. The edit; a file that is not one object stops here, untouched.
  std::string edited = TRY(setMember(*old, key, raw));
  if (edited == *old) return {};
  // 4. The old bytes first, with the file's own permissions, then the new ones.
  std::string path = TRY(target(file));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::sysError("stat", path, errno);
  unsigned mode = st.st_mode & 0777;
  if (Error e = core::writeFileAtomic(file + kBackupSuffix, *old, mode, ".settings-backup-")) {
    return engine::marked(engine::Trouble::backup_failed, wrap(msg::kBackupFailed, e));
  }
  return core::writeFileAtomic(path, edited, mode, ".settings-");
}

}  // namespace

// What keeps the file from being changed is marked as such for the window: one it
// cannot read, or a backup that failed, is marked where it happens.
Error editSettings(const std::string& file, std::string_view key, std::string_view raw) {
  return engine::marked(engine::Trouble::settings_not_written, edit(file, key, raw));
}

Result<std::optional<std::string>> settingsMember(const std::string& file, std::string_view key) {
  auto bytes = TRY(readSettings(file));
  if (!bytes) return std::optional<std::string>();
  return rawMember(*bytes, key);
}

Result<std::string> imageGen(const std::string& file) {
  auto raw = TRY(settingsMember(file, "imageGen"));
  if (!raw || *raw == "null") return std::string();
  // The model is a name; any other kind of value is not a setting this program knows.
  auto text = core::json::decodeString(*raw);
  if (!text) return fail(errSettingsJSON());
  return core::trim(*text);
}

Error setImageGen(const std::string& file, std::string_view value) {
  return editSettings(file, "imageGen", value.empty() ? std::string() : encodeString(value));
}

}  // namespace vel::magpie
