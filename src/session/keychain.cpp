#include "session/keychain.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "core/context.h"
#include "core/crypto.h"
#include "core/dynlib.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"

namespace vel::session {

namespace {

const char kStoreErrorText[] = "系统密钥环错误（%d）";
const char kRecordSizeText[] = "密钥环记录大小异常";
const char kDiscardFailedText[] = "密钥环没有确认，也记不下作废标记：%w";
const char kUnavailableText[] = "系统密钥环不可用：%w";

const char kLabel[] = "Velloran sign-in";

// Values go in and out as bytes through libsecret's binary calls only. The text
// lookup answers "nothing" for a value it does not take for a password, which would
// read as "no item"; the bytes are UTF-8 JSON, so they are labelled text/plain for
// the other tools that show the item.
const char kContentType[] = "text/plain";

// Items are matched on the two attributes alone (DONT_MATCH_NAME): whatever sits
// under this service and account is the remembered sign-in, whichever program or
// version wrote it.
const SecretSchema kSchema = {
    "app.velloran.Session",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

// libsecret (with GLib and GIO behind it), opened at the first keyring call rather
// than at start: fixture runs and --version never need it.
struct Secret {
  core::DynLib dl{"libsecret-1.so.0"};
  decltype(&::g_quark_to_string) g_quark_to_string = nullptr;
  decltype(&::g_error_free) g_error_free = nullptr;
  decltype(&::secret_error_get_quark) secret_error_get_quark = nullptr;
  decltype(&::g_io_error_quark) g_io_error_quark = nullptr;
  decltype(&::g_hash_table_unref) g_hash_table_unref = nullptr;
  decltype(&::secret_attributes_build) secret_attributes_build = nullptr;
  decltype(&::secret_service_search_sync) secret_service_search_sync = nullptr;
  decltype(&::g_list_free_full) g_list_free_full = nullptr;
  decltype(&::g_object_unref) g_object_unref = nullptr;
  decltype(&::secret_password_lookupv_binary_sync) secret_password_lookupv_binary_sync = nullptr;
  decltype(&::secret_value_get) secret_value_get = nullptr;
  decltype(&::secret_value_unref) secret_value_unref = nullptr;
  decltype(&::secret_value_new) secret_value_new = nullptr;
  decltype(&::secret_password_storev_binary_sync) secret_password_storev_binary_sync = nullptr;
  decltype(&::secret_password_clearv_sync) secret_password_clearv_sync = nullptr;
  decltype(&::g_cancellable_cancel) g_cancellable_cancel = nullptr;
  decltype(&::g_cancellable_new) g_cancellable_new = nullptr;
  decltype(&::g_cancellable_is_cancelled) g_cancellable_is_cancelled = nullptr;

  Secret() {
    dl.bind(g_quark_to_string, "g_quark_to_string");
    dl.bind(g_error_free, "g_error_free");
    dl.bind(secret_error_get_quark, "secret_error_get_quark");
    dl.bind(g_io_error_quark, "g_io_error_quark");
    dl.bind(g_hash_table_unref, "g_hash_table_unref");
    dl.bind(secret_attributes_build, "secret_attributes_build");
    dl.bind(secret_service_search_sync, "secret_service_search_sync");
    dl.bind(g_list_free_full, "g_list_free_full");
    dl.bind(g_object_unref, "g_object_unref");
    dl.bind(secret_password_lookupv_binary_sync, "secret_password_lookupv_binary_sync");
    dl.bind(secret_value_get, "secret_value_get");
    dl.bind(secret_value_unref, "secret_value_unref");
    dl.bind(secret_value_new, "secret_value_new");
    dl.bind(secret_password_storev_binary_sync, "secret_password_storev_binary_sync");
    dl.bind(secret_password_clearv_sync, "secret_password_clearv_sync");
    dl.bind(g_cancellable_cancel, "g_cancellable_cancel");
    dl.bind(g_cancellable_new, "g_cancellable_new");
    dl.bind(g_cancellable_is_cancelled, "g_cancellable_is_cancelled");
  }
};

const Secret& lib() {
  static const Secret loaded;
  return loaded;
}

// Why no keyring call can be made here; empty when libsecret loaded.
Error unavailable() {
  if (const Error& e = lib().dl.error()) return wrap(kUnavailableText, e);
  return {};
}

struct Failure {
  int code;
  std::string domain;
};

// What one call found: a failure, or for a lookup the item's bytes (nothing when
// there is no item).
struct Reply {
  std::optional<Failure> failure;
  std::optional<std::string> value;
};

Failure takeFailure(GError* error) {
  Failure f{error->code, lib().g_quark_to_string(error->domain)};
  lib().g_error_free(error);
  return f;
}

Failure lockedFailure() {
  return Failure{SECRET_ERROR_IS_LOCKED, lib().g_quark_to_string(lib().secret_error_get_quark())};
}

Failure timedOutFailure() {
  return Failure{G_IO_ERROR_TIMED_OUT, lib().g_quark_to_string(lib().g_io_error_quark())};
}

Error storeError(const Failure& f) {
  return Error::make<KeychainError>(f.code, f.domain);
}

struct AttributesUnref {
  void operator()(GHashTable* table) const { lib().g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, AttributesUnref>;

Attributes attributesFor(const std::string& service) {
  return Attributes(lib().secret_attributes_build(&kSchema, "service", service.c_str(), "account",
                                                  kAccount, nullptr));
}

// libsecret reports "nothing" without an error when the item exists but its
// collection stayed locked (the unlock prompt was refused or could not be shown),
// and clearing skips such items silently. A search without the unlock flag sees
// locked items and never prompts, so it tells a true absence from a locked one.
// (The service-level search, not secret_password_searchv_sync: in libsecret 0.20 the
// latter leaks a little for every item it finds.)
std::optional<Failure> requireNoItem(GHashTable* attributes, GCancellable* cancellable) {
  GError* error = nullptr;
  GList* items = lib().secret_service_search_sync(nullptr, &kSchema, attributes, SECRET_SEARCH_ALL,
                                                  cancellable, &error);
  if (error) return takeFailure(error);
  bool found = items != nullptr;
  lib().g_list_free_full(items, reinterpret_cast<GDestroyNotify>(lib().g_object_unref));
  if (found) return lockedFailure();
  return std::nullopt;
}

Reply lookupItem(const std::string& service, GCancellable* cancellable) {
  Attributes attributes = attributesFor(service);
  GError* error = nullptr;
  SecretValue* value =
      lib().secret_password_lookupv_binary_sync(&kSchema, attributes.get(), cancellable, &error);
  if (error) return Reply{takeFailure(error), std::nullopt};
  if (!value) return Reply{requireNoItem(attributes.get(), cancellable), std::nullopt};
  gsize length = 0;
  const gchar* data = lib().secret_value_get(value, &length);
  Reply reply;
  reply.value.emplace(length > 0 ? std::string(data, length) : std::string());
  lib().secret_value_unref(value);
  return reply;
}

Reply storeItem(const std::string& service, const std::string& bytes, GCancellable* cancellable) {
  Attributes attributes = attributesFor(service);
  SecretValue* value =
      lib().secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), kContentType);
  GError* error = nullptr;
  // Storing under the same attributes replaces the existing item's value, so the
  // default collection keeps one item. Into a locked collection this fails (or waits
  // for an unlock prompt, which the time limit ends); it never writes elsewhere.
  lib().secret_password_storev_binary_sync(&kSchema, attributes.get(), SECRET_COLLECTION_DEFAULT,
                                           kLabel, value, cancellable, &error);
  lib().secret_value_unref(value);
  if (error) return Reply{takeFailure(error), std::nullopt};
  return {};
}

Reply clearItem(const std::string& service, GCancellable* cancellable) {
  Attributes attributes = attributesFor(service);
  GError* error = nullptr;
  // The result only says whether anything was removed; "nothing" is fine as long as
  // nothing is left.
  lib().secret_password_clearv_sync(&kSchema, attributes.get(), cancellable, &error);
  if (error) return Reply{takeFailure(error), std::nullopt};
  return Reply{requireNoItem(attributes.get(), cancellable), std::nullopt};
}

}  // namespace

std::string KeychainError::message() const {
  return format(kStoreErrorText, code_);
}

// Runs the libsecret calls one at a time on its own thread. The caller waits up to
// its time limit or until its context ends; then the call's GCancellable is cancelled
// and the caller gets its answer at once. The cancelled call ends on its own shortly
// after, and calls queued behind it keep their order.
class Keychain::Worker {
 public:
  using Job = std::function<Reply(GCancellable*)>;

  // How a call ended for its caller.
  enum class End {
    answered,   // the call ran to its end: see the reply
    skipped,    // given up before it started: it never will, nothing changed
    abandoned,  // given up while it ran: it may still take effect
  };
  struct Called {
    End end = End::answered;
    Reply reply;
    Error why;  // unless answered: the caller's context error, or the time-out
  };

  Worker() : thread_([this](std::stop_token stop) { run(stop); }) {}

  ~Worker() {
    {
      std::lock_guard lock(mu_);
      // Only calls whose callers already gave up can be left; end them so that the
      // join below does not wait on a D-Bus peer or a prompt.
      if (running_) lib().g_cancellable_cancel(running_->cancellable);
      for (const auto& task : queue_) lib().g_cancellable_cancel(task->cancellable);
    }
    thread_.request_stop();
    thread_.join();
  }

  void afterEachCall(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    after_ = std::move(hook);
  }

  Called call(const Context& caller, Job job, std::chrono::milliseconds limit) {
    if (Error e = caller.err()) return Called{End::skipped, {}, e};
    auto task = std::make_shared<Task>(std::move(job));
    auto [ctx, cancel] = withTimeout(caller, limit);
    std::unique_lock lock(mu_);
    queue_.push_back(task);
    cv_.notify_all();
    if (ctx.wait(lock, cv_, [&] { return task->done; })) {
      lib().g_cancellable_cancel(task->cancellable);
      Error why = caller.err();
      if (!why) why = storeError(timedOutFailure());
      return Called{task->started ? End::abandoned : End::skipped, {}, why};
    }
    return Called{End::answered, std::move(task->reply), {}};
  }

 private:
  struct Task {
    explicit Task(Job j) : job(std::move(j)), cancellable(lib().g_cancellable_new()) {}
    ~Task() { lib().g_object_unref(cancellable); }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    Job job;
    GCancellable* cancellable;  // thread-safe to cancel from the waiting caller
    bool started = false;       // guarded by Worker::mu_
    bool done = false;          // guarded by Worker::mu_
    Reply reply;                // guarded by Worker::mu_
  };

  void run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (cv_.wait(lock, stop, [&] { return !queue_.empty(); })) {
      std::shared_ptr<Task> task = std::move(queue_.front());
      queue_.pop_front();
      // Its caller gave up while it waited in the queue and was told nothing changed:
      // it must not run now.
      if (lib().g_cancellable_is_cancelled(task->cancellable)) continue;
      task->started = true;
      running_ = task;
      std::function<void()> after = after_;
      lock.unlock();
      Reply reply = task->job(task->cancellable);
      if (after) after();
      lock.lock();
      task->reply = std::move(reply);
      task->done = true;
      running_.reset();
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::shared_ptr<Task>> queue_;  // guarded by mu_
  std::shared_ptr<Task> running_;            // guarded by mu_
  std::function<void()> after_;              // guarded by mu_
  std::jthread thread_;                      // last: starts once the members above exist
};

namespace {

// The discard file: {"discard":["<sha256 hex>", ...]}, newest last.
struct DiscardFile {
  std::vector<std::string> discard;
  static constexpr auto fields() { return std::tuple{field("discard", &DiscardFile::discard)}; }
};

// Enough for every record a person could have been told about in a while.
constexpr size_t kDiscardKept = 32;

DiscardFile readDiscard(const std::string& path) {
  DiscardFile file;
  auto text = core::readFileLimited(path, 1 << 16);
  // A missing or damaged file notes nothing; a damaged one is rewritten whole.
  if (!text || json::decodeText(*text, file)) return {};
  return file;
}

Error writeDiscard(const std::string& path, const DiscardFile& file) {
  TRY(core::makeDirs(core::parentDir(path), 0700));
  return core::writeFileAtomic(path, json::encode(file), 0600);
}

}  // namespace

Keychain::Keychain(std::string service, std::chrono::milliseconds time_limit,
                   std::string discard_file)
    : service_(std::move(service)),
      time_limit_(time_limit),
      discard_file_(std::move(discard_file)),
      worker_(std::make_unique<Worker>()) {}

Keychain::~Keychain() = default;

void Keychain::afterEachCall(std::function<void()> hook) {
  worker_->afterEachCall(std::move(hook));
}

bool Keychain::discarded(const std::string& digest) const {
  if (discard_file_.empty()) return false;
  std::lock_guard lock(mu_);
  auto file = readDiscard(discard_file_);
  return std::find(file.discard.begin(), file.discard.end(), digest) != file.discard.end();
}

Error Keychain::discard(const std::string& digest) {
  if (discard_file_.empty() || digest.empty()) return {};
  std::lock_guard lock(mu_);
  auto file = readDiscard(discard_file_);
  std::erase(file.discard, digest);
  file.discard.push_back(digest);
  if (file.discard.size() > kDiscardKept) {
    file.discard.erase(file.discard.begin(),
                       file.discard.end() - static_cast<std::ptrdiff_t>(kDiscardKept));
  }
  return writeDiscard(discard_file_, file);
}

void Keychain::keep(const std::string& digest) {
  std::lock_guard lock(mu_);
  current_ = digest;
  if (discard_file_.empty()) return;
  auto file = readDiscard(discard_file_);
  // Saved again on purpose: this record is wanted now.
  if (std::erase(file.discard, digest) == 0) return;
  // Failing to forget the note only costs the user a sign-in at the next start.
  (void)writeDiscard(discard_file_, file);
}

Result<platform::Tokens> Keychain::Load(const Context& ctx) {
  if (Error e = unavailable()) return fail(e);
  auto lookup = [service = service_](GCancellable* c) { return lookupItem(service, c); };
  Worker::Called called = worker_->call(ctx, lookup, time_limit_);
  if (called.end != Worker::End::answered) return fail(called.why);
  const Reply& reply = called.reply;
  if (reply.failure) return fail(storeError(*reply.failure));
  platform::Tokens tokens;
  if (!reply.value) return tokens;
  if (reply.value->empty() || reply.value->size() > kMaxRecordBytes) {
    return fail(err(kRecordSizeText));
  }
  const std::string digest = core::sha256Hex(*reply.value);
  if (discarded(digest)) {
    // The user was told this one was not remembered (or was signed out of): it goes,
    // and nothing is loaded. The note stays, in case removing it fails or the late
    // save is later still.
    auto clear = [service = service_](GCancellable* c) { return clearItem(service, c); };
    (void)worker_->call(ctx, clear, time_limit_);
    return tokens;
  }
  TRY(json::decodeText(*reply.value, tokens));
  keep(digest);
  return tokens;
}

platform::SaveOutcome Keychain::Save(const Context& ctx, const platform::Tokens& tokens) {
  using platform::SaveState;
  if (Error e = unavailable()) return {SaveState::failed, e};
  std::string bytes = json::encode(tokens);
  const std::string digest = core::sha256Hex(bytes);
  auto store = [service = service_, bytes = std::move(bytes)](GCancellable* c) {
    return storeItem(service, bytes, c);
  };
  Worker::Called called = worker_->call(ctx, store, time_limit_);
  switch (called.end) {
    case Worker::End::skipped:
      return {SaveState::failed, called.why};
    case Worker::End::abandoned:
      if (Error e = discard(digest)) return {SaveState::uncertain, wrap(kDiscardFailedText, e)};
      return {SaveState::uncertain, called.why};
    case Worker::End::answered:
      break;
  }
  if (called.reply.failure) return {SaveState::failed, storeError(*called.reply.failure)};
  keep(digest);
  return {SaveState::saved, {}};
}

Error Keychain::Delete(const Context& ctx) {
  Error failed = unavailable();
  if (!failed) {
    auto clear = [service = service_](GCancellable* c) { return clearItem(service, c); };
    Worker::Called called = worker_->call(ctx, clear, time_limit_);
    failed = called.end != Worker::End::answered ? called.why
             : called.reply.failure              ? storeError(*called.reply.failure)
                                                 : Error();
  }
  std::string last;
  {
    std::lock_guard lock(mu_);
    last = current_;
  }
  if (!failed) {
    keep("");
    return {};
  }
  // Whoever asked has been told the record is going: it must not come back.
  if (Error e = discard(last)) return wrap(kDiscardFailedText, e);
  return failed;
}

}  // namespace vel::session
