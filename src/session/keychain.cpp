#include "session/keychain.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "core/context.h"
#include "core/json.h"
#include "core/text.h"

namespace vel::session {

namespace {

const char kStoreErrorText[] = "系统密钥环错误（%d）";
const char kRecordSizeText[] = "密钥环记录大小异常";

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
  Failure f{error->code, g_quark_to_string(error->domain)};
  g_error_free(error);
  return f;
}

Failure lockedFailure() {
  return Failure{SECRET_ERROR_IS_LOCKED, g_quark_to_string(SECRET_ERROR)};
}

Failure timedOutFailure() {
  return Failure{G_IO_ERROR_TIMED_OUT, g_quark_to_string(G_IO_ERROR)};
}

Error storeError(const Failure& f) {
  return Error::make<KeychainError>(f.code, f.domain);
}

struct AttributesUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, AttributesUnref>;

Attributes attributesFor(const std::string& service) {
  return Attributes(
      secret_attributes_build(&kSchema, "service", service.c_str(), "account", kAccount, nullptr));
}

// libsecret reports "nothing" without an error when the item exists but its
// collection stayed locked (the unlock prompt was refused or could not be shown),
// and clearing skips such items silently. A search without the unlock flag sees
// locked items and never prompts, so it tells a true absence from a locked one.
// (The service-level search, not secret_password_searchv_sync: in libsecret 0.20 the
// latter leaks a little for every item it finds.)
std::optional<Failure> requireNoItem(GHashTable* attributes, GCancellable* cancellable) {
  GError* error = nullptr;
  GList* items = secret_service_search_sync(nullptr, &kSchema, attributes, SECRET_SEARCH_ALL,
                                            cancellable, &error);
  if (error) return takeFailure(error);
  bool found = items != nullptr;
  g_list_free_full(items, g_object_unref);
  if (found) return lockedFailure();
  return std::nullopt;
}

Reply lookupItem(const std::string& service, GCancellable* cancellable) {
  Attributes attributes = attributesFor(service);
  GError* error = nullptr;
  SecretValue* value =
      secret_password_lookupv_binary_sync(&kSchema, attributes.get(), cancellable, &error);
  if (error) return Reply{takeFailure(error), std::nullopt};
  if (!value) return Reply{requireNoItem(attributes.get(), cancellable), std::nullopt};
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  Reply reply;
  reply.value.emplace(length > 0 ? std::string(data, length) : std::string());
  secret_value_unref(value);
  return reply;
}

Reply storeItem(const std::string& service, const std::string& bytes, GCancellable* cancellable) {
  Attributes attributes = attributesFor(service);
  SecretValue* value =
      secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), kContentType);
  GError* error = nullptr;
  // Storing under the same attributes replaces the existing item's value, so the
  // default collection keeps one item. Into a locked collection this fails (or waits
  // for an unlock prompt, which the time limit ends); it never writes elsewhere.
  secret_password_storev_binary_sync(&kSchema, attributes.get(), SECRET_COLLECTION_DEFAULT, kLabel,
                                     value, cancellable, &error);
  secret_value_unref(value);
  if (error) return Reply{takeFailure(error), std::nullopt};
  return {};
}

Reply clearItem(const std::string& service, GCancellable* cancellable) {
  Attributes attributes = attributesFor(service);
  GError* error = nullptr;
  // The result only says whether anything was removed; "nothing" is fine as long as
  // nothing is left.
  secret_password_clearv_sync(&kSchema, attributes.get(), cancellable, &error);
  if (error) return Reply{takeFailure(error), std::nullopt};
  return Reply{requireNoItem(attributes.get(), cancellable), std::nullopt};
}

}  // namespace

std::string KeychainError::message() const {
  return format(kStoreErrorText, code_);
}

// Runs the libsecret calls one at a time on its own thread. The caller waits up to
// its time limit; then the call's GCancellable is cancelled and the caller gets a
// time-out failure at once. The cancelled call ends on its own shortly after, and
// calls queued behind it keep their order.
class Keychain::Worker {
 public:
  using Job = std::function<Reply(GCancellable*)>;

  Worker() : thread_([this](std::stop_token stop) { run(stop); }) {}

  ~Worker() {
    {
      std::lock_guard lock(mu_);
      // Only calls whose callers already gave up can be left; end them so that the
      // join below does not wait on a D-Bus peer or a prompt.
      if (running_) g_cancellable_cancel(running_->cancellable);
      for (const auto& task : queue_) g_cancellable_cancel(task->cancellable);
    }
    thread_.request_stop();
    thread_.join();
  }

  Reply call(Job job, std::chrono::milliseconds limit) {
    auto task = std::make_shared<Task>(std::move(job));
    auto [ctx, cancel] = withTimeout(Context(), limit);
    std::unique_lock lock(mu_);
    queue_.push_back(task);
    cv_.notify_all();
    if (ctx.wait(lock, cv_, [&] { return task->done; })) {
      g_cancellable_cancel(task->cancellable);
      return Reply{timedOutFailure(), std::nullopt};
    }
    return std::move(task->reply);
  }

 private:
  struct Task {
    explicit Task(Job j) : job(std::move(j)), cancellable(g_cancellable_new()) {}
    ~Task() { g_object_unref(cancellable); }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    Job job;
    GCancellable* cancellable;  // thread-safe to cancel from the waiting caller
    bool done = false;          // guarded by Worker::mu_
    Reply reply;                // guarded by Worker::mu_
  };

  void run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (cv_.wait(lock, stop, [&] { return !queue_.empty(); })) {
      std::shared_ptr<Task> task = std::move(queue_.front());
      queue_.pop_front();
      running_ = task;
      lock.unlock();
      Reply reply = task->job(task->cancellable);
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
  std::jthread thread_;                      // last: starts once the members above exist
};

Keychain::Keychain(std::string service, std::chrono::milliseconds time_limit)
    : service_(std::move(service)), time_limit_(time_limit), worker_(std::make_unique<Worker>()) {}

Keychain::~Keychain() = default;

Result<platform::Tokens> Keychain::Load() {
  Reply reply = worker_->call(
      [service = service_](GCancellable* cancellable) { return lookupItem(service, cancellable); },
      time_limit_);
  if (reply.failure) return fail(storeError(*reply.failure));
  platform::Tokens tokens;
  if (!reply.value) return tokens;
  if (reply.value->empty() || reply.value->size() > kMaxRecordBytes) {
    return fail(err(kRecordSizeText));
  }
  TRY(json::decodeText(*reply.value, tokens));
  return tokens;
}

Error Keychain::Save(const platform::Tokens& tokens) {
  std::string bytes = json::encode(tokens);
  Reply reply = worker_->call(
      [service = service_, bytes = std::move(bytes)](GCancellable* cancellable) {
        return storeItem(service, bytes, cancellable);
      },
      time_limit_);
  if (reply.failure) return storeError(*reply.failure);
  return {};
}

Error Keychain::Delete() {
  Reply reply = worker_->call(
      [service = service_](GCancellable* cancellable) { return clearItem(service, cancellable); },
      time_limit_);
  if (reply.failure) return storeError(*reply.failure);
  return {};
}

}  // namespace vel::session
