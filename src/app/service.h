#pragma once
// Service: the program's single in-process back end. The bridge calls one of its
// operations per /local/ route. Operations that change something pass the
// operation gate one at a time; sign-in, sign-out, sign-up and recovery also take
// the account lock for writing; pure reads take it for reading.

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/account.h"
#include "app/bridge.h"
#include "app/draw.h"
#include "app/keys.h"
#include "app/notify.h"
#include "app/open.h"
#include "app/prefer.h"
#include "app/snapshot.h"
#include "app/usage.h"
#include "app/wallet.h"
#include "catalog/abilities.h"
#include "catalog/monitor.h"
#include "catalog/pricing.h"
#include "core/cache.h"
#include "core/context.h"
#include "core/embed.h"
#include "core/lock.h"
#include "core/result.h"
#include "download/installer.h"
#include "download/progress.h"
#include "fx/rate.h"
#include "imageapp/imageapp.h"
#include "localstate/store.h"
#include "update/updater.h"

namespace vel::platform {
class Client;
}
namespace vel::engine {
class Engine;
}

namespace vel::app {

struct Options {
  std::shared_ptr<platform::Client> platform;  // required
  std::shared_ptr<engine::Engine> engine;      // required
  std::string data_dir;
  OpenURL open_url;  // may be empty: no pages open outside the window
  bool fixture = false;
  core::FileTree icons;
  bool vendor_first = false;
  fx::RateFunc rates;                        // may be empty
  std::shared_ptr<update::Updater> updater;  // may be empty
  std::shared_ptr<imageapp::App> image_app;  // may be empty: no image app here
  std::shared_ptr<Notifier> notifier;        // may be empty: no desktop notifications
  // The outside apps' web pages that "download" buttons open; empty: none to open.
  std::string magpie_page;
  std::string cherry_page;
};

// The apps the window can install with one click.
enum class InstallTarget { magpie, cherry };
constexpr auto enumNames(InstallTarget) {
  return std::array{EnumName{InstallTarget::magpie, "magpie"},
                    EnumName{InstallTarget::cherry, "cherry"}};
}

// Empty (or left out) starts an install; "cancel" cancels it.
enum class InstallAction { start, cancel };
constexpr auto enumNames(InstallAction) {
  return std::array{EnumName{InstallAction::start, ""}, EnumName{InstallAction::cancel, "cancel"}};
}

struct InstallRequest {
  std::optional<InstallTarget> app;
  std::optional<InstallAction> action;
  static constexpr auto fields() {
    return std::tuple{field("app", &InstallRequest::app), field("action", &InstallRequest::action)};
  }
};

// GET /local/install: the progress of each app this computer can install.
struct InstallsView {
  std::optional<download::Progress> magpie;
  std::optional<download::Progress> cherry;
  static constexpr auto fields() {
    return std::tuple{field("magpie", &InstallsView::magpie, omitEmpty),
                      field("cherry", &InstallsView::cherry, omitEmpty)};
  }
};

struct InstallStarted {
  bool started = false;
  static constexpr auto fields() { return std::tuple{field("started", &InstallStarted::started)}; }
};

struct InstallCancelled {
  bool cancelled = false;
  static constexpr auto fields() {
    return std::tuple{field("cancelled", &InstallCancelled::cancelled)};
  }
};

// UpdateView: the updater's state plus the version the user put off.
struct UpdateView {
  update::State state;
  std::string later;
};
json::Value toJson(const UpdateView& view);

enum class UpdateAction { check, later, install };
constexpr auto enumNames(UpdateAction) {
  return std::array{EnumName{UpdateAction::check, "check"}, EnumName{UpdateAction::later, "later"},
                    EnumName{UpdateAction::install, "install"}};
}

struct UpdateRequest {
  std::optional<UpdateAction> action;
  std::string version;  // for later
  static constexpr auto fields() {
    return std::tuple{field("action", &UpdateRequest::action),
                      field("version", &UpdateRequest::version)};
  }
};

class Service {
 public:
  static Result<std::unique_ptr<Service>> New(Options options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The bridge handler over the pages' file tree; made once by start-up.
  Result<std::shared_ptr<const Handler>> MakeHandler(core::FileTree assets);

  // Cancels running requests, waits for the gated operation, closes the store.
  // Idempotent: later calls return what the first one did.
  Error Close();

  // ---- the snapshot (snapshot.cpp) ----
  // The full snapshot, under the gate; with the error of the account part when it
  // failed. Only an error when the gate could not be entered (time-out, closing).
  Result<Outcome<app::Snapshot>> Snapshot(const Context& ctx);
  // The account part alone, beside any gated operation; model lists from memory only.
  // Only an error when the account lock could not be taken.
  Result<Outcome<app::Snapshot>> Account(const Context& ctx);
  // Asks the engine to look for Magpie again.
  void Rescan();

  // ---- signing in and out (account.cpp) ----
  Result<app::AuthOptions> AuthOptions(const Context& ctx);
  Outcome<SessionView> Login(const Context& ctx, const SessionRequest& request);
  Outcome<SessionView> Logout(const Context& ctx);
  // Sends the e-mail verification code of a sign-up.
  Outcome<SignupView> SendCode(const Context& ctx, const SignupRequest& request);
  // Checks a promotion or invitation code before signing up.
  Outcome<SignupView> CheckCode(const Context& ctx, const SignupRequest& request);
  Outcome<SignupView> Register(const Context& ctx, const SignupRequest& request);
  // Sends the password reset mail.
  Outcome<RecoverView> SendReset(const Context& ctx, const RecoverRequest& request);
  // Sets a new password from a pasted reset link, then signs in with it.
  Outcome<RecoverView> ResetPassword(const Context& ctx, const RecoverRequest& request);

  // ---- updates (no gate: the updater guards itself) ----
  UpdateView Update();
  Outcome<UpdateView> CheckUpdate();
  // Remembers the version the user chose to be reminded of later.
  Outcome<UpdateView> PutOffUpdate(std::string_view version);
  Outcome<UpdateView> InstallUpdate();

  // ---- keys and connecting groups to tools (keys.cpp, connect.cpp) ----
  // Makes or finds the group's key for the tools and imports it into Magpie.
  Outcome<Connection> Connect(const Context& ctx, const ConnectRequest& request);
  // Makes or finds the group's key for the image app and opens the app's import window.
  Outcome<Handoff> Import(const Context& ctx, const ImportRequest& request);
  // The group's models and which of them are on.
  Outcome<GroupModelList> Models(const Context& ctx, int64_t groupId);
  // Stores which models of a group are switched off.
  Result<Saved> ChooseModels(const Context& ctx, const ModelChoice& choice);
  // The groups handed to the image app and whether their keys were used yet.
  Result<std::vector<ImageLink>> ImageLinks(const Context& ctx);

  // A key settled for a group and use.
  struct Keyed {
    platform::User user;
    platform::Group group;
    platform::Key key;
    bool created = false;  // this call created it
  };
  // What must hold before any key is listed or created for the chosen way.
  using Ready = std::function<Error(const platform::User&, const platform::Group&)>;
  // Finds the key of this computer, group and use, or creates it; an explicit key id
  // names a key to use instead. `stage` becomes "creating_key" when one is created.
  Result<Keyed> keyFor(const Context& ctx, int64_t groupId, int64_t keyId, bool recreate,
                       KeyUse use, std::string& stage, const Ready& ready);
  // The key this computer made for the group and use among `keys`, usable or not.
  std::optional<platform::Key> madeKey(int64_t user, int64_t groupId,
                                       const std::vector<platform::Key>& keys, KeyUse use) const;
  // The models the user left on, in their order.
  std::vector<platform::Model> chosen(int64_t user, int64_t groupId,
                                      const std::vector<platform::Model>& models) const;
  // Whether Magpie was confirmed to have imported the group, by the journal alone.
  bool importedNoted(int64_t user, int64_t groupId) const;
  void noteImported(int64_t user, int64_t groupId);
  // The next snapshot asks Magpie for the tools again.
  void toolsChanged();

  // ---- subscription first and the coding tools' models (prefer.cpp) ----
  // One change of a coding tool: back to how it was, the site's model, subscription
  // first on or off, or its desktop app restarted.
  Outcome<ToolDone> Tool(const Context& ctx, const ToolRequest& request);
  // Moves the chains that a group's receipts name to the group's new provider, after
  // Magpie confirmed an import of it.
  void followChains(const Context& ctx, int64_t user, int64_t group, const std::string& provider);
  // Marks the rows of tools that run on their subscription-first chain.
  void preferred(std::vector<engine::ToolResult>& rows) const;
  // The snapshot's subscription-first rows, for the tools Magpie lists.
  std::vector<PreferView> prefers(const Context& ctx, const engine::Catalog& catalog,
                                  const std::vector<engine::ToolResult>& tools,
                                  const std::vector<platform::Group>& groups, int64_t user);

  // ---- drawing through Magpie Image (draw.cpp) ----
  // "connect" imports the group and makes one of its image models Magpie Image's;
  // "undo" puts Magpie Image back as it was before this program first changed it.
  Outcome<Drawn> Draw(const Context& ctx, const DrawRequest& request);
  // One test picture; passes the gate only to see that the service is open, and draws
  // outside it.
  Result<app::Sketch> Sketch(const Context& ctx);

  // ---- the wallet (wallet.cpp) ----
  // The wallet page's reads, one after another; a read that fails without ending the
  // call is told beside the data.
  Outcome<app::Wallet> Wallet(const Context& ctx);
  // Places a top-up order (request id, amount, method) or reads an order's state.
  Outcome<PaymentResult> Payment(const Context& ctx, const PaymentRequest& request);
  // Redeems a code; sent once, an unclear outcome is never sent again on its own.
  Result<platform::RedeemResult> Redeem(const Context& ctx, const RedeemRequest& request);
  Result<platform::USDTBootstrap> USDTBootstrap(const Context& ctx);
  Result<platform::USDTStatus> USDTStatus(const Context& ctx);

  // ---- usage reports (usage.cpp) ----
  Result<UsageView> Usage(const Context& ctx, const UsageQuery& query);

  // ---- one-click installs (install.cpp; no gate: each installer guards itself) ----
  InstallsView Installs();
  // Starts the app's install beside the window and returns at once; an install
  // already running is followed, not doubled.
  Result<InstallStarted> InstallApp(InstallTarget app);
  // Only while the install is still checking or downloading.
  Result<InstallCancelled> CancelInstall(InstallTarget app);

  // ---- pages outside the window (open.cpp) ----
  Result<Opened> Open(const Context& ctx, const Destination& destination);

  // ---- plumbing shared by the operations and the bridge ----
  const Context& background() const { return background_; }
  bool fixture() const { return fixture_; }
  const std::string& device() const { return device_; }

  // gate (exclusive)
  Result<Held> gated(const Context& ctx);
  // account read (shared, no gate)
  Result<Held> reading(const Context& ctx);
  // switching (gate, then the account lock for writing)
  Result<Held> switching(const Context& ctx);

 private:
  explicit Service(Options options, localstate::Store store, std::string device);
  Error closedFault() const;
  SessionView sessionView() const;
  SignupView signupView() const;
  Result<std::string> paymentAddress(const Context& ctx, std::optional<int64_t> orderId);
  RecoverView recoverView(std::string email) const;
  Outcome<PaymentResult> paymentStatus(const Context& ctx, PaymentResult result);
  Outcome<PaymentResult> placePayment(const Context& ctx, const PaymentRequest& request,
                                      PaymentResult result);
  // Tells the user once when a balance read here crosses below the low-balance line
  // while the window is not in front.
  void noteBalance(int64_t userId, double balance);
  // The app's installer when this computer can install it, else `unavailable`.
  Result<std::shared_ptr<download::Installer>> installerFor(InstallTarget app) const;
  void joinInstalls();

  struct AccountPart {
    app::Snapshot snapshot;
    platform::User user;
    std::vector<platform::Group> groups;
  };
  // `latch`, when given, gets the group list as soon as the site has answered.
  Outcome<AccountPart> accountPart(const Context& ctx, catalog::Fetch fetch,
                                   GroupsLatch* latch = nullptr);
  catalog::KeyFinder keyFinder(int64_t user, const platform::Group& group,
                               const std::vector<platform::Key>& keys);
  void addLocal(const Context& ctx, app::Snapshot& snap, int64_t user, const GroupsSource& groups);

  // ---- keys (keys.cpp) ----
  struct UserGroup {
    platform::User user;
    platform::Group group;
  };
  Result<UserGroup> groupFor(const Context& ctx, int64_t groupId);
  // A test of a group id: imported into Magpie, from its catalog when it has one.
  std::function<bool(int64_t)> importedGroups(const Context& ctx, int64_t user);
  std::vector<ImageLink> imageLinks(const platform::User& user,
                                    const std::vector<platform::Group>& groups,
                                    const std::vector<platform::Key>& keys) const;
  // This computer's tools for `user`, asked of Magpie at most every 15 seconds unless
  // marked stale; null when the engine cannot list tools. `groups` is asked only for the
  // subscription-first rows.
  std::shared_ptr<const ToolsCache> localTools(const Context& ctx, int64_t user,
                                               const GroupsSource& groups);
  // The groups the last account part saw for `user`, if it was that user's.
  std::optional<std::vector<platform::Group>> groupsSeen(int64_t user) const;

  // ---- Magpie Image (draw.cpp) ----
  // magpie-image.json; none when it does not exist, `journal_unavailable` when it
  // cannot be read, so that a receipt nobody can read is never replaced.
  Result<std::optional<DrawReceipt>> drawReceipt() const;
  Error undraw(const Context& ctx, int64_t groupId);
  // Whether Codex can draw on its own: a group of the user imported by this computer
  // lists gpt-image-2, switched on.
  bool codexDraws(const Context& ctx, const platform::User& user);
  // The snapshot's magpie_image; none without an engine that draws.
  std::optional<MagpieImage> magpieImage(const Context& ctx, int64_t user);

  // ---- subscription first (prefer.cpp) ----
  // prefer.json; none when it does not exist. A damaged file is an error, so that it is
  // never replaced by one that forgets what it held.
  Result<PreferRecords> preferRecords() const;
  // The same for views that only read: a damaged file shows nothing.
  PreferRecords preferRecordsOrNone() const;
  // Writes the receipts; with none left the file goes.
  Error keepPrefer(const PreferRecords& records);
  // A group's provider in `catalog`, by the key its journal names.
  ProviderLookup providerLookup(const engine::Catalog& catalog, int64_t user) const;
  Error prefer(const Context& ctx, const std::string& tool);
  Error unprefer(const Context& ctx, const std::string& tool);
  Error useSite(const Context& ctx, const std::string& tool);
  Error restoreTool(const Context& ctx, const std::string& tool);
  // Puts a tool back on the model the receipt kept.
  Error putBack(const Context& ctx, const std::string& tool, const PreferReceipt& receipt);
  // Undoes a preference that failed half-way; `cause` first in what is returned.
  Error rolledBack(const std::string& tool, const std::optional<PreferReceipt>& replaced,
                   Error cause);
  Error reinstated(const Context& ctx, const std::string& tool, const PreferReceipt& receipt);

  std::shared_ptr<platform::Client> platform_;
  std::shared_ptr<engine::Engine> engine_;
  core::FileTree icons_;
  bool vendor_first_;
  localstate::Store store_;
  OpenURL open_url_;
  const std::string magpie_page_;
  const std::string cherry_page_;
  bool fixture_;
  // The service's locks. Where several are held at once they are taken in this order,
  // never an earlier one while a later one is held:
  //   1. gate_: one gated or switching operation at a time;
  //   2. account_: switching operations write, account reads share;
  //   3. the site client's session lock (platform::Client);
  //   4. the engine's lock (magpie::App).
  // Every wait gives up when the caller's context ends.
  core::Mutex gate_;
  std::atomic<bool> closed_{false};
  Error close_error_;  // set once by the first Close, with gate_ held
  core::SharedMutex account_;
  std::string device_;
  catalog::MonitorCache monitor_;   // touched only by the full snapshot, under the gate
  catalog::PriceBook book_;         // its own mutex
  catalog::ModelListCache listed_;  // its own mutex
  fx::RateFunc rates_;
  std::shared_ptr<update::Updater> updater_;
  std::shared_ptr<imageapp::App> image_app_;
  core::FreshCache<ToolsCache> tools_;  // by user id; its own mutex
  mutable std::mutex seen_mu_;
  int64_t seen_user_ = 0;                     // guarded by seen_mu_
  std::vector<platform::Group> groups_seen_;  // guarded by seen_mu_
  std::shared_ptr<Notifier> notifier_;
  std::mutex low_mu_;  // guards low_ only; never held across I/O
  LowBalanceWatch low_;
  // The running installs: guards only this bookkeeping, never held across an install.
  struct InstallTask {
    CancelFunc cancel;  // of the install last started
    std::shared_ptr<std::atomic<bool>> running;
    std::thread thread;
  };
  std::mutex install_mu_;
  std::map<InstallTarget, InstallTask> installs_;  // guarded by install_mu_
  Context background_;
  CancelFunc stop_;
};

// Reads or makes the device identity in the store's directory.
Result<std::string> loadDevice(localstate::Store& store);

}  // namespace vel::app
