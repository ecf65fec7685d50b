#pragma once
// The official USD/CNY central parity rate, read at most once an hour until the
// day's rate is in, and kept in a small cache file so a fresh start has a rate at
// once. A source outage degrades quietly to a rate up to 10 days old.

#include <functional>
#include <memory>

#include "core/http.h"
#include "core/lock.h"
#include "core/time.h"
#include "fx/rate.h"

namespace vel::fx {

// Where the publisher serves its JSON (a build setting); tests point it at loopback.
std::string officialURL();

class Official {
 public:
  struct Options {
    std::string file;                          // the cache file; empty for none
    std::shared_ptr<core::HttpClient> client;  // the shared client when empty
    std::string url;                           // officialURL() when empty
    std::function<Time()> now;                 // the system clock when empty
  };

  explicit Official(Options options);

  // The current rate, or an error when none at most 10 days old is at hand. One read
  // of the source runs at a time; a caller arriving meanwhile waits for it, or gives up
  // with its context's error when that ends first.
  Result<fx::Rate> Rate(const Context& ctx);

  // A rate function over a shared source.
  static RateFunc func(std::shared_ptr<Official> source);

 private:
  struct Kept;
  Result<fx::Rate> read(const Context& ctx) const;
  std::optional<Kept> loadCache(Time now) const;
  void saveCache(const fx::Rate& rate, Time at) const;

  const Options options_;
  // Held for a whole call, the source read included; its waiters give way to their
  // context. The fields are touched only with it held.
  core::Mutex mu_;
  fx::Rate last_;  // guarded by mu_
  Time at_{};      // guarded by mu_: when last_ was read from the source
  Time tried_{};   // guarded by mu_: when the source was last asked
};

}  // namespace vel::fx
