#pragma once
// The remembered sign-in, kept as one item of the desktop's Secret Service
// (gnome-keyring, KWallet, KeePassXC ...) through libsecret, so that tokens never
// lie in a plain file.
//
// The item lives in the default collection under the attributes `service` (the
// application's reverse-domain identifier) and `account` ("platform-session"); its
// value is the Tokens record as compact UTF-8 JSON.
//
// libsecret's synchronous calls spin a private main loop and may wait on a D-Bus
// peer or an unlock prompt indefinitely, so every call runs on the keychain's own
// worker thread (never the GTK main thread) and is cancelled when its time limit
// passes or the caller's context ends.
//
// A save cut short while the Secret Service was at it may still complete there (an
// unlock prompt answered later). The caller was told it was not remembered, so the
// record must not come back: the keychain notes a digest of it in its discard file
// (no secret: a SHA-256 of the stored bytes), and a later Load that finds a noted
// record removes it and loads nothing. A sign-out whose clearing fails notes the
// record it last saved or loaded the same way.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "platform/tokens.h"

namespace vel::session {

// The account attribute of the one item.
inline constexpr char kAccount[] = "platform-session";
// A stored value is accepted on load only when its size lies within 1 to this many bytes.
inline constexpr size_t kMaxRecordBytes = 65536;
// How long one call may take, unlock prompts included, before it is cancelled.
inline constexpr std::chrono::milliseconds kDefaultTimeLimit{10000};

// A Secret Service call that failed: "系统密钥环错误（%d）" (system keyring error) with a
// GLib error code.
//
// The code is the GError code libsecret reported (its domain is kept beside it, since
// codes of different domains overlap; note that GLib's generic "failed" codes are 0).
// Failures without a GError of their own carry the GLib code for what happened:
//   24 (G_IO_ERROR_TIMED_OUT, domain g-io-error-quark): the time limit ended the call;
//   2 (SECRET_ERROR_IS_LOCKED, domain secret-error): an item exists but stays locked,
//     which libsecret otherwise reports as "no item" when an unlock prompt is refused
//     or cannot be shown.
class KeychainError : public core::ErrorNode {
 public:
  KeychainError(int code, std::string domain) : code_(code), domain_(std::move(domain)) {}
  std::string message() const override;
  int code() const { return code_; }
  const std::string& domain() const { return domain_; }

 private:
  int code_;
  std::string domain_;
};

// The TokenStore of the site client outside fixture mode.
class Keychain final : public platform::TokenStore {
 public:
  // `service` is the application's reverse-domain identifier. `discard_file` is where
  // the digests of records that must not be used are noted; empty: nowhere, and a
  // save that lands late may come back at the next start.
  explicit Keychain(std::string service, std::chrono::milliseconds time_limit = kDefaultTimeLimit,
                    std::string discard_file = {});
  ~Keychain() override;
  Keychain(const Keychain&) = delete;
  Keychain& operator=(const Keychain&) = delete;

  // The saved tokens; empty tokens and no error when there is no item, or when the
  // item is a noted record (then it is removed). A value outside the size bound fails
  // with "密钥环记录大小异常"; one that does not decode fails with the JSON error.
  Result<platform::Tokens> Load(const Context& ctx) override;
  // Replaces the value of the one item, creating it when there is none. Uncertain
  // when the call was cut short while it ran; such a record is noted.
  platform::SaveOutcome Save(const Context& ctx, const platform::Tokens& tokens) override;
  // Removes the item; no error when there is none.
  Error Delete(const Context& ctx) override;

  const std::string& service() const { return service_; }

  // Tests: runs on the worker after each Secret Service call, before its answer is
  // handed over, so a test can hold a call that has already taken effect.
  void afterEachCall(std::function<void()> hook);

 private:
  class Worker;

  // The discard file: digests of records that must not be used, newest last.
  bool discarded(const std::string& digest) const;
  Error discard(const std::string& digest);
  void keep(const std::string& digest);

  std::string service_;
  std::chrono::milliseconds time_limit_;
  std::string discard_file_;
  mutable std::mutex mu_;  // the discard file and `current_`, never across a call
  std::string current_;    // guarded by mu_: digest of the record last saved or loaded
  std::unique_ptr<Worker> worker_;
};

}  // namespace vel::session
