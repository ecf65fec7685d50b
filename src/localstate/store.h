#pragma once
// The data directory's small JSON records, and the lock that makes one process
// their owner. Every record is one file written whole (temporary file, flush,
// rename, directory flush); reads accept exactly one JSON value of at most 256 KiB.

#include <atomic>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace vel::localstate {

// Returned by Open when another process owns the directory.
const Error& errInUse();

inline constexpr size_t kMaxRecordBytes = 262144;

class Store {
 public:
  // Takes the owner lock, then removes the temporary files of writes that a crash
  // left behind (the store's own pattern, older than the lock).
  static Result<Store> Open(std::string_view dir);

  Store(Store&& other) noexcept;
  Store& operator=(Store&& other) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Reads a record into `out` (unknown members ignored). A missing record gives the
  // file system's "does not exist" error (core::notExist tells it apart).
  template <class T>
  Error Read(std::string_view name, T& out) const {
    json::Value v;
    bool extra = false;
    if (Error e = readValue(name, v, extra)) return e;
    if (json::decode(v, out)) return damaged();
    if (extra) return extraContent();
    return {};
  }

  template <class T>
  Error Write(std::string_view name, const T& value) const {
    return writeText(name, json::encode(value));
  }

  Error Remove(std::string_view name) const;
  // Gives the owner lock up; writes and removals are refused from then on.
  Error Close();

  const std::string& dir() const { return dir_; }

 private:
  Store(std::string dir, int lock) : dir_(std::move(dir)), lock_(lock) {}
  // The record's first JSON value; `extra` tells whether more content follows it.
  Error readValue(std::string_view name, json::Value& out, bool& extra) const;
  Error writeText(std::string_view name, std::string_view text) const;
  static Error damaged();
  static Error extraContent();
  void releaseQuietly();

  std::string dir_;
  // Descriptor of .owner.lock; -1 after Close. Atomic: writers that do not pass the
  // service's gate read it while Close may be giving the lock up.
  std::atomic<int> lock_{-1};
};

}  // namespace vel::localstate
