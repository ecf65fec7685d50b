#include "session/keychain.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/time.h"
#include "testsupport/temp_dir.h"

extern char** environ;

namespace vel::session {
namespace {

using platform::SaveState;
using platform::Tokens;
using namespace std::chrono_literals;

// A save's error; none when it saved.
Error saved(const platform::SaveOutcome& outcome) {
  if (outcome.state == SaveState::saved) return {};
  return outcome.error ? outcome.error : err("not saved, and no reason given");
}

const char kSkipReason[] =
    "needs the private Secret Service of scripts/with-keyring; run "
    "`scripts/with-keyring <build>/session_tests` (never the desktop's own keyring)";

// Set only by scripts/with-keyring, whose fresh HOME is never the account's real one.
// Anything else may be the user's own keyring, which these tests must not touch.
bool privateKeyring() {
  const char* marker = std::getenv("VELLOR_TEST_KEYRING");
  const char* home = std::getenv("HOME");
  const passwd* account = ::getpwuid(::getuid());
  return marker && std::strcmp(marker, "1") == 0 && home && account && account->pw_dir &&
         std::strcmp(home, account->pw_dir) != 0 && std::getenv("DBUS_SESSION_BUS_ADDRESS");
}

// ---- the item as other programs see it ------------------------------------------------
//
// Written out here rather than taken from the store: a change of the schema name or
// attributes would orphan every remembered sign-in, and these tests should notice.

const SecretSchema kItemSchema = {
    "app.velloran.Session",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

Attributes itemAttributes(const std::string& service) {
  return Attributes(secret_attributes_build(&kItemSchema, "service", service.c_str(), "account",
                                            "platform-session", nullptr));
}

std::string takeError(GError* error) {
  std::string text = std::string(g_quark_to_string(error->domain)) + " " +
                     std::to_string(error->code) + ": " + error->message;
  g_error_free(error);
  return text;
}

// Stores `bytes` as the item's value directly, bypassing the store's own checks.
void plant(const std::string& service, const std::string& bytes) {
  SecretValue* value =
      secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain");
  GError* error = nullptr;
  secret_password_storev_binary_sync(&kItemSchema, itemAttributes(service).get(),
                                     SECRET_COLLECTION_DEFAULT, "planted", value, nullptr, &error);
  secret_value_unref(value);
  ASSERT_EQ(error, nullptr) << takeError(error);
}

std::string storedBytes(const std::string& service) {
  GError* error = nullptr;
  SecretValue* value = secret_password_lookupv_binary_sync(
      &kItemSchema, itemAttributes(service).get(), nullptr, &error);
  EXPECT_EQ(error, nullptr) << takeError(error);
  if (!value) return "<no item>";
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  std::string bytes(data, length);
  secret_value_unref(value);
  return bytes;
}

SecretService* sharedService() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  EXPECT_EQ(error, nullptr) << takeError(error);
  return service;
}

SecretCollection* defaultCollection() {
  SecretService* service = sharedService();
  GError* error = nullptr;
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  g_object_unref(service);
  EXPECT_EQ(error, nullptr) << takeError(error);
  return collection;
}

struct Items {
  int anywhere = 0;                 // in every collection, locked ones included
  int in_default = 0;               // in the default collection
  std::vector<std::string> labels;  // of the items in the default collection
};

// Counts without unlocking anything, so a locked item is counted and no prompt shows.
Items itemsOf(const std::string& service) {
  Items items;
  Attributes attributes = itemAttributes(service);
  GError* error = nullptr;
  SecretService* secrets = sharedService();
  GList* all = secret_service_search_sync(secrets, nullptr, attributes.get(), SECRET_SEARCH_ALL,
                                          nullptr, &error);
  g_object_unref(secrets);
  EXPECT_EQ(error, nullptr) << takeError(error);
  items.anywhere = static_cast<int>(g_list_length(all));
  g_list_free_full(all, g_object_unref);

  SecretCollection* collection = defaultCollection();
  if (!collection) return items;
  GList* mine = secret_collection_search_sync(collection, nullptr, attributes.get(),
                                              SECRET_SEARCH_ALL, nullptr, &error);
  g_object_unref(collection);
  EXPECT_EQ(error, nullptr) << takeError(error);
  for (GList* l = mine; l; l = l->next) {
    gchar* label = secret_item_get_label(SECRET_ITEM(l->data));
    items.labels.emplace_back(label ? label : "");
    g_free(label);
  }
  items.in_default = static_cast<int>(g_list_length(mine));
  g_list_free_full(mine, g_object_unref);
  return items;
}

void lockDefaultCollection() {
  SecretService* service = sharedService();
  SecretCollection* collection = defaultCollection();
  ASSERT_NE(collection, nullptr);
  GList objects = {collection, nullptr, nullptr};
  GError* error = nullptr;
  GList* locked = nullptr;
  int count = secret_service_lock_sync(service, &objects, nullptr, &locked, &error);
  g_list_free_full(locked, g_object_unref);
  g_object_unref(collection);
  g_object_unref(service);
  ASSERT_EQ(error, nullptr) << takeError(error);
  ASSERT_EQ(count, 1);
}

// ---- records ----------------------------------------------------------------------

Tokens sample(std::string access = "access-1") {
  Tokens t;
  t.access_token = std::move(access);
  t.refresh_token = "refresh-1";
  t.expires_at = core::parseRFC3339("2026-12-16T08:22:22.123456789Z").value();
  t.user.id = 42;
  t.user.email = "user@example.com";
  t.user.username = "user";
  t.user.balance = 3.25;
  return t;
}

// A record whose JSON is exactly `size` bytes, grown through its access token.
Tokens recordOfSize(size_t size) {
  Tokens t = sample("");
  size_t base = json::encode(t).size();
  t.access_token.assign(size - base, 'a');
  return t;
}

void expectSameTokens(const Tokens& got, const Tokens& want) {
  EXPECT_EQ(got.access_token, want.access_token);
  EXPECT_EQ(got.refresh_token, want.refresh_token);
  EXPECT_EQ(core::formatRFC3339(got.expires_at), core::formatRFC3339(want.expires_at));
  EXPECT_EQ(got.user.id, want.user.id);
  EXPECT_EQ(got.user.email, want.user.email);
  EXPECT_EQ(got.user.username, want.user.username);
  EXPECT_EQ(got.user.balance, want.user.balance);
}

void expectStoreError(const Error& e, int code, const std::string& domain) {
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "系统密钥环错误（" + std::to_string(code) + "）");
  const auto* failure = e.as<KeychainError>();
  ASSERT_NE(failure, nullptr) << e.message();
  EXPECT_EQ(failure->code(), code);
  EXPECT_EQ(failure->domain(), domain);
}

// ---- child processes ----------------------------------------------------------------
//
// Some cases need a process of their own: the D-Bus address is fixed at a process's
// first bus call, and a locked keyring is seen by every client of it. The parent test
// starts this binary again with one *Child test selected and the case named in
// VELLOR_KEYCHAIN_CHILD; that test skips itself everywhere else.

const char kChildVar[] = "VELLOR_KEYCHAIN_CHILD";

bool childCase(const char* name) {
  const char* which = std::getenv(kChildVar);
  return which && std::strcmp(which, name) == 0;
}

struct ChildRun {
  int status = -1;
  std::string output;
};

// Runs `argv` with this environment changed by `env` (an empty value removes the
// variable), collecting its output. A child still running after two minutes is
// killed with its process group and reported, so that a hang fails the test instead
// of stalling the run; these children end within seconds.
ChildRun runChild(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& env) {
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!env.contains(entry.substr(0, entry.find('=')))) entries.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (!value.empty()) entries.push_back(name + "=" + value);
  }
  std::vector<char*> envp, args;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto& a : argvCopy) args.push_back(a.data());
  args.push_back(nullptr);

  ChildRun run;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    run.output = std::string("spawn failed: ") + std::strerror(spawned);
    return run;
  }
  auto giveUp = std::chrono::steady_clock::now() + 120s;
  char buf[4096];
  for (;;) {
    pollfd p{pipeFds[0], POLLIN, 0};
    if (::poll(&p, 1, 1000) > 0) {
      ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
      if (n <= 0) break;
      run.output.append(buf, static_cast<size_t>(n));
    } else if (std::chrono::steady_clock::now() > giveUp) {
      ::kill(-pid, SIGKILL);
      run.output += "\n[killed: the child did not end]";
      break;
    }
  }
  ::close(pipeFds[0]);
  ::waitpid(pid, &run.status, 0);
  return run;
}

std::string selfPath() {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

bool ranOneChildTest(const ChildRun& run) {
  return WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0 &&
         run.output.find("[  PASSED  ] 1 test.") != std::string::npos;
}

// A unix socket that listens but is never accepted: a D-Bus client connects, sends its
// greeting and waits for an answer that never comes.
int silentSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 8) != 0) {
    ADD_FAILURE() << "cannot listen on " << path << ": " << std::strerror(errno);
  }
  return fd;
}

// ---- against the private keyring ------------------------------------------------------

class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!privateKeyring()) GTEST_SKIP() << kSkipReason;
    // One item per test, so that tests sharing a keyring (ctest -j) never meet.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    service_ = std::string("app.velloran.test.") + info->test_suite_name() + "." + info->name();
    ASSERT_FALSE(Keychain(service_).Delete(Context()));
  }
  void TearDown() override {
    if (!service_.empty()) {
      EXPECT_FALSE(Keychain(service_).Delete(Context()));
    }
  }

  std::string service_;
};

TEST_F(KeychainTest, RoundTripKeepsEveryFieldAsCompactUtf8Json) {
  Tokens chinese = sample();
  chinese.user.email = "王小明@例子.中国";
  chinese.user.username = "小明🐱";
  chinese.refresh_token = "刷新-ü-\"quoted\"-\\";
  struct Case {
    const char* name;
    Tokens tokens;
    const char* stored_text;  // as other tools see it: UTF-8, not \u escapes
  } cases[] = {
      {"non-ASCII user", chinese, "\"email\":\"王小明@例子.中国\",\"username\":\"小明🐱\""},
      {"largest record", recordOfSize(kMaxRecordBytes), "{\"access_token\":\"aaaa"},
  };
  ASSERT_EQ(json::encode(cases[1].tokens).size(), 65536u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Keychain keychain(service_);
    ASSERT_FALSE(saved(keychain.Save(Context(), c.tokens)));
    auto loaded = keychain.Load(Context());
    ASSERT_TRUE(loaded) << loaded.error().message();
    expectSameTokens(*loaded, c.tokens);
    std::string stored = storedBytes(service_);
    EXPECT_EQ(stored, json::encode(c.tokens));
    EXPECT_NE(stored.find(c.stored_text), std::string::npos) << stored.substr(0, 200);
  }
}

TEST_F(KeychainTest, SaveReplacesTheOneItemOfTheDefaultCollection) {
  Keychain keychain(service_);
  ASSERT_FALSE(saved(keychain.Save(Context(), sample("first"))));
  ASSERT_FALSE(saved(keychain.Save(Context(), sample("second"))));
  // A second Keychain for the same service is the same item, as after a restart.
  ASSERT_FALSE(saved(Keychain(service_).Save(Context(), sample("third"))));
  Items items = itemsOf(service_);
  EXPECT_EQ(items.anywhere, 1);
  EXPECT_EQ(items.in_default, 1);
  EXPECT_EQ(items.labels, std::vector<std::string>{"Velloran sign-in"});
  auto loaded = keychain.Load(Context());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->access_token, "third");
  // Another service name is another item.
  Keychain other(service_ + ".other");
  auto empty = other.Load(Context());
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
}

TEST_F(KeychainTest, NoItemLoadsEmptyAndDeletesFine) {
  Keychain keychain(service_);
  auto loaded = keychain.Load(Context());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(loaded->empty());
  EXPECT_EQ(loaded->user.id, 0);
  EXPECT_FALSE(keychain.Delete(Context()));

  ASSERT_FALSE(saved(keychain.Save(Context(), sample())));
  EXPECT_FALSE(keychain.Delete(Context()));
  EXPECT_EQ(itemsOf(service_).anywhere, 0);
  loaded = keychain.Load(Context());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(loaded->empty());
  EXPECT_FALSE(keychain.Delete(Context()));
}

TEST_F(KeychainTest, SizeBoundOnLoad) {
  std::string largest = json::encode(recordOfSize(kMaxRecordBytes));
  ASSERT_EQ(largest.size(), 65536u);
  // One byte more, still valid JSON: only the size is wrong with it.
  std::string tooLarge = largest;
  tooLarge.insert(tooLarge.find("\"access_token\":\"") + 16, "a");
  ASSERT_EQ(tooLarge.size(), 65537u);
  struct Case {
    const char* name;
    std::string stored;
    bool accepted;
  } cases[] = {
      {"empty value", "", false},
      {"65537 bytes", tooLarge, false},
      {"65536 bytes", largest, true},
  };
  Keychain keychain(service_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plant(service_, c.stored);
    auto loaded = keychain.Load(Context());
    if (c.accepted) {
      ASSERT_TRUE(loaded) << loaded.error().message();
      expectSameTokens(*loaded, recordOfSize(kMaxRecordBytes));
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message(), "密钥环记录大小异常");
    }
  }
}

TEST_F(KeychainTest, UndecodableRecordFailsWithItsJsonError) {
  const char* cases[] = {
      "not json",
      "{\"access_token\":\"tok-5ecret\"}{}",
      "{\"access_token\":\"tok-5ecret\",\"expires_at\":\"soon\"}",
      "{\"access_token\":\"tok-5ecret\",\"user\":{\"id\":\"seven\"}}",
      "[\"tok-5ecret\"]",
  };
  Keychain keychain(service_);
  for (const char* stored : cases) {
    SCOPED_TRACE(stored);
    plant(service_, stored);
    Tokens scratch;
    Error want = json::decodeText(stored, scratch);
    ASSERT_TRUE(want);
    auto loaded = keychain.Load(Context());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), want.message());
    EXPECT_EQ(loaded.error().as<KeychainError>(), nullptr);
    EXPECT_EQ(loaded.error().message().find("tok-5ecret"), std::string::npos);
  }
}

TEST_F(KeychainTest, TimeLimitEndsTheCallWithAnError) {
  {
    // A zero limit has always passed by the time the caller looks, so every call
    // gives up while its request is still on the worker.
    Keychain hurried(service_, 0ms);
    expectStoreError(hurried.Save(Context(), sample()).error, G_IO_ERROR_TIMED_OUT,
                     "g-io-error-quark");
    auto loaded = hurried.Load(Context());
    ASSERT_FALSE(loaded);
    expectStoreError(loaded.error(), G_IO_ERROR_TIMED_OUT, "g-io-error-quark");
    expectStoreError(hurried.Delete(Context()), G_IO_ERROR_TIMED_OUT, "g-io-error-quark");
  }  // destroying it with abandoned calls in flight must not wait on them for long
  Keychain keychain(service_);
  ASSERT_FALSE(saved(keychain.Save(Context(), sample("after"))));
  auto loaded = keychain.Load(Context());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->access_token, "after");
}

// A sign-out whose clearing failed (here: its caller gave up before the call ran) was
// still a sign-out: the record it left is not used at the next start, and goes.
TEST_F(KeychainTest, ARecordWhoseClearingFailedIsNotUsedAtTheNextStart) {
  testing::TempDir dir;
  const std::string discardFile = dir.file("data/session-discard.json");
  {
    Keychain keychain(service_, kDefaultTimeLimit, discardFile);
    ASSERT_FALSE(saved(keychain.Save(Context(), sample("signed-out"))));
    auto [ended, cancel] = withCancel(Context());
    cancel();
    Error e = keychain.Delete(ended);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.is(core::canceled()));
    EXPECT_EQ(itemsOf(service_).anywhere, 1);
  }
  Keychain next(service_, kDefaultTimeLimit, discardFile);
  auto loaded = next.Load(Context());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(loaded->empty());
  EXPECT_EQ(itemsOf(service_).anywhere, 0);
  // Another record is used as usual.
  ASSERT_FALSE(saved(next.Save(Context(), sample("next"))));
  auto again = Keychain(service_, kDefaultTimeLimit, discardFile).Load(Context());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->access_token, "next");
}

class KeychainConcurrencyTest : public KeychainTest {};

// The Secret Service stores the record, but the caller has given up by the time the
// answer would reach it: the save is uncertain, not failed, and since the user was
// told the sign-in is not remembered, the next start neither uses the record nor
// leaves it behind. Saving the same record again on purpose makes it count again.
TEST_F(KeychainConcurrencyTest, ASaveThatLandsAfterItsCallerGaveUpIsNotUsedAtTheNextStart) {
  testing::TempDir dir;
  const std::string discardFile = dir.file("data/session-discard.json");
  {
    Keychain keychain(service_, kDefaultTimeLimit, discardFile);
    std::latch stored(1), release(1);
    std::atomic<bool> held{false};
    keychain.afterEachCall([&] {
      if (held.exchange(true)) return;
      stored.count_down();
      release.wait();
    });
    auto [ctx, cancel] = withCancel(Context());
    platform::SaveOutcome outcome;
    std::jthread saver([&, ctx = ctx] { outcome = keychain.Save(ctx, sample("late")); });
    stored.wait();  // the item is written; its answer is held on the worker
    cancel();
    saver.join();  // the caller hears at once, while the call is still held
    release.count_down();
    EXPECT_EQ(outcome.state, SaveState::uncertain);
    EXPECT_TRUE(outcome.error.is(core::canceled())) << outcome.error.message();
    EXPECT_EQ(storedBytes(service_), json::encode(sample("late"))) << "the record landed";
  }
  Keychain next(service_, kDefaultTimeLimit, discardFile);
  auto loaded = next.Load(Context());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(loaded->empty()) << "a record the user was told was not remembered came back";
  EXPECT_EQ(itemsOf(service_).anywhere, 0);

  ASSERT_FALSE(saved(next.Save(Context(), sample("late"))));
  auto again = Keychain(service_, kDefaultTimeLimit, discardFile).Load(Context());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->access_token, "late");
}

TEST_F(KeychainConcurrencyTest, CallsFromManyThreadsShareOneItem) {
  Keychain keychain(service_);
  std::vector<std::string> written;
  std::vector<std::thread> threads;
  std::vector<std::string> failures(4);
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 5; ++i)
      written.push_back("t" + std::to_string(t) + "-" + std::to_string(i));
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        if (Error e = saved(keychain.Save(
                Context(), sample("t" + std::to_string(t) + "-" + std::to_string(i))))) {
          failures[t] += "save: " + e.message() + "\n";
        }
        auto loaded = keychain.Load(Context());
        if (!loaded) {
          failures[t] += "load: " + loaded.error().message() + "\n";
        } else if (loaded->access_token.empty()) {
          failures[t] += "load found nothing after a save\n";
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(itemsOf(service_).anywhere, 1);
  auto loaded = keychain.Load(Context());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_NE(std::find(written.begin(), written.end(), loaded->access_token), written.end());
}

// Locking the collection is seen by every client of the keyring, so this case runs in
// a keyring of its own: a nested with-keyring around a child run of this binary.
TEST_F(KeychainTest, LockedKeyringIsAnErrorNeverAnEmptyRecord) {
  // Without a display gnome-keyring cannot show its unlock prompt and refuses at once;
  // with one, the prompt would wait for a person and only the time limit would end it.
  ChildRun run = runChild(
      {VEL_SOURCE_DIR "/scripts/with-keyring", selfPath(), "--gtest_filter=LockedKeyringChild.*"},
      {{kChildVar, "locked"}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  EXPECT_TRUE(ranOneChildTest(run)) << run.output;
}

TEST(LockedKeyringChild, Calls) {
  if (!childCase("locked") || !privateKeyring()) {
    GTEST_SKIP()
        << "runs only as the child of KeychainTest.LockedKeyringIsAnErrorNeverAnEmptyRecord";
  }
  const std::string service = "app.velloran.test.locked";
  Keychain keychain(service);
  ASSERT_FALSE(saved(keychain.Save(Context(), sample())));
  lockDefaultCollection();

  auto loaded = keychain.Load(Context());
  ASSERT_FALSE(loaded) << "a locked item was read as no item";
  expectStoreError(loaded.error(), SECRET_ERROR_IS_LOCKED, "secret-error");
  expectStoreError(keychain.Save(Context(), sample("new")).error, SECRET_ERROR_IS_LOCKED,
                   "secret-error");
  expectStoreError(keychain.Delete(Context()), SECRET_ERROR_IS_LOCKED, "secret-error");
  EXPECT_EQ(itemsOf(service).anywhere, 1);
}

// ---- without a Secret Service ---------------------------------------------------------
//
// These point the child at a dead bus address, so they reach no keyring at all and
// run with or without with-keyring.

TEST(NoSecretService, EveryCallFailsInsteadOfFindingNothing) {
  testing::TempDir tmp;
  std::string silentPath = tmp.file("silent");
  int silent = silentSocket(silentPath);
  struct Case {
    const char* name;
    std::string address;
    int code;
    const char* limit_ms;
  } cases[] = {
      // The limit is generous so that only the missing socket can be the cause.
      {"nothing at the bus address", "unix:path=" + tmp.file("missing"), G_IO_ERROR_NOT_FOUND,
       "60000"},
      {"a bus that never answers", "unix:path=" + silentPath, G_IO_ERROR_TIMED_OUT, "300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildRun run = runChild({selfPath(), "--gtest_filter=NoSecretServiceChild.*"},
                            {{kChildVar, "no-service"},
                             {"DBUS_SESSION_BUS_ADDRESS", c.address},
                             {"VELLOR_KEYCHAIN_CHILD_CODE", std::to_string(c.code)},
                             {"VELLOR_KEYCHAIN_CHILD_LIMIT_MS", c.limit_ms}});
    EXPECT_TRUE(ranOneChildTest(run)) << run.output;
  }
  ::close(silent);
}

TEST(NoSecretServiceChild, Calls) {
  if (!childCase("no-service")) {
    GTEST_SKIP()
        << "runs only as the child of NoSecretService.EveryCallFailsInsteadOfFindingNothing";
  }
  int code = std::atoi(std::getenv("VELLOR_KEYCHAIN_CHILD_CODE"));
  std::chrono::milliseconds limit(std::atoi(std::getenv("VELLOR_KEYCHAIN_CHILD_LIMIT_MS")));
  Keychain keychain("app.velloran.test.no-service", limit);
  auto loaded = keychain.Load(Context());
  ASSERT_FALSE(loaded) << "a missing Secret Service was read as no item";
  expectStoreError(loaded.error(), code, "g-io-error-quark");
  // GLib shares one attempt to open the session bus among its callers, so the call
  // after a timed-out one may inherit that attempt's cancellation instead of timing
  // out itself. Either way it must be an error.
  for (Error e : {keychain.Save(Context(), sample()).error, keychain.Delete(Context())}) {
    const auto* failure = e.as<KeychainError>();
    ASSERT_NE(failure, nullptr) << e.message();
    if (failure->code() != G_IO_ERROR_CANCELLED) expectStoreError(e, code, "g-io-error-quark");
  }
}

}  // namespace
}  // namespace vel::session
