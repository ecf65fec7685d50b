#pragma once
// File-system helpers with Go's path semantics: lexical cleaning, joining,
// relative paths, canonical paths of files that may not exist yet, atomic and
// durable writes.

#include <string>
#include <string_view>

#include "core/result.h"

namespace vel::core {

// Lexically shortest equivalent path (Go's filepath.Clean): "" -> ".", "/a/../b" -> "/b".
std::string cleanPath(std::string_view path);
// Joins non-empty elements with "/" and cleans the result.
std::string joinPath(std::string_view a, std::string_view b);
std::string joinPath(std::string_view a, std::string_view b, std::string_view c);
std::string parentDir(std::string_view path);  // Go's filepath.Dir
std::string baseName(std::string_view path);   // Go's filepath.Base
bool isAbsPath(std::string_view path);

// Go's filepath.Rel: a path relative to `base` that joined with `base` gives `target`.
Result<std::string> relPath(std::string_view base, std::string_view target);

// Resolves symbolic links of the longest existing prefix of the cleaned path and
// appends the rest, so a path that does not exist yet has a canonical form too.
Result<std::string> canonicalPath(std::string_view path);

// True when `path` lies within `dir` (or is `dir`): the relative path can be computed
// and neither is nor starts with "..".
bool within(std::string_view path, std::string_view dir);

// Creates `path` and its missing parents with `mode` (existing directories are kept).
Error makeDirs(const std::string& path, unsigned mode);

// Reads at most `limit` bytes of a file.
Result<std::string> readFileLimited(const std::string& path, size_t limit);

// Writes `data` to a new temporary file in the target's folder (mode `mode`),
// flushes it, renames it over `path` and flushes the folder. On failure before the
// rename the old file is untouched and the temporary file is gone.
// `tempPrefix` names the temporary file (a random suffix follows).
Error writeFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600,
                      std::string_view tempPrefix = ".journal-");

// Flushes a directory's entries to stable storage.
Error syncDir(const std::string& dir);

}  // namespace vel::core
