#pragma once
// Magpie's settings.json belongs to Magpie and to the user, who may have laid it out
// by hand. This program changes single top-level members of it as text: the layout,
// the other members and their order stay byte for byte as they were. A document
// that is not exactly one JSON object is never edited.
//
// The text functions here are pure; the file functions back the old bytes up before
// every change and replace the file whole or not at all.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/result.h"

namespace vel::magpie {

// settings.json exists but cannot be read as one JSON object; nothing was written.
const Error& errSettingsJSON();

// One top-level member as it stands in the document: `start` is the offset of the
// name's opening quote, [value, end) the bytes of its value.
struct Member {
  std::string key;
  size_t start = 0;
  size_t value = 0;
  size_t end = 0;
};

// The top-level object: its members in document order, `open` just after its `{`,
// `close` at its `}`.
struct Object {
  std::vector<Member> members;
  size_t open = 0;
  size_t close = 0;
};

// The members of `document`, which must be one JSON object with nothing but white
// space around it (a byte-order mark is the caller's to remove). Anything else gives
// errSettingsJSON.
Result<Object> members(std::string_view document);

// `document` with the top-level member `key` set to `raw`, one JSON value written as
// it should stand; an empty `raw` removes every occurrence of the member. When a
// name occurs more than once, the last occurrence is the one that counts and the one
// replaced. A leading byte-order mark is kept. The result is always one JSON object;
// when it could not be, the error is errSettingsJSON.
Result<std::string> setMember(std::string_view document, std::string_view key,
                              std::string_view raw);

// setMember with `value` as a JSON string (<, > and & as they are); an empty value
// removes the member.
Result<std::string> setKey(std::string_view document, std::string_view key, std::string_view value);

// The raw bytes of the value of `key` (its last occurrence), or nullopt when the
// document has no such member. A blank document has none; a leading byte-order mark
// is skipped.
Result<std::optional<std::string>> rawMember(std::string_view document, std::string_view key);

// `text` as a JSON string.
std::string encodeString(std::string_view text);

// A gateway model ID usable as the image model: a provider ID, "/", a model name.
bool validImageModel(std::string_view model);

// ---- the file --------------------------------------------------------------------

// Settings files larger than this are not read.
inline constexpr size_t kSettingsLimit = 4u << 20;

// `file` with its top-level `key` set to `raw` (empty: removed), through setMember.
// A file that exists is backed up to `<file>.vellor-backup` with its permission bits
// first and replaced by the new bytes with the same bits; nothing changes when the
// bytes would stay the same. A missing file is created (folder 0700, file 0600)
// unless the member is to be removed. A file that is not one JSON object is left
// alone with errSettingsJSON.
Error editSettings(const std::string& file, std::string_view key, std::string_view raw);

// The raw value of `key` in the settings file: nullopt when the file or the member is
// missing; an error when the file cannot be read as settings.
Result<std::optional<std::string>> settingsMember(const std::string& file, std::string_view key);

// The image model `imageGen` of the settings file, trimmed; empty when the file or
// the member is missing, blank or null.
Result<std::string> imageGen(const std::string& file);

// Sets `imageGen` to `value` (empty removes it).
Error setImageGen(const std::string& file, std::string_view value);

}  // namespace vel::magpie
